// The service's end of one driver stream, on a completion queue of the provider's own (see
// stream_queues.h): no thread is held while the stream is idle.
//
// Life: wait on the queue for a call of the stream's method (and at once wait for the next
// one) -> read the connection metadata (a fault ends the call with its status) -> start
// reading, then read the driver instance on a background task: a (project, service id)
// without stored instance ends the call with NOT_FOUND and registers nothing -> register in
// the registry -> hand each answer read to the record's pending table -> when reads stop (the
// driver closed its side, the connection dropped, the call was cancelled) wake every waiter on
// this stream, remove the driver's record (unless a reconnect has replaced this stream in it)
// and finish. Reading starts before the instance read so that a connection that ends while
// the instance is read (a slow store) ends the stream there and then: registered late, it
// would take the instance from a process connected meanwhile (see Register). The start
// stream reloads its group after registering and again after the record is removed, but not
// once the server's stop has begun: the stop ends every stream at once (OpenStreams).
//
// A stream from another connection than the one whose open streams the record holds is a
// second process claiming the instance: it takes the instance over (see
// model::DriverService::Register), and every open stream of the process it displaced ends
// with ABORTED kTakenOver and one warning line, so that process reconnects, or shows in the
// log that two processes run one instance. A late stream of the displaced connection ends the
// same way instead of registering.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <grpcpp/grpcpp.h>

#include "base/context.h"
#include "base/memory_trim.h"
#include "base/task_group.h"
#include "driver/driver.grpc.pb.h"
#include "errors/format.h"
#include "internal/bll/reload.h"
#include "internal/grpc/metadata/metadata.h"
#include "internal/grpc/provider/stream_outbox.h"
#include "internal/grpc/provider/stream_queues.h"
#include "internal/model/model/driver_service.h"
#include "service/app/grpcserver/gate.h"
#include "service/app/grpcserver/unary.h"
#include "service/middleware/grpc/transport.h"
#include "logger/logger.h"

