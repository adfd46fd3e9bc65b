/*
 * Builds the handlers that wrap the HTTP routes: trace span and id header, exception recovery,
 * CORS and gzip, plus the answers for unmatched requests. A factory does its setup once and
 * returns a closure; per request the closure either calls c.Next() to run the rest of the chain or
 * writes an answer and returns. Code after c.Next() sees the finished response, which is how a
 * span gets its status and a body gets compressed.
 */
#include "service/middleware/http/middleware.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>

#include "base/stacktrace/stacktrace.h"
#include "errors/format.h"
#include "errors/text.h"
#include "logger/logger.h"
#include "service/httpx/httpx.h"
#include "service/trace/trace.h"

namespace velqor::middleware::http {

namespace {

bool Contains(std::string_view s, std::string_view p) { return s.find(p) != std::string_view::npos; }

std::string Join(const std::vector<std::string>& v, const char* sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

}  // namespace

// One skipper answering true is enough, and the later ones are then not called; an empty list
// skips nothing.
bool SkipHandler(const web::Ctx& c, const std::vector<SkipperFunc>& skippers) {
  for (const auto& s : skippers) {
    if (s(c)) return true;
  }
  return false;
}

SkipperFunc AllowPathPrefixNoSkipper(std::vector<std::string> prefixes) {
  return [prefixes = std::move(prefixes)](const web::Ctx& c) {
    for (const auto& p : prefixes) {
      // With {"/driver"}, "/driver/x" gives false and is handled, "/other" gives true and is
      // skipped. An empty list skips every path.
      if (c.request().path.starts_with(p)) return false;
    }
    return true;
  };
}

void NoRouteHandler(web::Ctx& c) {
  httpx::ResError(c, errors::NewResponse(404, errors::kCodeNoRoute, nlohmann::json::object(), kNoRouteMessage));
}

void NoMethodHandler(web::Ctx& c) { httpx::ResError(c, errors::ErrMethodNotAllow()); }

web::Handler RecoveryMiddleware() {
  return [](web::Ctx& c) {
    // Declared outside the try, so logging and answering run after the catch blocks have ended and
    // need copies of what the exception held.
    std::string what, stack;
    // What outer middlewares set stays; what inner ones had begun is dropped on failure.
    web::Response before = c.response();
    try {
      c.Next();
      return;
    } catch (const std::exception& e) {
      what = e.what();
      // The cast gives the address of the complete thrown object, which can differ from &e when
      // std::exception is one of several bases.
      stack = stacktrace::CaughtStack(dynamic_cast<const void*>(&e));
    } catch (...) {
      what = "unknown failure";
      stack = stacktrace::CaughtStack();
    }
    logger::WithContext(c.context()).WithField("stack", stack).Errorf(kPanicFormat, what);
    c.response() = std::move(before);
    httpx::ResError(c, errors::ErrInternalServer());
  };
}

web::Handler TraceMiddleware(bool tracing, std::vector<SkipperFunc> skippers) {
  return [tracing, skippers = std::move(skippers)](web::Ctx& c) {
    if (SkipHandler(c, skippers)) {
      c.Next();
      return;
    }
    if (!tracing) {
      c.SetHeader(kTraceIdHeader, "");
      c.Next();
      return;
    }
    namespace tr = service::trace;
    const web::Request& req = c.request();
    // The route pattern, not the path, names the span: "GET /driver/items/:id" is one name for all
    // ids. Without a matched route the name is the method alone.
    std::string route = c.FullPath();
    std::vector<tr::Attribute> attrs = {{"http.request.method", req.method}, {"url.path", req.path}};
    if (!route.empty()) attrs.push_back({"http.route", route});
    auto [ctx, span] = tr::Tracer("velqor/http").Start(
        tr::WithRemoteParent(c.context(), req.Header(tr::kTraceParent)),
        route.empty() ? req.method : req.method + " " + route, tr::SpanKind::kServer, std::move(attrs));
    // Set before c.Next(), so a RecoveryMiddleware further in has the header in its saved response
    // and keeps it on a 500.
    c.SetHeader(kTraceIdHeader, span->recording() ? span->context().TraceIDHex() : "");
    c.set_context(ctx);
    try {
      c.Next();
    } catch (...) {
      // An escaping exception leaves no final status to record, so the span is closed here before
      // the exception travels on.
      span->SetStatus(tr::StatusCode::kError, "aborted");
      span->End();
      throw;
    }
    int status = c.response().status;
    span->SetAttribute("http.response.status_code", int64_t{status});
    // A refused request (4xx) is the caller's fault, not a failure of the server.
    if (status >= 500) span->SetStatus(tr::StatusCode::kError);
    span->End();
  };
}

Result<web::Handler> Cors(const CorsOptions& o) {
  bool all = false;
  for (const auto& origin : o.AllowOrigins) {
    if (origin == "*") {
      all = true;
    } else if (!origin.starts_with("http://") && !origin.starts_with("https://")) {
      return errors::New("bad origin: origins must contain '*' or include http://,https://");
    }
  }
  // An empty list passes the loop above without an error, so it is refused here.
  if (o.AllowOrigins.empty()) return errors::New("conflict settings: all origins disabled");
  std::vector<std::string> origins;
  for (const auto& origin : o.AllowOrigins) origins.push_back(text::AsciiLower(origin));
  std::vector<std::string> methods;
  for (const auto& m : o.AllowMethods) methods.push_back(text::AsciiUpper(m));
  std::string allow_methods = Join(methods, ",");
  std::string allow_headers = Join(o.AllowHeaders, ",");
  bool creds = o.AllowCredentials;
  std::string max_age = o.MaxAge > 0 ? std::to_string(o.MaxAge) : "";
  // Copies the strings prepared above; o is only a reference and may be gone when a request
  // arrives.
  return web::Handler([=](web::Ctx& c) {
    std::string origin = c.GetHeader("Origin");
    if (origin.empty()) {
      c.Next();
      return;
    }
    bool ok = all || std::find(origins.begin(), origins.end(), text::AsciiLower(origin)) != origins.end();
    if (!ok) {
      c.Status(403);
      c.Data(403, "text/plain; charset=utf-8", "");
      c.Abort();
      return;
    }
    c.SetHeader("Access-Control-Allow-Origin", all && !creds ? "*" : origin);
    // The answer depends on the Origin header here, so a cache must keep one copy per origin.
    if (!all || creds) c.SetHeader("Vary", "Origin");
    if (creds) c.SetHeader("Access-Control-Allow-Credentials", "true");
    if (c.request().method == "OPTIONS") {
      if (!allow_methods.empty()) c.SetHeader("Access-Control-Allow-Methods", allow_methods);
      if (!allow_headers.empty()) c.SetHeader("Access-Control-Allow-Headers", allow_headers);
      if (!max_age.empty()) c.SetHeader("Access-Control-Max-Age", max_age);
      c.Data(204, "text/plain; charset=utf-8", "");
      // Data was given a content type, which a 204 without a body has no use for.
      c.response().headers.erase("Content-Type");
      c.Abort();
      return;
    }
    c.Next();
  });
}

namespace {

// Window bits 15 plus 16 make zlib write a gzip header and trailer. When this returns false, out
// holds nothing usable.
bool GzipCompress(const std::string& in, std::string& out) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  // Room for the worst case, so that a single deflate call with Z_FINISH can end the stream.
  out.resize(deflateBound(&zs, in.size()) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return rc == Z_STREAM_END;
}

// Keeps the dot: "/a/img.png" gives ".png". A dot before the last slash does not count, so
// "/v1.2/items" gives "".
std::string Extension(const std::string& path) {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  return path.substr(dot);
}

}  // namespace

web::Handler Gzip(GzipOptions o) {
  return [o = std::move(o)](web::Ctx& c) {
    const auto& r = c.request();
    bool skip = !Contains(r.Header("Accept-Encoding"), "gzip") || Contains(r.Header("Connection"), "Upgrade") ||
                Contains(r.Header("Accept"), "text/event-stream");
    if (!skip) {
      std::string ext = Extension(r.path);
      // The test for an empty ext keeps an empty entry in the list from excluding every path
      // without an extension.
      skip = std::find(o.ExcludedExtentions.begin(), o.ExcludedExtentions.end(), ext) != o.ExcludedExtentions.end() &&
             !ext.empty();
    }
    if (!skip) {
      for (const auto& p : o.ExcludedPaths) skip = skip || r.path.starts_with(p);
    }
    if (skip) {
      c.Next();
      return;
    }
    // Announced before the handlers run and withdrawn below if compression fails, so a plain body
    // is not labelled gzip.
    c.SetHeader("Content-Encoding", "gzip");
    c.SetHeader("Vary", "Accept-Encoding");
    c.Next();
    std::string zipped;
    if (GzipCompress(c.response().body, zipped)) {
      c.response().body = std::move(zipped);
    } else {
      c.response().headers.erase("Content-Encoding");
    }
  };
}

}  // namespace velqor::middleware::http
