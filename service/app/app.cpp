/*
 * Carries a service from the start of the process to its exit. Run keeps the calling thread in
 * WaitForStop until a signal leads to the clean function and the exit hook. InitApp does the
 * start-up work: it builds the rate-limit ring, the transports, tracing and the registrar, hands
 * the servers to an Application and runs that on a separate thread. Application::Run and Stop may
 * overlap; they settle who deregisters through stopped_ and registered_ under mu_, while start_mu_
 * covers the binding of the servers.
 */
#include "service/app/app.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <cstdlib>

#include "base/ids.h"
#include "errors/format.h"
#include "logger/logger.h"
#include "service/middleware/http/middleware.h"
#include "service/redisdb/redisdb.h"
#include "service/trace/trace.h"

namespace velqor::app {

namespace mw = middleware::http;

std::string SignalName(int sig) {
  switch (sig) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    case SIGQUIT: return "quit";
    default: return "signal " + std::to_string(sig);
  }
}

namespace {

// BlockStopSignals and WaitForStop both take their set from here, because the two must agree: a
// signal that is waited for but not blocked could take its default action and end the process
// without the clean-up.
sigset_t StopSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGHUP, SIGINT, SIGTERM, SIGQUIT}) sigaddset(&set, s);
  return set;
}

}  // namespace

void BlockStopSignals() {
  // A parent may have started the process with some of them ignored (a shell does for jobs
  // in the background); an ignored signal never reaches the waiter.
  for (int s : {SIGHUP, SIGINT, SIGTERM, SIGQUIT}) std::signal(s, SIG_DFL);
  sigset_t set = StopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int WaitForStop(const Context& ctx) {
  sigset_t set = StopSet();
  for (;;) {
    int sig = sigwaitinfo(&set, nullptr);
    if (sig < 0) {
      // EINTR means that a handler for some signal outside the set ran during the wait; no stop
      // was asked for, so the wait begins again.
      if (errno == EINTR) continue;
      // Nothing to wait on any more; treat it as a request to stop.
      logger::WithContext(ctx).Errorf("sigwaitinfo: %s", std::string(std::strerror(errno)));
      // Run passes this status to the exit hook, so a broken wait still cleans up but ends the
      // process with 1 instead of 0.
      return 1;
    }
    logger::WithContext(ctx).Infof(kSignalLog, SignalName(sig));
    if (sig == SIGHUP) continue;
    return 0;
  }
}

Error Run(const Context& ctx, const std::function<InitFunc()>& provide, RunHooks hooks) {
  BlockStopSignals();
  // The first call yields the start function and the second runs it. The signals are already
  // blocked here, so threads it creates inherit the mask.
  Result<Started<void>> started = provide()();
  VELQOR_RETURN_IF_ERROR(started);
  int status = WaitForStop(ctx);
  // The clean function may be empty, and calling an empty std::function would throw.
  if (started->clean) started->clean();
  logger::WithContext(ctx).Infof(kExitLog);
  std::this_thread::sleep_for(hooks.final_pause);
  hooks.exit(status);
  // Reached only when the exit hook returns, as a replaced one can; the default calls std::exit,
  // which does not.
  return {};
}

// ---- servers ---------------------------------------------------------------------------

namespace {

std::string HostPort(const std::string& host, int port) {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

class HttpT final : public Transport {
 public:
  HttpT(std::unique_ptr<web::Server> s, std::string host) : s_(std::move(s)), host_(std::move(host)) {}
  Error Start() override { return s_->Start(); }
  void Stop() override { s_->Stop(); }
  // The port is asked of the server, not taken from the settings, so a configured port 0 shows up
  // as the one the system picked.
  std::string Endpoint() const override { return "http://" + HostPort(host_, s_->port()); }

 private:
  std::unique_ptr<web::Server> s_;
  std::string host_;
};

class GrpcT final : public Transport {
 public:
  GrpcT(std::unique_ptr<GrpcServer> s, std::string host) : s_(std::move(s)), host_(std::move(host)) {}
  Error Start() override { return s_->Start(); }
  void Stop() override { s_->Stop(std::chrono::seconds(10)); }
  std::string Endpoint() const override { return "grpc://" + HostPort(host_, s_->Port()); }

 private:
  std::unique_ptr<GrpcServer> s_;
  std::string host_;
};

}  // namespace

std::unique_ptr<Transport> HttpTransport(std::unique_ptr<web::Server> server, std::string host) {
  // The host given here is used for the endpoint URL alone; it has no influence on the address the
  // server binds.
  return std::make_unique<HttpT>(std::move(server), AdvertisedHost(host));
}

std::unique_ptr<Transport> GrpcTransport(std::unique_ptr<GrpcServer> server, std::string host) {
  return std::make_unique<GrpcT>(std::move(server), AdvertisedHost(host));
}

std::string AdvertisedHost(const std::string& configured) {
  if (!configured.empty() && configured != "0.0.0.0" && configured != "::" && configured != "[::]") {
    return configured;
  }
  // Stays the answer when the interfaces cannot be listed or none has a suitable IPv4 address.
  std::string found = "127.0.0.1";
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return found;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // An interface can be listed without an address, so the pointer is tested before its family is
    // read.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    auto* in = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
    if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
    char buf[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf)) {
      found = buf;
      break;
    }
  }
  freeifaddrs(list);
  return found;
}