namespace velqor::provider {

using model::StreamKind;
using model::StreamTraits;

inline constexpr std::string_view kInstanceReadFailed = "查询实例错误,%s";
inline constexpr std::string_view kInstanceUnknown = "查询实例错误,未查到对应的驱动实例";
inline constexpr std::string_view kInstanceUnknownLine = "%s: 服务=%s. 查询实例错误,未查到对应的驱动实例";
inline constexpr std::string_view kReloadModule = "驱动重载";
inline constexpr std::string_view kTakenOver = "driver instance taken over by another connection";
inline constexpr std::string_view kTakeOverLine =
    "%s: 服务=%s. 连接%s接管了该实例, 结束原连接%s的流";
inline constexpr std::string_view kDisplacedLine = "%s: 服务=%s. 连接%s的实例已被接管, 结束此流";
inline constexpr std::string_view kStreamStalled =
    "driver stream: 服务=%s. 发送窗口已满且%d毫秒无应答,结束该流";
inline constexpr std::string_view kConnectReloadFailed = "start stream: 服务=%s. reload数据错误";
inline constexpr std::string_view kReloadEndedByStop = "start stream: 服务=%s. 服务停止, reload中止";
inline constexpr std::string_view kDisconnectReloadFailed =
    "start stream: 服务=%s. 断开连接后reload数据错误";
inline constexpr std::string_view kDisconnectGroupEmpty =
    "start stream: 服务=%s. 断开连接后该组已无运行的驱动实例, 无需reload";

// Log module and lines of each stream.
template <StreamKind K>
struct StreamLog;
template <>
struct StreamLog<StreamKind::kSchema> {
  static constexpr std::string_view kModule = "Schema流";
  static constexpr std::string_view kConnect = "schema stream: 连接信息=%+v";
  static constexpr std::string_view kEnd = "schema stream: 服务=%s. 清空缓存流";
};
template <>
struct StreamLog<StreamKind::kStart> {
  static constexpr std::string_view kModule = "启动驱动流";
  static constexpr std::string_view kConnect = "start stream: 连接信息=%+v";
  static constexpr std::string_view kEnd = "start stream: 服务=%s. 清空缓存流";
};
template <>
struct StreamLog<StreamKind::kRun> {
  static constexpr std::string_view kModule = "执行指令流";
  static constexpr std::string_view kConnect = "run stream: 连接信息=%+v";
  static constexpr std::string_view kEnd = "run stream: 服务=%s. 清空缓存流";
};
template <>
struct StreamLog<StreamKind::kWriteTag> {
  static constexpr std::string_view kModule = "写数据点流";
  static constexpr std::string_view kConnect = "writeTag stream: 连接信息=%+v";
  static constexpr std::string_view kEnd = "writeTag stream: 服务=%s. 清空缓存流";
};
template <>
struct StreamLog<StreamKind::kBatchRun> {
  static constexpr std::string_view kModule = "批量执行指令流";
  static constexpr std::string_view kConnect = "batchRun stream: 连接信息=%+v";
  static constexpr std::string_view kEnd = "batchRun stream: 服务=%s. 清空缓存流";
};
template <>
struct StreamLog<StreamKind::kDebug> {
  static constexpr std::string_view kModule = "调试流";
  static constexpr std::string_view kConnect = "debug stream: 连接信息=%+v";
  static constexpr std::string_view kEnd = "debug stream: 服务=%s. 清空缓存流";
};
template <>
struct StreamLog<StreamKind::kHttpProxy> {
  static constexpr std::string_view kModule = "Http代理流";
  static constexpr std::string_view kConnect = "http proxy stream: 连接信息=%+v";
  static constexpr std::string_view kEnd = "http proxy stream: 服务=%s. 清空缓存流";
};

// The metadata as the platform's logs print a record with its member names.
std::string MetaText(const metadata::MetaData& m);

// The generated service with the seven streams served on completion queues (the async API)
// and every unary method on the callback API, left to the server's generic service so that it
// is taken on its headers (GrpcMethods::TakeOnHeaders).
using DS = ::driver::DriverService;
using StreamService = DS::WithGenericMethod_HealthCheck<DS::WithGenericMethod_Event<
    DS::WithGenericMethod_CommandLog<DS::WithGenericMethod_UpdateTableData<
        DS::WithGenericMethod_FindTableData<DS::WithGenericMethod_BatchCommand<
            DS::WithGenericMethod_ChangeCommand<DS::WithGenericMethod_HttpProxy<
    DS::WithCallbackMethod_HealthCheck<DS::WithCallbackMethod_Event<
    DS::WithCallbackMethod_CommandLog<DS::WithCallbackMethod_UpdateTableData<
        DS::WithCallbackMethod_FindTableData<DS::WithCallbackMethod_BatchCommand<
            DS::WithCallbackMethod_ChangeCommand<DS::WithCallbackMethod_HttpProxy<
                DS::WithAsyncMethod_SchemaStream<DS::WithAsyncMethod_StartStream<
                    DS::WithAsyncMethod_RunStream<DS::WithAsyncMethod_WriteTagStream<
                        DS::WithAsyncMethod_BatchRunStream<DS::WithAsyncMethod_DebugStream<
                            DS::WithAsyncMethod_HttpProxyStream<DS::Service>>>>>>>>>>>>>>>>>>>>>>>;

// The streams a provider has taken and not yet freed, so that a stop ends them at once: a
// driver's streams never end on their own, and a stop that waited for them would wait out
// its whole grace. Ended streams go as a dropped connection goes (the driver reconnects, to
// another instance where there is one), without the reload a disconnect starts.
class OpenStreams {
 public:
  // False once EndAll has begun: the stream is to be ended, not served.
  bool Add(::grpc::ServerContext* call) {
    std::lock_guard<std::mutex> l(mu_);
    if (ending_.load(std::memory_order_relaxed)) return false;
    calls_.insert(call);
    return true;
  }
  // Before the stream is freed.
  void Remove(::grpc::ServerContext* call) {
    bool trim = false;
    {
      std::lock_guard<std::mutex> l(mu_);
      calls_.erase(call);
      if (trim_after_ > 0 && ++ended_ >= trim_after_) {
        ended_ = 0;
        trim = true;
      }
    }
    if (trim) QueueTrim();
  }
  // Once, before any stream opens: every `ends` stream ends, `trim` runs on `tasks`. The
  // allocator keeps what the ended streams freed (glibc's arenas hold on to it for good), so
  // drivers that come and go in bursts would leave the process at its peak for good.
  // `tasks` is the provider's, destroyed (and joined) before this object.
  void TrimAfter(size_t ends, TaskGroup* tasks, std::function<void()> trim) {
    trim_after_ = ends;
    tasks_ = tasks;
    trim_ = std::make_unique<MemoryTrim>(std::move(trim));
  }
  // Cancels every open stream; those added later are refused.
  void EndAll() {
    std::lock_guard<std::mutex> l(mu_);
    ending_.store(true, std::memory_order_relaxed);
    for (::grpc::ServerContext* c : calls_) c->TryCancel();
  }
  bool Ending() const { return ending_.load(std::memory_order_relaxed); }

