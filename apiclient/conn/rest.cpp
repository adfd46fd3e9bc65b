/*
 * Sends HTTP requests to instances of a named service through libcurl. Do keeps the request and
 * response in one HttpCall on its stack and puts a pointer to it in a derived Context, which is
 * how the middlewares and the innermost handler, Send, share it. Send picks an address by weighted
 * round robin, runs the transfer on the thread's own curl handle and turns a non-2xx answer into
 * an error. mu_ guards the closed flag and the round robin state, and is not held during a
 * transfer.
 */
#include "apiclient/conn/rest.h"

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>

#include "apiclient/api/api.h"
#include "errors/format.h"

namespace velqor::apiclient::conn {

namespace {

// The address of this constant is the context key; its value plays no part.
const char kCallKey = 'h';

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

// One handle per thread: reusing it keeps its connections alive between requests.
struct ThreadHandle {
  CURL* h = nullptr;
  ThreadHandle() {
    // A function-local static is initialised once even when threads race here, so curl's global
    // setup is done before the first handle is made.
    static CurlGlobal global;
    h = curl_easy_init();
  }
  ~ThreadHandle() {
    if (h) curl_easy_cleanup(h);
  }
};

// curl may deliver a body in many pieces, hence the append. Returning anything but the full byte
// count would make it abort the transfer.
size_t OnBody(char* p, size_t size, size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(p, size * n);
  return size * n;
}

// Called once per header line. "Content-Type: text/plain" is stored as "content-type" with
// "text/plain"; only the first colon splits, and repeated headers each keep an entry. The blank
// closing line matches neither branch.
size_t OnHeader(char* p, size_t size, size_t n, void* ud) {
  std::string_view line(p, size * n);
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string_view v = line.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ')) v.remove_suffix(1);
    static_cast<std::multimap<std::string, std::string>*>(ud)->emplace(std::move(name), std::string(v));
  } else if (line.rfind("HTTP/", 0) == 0) {
    // A new status line (after a 100 Continue): drop what came before.
    static_cast<std::multimap<std::string, std::string>*>(ud)->clear();
  }
  return size * n;
}

// A non-zero result makes curl stop with CURLE_ABORTED_BY_CALLBACK, which Send reports as the
// context's error.
int OnProgress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const Context*>(ud)->Done() ? 1 : 0;
}

}  // namespace

bool HeaderLess::operator()(const std::string& a, const std::string& b) const {
  return strcasecmp(a.c_str(), b.c_str()) < 0;
}

HttpCall* CallFromContext(const Context& ctx) {
  auto* p = ctx.ValueAs<HttpCall*>(&kCallKey);
  return p ? *p : nullptr;
}

Error DecodeError(const HttpResponse& resp) {
  if (resp.status >= 200 && resp.status <= 299) return {};
  return api::ParseBody(resp.status, resp.body);
}

RestClient::RestClient(std::string name, std::shared_ptr<ServiceWatch> watch, NodeFilter filter,
                       std::vector<HttpMiddleware> middlewares, std::chrono::seconds timeout)
    : name_(std::move(name)), watch_(std::move(watch)), filter_(std::move(filter)),
      middlewares_(std::move(middlewares)), timeout_(timeout) {
  // Do must have put the call in the context, as the pointer is used unchecked. The handler
  // captures this, so the client has to stay at its address.
  HttpHandler h = [this](const Context& ctx) {
    HttpCall* call = CallFromContext(ctx);
    return Send(ctx, *call);
  };
  // The first middleware runs first.
  for (auto it = middlewares_.rbegin(); it != middlewares_.rend(); ++it) h = (*it)(h);
  chain_ = std::move(h);
}

// Close cannot fail: it only marks the client closed.
RestClient::~RestClient() { errors::IgnoreError(Close()); }

// Requests that have already picked an address run on; later ones fail in PickAddress. Calling it
// again changes nothing.
Error RestClient::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  return {};
}

