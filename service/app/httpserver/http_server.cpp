#include "service/app/httpserver/http_server.h"
#include "service/swagger/swagger.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "logger/logger.h"
#include "errors/text.h"
#include "service/httpx/httpx.h"
#include "service/middleware/http/i18n.h"
#include "service/middleware/http/middleware.h"
#include "service/middleware/http/token.h"

namespace velqor::app {

namespace mw = middleware::http;

namespace {

// What a request of the service holds at its peak, per byte of its body, as measured on large
// commands (process peak over its body: about 6.9 for one of 63 MiB, 5.9 for four of 20 MiB at
// once): the body and its decoded command while it is parsed, then the command beside the
// forms of its stored record and their text for the store, the definition's text and the
// message to the driver, and after the answer the texts of the flows and the operation log.
// The in-flight budget charges each request this much.
constexpr size_t kHeldPerBodyByte = 7;

nlohmann::json ProcessStatus() {
  nlohmann::json out = nlohmann::json::object();
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    for (const char* key : {"Threads", "VmRSS", "VmSize", "VmHWM"}) {
      std::string k = std::string(key) + ":";
      if (line.rfind(k, 0) == 0) {
        std::string v = line.substr(k.size());
        v.erase(0, v.find_first_not_of(" \t"));
        out[key] = v;
      }
    }
  }
  int fds = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++fds;
    closedir(d);
    fds -= 3;  // ".", ".." and the directory itself
  }
  out["OpenFiles"] = fds;
  // Uptime from the process start tick (field 22 of /proc/self/stat) and the system uptime.
  std::ifstream stat("/proc/self/stat");
  std::string s((std::istreambuf_iterator<char>(stat)), {});
  size_t close = s.rfind(')');
  if (close != std::string::npos) {
    std::istringstream rest(s.substr(close + 2));
    std::string field;
    unsigned long long start = 0;
    for (int i = 3; i <= 22 && rest >> field; ++i) {
      if (i == 22) start = std::stoull(field);
    }
    std::ifstream up("/proc/uptime");
    double sys_up = 0;
    up >> sys_up;
    long hz = sysconf(_SC_CLK_TCK);
    if (hz > 0) out["UptimeSeconds"] = static_cast<int64_t>(sys_up - static_cast<double>(start) / hz);
  }
  out["Pid"] = static_cast<int64_t>(getpid());
  return out;
}

}  // namespace

middleware::http::ScriptRunner RingScripts(std::shared_ptr<service::redisdb::Ring> ring) {
  if (!ring) return {};
  return [ring](const Context& ctx, const std::string& script, const std::vector<std::string>& keys,
                const std::vector<std::string>& args) -> Result<std::vector<std::string>> {
    // Scripts are few and fixed; each keeps its digest for EVALSHA.
    static std::mutex mu;
    static std::map<std::string, std::shared_ptr<service::redisdb::Script>> scripts;
    std::shared_ptr<service::redisdb::Script> s;
    {
      std::lock_guard lk(mu);
      auto& slot = scripts[script];
      if (!slot) slot = std::make_shared<service::redisdb::Script>(script);
      s = slot;
    }
    auto r = ring->RunScript(ctx, *s, keys, args);
    VELQOR_RETURN_IF_ERROR(r);
    if (r->IsError()) return errors::New(r->str);
    std::vector<std::string> out;
    for (const auto& e : r->elements) {
      out.push_back(e.kind == service::redisdb::Reply::Kind::kInteger ? std::to_string(e.integer) : e.str);
    }
    return out;
  };
}

middleware::http::SharedStore RingSharesMarks(std::shared_ptr<service::redisdb::Ring> ring,
                                              const service::config::Config& app) {
  if (!ring || app.Redis.Addrs.empty() || text::AsciiUpper(app.Redis.Type) == "CLUSTER") return {};
  middleware::http::SharedStore s;
  // A single-node client talks to the first address, in database 0.
  s.holds_marks = [ring, addr = app.Redis.Addrs.front()](const std::string& key) {
    const auto* shard = ring->ShardFor(key);
    return shard && shard->pool->addr() == addr;
  };
  s.marks_db = 0;
  s.rate_db = app.RateLimiter.RedisDB;
  return s;
}

