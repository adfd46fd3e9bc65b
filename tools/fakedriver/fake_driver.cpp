/*
 * Runs a scripted gRPC client that opens one bidirectional call per configured stream kind and
 * answers the requests the service sends down them. A request arrives in Stream::OnReadDone, goes
 * to Impl::Handle to be logged and matched with a reply, and comes back through SendAnswer to a
 * queue that writes one result at a time. Impl::mu guards the shared script, log and counters,
 * while each stream's mu_ guards its own write state; the two are not held together. Start builds
 * the stub and the streams, so the unary calls need it first, and Impl must outlive the last
 * OnDone.
 */
#include "tools/fakedriver/fake_driver.h"

#include <deque>
#include <list>

#include <grpcpp/alarm.h>
#include <grpcpp/channel.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include "driver/driver.grpc.pb.h"
#include "errors/format.h"
#include "json/json.h"

namespace velqor::fakedriver {

using model::StreamTraits;

namespace {

// Read in both directions by KindName and KindByName, and its order is the order AllKinds returns.
// A kind left out here would have no script name and would not be opened by default.
constexpr std::pair<StreamKind, std::string_view> kNames[] = {
    {StreamKind::kSchema, "schema"},     {StreamKind::kStart, "start"},
    {StreamKind::kRun, "run"},           {StreamKind::kWriteTag, "writeTag"},
    {StreamKind::kBatchRun, "batchRun"}, {StreamKind::kDebug, "debug"},
    {StreamKind::kHttpProxy, "httpProxy"}};

bool KnownAction(const std::string& a) {
  return a == "answer" || a == "error" || a == "silence" || a == "disconnect";
}

template <StreamKind K>
void Open(::driver::DriverService::Stub* stub, ::grpc::ClientContext* ctx,
          ::grpc::ClientBidiReactor<typename StreamTraits<K>::Result,
                                    typename StreamTraits<K>::Request>* r) {
  // The branches must be resolved at compile time: each stub method takes a reactor of its own
  // message types, so just the matching call may be instantiated. Nothing goes on the wire until
  // StartCall.
  auto* a = stub->async();
  if constexpr (K == StreamKind::kSchema) a->SchemaStream(ctx, r);
  else if constexpr (K == StreamKind::kStart) a->StartStream(ctx, r);
  else if constexpr (K == StreamKind::kRun) a->RunStream(ctx, r);
  else if constexpr (K == StreamKind::kWriteTag) a->WriteTagStream(ctx, r);
  else if constexpr (K == StreamKind::kBatchRun) a->BatchRunStream(ctx, r);
  else if constexpr (K == StreamKind::kDebug) a->DebugStream(ctx, r);
  else a->HttpProxyStream(ctx, r);
}

// The result field that carries the answer document.
template <StreamKind K>
void SetDocument(typename StreamTraits<K>::Result& r, const std::string& doc) {
  if constexpr (K == StreamKind::kDebug || K == StreamKind::kHttpProxy) r.set_data(doc);
  else r.set_message(doc);
}

}  // namespace

// A kind without a table entry gives an empty view, which Script::For then looks up like any other
// name.
std::string_view KindName(StreamKind k) {
  for (const auto& [kind, name] : kNames) {
    if (kind == k) return name;
  }
  return {};
}

std::optional<StreamKind> KindByName(std::string_view name) {
  for (const auto& [kind, n] : kNames) {
    if (n == name) return kind;
  }
  return std::nullopt;
}

std::vector<StreamKind> AllKinds() {
  std::vector<StreamKind> out;
  for (const auto& [kind, name] : kNames) out.push_back(kind);
  return out;
}

// Returns a reference into this script, so it is valid only until the script is replaced; Handle
// copies the reply while it holds the lock.
const Reply& Script::For(StreamKind k) const {
  auto it = streams.find(std::string(KindName(k)));
  return it == streams.end() ? fallback : it->second;
}

// Fields absent from the JSON keep the defaults of Reply, so {"streams":{"walk":{}}} passes both
// action checks and is refused for its stream name alone.
Result<Script> Script::Parse(std::string_view text) {
  Script s;
  VELQOR_RETURN_IF_ERROR(json::Unmarshal(text, s));
  if (!KnownAction(s.fallback.action)) return errors::Errorf("unknown action %q", s.fallback.action);
  for (const auto& [name, r] : s.streams) {
    if (!KindByName(name)) return errors::Errorf("unknown stream %q", name);
    if (!KnownAction(r.action)) return errors::Errorf("unknown action %q", r.action);
  }
  return s;
}

std::string Document(const Reply& r) {
  // A verbatim document wins over the action, so an "error" reply that has one ignores its code
  // and error text.
  if (r.document) return *r.document;
  nlohmann::json doc;
  if (r.action == "answer") {
    doc = {{"code", 200}, {"result", r.result}};
  } else if (r.action == "error") {
    doc = {{"code", r.code}, {"error", r.error}};
  } else {
    return {};
  }
  auto text = json::MarshalDynamic(doc);
  // A document that cannot be marshalled becomes an empty string, which is still sent as an
  // answer.
  return text.ok() ? *text : std::string();
}

// One stream of the driver. Kind-independent control for the owner.
class StreamBase {
 public:
  explicit StreamBase(StreamKind k) : kind(k) {}
  virtual ~StreamBase() = default;
  virtual void Begin(::driver::DriverService::Stub* stub, const Metadata& md) = 0;
  virtual void Cancel() = 0;
  virtual void HalfClose() = 0;
  virtual void SendAnswer(const std::string& id, const std::string& doc, int copies,
                          int64_t delay_ms) = 0;
  const StreamKind kind;
};

// The state shared by the streams and the public methods. Handle lets go of mu before it calls the
// handler or a stream, so either may come back into methods that lock mu.
class FakeDriver::Impl {
 public:
  explicit Impl(const Options& o)
      : script(o.script), handler(o.handler), request_log(o.requestLog) {}