 private:
  // Not on a completion-queue thread, whose streams would wait for the trim.
  void QueueTrim() {
    if (!tasks_ || !trim_) return;
    trim_->Ask([this](std::function<void()> run) {
      return tasks_->Go([run = std::move(run)](const Context&) { run(); });
    });
  }

  std::mutex mu_;
  std::set<::grpc::ServerContext*> calls_;  // under mu_; a stream is freed only once removed
  std::atomic<bool> ending_{false};
  size_t ended_ = 0;  // under mu_: stream ends since the last trim was asked
  // Set by TrimAfter before the streams open, then only read.
  size_t trim_after_ = 0;
  TaskGroup* tasks_ = nullptr;
  std::unique_ptr<MemoryTrim> trim_;
};

// A bound for each stream kind, at StreamKind's value.
using StallBounds = std::array<std::chrono::milliseconds, model::kStreamKinds>;

// What every stream of one provider shares. Everything outlives the streams.
struct StreamEnv {
  model::ProjectService* registry = nullptr;
  TaskGroup* tasks = nullptr;                     // instance reads and reloads
  // Every stream is accepted only for a stored instance; none: every stream is accepted.
  bll::DriverInstanceReader* instances = nullptr;
  bll::DriverReloader* reloader = nullptr;         // start stream only; none: no reloads
  StreamService* service = nullptr;                // asks for the calls
  StreamQueues* queues = nullptr;
  const app::GrpcMethods* methods = nullptr;       // gives each stream its context
  OpenStreams* open = nullptr;                      // none: streams are not ended at a stop
  size_t queue_bytes = kDefaultQueueBytes;         // bound of each stream's queue
  size_t window_bytes = kDefaultWindowBytes;       // each stream's window (see stream_outbox.h)
  size_t message_bytes = 0;  // the server's limit of one sent message; 0: none
  StallBounds stall{};  // each stream's bound on a full window, by kind; 0: none
  std::shared_ptr<Clock> clock = Clock::Real();  // what the stall bound is measured on
};

// Ends, with status, every stream of the record that has not ended: the process that held
// them has been displaced from its instance.
void EndStreams(const model::Service& record, const ::grpc::Status& status);

template <StreamKind K>
class DriverStream final : private StreamOutbox<typename StreamTraits<K>::Request>::Target {
 public:
  using Req = typename StreamTraits<K>::Request;
  using Res = typename StreamTraits<K>::Result;
  using Outbox = StreamOutbox<Req>;
  using Log = StreamLog<K>;

  // Waits on cq for the next call of this stream's method; each call taken waits for the next.
  static void Accept(const StreamEnv& env, ::grpc::ServerCompletionQueue* cq) {
    (new DriverStream(env, cq))->Request();  // once the queues stop: not asked, and freed
  }

 private:
  DriverStream(const StreamEnv& env, ::grpc::ServerCompletionQueue* cq) : env_(env), cq_(cq) {}
  ~DriverStream() = default;

