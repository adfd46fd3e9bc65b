#include "service/pkg/auth/auth.h"

#include "errors/format.h"

namespace velqor::service::auth {

const Error& ErrInvalidToken() {
  static const Error kErr = [] {
    auto r = std::make_shared<errors::ResponseError>();
    r->Code = errors::kCodeTokenInvalid;
    r->StatusCode = 401;
    r->Message = kInvalidTokenMessage;
    return Error(std::move(r));
  }();
  return kErr;
}

}  // namespace velqor::service::auth
