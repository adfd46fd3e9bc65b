// DriverProvider: the server of the driver protocol's DriverService.
//
// Driver processes open the seven streams and keep them open; each stream registers in the
// registry of connected drivers under the identity its metadata gives, hands every answer to
// the request waiting for it, and removes the driver's record when it ends (unless a reconnect
// has put a newer stream of that kind in the record). The start stream also reloads its
// instance group when the driver connects and after it disconnects. When the server stops,
// every stream is ended at once (EndStreams) and no reload follows. Drivers call HealthCheck
// as their heartbeat; it answers the errors recorded for them.
//
// Unary methods run behind the server's middleware chain (GrpcMethods::Unary); streams pass no
// middleware and are served on completion queues of the provider's own (stream_queues.h), so
// the provider must be registered with an app::GrpcServer, which starts and stops them.
// A method whose business object was not given in the options answers UNIMPLEMENTED through
// the chain. ChangeCommand, BatchCommand and HttpProxy are the calls of other services: each
// reads the caller's token and project from the call metadata itself.
// Event, CommandLog (driver_reports.cpp), UpdateTableData and FindTableData carry no token, as
// drivers hold none; each is bound to a connected driver as far as the wire allows: the
// instance the call names must be connected in the call's project (of the driver type the
// call names, where it names one), and the call must come from a host that one of that
// instance's streams comes from. Whoever reaches the port from a driver's host can still speak
// for that driver: the port is for driver hosts and platform services only.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include <grpcpp/grpcpp.h>

#include "base/clock.h"
#include "base/task_group.h"
#include "driver/driver.grpc.pb.h"
#include "internal/bll/driver.h"
#include "internal/bll/driver_commands.h"
#include "internal/bll/driver_event.h"
#include "internal/bll/driver_instruct.h"
#include "internal/bll/reload.h"
#include "internal/grpc/provider/driver_stream.h"
#include "internal/model/model/driver_cache.h"
#include "internal/grpc/provider/stream_queues.h"
#include "service/app/grpcserver/grpc_server.h"
#include "service/app/grpcserver/unary.h"
#include "service/pkg/auth/auth.h"

namespace velqor::apiclient {
class Client;
}

