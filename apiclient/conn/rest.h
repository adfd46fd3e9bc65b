// The HTTP client of a platform service found by name: per request the middleware chain, the
// node filter, weighted round robin over the instances' "http" URLs, the time-out, and the
// error decoder that turns replies outside 200-299 into the platform's error values.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "apiclient/conn/registry.h"
#include "base/context.h"
#include "errors/error.h"
#include "json/json.h"

namespace velqor::apiclient::conn {

struct HeaderLess {
  bool operator()(const std::string& a, const std::string& b) const;
};

struct HttpRequest {
  std::string method;  // "GET", "POST", ...
  std::string path;    // with its query
  std::map<std::string, std::string, HeaderLess> headers;  // names without regard to case
  std::string body;
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  void SetHeader(const std::string& name, std::string value) {
    headers.erase(name);
    headers.emplace(name, std::move(value));
  }
};

struct HttpResponse {
  long status = 0;
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string Header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// One HTTP call in flight, reachable from its context by the middlewares.
struct HttpCall {
  HttpRequest request;
  HttpResponse response;
};
HttpCall* CallFromContext(const Context& ctx);

// Sends the call found in the context; a middleware wraps the next handler.
using HttpHandler = std::function<Error(const Context&)>;
using HttpMiddleware = std::function<HttpHandler(HttpHandler)>;

inline constexpr char kErrReadBody[] = "未知原因,解析响应错误,%v";

// The error decoder: no error for 200-299, else ParseBody of the reply.
Error DecodeError(const HttpResponse& resp);

class RestClient {
 public:
  RestClient(std::string name, std::shared_ptr<ServiceWatch> watch, NodeFilter filter,
             std::vector<HttpMiddleware> middlewares, std::chrono::seconds timeout);
  ~RestClient();

  // Sends one request (body as given) and returns the reply after the error decoder.
  Result<HttpResponse> Do(const Context& ctx, HttpRequest req);

  // A request whose body is args as JSON (none for a null pointer); a successful reply's JSON
  // body is decoded into reply (when given and the body is not empty).
  template <class In, class Out>
  Error Invoke(const Context& ctx, const std::string& method, const std::string& path,
               const In* args, Out* reply) {
    HttpRequest req;
    req.method = method;
    req.path = path;
    if (args) {
      auto body = json::Marshal(*args);
      VELQOR_RETURN_IF_ERROR(body);
      req.body = std::move(*body);
      req.SetHeader("Content-Type", "application/json");
    }
    auto resp = Do(ctx, std::move(req));
    VELQOR_RETURN_IF_ERROR(resp);
    if (reply && !resp->body.empty()) return json::Unmarshal(resp->body, *reply);
    return {};
  }

  // Stops using the instances; later calls fail. Idempotent.
  Error Close();

  const std::string& name() const { return name_; }

 private:
  Result<std::string> PickAddress(const Context& ctx);
  Error Send(const Context& ctx, HttpCall& call);

  const std::string name_;
  std::shared_ptr<ServiceWatch> watch_;
  NodeFilter filter_;
  std::vector<HttpMiddleware> middlewares_;
  std::chrono::seconds timeout_;
  HttpHandler chain_;

  std::mutex mu_;
  bool closed_ = false;
  std::map<std::string, int64_t> current_;  // smooth weighted round robin, by address
};

}  // namespace velqor::apiclient::conn