  // No end-of-call notice is asked for: from the metadata on a read is always outstanding, and
  // its failure tells every end of the call (the driver closing, the connection dropping, a
  // cancel). The notice would be one more operation per idle stream for the queue to hold.
  void Request() {
    StreamService* svc = env_.service;
    accept_tag_.Start(*env_.queues, [&](void* tag) {
      if constexpr (K == StreamKind::kSchema) {
        svc->RequestSchemaStream(&ctx_, &io_, cq_, cq_, tag);
      } else if constexpr (K == StreamKind::kStart) {
        svc->RequestStartStream(&ctx_, &io_, cq_, cq_, tag);
      } else if constexpr (K == StreamKind::kRun) {
        svc->RequestRunStream(&ctx_, &io_, cq_, cq_, tag);
      } else if constexpr (K == StreamKind::kWriteTag) {
        svc->RequestWriteTagStream(&ctx_, &io_, cq_, cq_, tag);
      } else if constexpr (K == StreamKind::kBatchRun) {
        svc->RequestBatchRunStream(&ctx_, &io_, cq_, cq_, tag);
      } else if constexpr (K == StreamKind::kDebug) {
        svc->RequestDebugStream(&ctx_, &io_, cq_, cq_, tag);
      } else {
        svc->RequestHttpProxyStream(&ctx_, &io_, cq_, cq_, tag);
      }
    });
  }

  // A call arrived (not ok: the server is shutting down and no call will). Runs on the queue's
  // thread (or Accept's, once the queues have stopped); nothing here blocks.
  void Accepted(bool ok) {
    if (!ok) {
      delete this;  // no call
      return;
    }
    Accept(env_, cq_);
    // Held by the Finish the call is owed.
    refs_.store(1, std::memory_order_relaxed);
    // Metadata first, straight from the call: a stream without identity goes no further.
    Result<metadata::MetaData> meta = metadata::GetMetaData(ctx_);
    auto [call, end] = env_.methods->StreamContext(&ctx_);
    call_ = std::move(call);
    end_call_ = std::move(end);
    outbox_ = std::make_shared<Outbox>(static_cast<typename Outbox::Target*>(this),
                                       env_.queue_bytes, env_.message_bytes, env_.window_bytes,
                                       env_.stall[static_cast<size_t>(K)], env_.clock);
    if (env_.open && !env_.open->Add(&ctx_)) {
      outbox_->Finish(::grpc::Status(::grpc::StatusCode::UNAVAILABLE, "server is stopping"));
      return;
    }
    if (!meta.ok()) {
      outbox_->Finish(metadata::ToGrpcStatus(meta.error()));
      return;
    }
    meta_ = std::move(meta).value();
    peer_.connection = ctx_.peer();
    peer_.host = middleware::grpc::PeerAddress(peer_.connection);
    log_ = logger::NewPMContext(Context::Background(), meta_.ProjectId, std::string(Log::kModule));
    if (logger::IsLevelEnabled(logger::DebugLevel)) {
      logger::WithContext(log_).Debugf(Log::kConnect, MetaText(meta_));
    }
    // Held until registration is done: the read may fail, and the call be finished, at once.
    refs_.fetch_add(1, std::memory_order_relaxed);
    StartRead();
    if (!env_.instances) {
      Registered();
      Release();
      return;
    }
    // The instance store may block; the queue's thread may not.
    if (!env_.tasks->Go([this](const Context& task) {
          ReadInstance(task);
          Release();
        })) {
      outbox_->Finish(::grpc::Status(::grpc::StatusCode::UNAVAILABLE, "server is stopping"));
      Release();
    }
  }

  void ReadDone(bool ok) {
    if (ok) {
      // Before registration nothing was sent that the message could answer.
      if (model::PendingRequests<K>* table = Table()) {
        outbox_->Taken(in_.request());  // before the answer wakes its caller, who may send again
        table->Result(std::move(in_));
      }
      in_.Clear();
      StartRead();
    } else {
      outbox_->End();
      if (logger::IsLevelEnabled(logger::DebugLevel)) {
        logger::WithContext(log_).Debugf(Log::kEnd, meta_.ServiceId);
      }
      // Only while the record still holds this stream: after a reconnect it is the new one's.
      env_.registry->DeleteService<K>(meta_.ProjectId, meta_.ServiceId, outbox_.get());
      if constexpr (K == StreamKind::kStart) {
        // A stream that never registered changed nothing of its group.
        if (registering_.load(std::memory_order_acquire)) StartReload(kDisconnectReloadFailed);
      }
      // A driver that closed its side sees OK; a cancelled call sees its cancellation anyway.
      outbox_->Finish(::grpc::Status::OK);
    }
    Release();
  }