  void Handle(StreamBase& s, std::shared_ptr<const google::protobuf::Message> msg,
              const std::string& request_id);
  // Notified under the lock: once open reaches 0 the driver's destructor may return and take
  // the condition variable with it, so no notify may come after the waiter could see it.
  void StreamDone(StreamKind k, const ::grpc::Status& st) {
    std::lock_guard<std::mutex> l(mu);
    // Keyed by kind: if a kind was opened twice, the status of the stream that finished last
    // remains.
    finished[k] = st;
    --open;
    cv.notify_all();
  }
  // Takes no lock: the vector is complete before the first Begin and does not change afterwards.
  void CancelAll() {
    for (auto& s : streams) s->Cancel();
  }
  // The first stream of that kind, or null when the kind was not among the opened ones or Start
  // has not run.
  StreamBase* Find(StreamKind k) {
    for (auto& s : streams) {
      if (s->kind == k) return s.get();
    }
    return nullptr;
  }

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  Script script;
  std::function<std::optional<Reply>(const Received&)> handler;
  const size_t request_log;
  std::deque<Received> received;  // the newest request_log of them
  size_t received_count = 0;
  std::map<StreamKind, ::grpc::Status> finished;
  int open = 0;
  bool started = false;

  // Set once by Start, read-only afterwards.
  std::shared_ptr<::grpc::Channel> channel;
  std::unique_ptr<::driver::DriverService::Stub> stub;
  Metadata metadata;  // what every stream and unary call carries
  std::vector<std::unique_ptr<StreamBase>> streams;
};

namespace {

// The callback reactor of one stream: reads requests, hands them to the owner, and writes
// answers one at a time from a queue. A hold keeps the call open for answers written from
// outside a reaction (delays, Answer) until the stream can send no more.
template <StreamKind K>
class Stream final : public StreamBase,
                     public ::grpc::ClientBidiReactor<typename StreamTraits<K>::Result,
                                                      typename StreamTraits<K>::Request> {
 public:
  using Req = typename StreamTraits<K>::Request;
  using Res = typename StreamTraits<K>::Result;

  explicit Stream(FakeDriver::Impl* owner) : StreamBase(K), owner_(owner) {}

  // The metadata and the wait-for-ready flag must be on the context before the call is opened. The
  // hold and the first read are set up before StartCall, so the call cannot complete before the
  // hold counts.
  void Begin(::driver::DriverService::Stub* stub, const Metadata& md) override {
    for (const auto& [k, v] : md) ctx_.AddMetadata(k, v);
    ctx_.set_wait_for_ready(true);
    Open<K>(stub, &ctx_, this);
    this->AddHold();
    this->StartRead(&in_);
    this->StartCall();
  }

  void Cancel() override {
    // Cancelling makes the outstanding read and write complete with ok false, which leads to the
    // ordinary wind-down in OnReadDone and OnWriteDone.
    ctx_.TryCancel();
    std::vector<::grpc::Alarm*> alarms;
    {
      std::lock_guard<std::mutex> l(mu_);
      accepting_ = false;
      for (auto& a : alarms_) alarms.push_back(a.get());
    }
    // Cancelled outside the lock because an alarm's callback takes mu_ too. The collected pointers
    // stay valid, as entries are not removed from alarms_ during the stream's life.
    for (auto* a : alarms) a->Cancel();
    MaybeRelease();
  }

  // Answers already queued still go out, and the last OnWriteDone then sends the half-close.
  // Delayed answers still waiting are dropped when they fire, but they keep the hold until then:
  // with a 10 s delay pending, Close(5s) times out, cancels and returns false.
  void HalfClose() override {
    bool now = false;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (want_writes_done_ || !accepting_) return;
      accepting_ = false;
      want_writes_done_ = true;
      // Idle, so the half-close starts here. Setting both flags under the lock stops OnWriteDone
      // from sending a second one and MaybeRelease from dropping the hold too early.
      if (!writing_) now = writes_done_sent_ = starting_writes_done_ = true;
    }
    if (now) StartWritesDoneOutside();
    MaybeRelease();
  }

