// The application runner and the application shell of a platform service.
//
// Run blocks the stop signals before any thread exists, calls the service's start function,
// then waits for signals on the main thread and runs the clean-ups before the process ends.
// InitApp assembles the HTTP and gRPC servers, tracing and the etcd registration into one
// application and starts it on a task of its own.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/started.h"
#include "errors/error.h"
#include "service/app/grpcserver/grpc_server.h"
#include "service/app/httpserver/http_server.h"
#include "service/config/config.h"
#include "service/etcd/client.h"
#include "service/etcd/registry.h"

namespace velqor::app {

// The start function: the clean function of everything it made, or its failure (after which
// it has released what it made).
using InitFunc = std::function<Result<Started<void>>()>;

inline constexpr char kSignalLog[] = "接收到信号[%s]";
inline constexpr char kExitLog[] = "服务退出";
inline constexpr char kErrNoName[] = "服务名为空";
inline constexpr char kErrRun[] = "启动server服务失败: %v";
inline constexpr char kErrStop[] = "停止server服务失败";
inline constexpr char kErrTrace[] = "关闭链路追踪错误";
inline constexpr int kExitRunFailed = 2;

// The lower-case name a signal is logged under ("hangup", "interrupt", "terminated", "quit").
std::string SignalName(int sig);

// Blocks SIGHUP, SIGINT, SIGTERM and SIGQUIT in the calling thread; threads started later
// inherit the mask, so only the waiter below ever takes them.
void BlockStopSignals();

// Waits for the blocked signals, logging each through ctx's logger. SIGHUP is ignored; the
// other three end the wait with status 0.
int WaitForStop(const Context& ctx);

// How Run ends the process; tests of the runner replace it.
struct RunHooks {
  std::chrono::milliseconds final_pause{1000};
  std::function<void(int)> exit = [](int status) { std::exit(status); };
};

// Blocks the signals, calls the start function that provide yields and returns its failure
// at once. Otherwise waits for a stopping signal, runs the clean function, logs "服务退出",
// pauses and ends the process with the status of the signal (Run does not return then).
Error Run(const Context& ctx, const std::function<InitFunc()>& provide, RunHooks hooks = {});

// One server of the application.
class Transport {
 public:
  virtual ~Transport() = default;
  // Binds and begins serving; returns once serving or failed.
  virtual Error Start() = 0;
  // Stops within its grace; returns when stopped.
  virtual void Stop() = 0;
  // The URL registered for the server, e.g. "grpc://10.0.0.5:9899" (valid after Start).
  virtual std::string Endpoint() const = 0;
};

std::unique_ptr<Transport> HttpTransport(std::unique_ptr<web::Server> server, std::string host);
std::unique_ptr<Transport> GrpcTransport(std::unique_ptr<GrpcServer> server, std::string host);

// The host put into registered endpoints: the configured one, or the first non-loopback IPv4
// address of the machine when the configured one is empty or unspecified.
std::string AdvertisedHost(const std::string& configured);

// The registered entry's version is always empty; instances are looked up by name alone.
struct ApplicationOptions {
  std::string id;  // registration id; a fresh time-based (v1) UUID when empty
  std::string name;
  std::map<std::string, std::string> metadata;
  std::chrono::milliseconds register_timeout{10000};
  std::chrono::milliseconds deregister_timeout{10000};
  // Told the endpoints once every server serves, before the registration.
  std::function<void(const std::vector<std::string>&)> on_serving;
};

// Starts its servers, then registers the instance; stops by deregistering first and then
// stopping the servers, all of them at once.
class Application {
 public:
  Application(ApplicationOptions opts, std::vector<std::unique_ptr<Transport>> servers,
              std::shared_ptr<service::etcd::Registrar> registrar);
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Starts every server and registers the instance within register_timeout; the first failure
  // is returned (servers already started keep running until Stop).
  Error Run();
  // Deregisters (once) and stops every server; waits until they have stopped.
  Error Stop();

  const service::etcd::ServiceInstance& instance() const { return instance_; }

 private:
  ApplicationOptions opts_;
  std::vector<std::unique_ptr<Transport>> servers_;
  std::shared_ptr<service::etcd::Registrar> registrar_;
  service::etcd::ServiceInstance instance_;
  Context run_ctx_;  // registration; ended by Stop
  CancelFunc cancel_run_;
  std::mutex start_mu_;  // held while the servers start
  std::mutex mu_;
  bool registered_ = false;
  bool stopped_ = false;
};

// How InitApp reports a failed run of the application; the default writes the message to
// standard error and ends the process with status 2.
using RunFailure = std::function<void(const Error&)>;
void ExitOnRunFailure(const Error& err);

inline constexpr char kPprofRunning[] = "Pprof HTTP server is running at %s.";
inline constexpr char kPprofErr[] = "Pprof HTTP server err";
inline constexpr char kPprofCloseErr[] = "Pprof HTTP server is close err";
inline constexpr std::chrono::milliseconds kPprofStopDeadline{10000};

struct AppOptions {
  RunFailure on_run_failure = ExitOnRunFailure;
  // The shell's own HTTP server settings: those of a server that no settings section
  // describes (the profiling pages beside gRPC).
  web::ServerOptions shell_http;
  // What the profiling-only server gives running requests at the stop.
  std::chrono::milliseconds pprof_stop_deadline = kPprofStopDeadline;
  // Told the endpoints once the servers serve ("http://127.0.0.1:41234"), the profiling-only
  // server's included: with port 0 in the settings, the ports the system picked. A port picked
  // beforehand and bound later may be taken by another process in between.
  std::function<void(const std::vector<std::string>&)> on_serving;
};

// Assembles and starts the application. http and grpc may be null (no such server). The clean
// function stops the application (its servers first let running requests answer), shuts
// tracing down, and closes the rate-limit ring last: clean-ups run newest first, and requests
// still answering during the servers' grace need the ring. The profiling-only server (no
// router at all) is stopped with keep-alive off and its own deadline.
Result<Started<void>> InitApp(std::shared_ptr<service::etcd::Client> etcd, const Http* http,
                              const Grpc* grpc, service::config::Config app, AppOptions opts = {});

}  // namespace velqor::app
