// The client that a request forwarded by a trusted proxy names: one reader for the body share
// and for the handlers that record the caller's address.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "service/web/web.h"

namespace velqor::web {

// What a request says of the client it was forwarded for: the value of its first X-Real-Ip
// field (empty: none) and those of every X-Forwarded-For field, in order.
struct ForwardedHeaders {
  std::string_view real_ip;
  std::vector<std::string_view> forwarded_for;
};

// The client that a request from one of the trusted proxies (addresses as the setting names
// them) was forwarded for, as address text; empty when the request names none. The proxy's
// own X-Real-Ip counts first, unless it names a trusted proxy; else, as each proxy appends the
// address it was reached from to X-Forwarded-For, the last hop that is not a trusted proxy
// (the hops before it are the client's own writing, and nothing before an unreadable hop is
// believed). A value may carry a port ("1.2.3.4:5678", "[::1]:80"); anything that is not an
// address is not one.
std::string ForwardedClient(const ForwardedHeaders& h, const std::set<std::string>& trusted);
// The ForwardedHeaders of a request's headers (views into them).
ForwardedHeaders ForwardedOf(const Headers& headers);

}  // namespace velqor::web