  void SendAnswer(const std::string& id, const std::string& doc, int copies,
                  int64_t delay_ms) override {
    Res r;
    r.set_request(id);
    SetDocument<K>(r, doc);
    if (delay_ms <= 0) {
      for (int i = 0; i < copies; ++i) Enqueue(r);
      return;
    }
    ::grpc::Alarm* alarm;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (!accepting_) return;
      // Counted before the alarm is set, so the hold cannot go between here and the callback.
      ++delays_;
      alarms_.push_back(std::make_unique<::grpc::Alarm>());
      alarm = alarms_.back().get();
    }
    // The callback runs with fired true on expiry and false on cancellation. It lowers delays_
    // after Enqueue, since StartWrite from outside a reaction needs the hold to be still in place.
    alarm->Set(std::chrono::system_clock::now() + std::chrono::milliseconds(delay_ms),
               [this, r, copies](bool fired) {
                 if (fired) {
                   for (int i = 0; i < copies; ++i) Enqueue(r);
                 }
                 {
                   std::lock_guard<std::mutex> l(mu_);
                   --delays_;
                 }
                 MaybeRelease();
               });
  }

  void OnReadDone(bool ok) override {
    // A failed read means the service ended its side or the call broke; no answer is taken from
    // here on.
    if (!ok) {
      {
        std::lock_guard<std::mutex> l(mu_);
        accepting_ = false;
      }
      MaybeRelease();
      return;
    }
    // The next read overwrites in_, while the log may keep the message for as long as the driver
    // lives.
    auto copy = std::make_shared<Req>(in_);
    std::string id = in_.request();
    owner_->Handle(*this, std::move(copy), id);
    // Started only after Handle returns, so requests of one stream are handled in order and a slow
    // handler delays the next one.
    this->StartRead(&in_);
  }