Result<std::string> RestClient::PickAddress(const Context& ctx) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return errors::New("http client is closed");
  }
  auto snap = watch_->Instances();
  std::vector<Node> nodes = snap ? NodesOf(*snap, "http") : std::vector<Node>{};
  std::vector<Node> kept = filter_ ? filter_(ctx, nodes) : nodes;
  if (kept.empty()) return errors::New(Sprintf("%s: %s", name_, "no instance available"));
  // Each node gains its weight, the highest wins, and the winner pays back the total. With weights
  // a=2 and b=1 from zero: a wins at 2 and drops to -1, b wins at 2 and drops to -1, a wins at 3
  // and drops to 0, giving a, b, a. On a tie the earlier node wins.
  std::lock_guard lk(mu_);
  const Node* best = nullptr;
  int64_t total = 0, best_cur = 0;
  for (const auto& n : kept) {
    int64_t& cur = current_[n.address];
    cur += n.weight;
    total += n.weight;
    if (!best || cur > best_cur) {
      best = &n;
      best_cur = cur;
    }
  }
  current_[best->address] -= total;
  return best->address;
}

Error RestClient::Send(const Context& ctx, HttpCall& call) {
  auto addr = PickAddress(ctx);
  VELQOR_RETURN_IF_ERROR(addr);
  thread_local ThreadHandle th;
  CURL* h = th.h;
  // Clears the options of the previous request, which point at objects that are gone, but keeps
  // the open connections.
  curl_easy_reset(h);
  std::string url = "http://" + *addr + call.request.path;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, call.request.method.c_str());
  if (!call.request.body.empty() || call.request.method == "POST" || call.request.method == "PUT") {
    // curl does not copy the body, so call.request must stay unchanged until the transfer ends.
    // The explicit size lets it contain zero bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, call.request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.request.body.size()));
  }
  curl_slist* headers = nullptr;
  // An empty value removes curl's own Expect header, which could make it wait for a 100 Continue
  // before sending the body.
  headers = curl_slist_append(headers, "Expect:");
  for (const auto& [k, v] : call.request.headers) headers = curl_slist_append(headers, (k + ": " + v).c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  // A middleware may call the handler again, so each attempt starts with an empty response.
  call.response = HttpResponse{};
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &call.response.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &call.response.headers);
  auto bound = std::chrono::duration_cast<std::chrono::milliseconds>(timeout_);
  if (auto d = ctx.Deadline()) {
    bound = std::min(bound, std::chrono::duration_cast<std::chrono::milliseconds>(*d - Context::Clock::now()));
    // curl reads 0 as no limit, so a deadline that has passed, or is under a millisecond away,
    // becomes 1 ms.
    if (bound.count() <= 0) bound = std::chrono::milliseconds(1);
  }
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(bound.count()));
  // Progress callbacks are off by default; without this OnProgress would not run and cancelling
  // ctx would not stop the transfer.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ctx);
  CURLcode rc = curl_easy_perform(h);
  curl_slist_free_all(headers);
  if (rc != CURLE_OK) {
    if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.Err()) return ctx.Err();
    return errors::New(Sprintf("%s %q: %s", call.request.method, url, curl_easy_strerror(rc)));
  }
  // CURLE_OK only says that the exchange completed; a 404 arrives here too and becomes an error in
  // DecodeError.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &call.response.status);
  return DecodeError(call.response);
}

// The pointer in cctx is good only until this returns, so a middleware must not keep it. On an
// error the caller gets no response, just the error.
Result<HttpResponse> RestClient::Do(const Context& ctx, HttpRequest req) {
  HttpCall call;
  call.request = std::move(req);
  HttpCall* p = &call;
  Context cctx = ctx.WithValue(&kCallKey, p);
  VELQOR_RETURN_IF_ERROR(chain_(cctx));
  return std::move(call.response);
}

}  // namespace velqor::apiclient::conn