// ---- application ----------------------------------------------------------------------

Application::Application(ApplicationOptions opts, std::vector<std::unique_ptr<Transport>> servers,
                         std::shared_ptr<service::etcd::Registrar> registrar)
    : opts_(std::move(opts)), servers_(std::move(servers)), registrar_(std::move(registrar)) {
  instance_.id = opts_.id.empty() ? ids::NewUUIDv1() : opts_.id;
  instance_.name = opts_.name;
  instance_.metadata = opts_.metadata;
  // Registration runs under this context, not under a caller's, so that Stop can cut it short
  // through cancel_run_.
  auto [ctx, cancel] = WithCancel(Context::Background());
  run_ctx_ = ctx;
  cancel_run_ = cancel;
}

Application::~Application() {
  // Only an application never stopped deregisters here; nobody is left to hand the error to.
  if (Error e = Stop()) logger::WithContext(logger::NewErrorContext(Context::Background(), e)).Errorf(kErrStop);
}

Error Application::Run() {
  service::etcd::ServiceInstance inst;
  {
    // Held until all servers have started or one has failed. Stop sets stopped_ before it asks for
    // this mutex, so it is either seen by the check below or waits until the starting is over. The
    // lock order is start_mu_ before mu_; Stop lets go of mu_ before taking start_mu_, which rules
    // out a deadlock.
    std::lock_guard start(start_mu_);
    {
      std::lock_guard lk(mu_);
      // Being stopped before the start is not a failure, so nothing is bound and no error is
      // reported.
      if (stopped_) return {};
    }
    for (auto& s : servers_) {
      VELQOR_RETURN_IF_ERROR(s->Start());
    }
    std::lock_guard lk(mu_);
    // Filled only after every Start has succeeded, since the ports are known by then; the clear
    // keeps a repeated Run from listing endpoints twice.
    instance_.endpoints.clear();
    for (auto& s : servers_) instance_.endpoints.push_back(s->Endpoint());
    // A copy, so that the callback and the registration below can work without holding a mutex.
    inst = instance_;
  }
  if (opts_.on_serving) opts_.on_serving(inst.endpoints);
  if (!registrar_) return {};
  auto [reg_ctx, reg_cancel] = WithTimeout(run_ctx_, opts_.register_timeout);
  Error err = registrar_->Register(reg_ctx, inst);
  reg_cancel();
  bool late = false;
  {
    std::lock_guard lk(mu_);
    // Checked and set under mu_, so one side alone deregisters: Stop when it finds registered_
    // true, this function when stopped_ was set first.
    if (!err && !stopped_) registered_ = true;
    // Does not depend on err: a registration that Stop interrupted may have failed here and still
    // goes through the deregistration below.
    late = stopped_;
  }
  if (late) {
    // Stop came while registering: take back what was written.
    auto [ctx, cancel] = WithTimeout(Context::Background(), opts_.deregister_timeout);
    Error dereg = registrar_->Deregister(ctx, inst);
    cancel();
    // Stop has already returned, so nobody else hears of it.
    if (dereg) logger::WithContext(logger::NewErrorContext(Context::Background(), dereg)).Errorf(kErrStop);
    return {};
  }
  return err;
}