  // gRPC allows one outstanding write per call, so each completion starts the next. With three
  // copies enqueued while the first is in flight, two wait in queue_; the third completion finds
  // it empty and clears writing_.
  void OnWriteDone(bool ok) override {
    bool next = false, done_now = false;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (!ok) {
        accepting_ = false;
        // After a failed write the call can carry no more, so the remaining answers are discarded.
        queue_.clear();
      }
      if (ok && !queue_.empty()) {
        out_ = std::move(queue_.front());
        queue_.pop_front();
        next = true;
      } else {
        writing_ = false;
        // A half-close asked for during a write was left for this point, once the queue has
        // drained.
        if (want_writes_done_ && !writes_done_sent_) {
          done_now = writes_done_sent_ = starting_writes_done_ = true;
        }
      }
    }
    if (next) this->StartWrite(&out_);
    if (done_now) StartWritesDoneOutside();
    MaybeRelease();
  }

  // The last reaction of the stream. Once StreamDone has counted it, the owner may be destroyed,
  // and this object with it.
  void OnDone(const ::grpc::Status& st) override { owner_->StreamDone(K, st); }

 private:
  void Enqueue(Res r) {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (!accepting_) return;
      if (writing_) {
        queue_.push_back(std::move(r));
        return;
      }
      // Claiming writing_ under the lock reserves out_ for this caller, so the write itself can
      // start after the lock is released.
      writing_ = true;
      out_ = std::move(r);
    }
    this->StartWrite(&out_);
  }

  // Starts the half-close; the flag keeps the hold until the operation has been started.
  void StartWritesDoneOutside() {
    this->StartWritesDone();
    std::lock_guard<std::mutex> l(mu_);
    // Both callers run MaybeRelease after this; a check made while the flag was up would have kept
    // the hold.
    starting_writes_done_ = false;
  }

  // Lets the call finish once nothing more can be written from outside a reaction.
  void MaybeRelease() {
    {
      std::lock_guard<std::mutex> l(mu_);
      // Each condition stands for a write, or a half-close, that could still be started from
      // outside a reaction.
      if (released_ || accepting_ || writing_ || delays_ > 0 || starting_writes_done_) return;
      if (want_writes_done_ && !writes_done_sent_) return;
      // Pairs the single AddHold in Begin with exactly one RemoveHold, however many threads get
      // here.
      released_ = true;
    }
    // OnDone may follow at once and the stream may then be destroyed, so the lock is already
    // released and callers touch no member afterwards.
    this->RemoveHold();
  }

  FakeDriver::Impl* owner_;
  ::grpc::ClientContext ctx_;
  // Belongs to gRPC from StartRead until OnReadDone.
  Req in_;
  Res out_;  // the write in flight
  std::mutex mu_;
  // Holds something only while writing_ is true.
  std::deque<Res> queue_;
  std::list<std::unique_ptr<::grpc::Alarm>> alarms_;
  // Goes from true to false once and does not come back.
  bool accepting_ = true;
  bool writing_ = false;
  bool want_writes_done_ = false;
  bool writes_done_sent_ = false;
  bool starting_writes_done_ = false;
  bool released_ = false;
  int delays_ = 0;
};

// Turns the run-time kind into the template argument; the result is null for a value outside the
// enum's cases.
std::unique_ptr<StreamBase> MakeStream(StreamKind k, FakeDriver::Impl* owner) {
  switch (k) {
    case StreamKind::kSchema: return std::make_unique<Stream<StreamKind::kSchema>>(owner);
    case StreamKind::kStart: return std::make_unique<Stream<StreamKind::kStart>>(owner);
    case StreamKind::kRun: return std::make_unique<Stream<StreamKind::kRun>>(owner);
    case StreamKind::kWriteTag: return std::make_unique<Stream<StreamKind::kWriteTag>>(owner);
    case StreamKind::kBatchRun: return std::make_unique<Stream<StreamKind::kBatchRun>>(owner);
    case StreamKind::kDebug: return std::make_unique<Stream<StreamKind::kDebug>>(owner);
    case StreamKind::kHttpProxy: return std::make_unique<Stream<StreamKind::kHttpProxy>>(owner);
  }
  return nullptr;
}

}  // namespace

void FakeDriver::Impl::Handle(StreamBase& s, std::shared_ptr<const google::protobuf::Message> msg,
                              const std::string& request_id) {
  Received rec{s.kind, request_id, std::move(msg)};
  Reply reply;
  std::function<std::optional<Reply>(const Received&)> h;
  {
    std::lock_guard<std::mutex> l(mu);
    ++received_count;
    if (request_log > 0) {
      // Dropping the oldest before adding keeps the log within its limit: with a limit of 2, five
      // requests leave the last two, while received_count is 5.
      if (received.size() >= request_log) received.pop_front();
      received.push_back(rec);
    }
    reply = script.For(s.kind);
    // The reply and the handler are copied so that the handler runs unlocked and SetScript may
    // replace the script meanwhile.
    h = handler;
  }
  // Waiters wake before the answer is sent. Notifying without the lock is possible here because
  // this stream is still open, which keeps the destructor waiting.
  cv.notify_all();
  if (h) {
    // No value from the handler leaves the scripted reply in force.
    if (auto r = h(rec)) reply = std::move(*r);
  }
  if (reply.action == "silence") return;
  if (reply.action == "disconnect") {
    CancelAll();
    return;
  }
  // Request "7" would be answered as "wrong-7". A copies value of 0 or less still sends one
  // answer.
  std::string id = reply.wrongId ? "wrong-" + request_id : request_id;
  s.SendAnswer(id, Document(reply), std::max(reply.copies, 1), reply.delayMs);
}

