// The bare transport the benchmarks compare against: a grpc++ callback server of the seven
// driver streams with no registry, no pending table and no waiting thread. K round trips stay
// in flight, each answer read starting the next request on the next driver's run stream; the
// requests are the messages the exchange sends, of the same sizes.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "driver/driver.grpc.pb.h"
#include "internal/model/model/stream.h"
#include "tools/bench/bench_support.h"

namespace velqor::bench {

using model::StreamKind;
using model::StreamTraits;

inline constexpr char kCommand[] = R"({"op":1})";

class EchoServer;

// One stream of a driver on the bare server: reads answers, writes requests one at a time
// from a queue. Only run streams carry traffic; the other six sit with a read outstanding as
// they do in the service. Reactors live until the server goes, so a sender never meets a
// freed one.
template <StreamKind K>
class EchoStream final : public ::grpc::ServerBidiReactor<typename StreamTraits<K>::Result,
                                                          typename StreamTraits<K>::Request> {
 public:
  using Req = typename StreamTraits<K>::Request;
  using Res = typename StreamTraits<K>::Result;

  explicit EchoStream(EchoServer* srv);

  // False once the stream has ended.
  bool Send(Req msg) {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (ended_) return false;
      if (writing_) {
        queue_.push_back(std::move(msg));
        return true;
      }
      writing_ = true;
      out_ = std::move(msg);
    }
    this->StartWrite(&out_);
    return true;
  }

  void OnReadDone(bool ok) override;

  void OnWriteDone(bool ok) override {
    bool next = false, finish = false;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (ok && !queue_.empty()) {
        out_ = std::move(queue_.front());
        queue_.pop_front();
        next = true;
      } else {
        writing_ = false;
        queue_.clear();
        finish = ended_ && !finished_;
        if (finish) finished_ = true;
      }
    }
    if (next) this->StartWrite(&out_);
    if (finish) this->Finish(::grpc::Status::OK);
  }

  void OnDone() override {}

 private:
  EchoServer* const srv_;
  Res in_;
  Req out_;
  std::mutex mu_;
  std::deque<Req> queue_;
  bool writing_ = false, ended_ = false, finished_ = false;
};

class EchoServer final : public ::driver::DriverService::CallbackService {
 public:
  EchoServer() {
    ::grpc::ServerBuilder b;
    int port = 0;
    b.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port);
    b.RegisterService(this);
    server_ = b.BuildAndStart();
    address_ = "127.0.0.1:" + std::to_string(port);
  }
  ~EchoServer() override {
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
    server_.reset();
  }
  const std::string& Address() const { return address_; }

  // Run streams, and all streams, open now.
  size_t RunStreams() {
    std::lock_guard<std::mutex> l(mu_);
    return runs_.size();
  }
  size_t Open() {
    std::lock_guard<std::mutex> l(mu_);
    return open_;
  }

  // K round trips in flight for `seconds`, each answer starting the next on the next stream.
  Figures Run(int k, double seconds) {
    {
      std::lock_guard<std::mutex> l(mu_);
      targets_ = runs_;
    }
    lat_.assign(k, {});
    for (auto& v : lat_) v.reserve(1 << 16);
    t0_.assign(k, Steady::now());
    stop_ = false;
    in_flight_ = 0;
    failures_ = 0;
    Usage u0 = Usage::Now();
    auto begin = Steady::now();
    for (int i = 0; i < k; ++i) Issue(i);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop_ = true;
    double took = std::chrono::duration<double>(Steady::now() - begin).count();
    WaitFor([&] { return in_flight_.load() == 0; }, std::chrono::seconds(10));
    Usage u1 = Usage::Now();
    std::vector<double> all;
    for (auto& v : lat_) all.insert(all.end(), v.begin(), v.end());
    return Summarise(all, took, failures_, u0, u1);
  }

  // An answer read on a run stream: its round trip ends and the next begins.
  void Answered(const std::string& id) {
    unsigned slot = 0;
    if (std::sscanf(id.c_str(), "%8x", &slot) != 1 || slot >= lat_.size()) return;
    auto now = Steady::now();
    lat_[slot].push_back(std::chrono::duration<double, std::micro>(now - t0_[slot]).count());
    in_flight_.fetch_sub(1);
    if (!stop_.load(std::memory_order_relaxed)) Issue(slot);
  }

  void Opened(EchoStream<StreamKind::kRun>* run) {
    std::lock_guard<std::mutex> l(mu_);
    ++open_;
    if (run) runs_.push_back(run);
  }
  void Closed(EchoStream<StreamKind::kRun>* run) {
    std::lock_guard<std::mutex> l(mu_);
    --open_;
    if (run) runs_.erase(std::remove(runs_.begin(), runs_.end(), run), runs_.end());
  }

 private:
  // The same message the exchange sends: a request id of 36 characters (here it names the
  // round trip's slot), the table, device, serial number and command.
  void Issue(unsigned slot) {
    ::driver::RunRequest req;
    uint64_t seq = seq_.fetch_add(1, std::memory_order_relaxed);
    char id[40];
    std::snprintf(id, sizeof id, "%08x-0000-4000-8000-%012llx", slot,
                  static_cast<unsigned long long>(seq & 0xffffffffffffULL));
    req.set_request(id);
    req.set_tableid("t");
    req.set_id("d");
    req.set_serialno("n");
    req.set_command(kCommand);
    t0_[slot] = Steady::now();
    in_flight_.fetch_add(1);
    auto* target = targets_[seq % targets_.size()];
    if (!target->Send(std::move(req))) {
      in_flight_.fetch_sub(1);
      ++failures_;
    }
  }