// The first call does the work; a later one, such as the destructor's, finds stopped_ set and
// returns at once without an error.
Error Application::Stop() {
  {
    std::lock_guard lk(mu_);
    if (stopped_) return {};
    stopped_ = true;
  }
  // Comes before the wait for start_mu_ and outside mu_, so a registration in progress ends early
  // instead of using up its timeout.
  cancel_run_();
  // Servers still binding finish first, so none is stopped half-started.
  std::lock_guard start(start_mu_);
  service::etcd::ServiceInstance inst;
  bool deregister = false;
  {
    std::lock_guard lk(mu_);
    deregister = registered_;
    inst = instance_;
  }
  Error err;
  if (deregister) {
    // Starts from a background context because run_ctx_ has just been cancelled and would end the
    // call immediately.
    auto [ctx, cancel] = WithTimeout(Context::Background(), opts_.deregister_timeout);
    err = registrar_->Deregister(ctx, inst);
    cancel();
  }
  // Every server winds down at the same time, each within its own grace.
  std::vector<std::thread> stops;
  // Each lambda refers to an element of servers_, not to the loop variable, and the joins below
  // end the threads before that vector can go away.
  for (auto& s : servers_) stops.emplace_back([&s] { s->Stop(); });
  for (auto& t : stops) t.join();
  // A failed deregistration is handed back only now, so it does not keep the servers from being
  // stopped.
  return err;
}

void ExitOnRunFailure(const Error& err) {
  std::string msg = Sprintf(kErrRun, err);
  std::fprintf(stderr, "%s\n", msg.c_str());
  // _Exit need not flush the C streams, so the message is pushed out here.
  std::fflush(stderr);
  // Other threads are still serving; skip the static destructors they might still be using.
  std::_Exit(kExitRunFailed);
}

// ---- InitApp --------------------------------------------------------------------------