// opts_ is declared before impl_, so it is already filled when Impl copies from it.
FakeDriver::FakeDriver(Options opts) : opts_(std::move(opts)), impl_(std::make_shared<Impl>(opts_)) {}

// The streams hold a raw pointer to Impl, so the destructor waits for their last callbacks before
// letting it go.
FakeDriver::~FakeDriver() {
  if (!impl_->started) return;
  Disconnect();
  WaitFinished(std::chrono::hours(1));
}

Error FakeDriver::Start() {
  if (opts_.address.empty()) return errors::New("fakedriver: no service address");
  if (impl_->started) return errors::New("fakedriver: already started");
  impl_->started = true;

  ::grpc::ChannelArguments args;
  // Without a local pool, channels of one process with the same target and arguments may share a
  // connection.
  if (opts_.ownConnection) args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // -1 lifts gRPC's message size limit.
  args.SetMaxReceiveMessageSize(-1);
  args.SetMaxSendMessageSize(-1);
  impl_->channel =
      ::grpc::CreateCustomChannel(opts_.address, ::grpc::InsecureChannelCredentials(), args);
  impl_->stub = ::driver::DriverService::NewStub(impl_->channel);

  Metadata md;
  if (opts_.metadata) {
    md = *opts_.metadata;
  } else {
    const auto& id = opts_.identity;
    // The hex form spells out each byte, so "d" travels as "64"; this also lets non-ASCII driver
    // names through as plain metadata.
    md.emplace(std::string(metadata::kProjectIdKey), metadata::EncodeHex(id.ProjectId));
    md.emplace(std::string(metadata::kDriverIdKey), metadata::EncodeHex(id.DriverId));
    if (opts_.sendDriverName) {
      md.emplace(std::string(metadata::kDriverNameKey), metadata::EncodeHex(id.DriverName));
    }
    md.emplace(std::string(metadata::kServiceIdKey), metadata::EncodeHex(id.ServiceId));
  }
  for (StreamKind k : opts_.streams) impl_->streams.push_back(MakeStream(k, impl_.get()));
  {
    std::lock_guard<std::mutex> l(impl_->mu);
    // Set before the first Begin, because a stream may finish on another thread right away and
    // lower the count.
    impl_->open = static_cast<int>(impl_->streams.size());
  }
  impl_->metadata = md;
  for (auto& s : impl_->streams) s->Begin(impl_->stub.get(), md);
  return {};
}

// Applies to requests handled from now on; a reply already copied by Handle, delayed ones
// included, is unaffected.
void FakeDriver::SetScript(Script s) {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->script = std::move(s);
}

// The id is not checked against the received requests, and a kind that is not open is ignored.
void FakeDriver::Answer(StreamKind k, const std::string& request_id, const std::string& document) {
  if (auto* s = impl_->Find(k)) s->SendAnswer(request_id, document, 1, 0);
}

void FakeDriver::CloseStream(StreamKind k) {
  if (auto* s = impl_->Find(k)) s->HalfClose();
}

bool FakeDriver::Close(std::chrono::milliseconds timeout) {
  // Half-closes all streams first and waits once, so the timeout covers them together rather than
  // each in turn.
  for (auto& s : impl_->streams) s->HalfClose();
  if (WaitFinished(timeout)) return true;
  Disconnect();
  WaitFinished(std::chrono::hours(1));
  return false;
}

void FakeDriver::Disconnect() { impl_->CancelAll(); }

int FakeDriver::OpenStreams() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->open;
}

