/*
 * Reads single values out of a request for the handlers, each function on its own and with no
 * shared state; bad input comes back as an empty string or an Error, and detached calls get their
 * context from the root instead of the request.
 */
#include "internal/api/request.h"

#include "service/middleware/http/token.h"

namespace velqor::api {

std::string RequestType(const web::Ctx& c) {
  std::string t = c.GetHeader(std::string(kRequestTypeHeader));
  return t.empty() ? std::string(kRequestTypeUser) : t;
}

std::string RemoteIP(const web::Ctx& c) {
  std::string addr = c.request().remote_addr;
  addr.erase(0, addr.find_first_not_of(" \t"));
  // For an all-blank address the erase above has emptied it; npos + 1 then wraps to 0, so this
  // erases nothing.
  addr.erase(addr.find_last_not_of(" \t") + 1);
  std::string host, port;
  // An address that does not split into host and port gives an empty string, not the raw text.
  if (!web::SplitHostPort(addr, host, port)) return {};
  return host;
}

Result<std::string> UserID(const web::Ctx& c, service::auth::Auther& auth) {
  // The chain has checked this token (its signature, age and revocation) before the handler
  // ran: a second check would cost another store round trip for the same answer.
  if (const auto* verified = c.GetAs<service::auth::ParsedToken>(middleware::http::kVerifiedTokenKey)) {
    return verified->user_id;
  }
  VELQOR_ASSIGN_OR_RETURN(auto parsed, auth.ParseUserID(c.context(), httpx::GetToken(c)));
  return parsed.user_id;
}

Result<service::reldb::QueryOption> QueryDocument(const web::Ctx& c, int64_t code) {
  service::reldb::QueryOption doc;
  std::string text = c.Query("query");
  if (text.empty()) return doc;
  // Passing the decoder's text through "%s" keeps a percent sign in it from being read as a
  // format.
  if (Error e = json::Unmarshal(text, doc)) return errors::New400Response(code, "%s", e.Text());
  return doc;
}

Error CheckPathID(std::string_view id) {
  if (id.find('\0') == std::string_view::npos) return Error();
  return errors::NewResponse(400, errors::kCodeBadBody, nlohmann::json::object(), "%s", std::string(kNulInPathID));
}

std::pair<Context, CancelFunc> DetachedCalls::Start() const {
  return WithTimeout(root, timeout, clock);
}

}  // namespace velqor::api