namespace velqor::provider {

inline constexpr std::string_view kHealthModule = "健康检查";
inline constexpr std::string_view kHealthBeat = "收到驱动服务健康检查心跳: 服务=%s";
inline constexpr std::string_view kHealthOK = "收到驱动服务健康检查心跳: 服务=%s,元数据=%+v. 服务正常";
inline constexpr std::string_view kHealthLookupFailed =
    "收到驱动服务健康检查心跳: 服务=%s. 查询该注册服务失败";
inline constexpr std::string_view kHealthMany =
    "收到驱动服务健康检查心跳: 服务=%s,查询到的列表=%+v. 找到服务大于1";
inline constexpr std::string_view kHealthNone = "收到驱动服务健康检查心跳: 服务=%s. 未找到服务";
inline constexpr std::string_view kManyServices = "找到服务大于1";
inline constexpr std::string_view kNoServices = "未找到服务";
inline constexpr std::string_view kFindDeviceModule = "查询设备";
inline constexpr std::string_view kNoProjectId = "项目id为空";
inline constexpr std::string_view kNotRegistered = "项目id和驱动id未找到,确认驱动已经注册";
inline constexpr std::string_view kNoCallToken = "无Token认证信息";
inline constexpr std::string_view kNoCallProject = "无项目信息";
inline constexpr std::string_view kBadRequestData = "unmarshal req data err,%s";
inline constexpr std::string_view kBadResult = "marshal run result err,%s";
inline constexpr std::string_view kBadHeaders = "不能解析请求头,%s";
inline constexpr std::string_view kCommandModule = "执行指令";
inline constexpr std::string_view kBatchModule = "批量执行指令";
inline constexpr std::string_view kProxyModule = "Http代理";
inline constexpr std::string_view kRequestTypeService = "service";

// The core service's update of one table record, for UpdateTableData.
class TableDataUpdater {
 public:
  virtual ~TableDataUpdater() = default;
  // The core service's answer object.
  virtual Result<nlohmann::json> UpdateTableData(const Context& ctx, const std::string& project_id,
                                                 const std::string& table_id, const std::string& id,
                                                 const nlohmann::json& data) = 0;
};
std::shared_ptr<TableDataUpdater> NewCoreTableData(std::shared_ptr<apiclient::Client> client);

struct DriverProviderOptions {
  size_t background_threads = 8;  // instance reads of start streams and reloads
  std::chrono::milliseconds drain = std::chrono::seconds(5);  // bound on those at destruction
  std::shared_ptr<Clock> clock = Clock::Real();                // stamps health checks
  size_t stream_queues = DefaultStreamQueues();  // completion queues (and threads) of the streams
  size_t stream_queue_bytes = kDefaultQueueBytes;  // what one stream may hold unwritten
  // What one stream may have handed to the transport and not seen its driver take.
  size_t stream_window_bytes = kDefaultWindowBytes;
  // How long a stream's window may stay full with no answer before the stream is ended
  // (stream_outbox.h), on `clock`, by stream kind (StreamKind's value); 0: never. Shorter than
  // the longest wait of that stream's callers, it ends streams of slow but healthy drivers.
  StallBounds stream_stall{};
  // The gRPC server's limit of one message (Server.GRPC.Limit); a request over it is refused
  // before it is sent. 0: none.
  size_t max_message_bytes = 0;
  // Answers FindTableData; none: the method is not offered.
  std::shared_ptr<bll::DeviceFinder> devices;
  // The drivers' event and status reports (Event, CommandLog); without one the method answers
  // UNIMPLEMENTED.
  std::shared_ptr<bll::DriverEvent> events;
  std::shared_ptr<bll::DriverInstructLog> instruct_logs;
  // ChangeCommand, BatchCommand and HttpProxy; they need both.
  std::shared_ptr<bll::DriverCommands> commands;
  std::shared_ptr<service::auth::Auther> auth;
  // UpdateTableData.
  std::shared_ptr<TableDataUpdater> tables;
  // Which instances the distribution gave each device: UpdateTableData is taken only for a
  // device of the calling instance, CommandLog only for a serial of such a device. None: both
  // are refused.
  std::shared_ptr<model::DriverCache> cache;
  // Every this many stream ends (a driver process has seven), what the ended streams freed
  // goes back to the system; 0: never.
  size_t trim_after_stream_ends = 1024;
  // What hands it back; empty: malloc_trim where glibc has it.
  std::function<void()> trim_memory;
};

class DriverProvider final : public StreamService,
                             public app::GrpcMethods,
                             public app::QueueService {
 public:
  // instances and reloader serve the start stream; a null reloader means no reloads.
  DriverProvider(std::shared_ptr<bll::Driver> driver_bll,
                 std::shared_ptr<bll::DriverInstanceReader> instances,
                 std::shared_ptr<bll::DriverReloader> reloader, DriverProviderOptions options = {});
  // Waits (up to the drain bound) for reloads still running. Stop the server first.
  ~DriverProvider() override;

  // The heartbeat of a driver process; failures are in the reply, never a call error.
  ::grpc::ServerUnaryReactor* HealthCheck(::grpc::CallbackServerContext* c,
                                          const ::driver::HealthCheckRequest* req,
                                          ::driver::HealthCheckResponse* resp) override;
  void CheckHealth(const Context& ctx, const ::driver::HealthCheckRequest& req,
                   ::driver::HealthCheckResponse& resp);

  ::grpc::ServerUnaryReactor* Event(::grpc::CallbackServerContext* c, const ::driver::Request* req,
                                    ::driver::Response* resp) override;
  ::grpc::ServerUnaryReactor* CommandLog(::grpc::CallbackServerContext* c,
                                         const ::driver::Request* req,
                                         ::driver::Response* resp) override;
  ::grpc::ServerUnaryReactor* UpdateTableData(::grpc::CallbackServerContext* c,
                                              const ::driver::Request* req,
                                              ::driver::Response* resp) override;
  ::grpc::ServerUnaryReactor* FindTableData(::grpc::CallbackServerContext* c,
                                            const ::driver::TableDataRequest* req,
                                            ::driver::Response* resp) override;
  ::grpc::ServerUnaryReactor* BatchCommand(::grpc::CallbackServerContext* c,
                                           const ::api::CreateRequest* req,
                                           ::api::Response* resp) override;
  ::grpc::ServerUnaryReactor* ChangeCommand(::grpc::CallbackServerContext* c,
                                            const ::api::UpdateRequest* req,
                                            ::api::Response* resp) override;
  ::grpc::ServerUnaryReactor* HttpProxy(::grpc::CallbackServerContext* c,
                                        const ::driver::ClientHttpProxyRequest* req,
                                        ::api::Response* resp) override;

  // The drivers' reports, record updates, look-ups and heartbeats are far below a command;
  // the other services' command calls keep the server's limit, which a command's message to
  // the driver is held to.
  ReceiveLimits MessageLimits() const override;
  // Those same calls are the drivers' own: other services' held calls never keep them waiting.
  std::vector<std::string> DriverMethods() const override;

  // The streams' completion queues (QueueService).
  void AddQueues(::grpc::ServerBuilder& builder) override;
  void ServeQueues() override;
  void StopQueues() override;
  // Ends every driver stream at once, and refuses those that come later.
  void EndStreams() override;

  bll::Driver& DriverBll() const { return *driver_bll_; }

  // The bodies of the other services' calls, callable without a server.
  Error DoChangeCommand(const Context& ctx, const ::api::UpdateRequest& req, ::api::Response& resp);
  Error DoBatchCommand(const Context& ctx, const ::api::CreateRequest& req, ::api::Response& resp);
  Error DoHttpProxy(const Context& ctx, const ::driver::ClientHttpProxyRequest& req,
                    ::api::Response& resp);

 private:
  // Reports are taken only from a driver connected in the report's project: the call's
  // metadata (as on the driver's streams) must name that project, a driver type and an
  // instance connected there with that type, and the call must come from a host of that
  // instance's streams, else 130010012 "未找到运行的驱动服务". The instance's id.
  Result<std::string> CheckConnected(const Context& ctx, const std::string& project) const;
  // Whether the distribution gave the device to the instance.
  bool Serves(const std::string& project, const std::string& instance, const std::string& table,
              const std::string& device) const;
  // The caller's project and user, in the fixed order of checks.
  struct Caller {
    std::string project_id;
    std::string user_id;
  };
  Result<Caller> CheckCaller(const Context& ctx) const;

  std::shared_ptr<bll::Driver> driver_bll_;
  std::shared_ptr<bll::DriverInstanceReader> instances_;
  std::shared_ptr<bll::DriverReloader> reloader_;
  DriverProviderOptions options_;
  StreamQueues queues_;
  OpenStreams open_;
  // After the queues: destroyed first, so that a read or reload still running past the drain
  // is joined while the queues it finishes its stream on are still there.
  TaskGroup tasks_;
  StreamEnv env_;
};

// The error of a method that this service does not offer yet (UNIMPLEMENTED on the wire),
// naming the method as in "method Event not implemented".
inline constexpr std::string_view kNotImplemented = "method %s not implemented";
Error ErrNotImplemented(std::string_view method);

}  // namespace velqor::provider
