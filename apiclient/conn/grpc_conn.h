// The gRPC connection of a platform service found by name: one plaintext channel per
// registered instance, and per call the node filter, the choice of an instance by weighted
// round robin, the per-call time-out and the per-call credentials.
//
// ClientConn is a channel: generated stubs are made on it once and stay valid while the
// instances come and go. Calls go through CallScope (or Invoke), which carries the caller's
// Context into the call (deadline, cancellation, outgoing metadata, trace) and reports the
// failures that happen before anything is sent (no instance, no token) in their own words.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "apiclient/api/api.h"
#include "apiclient/conn/registry.h"
#include "base/context.h"
#include "errors/error.h"

namespace velqor::service::trace {
class Span;
}

namespace velqor::apiclient::conn {

// Adds metadata to every call of a connection (the service token). method is the call's full
// name ("/core.AppService/GetToken"); ctx is the caller's Context.
class PerRPCCredentials {
 public:
  virtual ~PerRPCCredentials() = default;
  virtual Result<std::map<std::string, std::string>> GetRequestMetadata(const Context& ctx,
                                                                        const std::string& method) = 0;
  virtual bool RequireTransportSecurity() const { return false; }
  // The peer refused a call (UNAUTHENTICATED) that carried `md` from these credentials: a
  // cached value among them is no longer good. True when the call is worth making once more
  // with fresh values (the refused value had been good before).
  virtual bool Refused(const std::map<std::string, std::string>& md) {
    (void)md;
    return false;
  }
  // The peer took a call that carried `md` (it answered anything but a refusal).
  virtual void Accepted(const std::map<std::string, std::string>& md) { (void)md; }
};

struct DialSettings {
  std::vector<std::shared_ptr<PerRPCCredentials>> credentials;
  std::chrono::seconds timeout{60};   // bound of each unary call
  int max_message_bytes = 100 << 20;  // sent and received
  bool debug = false;                 // log instance updates
};

// What a holder passes to CreateConn (the per-call credentials).
using DialOption = std::function<void(DialSettings&)>;
DialOption WithPerRPCCredentials(std::shared_ptr<PerRPCCredentials> creds);

class ClientConn final : public grpc::ChannelInterface,
                         public std::enable_shared_from_this<ClientConn> {
 public:
  ClientConn(std::string name, std::shared_ptr<ServiceWatch> watch, NodeFilter filter,
             DialSettings settings);
  ~ClientConn() override;

  grpc_connectivity_state GetState(bool try_to_connect) override;
  // Drops the instance channels; later calls fail. Idempotent.
  Error Close();

  const std::string& name() const { return name_; }
  // The node a new call would be sent to now (for tests), empty when none.
  std::string PickForTest(const Context& ctx);

  struct NodeChannel;

 private:
  grpc::internal::Call CreateCall(const grpc::internal::RpcMethod& method,
                                  grpc::ClientContext* context, grpc::CompletionQueue* cq) override;
  void PerformOpsOnCall(grpc::internal::CallOpSetInterface* ops,
                        grpc::internal::Call* call) override;
  void* RegisterMethod(const char* method) override;
  void NotifyOnStateChangeImpl(grpc_connectivity_state last_observed, gpr_timespec deadline,
                               grpc::CompletionQueue* cq, void* tag) override;
  bool WaitForStateChangeImpl(grpc_connectivity_state last_observed, gpr_timespec deadline) override;
  grpc::CompletionQueue* CallbackCQ() override;

  std::shared_ptr<grpc::Channel> Pick(const Context& ctx);
  void Refresh();
  std::shared_ptr<grpc::Channel> Lame(grpc::StatusCode code, const std::string& msg);

  const std::string name_;
  std::shared_ptr<ServiceWatch> watch_;
  NodeFilter filter_;
  DialSettings settings_;
  grpc::ChannelArguments args_;

  std::mutex mu_;
  bool closed_ = false;
  uint64_t seen_version_ = ~uint64_t{0};
  std::vector<Node> nodes_;                                      // all grpc nodes
  std::map<std::string, std::shared_ptr<NodeChannel>> channels_;  // by address
  std::shared_ptr<grpc::Channel> unavailable_;                   // fails every call at once
};

// gRPC refuses a text metadata value that is not printable ASCII (0x20 to 0x7E), and grpc++
// ends the process when a call is started with one; keys ending in "-bin" carry any bytes.
// No error when the value may be sent under the key; else an INVALID_ARGUMENT status error
// naming the key (never the value, which may be a secret).
Error CheckMetadata(std::string_view key, std::string_view value);

// One call's gRPC context bound to a Context. A value of the outgoing metadata that gRPC
// would refuse is not put on the call: the call then fails with CheckMetadata's error before
// anything is sent. Run the stub call inside Run, then hand its
// status to Finish:
//   CallScope call(ctx);
//   grpc::Status st = call.Run([&](grpc::ClientContext* cc) { return stub->Get(cc, req, &resp); });
//   if (Error e = call.Finish(st)) ...
// A stream keeps its CallScope alive as long as the stream.
class CallScope {
 public:
  explicit CallScope(const Context& ctx);
  ~CallScope();
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

  template <class F>
  auto Run(F&& f) {
    Enter();
    struct Leave {
      CallScope* s;
      ~Leave() { s->Exit(); }
    } leave{this};
    return f(&cc_);
  }
  // The error of the call: what failed before it was sent, else the status as an error (a
  // call ended by the context's deadline has DEADLINE_EXCEEDED, never CANCELLED).
  Error Finish(const grpc::Status& st);
  // After Finish: true when the peer refused the credentials' metadata of this call (status
  // UNAUTHENTICATED, the metadata sent) and one of those credentials, each told (Refused),
  // says that a new call of the same request with fresh metadata is worth making.
  bool Refused(const grpc::Status& st);

  grpc::ClientContext* context() { return &cc_; }

  // Internal: the scope whose call is being made on this thread, for ClientConn.
  struct Info {
    grpc::ClientContext* cc = nullptr;
    Context ctx;
    Error err;
    std::shared_ptr<service::trace::Span> span;
    // What each credential put on the call.
    std::vector<std::pair<std::shared_ptr<PerRPCCredentials>, std::map<std::string, std::string>>> sent;
    Info* prev = nullptr;
  };
  static Info* Current();

 private:
  void Enter();
  void Exit();
  grpc::ClientContext cc_;
  Info info_;
  DoneCallback done_;
  bool finished_ = false;
};

// One unary call of a generated stub under ctx. A call the peer refuses for its credentials
// (a platform that restarted forgets the service tokens it issued) is made once more with
// fresh ones, while ctx has time, when the refused ones had been taken before: the refusal
// means the request did not run. A platform that refuses fresh ones too gets each call once.
template <class StubT, class Req, class Resp>
Result<Resp> Invoke(const Context& ctx, StubT* stub,
                    grpc::Status (StubT::*method)(grpc::ClientContext*, const Req&, Resp*),
                    const Req& req) {
  for (int attempt = 0;; ++attempt) {
    CallScope call(ctx);
    Resp resp;
    grpc::Status st = call.Run([&](grpc::ClientContext* cc) { return (stub->*method)(cc, req, &resp); });
    Error e = call.Finish(st);
    if (!e) return resp;
    if (attempt > 0 || !call.Refused(st) || ctx.Done()) return e;
  }
}

}  // namespace velqor::apiclient::conn