Error RegisterPprof(web::Engine& engine, const std::string& prefix) {
  auto g = engine.Group(prefix + "/pprof");
  return g.GET("/", [](web::Ctx& c) { httpx::ResJSON(c, 200, ProcessStatus()); });
}

Result<std::unique_ptr<web::Server>> InitHttpServer(const Http& http, mw::ScriptRunner limiter,
                                                    service::config::Config app, web::ServerOptions base,
                                                    mw::SharedStore marks) {
  if (!app.RunMode.empty() && app.RunMode != "debug" && app.RunMode != "release" && app.RunMode != "test") {
    return errors::New("gin mode unknown: " + app.RunMode + " (available mode: debug release test)");
  }
  auto engine = std::make_shared<web::Engine>();
  engine->NoMethod({mw::NoMethodHandler});
  engine->NoRoute({mw::NoRouteHandler});
  std::string prefix = http.Router ? http.Router->Prefixes() : "";
  // Profiling routes stand before the chain; only served when switched on.
  if (app.Pprof.Enable) {
    if (Error e = RegisterPprof(*engine, prefix)) return errors::Wrap(e, kRegisterFailed);
  }

  engine->Use(mw::TraceMiddleware(app.Trace.Enable, {mw::AllowPathPrefixNoSkipper({prefix})}));
  engine->Use(mw::RecoveryMiddleware());
  struct stat st;
  if (!app.LocaleDir.empty() && stat(app.LocaleDir.c_str(), &st) == 0) {
    auto langs = mw::Languages::Load(app.LocaleDir);
    VELQOR_RETURN_IF_ERROR(langs);
    engine->Use(mw::I18nLocalize(*langs));
  }
  if (app.CORS.Enable) {
    auto cors = mw::Cors({app.CORS.AllowOrigins, app.CORS.AllowMethods, app.CORS.AllowHeaders,
                          app.CORS.AllowCredentials, app.CORS.MaxAge});
    VELQOR_RETURN_IF_ERROR(cors);
    engine->Use(*cors);
  }
  // Project ids name databases, keys and log fields: refused before anything reads them.
  engine->Use(mw::ProjectIDGuard());
  const bool limited = limiter && app.RateLimiter.Enable;
  if (limited && marks) engine->Use(mw::OfferRevocationCheck(marks));
  for (const auto& m : http.Middlewares) engine->Use(m);
  if (limited) {
    engine->Use(mw::RateLimiterMiddleware(limiter, app.RateLimiter.Count, {}, marks));
  }
  if (app.GZIP.Enable) engine->Use(mw::Gzip({app.GZIP.ExcludedExtentions, app.GZIP.ExcludedPaths}));
  if (http.Router) {
    if (Error e = http.Router->Register(*engine)) return errors::Wrap(e, kRegisterFailed);
  }
  // The documentation page: after the service's routes, and without a token, since a browser
  // loading the page sends none (a token that is given is still verified by the chain).
  if (app.Swagger) {
    if (Error e = engine->Group(prefix).GET("/swagger/*any", service::swagger::Handler())) {
      return errors::Wrap(e, kRegisterFailed);
    }
  }

  web::ServerOptions o = base;
  const auto& h = app.Server.HTTP;
  o.address = (h.Host.find(':') != std::string::npos ? "[" + h.Host + "]" : h.Host) + ":" + std::to_string(h.Port);
  o.request_timeout = std::chrono::seconds(h.Timeout > 0 ? h.Timeout : 0);
  if (h.ShutdownTimeout > 0) o.shutdown_timeout = std::chrono::seconds(h.ShutdownTimeout);
  if (h.MaxConnections > 0) o.max_connections = static_cast<size_t>(h.MaxConnections);
  if (h.MaxBodyMemory > 0) o.body_memory_limit = static_cast<size_t>(h.MaxBodyMemory);
  if (h.BodyStallBytes > 0) o.body_stall_bytes = static_cast<size_t>(h.BodyStallBytes);
  if (o.body_hold_factor <= 1) o.body_hold_factor = kHeldPerBodyByte;
  if (o.trusted_proxies.empty()) o.trusted_proxies = http.TrustedProxies;
  return std::make_unique<web::Server>(engine, o);
}

}  // namespace velqor::app
