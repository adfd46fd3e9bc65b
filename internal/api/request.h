// What every HTTP handler of the driver API reads of a request beyond the framework's helpers
// (httpx: project, token, JSON body), and the small reply records they write.
//
// Handlers hold no per-request state; these helpers only read the request.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "errors/error.h"
#include "json/record.h"
#include "service/httpx/httpx.h"
#include "service/pkg/auth/auth.h"
#include "service/reldb/query.h"
#include "service/web/web.h"

namespace velqor::api {

inline constexpr std::string_view kRequestTypeHeader = "Request-Type";
inline constexpr std::string_view kRequestTypeUser = "user";
inline constexpr std::string_view kCountHeader = "Count";
inline constexpr std::string_view kStatusOK = "OK";

struct StatusResult {
  std::string Status;
  VELQOR_FIELDS(StatusResult, VELQOR_F(Status, "status"))
};

struct InsertedIDResult {
  std::string InsertedID;
  VELQOR_FIELDS(InsertedIDResult, VELQOR_F(InsertedID, "InsertedID"))
};

// The header "Request-Type"; absent or empty is "user".
std::string RequestType(const web::Ctx& c);

// The connection peer's IP without its port. Forwarding headers are not read: they are the
// client's to write, and the address goes into the platform's operation log.
std::string RemoteIP(const web::Ctx& c);

// The refusal of a record's path id holding a NUL byte.
inline constexpr std::string_view kNulInPathID = "the path's id holds a NUL byte, which no stored id holds";

// Refuses (400) an id or name of a request's path that holds a NUL byte: each store would cut
// it at the NUL or refuse it its own way, and no stored id or name holds one.
Error CheckPathID(std::string_view id);

// The path parameter "id"; empty when the route has none.
inline std::string ParamID(const web::Ctx& c) { return c.Param("id"); }

// The user id (the token's subject) of the request's token: the one the token middleware
// accepted, or else the token parsed here; a missing, invalid, revoked or expired token is the
// auther's 401 error.
Result<std::string> UserID(const web::Ctx& c, service::auth::Auther& auth);

// The query parameter "query" as a query document; absent or empty gives the empty document.
// Text that does not decode is a 400 with `code`, the decoder's text as message.
Result<service::reldb::QueryOption> QueryDocument(const web::Ctx& c, int64_t code);

// Writes "Count" (decimal) and then the list as the JSON reply.
template <class List>
void ResList(web::Ctx& c, int64_t count, const List& items) {
  c.SetHeader(std::string(kCountHeader), std::to_string(count));
  httpx::ResJSON(c, 200, items);
}

// Calls that must outlive their request (installs, HTTP-proxy requests): each runs on a fresh
// context below `root`, so nothing of the request (deadline, cancellation, log fields) reaches
// it, bounded by `timeout` on `clock`. Cancelling root (the service's shutdown) ends them all.
struct DetachedCalls {
  Context root;
  std::chrono::seconds timeout{60};
  std::shared_ptr<Clock> clock = Clock::Real();

  std::pair<Context, CancelFunc> Start() const;
};

}  // namespace velqor::api