namespace {

// The profiling pages alone, for a service without an HTTP router of its own.
Result<std::shared_ptr<web::Engine>> PprofEngine(const std::string& prefix) {
  auto engine = std::make_shared<web::Engine>();
  engine->NoMethod({mw::NoMethodHandler});
  engine->NoRoute({mw::NoRouteHandler});
  if (Error e = RegisterPprof(*engine, prefix)) return errors::Wrap(e, kRegisterFailed);
  engine->Use(mw::RecoveryMiddleware());
  return engine;
}

// What the clean function needs to stop the application. A std::thread cannot be copied, so the
// closure holds this through a shared_ptr. The task must be joined before the last holder goes,
// because destroying a joinable thread terminates the process.
struct Running {
  std::shared_ptr<Application> app;
  std::thread task;
};

GrpcSettings GrpcSettingsOf(const service::config::Config& app) {
  GrpcSettings gs;
  const auto& g = app.Server.GRPC;
  gs.Grpc.Host = g.Host;
  gs.Grpc.Port = g.Port;
  gs.Grpc.Timeout = g.Timeout;
  gs.Grpc.Limit = g.Limit;
  gs.Grpc.MaxConnections = g.MaxConnections;
  gs.Grpc.MaxConnectionsPerClient = g.MaxConnectionsPerClient;
  gs.Grpc.ExemptClients = g.ExemptClients;
  gs.Grpc.FirstFrameTimeout = g.FirstFrameTimeout;
  gs.Grpc.KeepaliveTime = g.KeepaliveTime;
  gs.Grpc.KeepaliveTimeout = g.KeepaliveTimeout;
  gs.Grpc.MaxReceiveMemory = g.MaxReceiveMemory;
  gs.Grpc.MaxRequestMemory = g.MaxRequestMemory;
  gs.Grpc.MessageTimeout = g.MessageTimeout;
  gs.Grpc.MaxCalls = g.MaxCalls;
  gs.Grpc.MaxOpenCalls = g.MaxOpenCalls;
  // The limiter, locale and trace values come from sections of their own, outside Server.GRPC.
  gs.RateLimiterEnable = app.RateLimiter.Enable;
  gs.RateLimiterCount = app.RateLimiter.Count;
  gs.LocaleDir = app.LocaleDir;
  gs.TraceEnable = app.Trace.Enable;
  return gs;
}

// The profiling pages of a service without servers, on the Pprof address. A failed start is
// logged, not returned: the service runs on without them.
Started<void> ServePprofAlone(std::shared_ptr<web::Engine> pprof,
                              const service::config::Config& app, const AppOptions& opts) {
  web::ServerOptions pprof_opts;
  pprof_opts.address = HostPort(app.Pprof.Host, static_cast<int>(app.Pprof.Port));
  auto server = std::make_shared<web::Server>(std::move(pprof), pprof_opts);
  logger::Infof(kPprofRunning, pprof_opts.address);
  if (Error e = server->Start()) {
    logger::WithContext(logger::NewErrorContext(Context::Background(), e)).Errorf(kPprofErr);
  } else if (opts.on_serving) {
    opts.on_serving({"http://" + HostPort(AdvertisedHost(app.Pprof.Host), server->port())});
  }
  // Returned after a failed start as well; the closure shares ownership of the server and so keeps
  // it alive until the stop.
  return Started<void>{[server, deadline = opts.pprof_stop_deadline] {
    server->SetKeepAlivesEnabled(false);
    if (Error e = server->Shutdown(deadline)) {
      logger::WithContext(logger::NewErrorContext(Context::Background(), e)).Errorf(kPprofCloseErr);
    }
  }};
}

// The registration of the service's endpoints in etcd; none without a client.
std::shared_ptr<service::etcd::Registrar> RegistrarOf(std::shared_ptr<service::etcd::Client> etcd,
                                                      const service::config::Config& app) {
  if (!etcd) return nullptr;
  std::vector<service::etcd::Endpoint> endpoints;
  for (const auto& e : app.Endpoints) {
    endpoints.push_back({e.Metadata, e.Host, e.HttpPort, e.GrpcPort});
  }
  return std::make_shared<service::etcd::Registrar>(
      std::make_shared<service::etcd::Registry>(std::move(etcd)), std::move(endpoints));
}

}  // namespace