// Returns true at once before Start, when no stream is counted yet.
bool FakeDriver::WaitFinished(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> l(impl_->mu);
  return impl_->cv.wait_for(l, timeout, [&] { return impl_->open == 0; });
}

std::optional<::grpc::Status> FakeDriver::StreamStatus(StreamKind k) const {
  std::lock_guard<std::mutex> l(impl_->mu);
  auto it = impl_->finished.find(k);
  if (it == impl_->finished.end()) return std::nullopt;
  return it->second;
}

Result<::driver::HealthCheckResponse> FakeDriver::HealthCheck(
    bool withProject, std::chrono::milliseconds timeout) const {
  if (!impl_->stub) return errors::New("fakedriver: not started");
  ::driver::HealthCheckRequest req;
  req.set_service(opts_.identity.ServiceId);
  req.set_driverid(opts_.identity.DriverId);
  if (withProject) req.set_projectid(opts_.identity.ProjectId);
  ::grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + timeout);
  // An unreachable service is waited for until the deadline instead of failing at once. The
  // identity goes in the request itself; no metadata is attached.
  ctx.set_wait_for_ready(true);
  ::driver::HealthCheckResponse resp;
  ::grpc::Status st = impl_->stub->HealthCheck(&ctx, req, &resp);
  if (!st.ok()) {
    return metadata::NewStatusError(st.error_code(), st.error_message());
  }
  return resp;
}

namespace {

// Judges the call's status only; what the response says is left to the caller.
Result<::driver::Response> Answered(const ::grpc::Status& st, ::driver::Response resp) {
  if (!st.ok()) return metadata::NewStatusError(st.error_code(), st.error_message());
  return resp;
}

}  // namespace

Result<::driver::Response> FakeDriver::Report(std::string_view method, const std::string& data,
                                              std::chrono::milliseconds timeout) const {
  if (!impl_->stub) return errors::New("fakedriver: not started");
  ::grpc::ClientContext ctx;
  for (const auto& [k, v] : impl_->metadata) ctx.AddMetadata(k, v);
  // No wait-for-ready here, unlike HealthCheck, so a broken connection can fail the call before
  // the deadline.
  ctx.set_deadline(std::chrono::system_clock::now() + timeout);
  ::driver::Request req;
  req.set_project(opts_.identity.ProjectId);
  req.set_data(data);
  ::driver::Response resp;
  ::grpc::Status st;
  if (method == "Event") {
    st = impl_->stub->Event(&ctx, req, &resp);
  } else if (method == "CommandLog") {
    st = impl_->stub->CommandLog(&ctx, req, &resp);
  } else if (method == "UpdateTableData") {
    st = impl_->stub->UpdateTableData(&ctx, req, &resp);
  } else {
    return errors::New("fakedriver: no report method " + std::string(method));
  }
  return Answered(st, std::move(resp));
}

Result<::driver::Response> FakeDriver::FindTableData(const std::string& table,
                                                     const std::string& device,
                                                     std::chrono::milliseconds timeout) const {
  if (!impl_->stub) return errors::New("fakedriver: not started");
  ::grpc::ClientContext ctx;
  for (const auto& [k, v] : impl_->metadata) ctx.AddMetadata(k, v);
  ctx.set_deadline(std::chrono::system_clock::now() + timeout);
  ::driver::TableDataRequest req;
  req.set_projectid(opts_.identity.ProjectId);
  req.set_service(opts_.identity.ServiceId);
  req.set_driverid(opts_.identity.DriverId);
  req.set_tableid(table);
  req.set_tabledataid(device);
  ::driver::Response resp;
  ::grpc::Status st = impl_->stub->FindTableData(&ctx, req, &resp);
  return Answered(st, std::move(resp));
}

std::vector<Received> FakeDriver::Requests() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  // The list is a copy, but the messages in it are shared with the log.
  return {impl_->received.begin(), impl_->received.end()};
}

size_t FakeDriver::RequestCount() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->received_count;
}

// n counts from the start of the driver, not from this call: to wait for one more request, pass
// RequestCount() + 1.
bool FakeDriver::WaitRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> l(impl_->mu);
  return impl_->cv.wait_for(l, timeout, [&] { return impl_->received_count >= n; });
}

}  // namespace velqor::fakedriver