  void WriteDone(bool ok) {
    outbox_->WriteDone(ok);
    Release();
  }

  void FinishDone(bool) { Release(); }

  void StartRead() {
    refs_.fetch_add(1, std::memory_order_relaxed);
    read_tag_.Start(*env_.queues, [this](void* tag) { io_.Read(&in_, tag); });
  }

  // The outbox starts at most one write at a time and none once it has asked to finish.
  void StartWriting(const Req* msg, bool more) override {
    ::grpc::WriteOptions opts;
    if (more) opts.set_buffer_hint();
    refs_.fetch_add(1, std::memory_order_relaxed);
    write_tag_.Start(*env_.queues, [&](void* tag) { io_.Write(*msg, opts, tag); });
  }
  void Finishing(::grpc::Status status) override {
    finish_tag_.Start(*env_.queues, [&](void* tag) { io_.Finish(status, tag); });
  }
  // The driver holds the window without answering: the call is cancelled, its read fails and
  // the stream ends (ReadDone) as any other, so the driver connects again.
  void Abandon(std::chrono::milliseconds stall) override {
    logger::WithContext(log_).Warnf(kStreamStalled, meta_.ServiceId, stall.count());
    ctx_.TryCancel();
  }

  // The last operation of the call to complete ends the stream's context and frees it.
  void Release() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    outbox_->End();
    if (end_call_) end_call_();
    if (env_.open) env_.open->Remove(&ctx_);
    delete this;
  }

  // The stored instance the process runs (the start stream keeps its group), then
  // registration; a process of no stored instance is not registered. The read ends with the
  // call and with the task's context, which the provider's drain ends at its bound. The caller
  // holds a reference across it.
  void ReadInstance(const Context& task) {
    std::shared_ptr<Outbox> outbox = outbox_;
    Context fields = task;
    for (auto& [key, value] : call_.Fields()) fields = fields.WithField(key, value);
    auto [read, end_read] =
        WithCancel(logger::NewPMContext(fields, meta_.ProjectId, std::string(Log::kModule)));
    DoneCallback call_ended = call_.OnDone(end_read);
    Result<bll::InstanceRef> inst = env_.instances->Get(read, meta_.ProjectId, meta_.ServiceId);
    call_ended.Reset();
    end_read();
    Context ctx = logger::NewPMContext(call_, meta_.ProjectId, std::string(Log::kModule));
    if (!inst.ok()) {
      Error err = errors::Errorf(kInstanceReadFailed, inst.error().Text());
      outbox->Finish(metadata::ToGrpcStatus(err));
      return;
    }
    if (inst->ID.empty()) {
      logger::WithContext(ctx).Warnf(kInstanceUnknownLine, Log::kModule, meta_.ServiceId);
      outbox->Finish(::grpc::Status(::grpc::StatusCode::NOT_FOUND, std::string(kInstanceUnknown)));
      return;
    }
    group_ = inst->GroupId;
    Registered();
  }

  // The pending table once registered, else null.
  model::PendingRequests<K>* Table() {
    std::lock_guard<std::mutex> l(table_mu_);
    return table_;
  }