Result<Started<void>> InitApp(std::shared_ptr<service::etcd::Client> etcd, const Http* http,
                              const Grpc* grpc, service::config::Config app, AppOptions opts) {
  const CleanFunc none = [] {};
  if (app.ServerName.empty()) return errors::New(kErrNoName);
  // Without a router there are no requests to limit, so the ring is not opened even when the
  // limiter is enabled.
  bool has_router = (http && http->Router) || (grpc && grpc->Router);

  std::shared_ptr<service::redisdb::Ring> ring;
  CleanFunc ring_clean = none;
  if (app.RateLimiter.Enable && has_router) {
    auto made = service::redisdb::NewRing(app.RateLimiter, app.Redis);
    VELQOR_RETURN_IF_ERROR(made);
    ring = made->value;
    if (made->clean) ring_clean = made->clean;
  }
  // Closes the ring before handing back the error. Every failure after the ring is made has to
  // leave through here, or its connections would stay open; with no ring, ring_clean does nothing.
  auto fail = [&](Error e) -> Result<Started<void>> {
    ring_clean();
    return e;
  };

  std::vector<std::unique_ptr<Transport>> servers;
  std::shared_ptr<web::Engine> pprof;
  if (http && http->Router) {
    auto s = InitHttpServer(*http, RingScripts(ring), app, {}, RingSharesMarks(ring, app));
    if (!s.ok()) return fail(s.error());
    servers.push_back(HttpTransport(std::move(*s), app.Server.HTTP.Host));
  } else if (app.Pprof.Enable) {
    auto e = PprofEngine(app.Pprof.Prefix);
    if (!e.ok()) return fail(e.error());
    pprof = *e;
  }
  if (grpc && grpc->Router) {
    ServerOptions so;
    middleware::http::SharedStore shared = RingSharesMarks(ring, app);
    auto s = InitGrpcServer(*grpc, RingScripts(ring), GrpcSettingsOf(app), so,
                            {shared.holds_marks, shared.marks_db, shared.rate_db});
    if (!s.ok()) return fail(s.error());
    servers.push_back(GrpcTransport(std::move(*s), app.Server.GRPC.Host));
  }

  // No server means that neither router was given, so has_router was false and no ring was opened;
  // both returns below have nothing to close.
  if (servers.empty()) {
    // Nothing to register: at most the profiling pages, on their own address.
    if (!pprof) return Started<void>{none};
    return ServePprofAlone(std::move(pprof), app, opts);
  }

  if (pprof) {
    // Beside gRPC the profiling pages are one more server of the application, on the shell's
    // own HTTP settings; the Pprof address is only for a service without servers.
    std::string host, port;
    // Only the host is used, for the advertised URL; the port in that URL comes from the running
    // server.
    web::SplitHostPort(opts.shell_http.address, host, port);
    servers.push_back(HttpTransport(std::make_unique<web::Server>(pprof, opts.shell_http), host));
  }

  // Stays empty with tracing off, which the clean function checks. This is the last step that can
  // fail, so fail never has to shut tracing down.
  service::trace::ShutdownFunc trace_shutdown;
  if (app.Trace.Enable) {
    auto t = service::trace::InitStdoutExporter(app.ServerName);
    if (!t.ok()) return fail(t.error());
    trace_shutdown = *t;
  }

  ApplicationOptions ao;
  ao.name = app.ServerName;
  ao.metadata = app.Server.Metadata;
  ao.on_serving = opts.on_serving;
  auto running = std::make_shared<Running>();
  running->app = std::make_shared<Application>(std::move(ao), std::move(servers),
                                               RegistrarOf(std::move(etcd), app));
  // Run gets its own thread so that InitApp returns without waiting for the servers to bind or the
  // registration to finish. A failure there can no longer become InitApp's result and goes to
  // on_fail instead.
  running->task = std::thread([a = running->app, on_fail = opts.on_run_failure] {
    if (Error e = a->Run()) on_fail(e);
  });

  // Newest first: the servers answer their last requests with the ring still open.
  CleanFunc clean = [running, ring_clean, trace_shutdown] {
    if (Error e = running->app->Stop()) {
      logger::WithContext(logger::NewErrorContext(Context::Background(), e)).Errorf(kErrStop);
    }
    // Joined after Stop, which has cancelled a pending registration, so Run can come to its end.
    // The joinable test lets a second call pass over a task already joined.
    if (running->task.joinable()) running->task.join();
    if (trace_shutdown) {
      if (Error e = trace_shutdown(Context::Background())) {
        logger::WithContext(logger::NewErrorContext(Context::Background(), e)).Errorf(kErrTrace);
      }
    }
    ring_clean();
  };
  return Started<void>{clean};
}

}  // namespace velqor::app