#define VELQOR_ECHO_STREAM(Method, Kind)                                                     \
  ::grpc::ServerBidiReactor<StreamTraits<Kind>::Result, StreamTraits<Kind>::Request>* Method( \
      ::grpc::CallbackServerContext*) override {                                              \
    auto r = std::make_unique<EchoStream<Kind>>(this);                                        \
    auto* raw = r.get();                                                                      \
    std::lock_guard<std::mutex> l(keep_mu_);                                                  \
    kept_.push_back(std::shared_ptr<void>(std::move(r)));                                     \
    return raw;                                                                               \
  }
  VELQOR_ECHO_STREAM(SchemaStream, StreamKind::kSchema)
  VELQOR_ECHO_STREAM(StartStream, StreamKind::kStart)
  VELQOR_ECHO_STREAM(RunStream, StreamKind::kRun)
  VELQOR_ECHO_STREAM(WriteTagStream, StreamKind::kWriteTag)
  VELQOR_ECHO_STREAM(BatchRunStream, StreamKind::kBatchRun)
  VELQOR_ECHO_STREAM(DebugStream, StreamKind::kDebug)
  VELQOR_ECHO_STREAM(HttpProxyStream, StreamKind::kHttpProxy)
#undef VELQOR_ECHO_STREAM

  std::unique_ptr<::grpc::Server> server_;
  std::string address_;
  std::mutex keep_mu_;
  std::vector<std::shared_ptr<void>> kept_;  // every reactor; freed after the server stopped
  std::mutex mu_;
  std::vector<EchoStream<StreamKind::kRun>*> runs_;
  size_t open_ = 0;
  std::vector<EchoStream<StreamKind::kRun>*> targets_;
  std::vector<std::vector<double>> lat_;
  std::vector<Steady::time_point> t0_;
  std::atomic<bool> stop_{false};
  std::atomic<int> in_flight_{0};
  std::atomic<uint64_t> seq_{0};
  std::atomic<uint64_t> failures_{0};
};

template <StreamKind K>
inline EchoStream<K>::EchoStream(EchoServer* srv) : srv_(srv) {
  if constexpr (K == StreamKind::kRun) {
    srv_->Opened(this);
  } else {
    srv_->Opened(nullptr);
  }
  this->StartRead(&in_);
}

template <StreamKind K>
inline void EchoStream<K>::OnReadDone(bool ok) {
  if (ok) {
    if constexpr (K == StreamKind::kRun) srv_->Answered(in_.request());
    this->StartRead(&in_);
    return;
  }
  bool finish = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    ended_ = true;
    finish = !writing_;
    if (finish) finished_ = true;
  }
  if constexpr (K == StreamKind::kRun) {
    srv_->Closed(this);
  } else {
    srv_->Closed(nullptr);
  }
  if (finish) this->Finish(::grpc::Status::OK);
}

}  // namespace velqor::bench