  // Once the outbox is in the record, another stream's thread may finish this call (a
  // takeover ends the streams it displaces), and the finish's completion would free this
  // stream: the caller holds a reference across this. A stream whose call has ended (its read
  // failed, which ended the outbox) is refused by the registry and registers nothing.
  void Registered() {
    registering_.store(true, std::memory_order_release);  // after group_ is set
    model::Registration<K> reg;
    {
      // The table is set before an answer read can look for it: a request may be sent, and
      // answered, as soon as the record holds the outbox.
      std::lock_guard<std::mutex> l(table_mu_);
      reg = env_.registry->template Register<K>(meta_, outbox_, peer_);
      if (reg.record) table_ = &reg.record->template GetRequest<K>();
    }
    if (!reg.record) {
      if (outbox_->Ended().Done()) return;  // its end has finished the call already
      logger::WithContext(log_).Warnf(kDisplacedLine, Log::kModule, meta_.ServiceId,
                                      peer_.connection);
      outbox_->Finish(::grpc::Status(::grpc::StatusCode::ABORTED, std::string(kTakenOver)));
      return;
    }
    if (reg.taken_over) {
      std::string displaced;
      for (const std::string& c : reg.taken_over->Connections()) {
        displaced += (displaced.empty() ? "" : ",") + c;
      }
      logger::WithContext(log_).Warnf(kTakeOverLine, Log::kModule, meta_.ServiceId,
                                      peer_.connection, displaced);
      EndStreams(*reg.taken_over,
                 ::grpc::Status(::grpc::StatusCode::ABORTED, std::string(kTakenOver)));
    }
    record_ = std::move(reg.record);
    // What this connection sends from now on is a driver's, charged apart from other callers.
    app::ReceiveGate::MarkDriver(peer_.connection);
    // The stream's end tells the table, which wakes the requests filed under this stream: no
    // request then watches the stream's end on its own.
    std::weak_ptr<model::Service> record = record_;
    const void* stream = static_cast<const model::StreamServer<K>*>(outbox_.get());
    outbox_->OnEnd([record, stream] {
      if (auto r = record.lock()) r->template GetRequest<K>().EndStream(stream);
    });
    if constexpr (K == StreamKind::kStart) StartReload(kConnectReloadFailed);
  }

  // A reload of the group on a task of its own: the connect reload sends on this very stream
  // and waits for the answer that this stream delivers. Never awaited.
  void StartReload(std::string_view failure_line) {
    bll::DriverReloader* reloader = env_.reloader;
    // Once the service stops, the group's drivers go too: nothing is left to reload.
    if (!reloader || (env_.open && env_.open->Ending())) return;
    env_.tasks->Go([reloader, failure_line, open = env_.open, project = meta_.ProjectId,
                    service = meta_.ServiceId, group = group_](const Context& task) {
      Context ctx = logger::NewPMContext(task, project, std::string(kReloadModule));
      if (Error err = reloader->Reload(ctx, bll::kReloadSourceGrpc, project, group)) {
        // A reload still running when the stop ends the streams fails for that reason alone:
        // no fault of the group's, so no error at every restart that meets one.
        if (open && open->Ending()) {
          logger::WithContext(logger::NewErrorContext(ctx, err)).Infof(kReloadEndedByStop, service);
        } else if (failure_line == kDisconnectReloadFailed && bll::NoRunningInstance(err)) {
          // The group's last instance left: nothing to reload, and no fault of anyone's.
          logger::WithContext(ctx).Debugf(kDisconnectGroupEmpty, service);
        } else {
          logger::WithContext(logger::NewErrorContext(ctx, err)).Errorf(failure_line, service);
        }
      }
    });
  }

  const StreamEnv env_;
  ::grpc::ServerCompletionQueue* const cq_;
  ::grpc::ServerContext ctx_;
  ::grpc::ServerAsyncReaderWriter<Req, Res> io_{&ctx_};
  MemberTag<DriverStream> accept_tag_{this, &DriverStream::Accepted};
  MemberTag<DriverStream> read_tag_{this, &DriverStream::ReadDone};
  MemberTag<DriverStream> write_tag_{this, &DriverStream::WriteDone};
  MemberTag<DriverStream> finish_tag_{this, &DriverStream::FinishDone};
  // Operations outstanding, the Finish still owed, and a registration under way.
  std::atomic<int> refs_{0};
  std::atomic<bool> registering_{false};  // set once group_ is and the registry is asked
  Context call_;
  CancelFunc end_call_;
  std::shared_ptr<Outbox> outbox_;
  metadata::MetaData meta_;
  model::StreamPeer peer_;
  Context log_;
  std::string group_;
  std::shared_ptr<model::Service> record_;  // kept for the stream's life, even once removed
  std::mutex table_mu_;
  model::PendingRequests<K>* table_ = nullptr;  // under table_mu_: reads and registration race
  Res in_;
};

// Asks for the calls of all seven streams on every queue.
void AcceptStreams(const StreamEnv& env);

}  // namespace velqor::provider
