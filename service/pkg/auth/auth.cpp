/*
 * Builds the shared token refusals and checks the form of project ids.
 */
#include "service/pkg/auth/auth.h"

#include "errors/format.h"

namespace velqor::service::auth {

const Error& ErrInvalidToken() {
  // Built once on first use, which C++ makes thread-safe; callers share it by reference.
  static const Error kErr = [] {
    auto r = std::make_shared<errors::ResponseError>();
    r->Code = errors::kCodeTokenInvalid;
    r->StatusCode = 401;
    r->Message = kInvalidTokenMessage;
    return Error(std::move(r));
  }();
  return kErr;
}

Error ErrTokenStore(const Error& cause) {
  return errors::NewResponse(401, errors::kCodeTokenStore, nullptr, "store错误,%s", cause.Text());
}

bool ValidProjectID(const std::string& p) {
  if (p.empty() || p.size() > 63) return false;
  for (char c : p) {
    // Plain ASCII ranges do not depend on the locale; "p1;drop" fails at the semicolon.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace velqor::service::auth
