// A blocking HTTP client for tests and tools (libcurl).
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace velqor::web {

struct ClientResponse {
  long status = 0;
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::string error;  // transport failure, empty on success
  // From the request's sending to the answer's first byte, by the transfer's own timings: how
  // long the server held the request, without the connect or the caller's thread starting late.
  std::chrono::microseconds answered_after{0};
  std::string Header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
  }
};

ClientResponse Fetch(const std::string& method, const std::string& url,
                     const std::vector<std::pair<std::string, std::string>>& headers = {},
                     const std::string& body = "", long timeout_ms = 10000);

}  // namespace velqor::web
