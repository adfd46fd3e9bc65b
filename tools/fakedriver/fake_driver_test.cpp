// The fake driver against a small in-test server that registers its streams in a real
// registry, sends requests down them and waits for the answers through the pending tables.
#include "tools/fakedriver/fake_driver.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <deque>
#include <future>
#include <thread>

#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include "base/clock.h"
#include "base/ids.h"
#include "driver/driver.grpc.pb.h"
#include "internal/model/model/driver_service.h"

// POSIX leaves this declaration to the program; the last test hands it to the process it spawns.
extern char** environ;

namespace velqor::fakedriver {
namespace {

using namespace std::chrono_literals;
using model::ProjectService;
using model::StreamTraits;
using model::Wake;

class TestServer;

// The service end of one stream: registers, hands answers to the record's table, and sends
// requests one write at a time. Just enough of a stream handler to drive the fake.
template <StreamKind K>
class TestStream final
    : public ::grpc::ServerBidiReactor<typename StreamTraits<K>::Result,
                                       typename StreamTraits<K>::Request> {
 public:
  using Req = typename StreamTraits<K>::Request;
  using Res = typename StreamTraits<K>::Result;

  // The registry side holds this object by shared pointer and may keep it longer than the reactor
  // lives, so the way back is a raw pointer that Detach clears.
  class Sender final : public model::StreamSender<Req> {
   public:
    explicit Sender(TestStream* s) : s_(s) {
      auto [ctx, cancel] = WithCancel(Context::Background());
      ended_ = ctx;
      end_ = cancel;
    }
    // Blocks until the write has completed or the stream has ended; the context passed in is not
    // consulted.
    Error Send(const Context&, const Req& msg) override {
      auto done = std::make_shared<std::promise<bool>>();
      auto fut = done->get_future();
      {
        // Held across Enqueue so that Detach, and the delete after it, cannot happen while the
        // reactor is in use.
        std::lock_guard<std::mutex> l(mu_);
        if (!s_ || !s_->Enqueue(msg, done)) return errors::New("stream ended");
      }
      // Waits after mu_ is released, otherwise one slow write would block Detach and the other
      // senders.
      return fut.get() ? Error() : errors::New("write failed");
    }
    Context Ended() const override { return ended_; }
    void End() { end_(); }
    // The reactor is going away; later sends fail.
    void Detach() {
      std::lock_guard<std::mutex> l(mu_);
      s_ = nullptr;
    }

   private:
    std::mutex mu_;
    TestStream* s_;
    Context ended_;
    CancelFunc end_;
  };

  TestStream(TestServer* srv, ::grpc::CallbackServerContext* ctx);

  void OnReadDone(bool ok) override;
  // Settles the finished write, then starts the next one, or closes the stream if its end was
  // waiting for this write.
  void OnWriteDone(bool ok) override {
    std::shared_ptr<std::promise<bool>> next_done, done;
    bool finish = false;
    {
      std::lock_guard<std::mutex> l(mu_);
      done = std::move(in_flight_);
      if (ok && !ended_ && !queue_.empty()) {
        out_ = std::move(queue_.front().first);
        in_flight_ = std::move(queue_.front().second);
        queue_.pop_front();
        next_done = in_flight_;
      } else {
        writing_ = false;
        // Sends still queued when the stream ends or a write fails are told so; their callers
        // would otherwise block in Send.
        for (auto& q : queue_) q.second->set_value(false);
        queue_.clear();
        // OnReadDone leaves Finish to this place when a write was in flight; finished_ makes sure
        // it is called once.
        finish = ended_ && !finished_;
        finished_ = finished_ || finish;
      }
    }
    // Settled outside the lock, so the woken sender can enqueue again without contending for it.
    done->set_value(ok);
    if (next_done) this->StartWrite(&out_);
    if (finish) this->Finish(::grpc::Status::OK);
  }
  void OnDone() override {
    // Null when the metadata was refused, as no sender was created. Detach must come before the
    // delete.
    if (sender_) sender_->Detach();
    delete this;
  }

  // True means the promise will be settled by OnWriteDone; false means it was not taken and the
  // caller reports the ended stream.
  bool Enqueue(const Req& msg, std::shared_ptr<std::promise<bool>> done) {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (ended_) return false;
      if (writing_) {
        queue_.emplace_back(msg, std::move(done));
        return true;
      }
      writing_ = true;
      out_ = msg;
      in_flight_ = std::move(done);
    }
    this->StartWrite(&out_);
    return true;
  }

 private:
  TestServer* srv_;
  metadata::MetaData meta_;
  std::shared_ptr<Sender> sender_;
  // Kept after the registry drops the service, so later answers on this stream still reach the
  // waiting callers.
  std::shared_ptr<model::Service> record_;
  Res in_;
  Req out_;
  std::mutex mu_;
  std::deque<std::pair<Req, std::shared_ptr<std::promise<bool>>>> queue_;
  // The promise of the write now in out_; it moves there from queue_ together with its message.
  std::shared_ptr<std::promise<bool>> in_flight_;
  bool writing_ = false, ended_ = false, finished_ = false;
};

class TestServer final : public ::driver::DriverService::CallbackService {
 public:
  TestServer() {
    ::grpc::ServerBuilder b;
    // Port 0 lets the system choose a free one, so tests can run side by side; port_ is filled in
    // by BuildAndStart.
    b.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port_);
    b.RegisterService(this);
    server_ = b.BuildAndStart();
  }
  // Calls still open two seconds after the shutdown begins are cancelled.
  ~TestServer() override { server_->Shutdown(std::chrono::system_clock::now() + 2s); }

  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

// Each generated override returns a new reactor, which frees itself in OnDone, so the server keeps
// no list of streams.
#define VELQOR_TEST_STREAM(Method, Kind)                                                      \
  ::grpc::ServerBidiReactor<StreamTraits<Kind>::Result, StreamTraits<Kind>::Request>* Method( \
      ::grpc::CallbackServerContext* ctx) override {                                         \
    return new TestStream<Kind>(this, ctx);                                                   \
  }
  VELQOR_TEST_STREAM(SchemaStream, StreamKind::kSchema)
  VELQOR_TEST_STREAM(StartStream, StreamKind::kStart)
  VELQOR_TEST_STREAM(RunStream, StreamKind::kRun)
  VELQOR_TEST_STREAM(WriteTagStream, StreamKind::kWriteTag)
  VELQOR_TEST_STREAM(BatchRunStream, StreamKind::kBatchRun)
  VELQOR_TEST_STREAM(DebugStream, StreamKind::kDebug)
  VELQOR_TEST_STREAM(HttpProxyStream, StreamKind::kHttpProxy)
#undef VELQOR_TEST_STREAM

  void Note(bool registered) {
    {
      std::lock_guard<std::mutex> l(mu_);
      (registered ? registered_ : ended_)++;
    }
    cv_.notify_all();
  }
  // The count only grows, so a test that starts several drivers passes the running total, not the
  // number now open.
  bool WaitRegistered(int n, std::chrono::milliseconds t = 10s) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, t, [&] { return registered_ >= n; });
  }
  bool WaitEnded(int n, std::chrono::milliseconds t = 10s) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, t, [&] { return ended_ >= n; });
  }

  ProjectService registry;

 private:
  int port_ = 0;
  std::unique_ptr<::grpc::Server> server_;
  std::mutex mu_;
  std::condition_variable cv_;
  int registered_ = 0, ended_ = 0;
};

template <StreamKind K>
TestStream<K>::TestStream(TestServer* srv, ::grpc::CallbackServerContext* ctx) : srv_(srv) {
  auto meta = metadata::GetMetaData(*ctx);
  if (!meta.ok()) {
    // Both flags are set because no read is started for a refused stream, so OnReadDone will not
    // do it.
    finished_ = ended_ = true;
    this->Finish(metadata::ToGrpcStatus(meta.error()));
    return;
  }
  meta_ = *meta;
  sender_ = std::make_shared<Sender>(this);
  // Registered before the first read, so an answer finds its record, and noted last, so
  // WaitRegistered returns only once the record can be looked up.
  record_ = srv_->registry.template AddStreamServer<K>(meta_, sender_);
  this->StartRead(&in_);
  srv_->Note(true);
}

template <StreamKind K>
void TestStream<K>::OnReadDone(bool ok) {
  if (ok) {
    // The record matches the answer to a waiting caller by request id; an answer nobody waits for
    // is dropped.
    record_->template GetRequest<K>().Result(in_);
    this->StartRead(&in_);
    return;
  }
  bool finish = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    ended_ = true;
    // With a write in flight, Finish has to wait for OnWriteDone.
    finish = !writing_;
    finished_ = finish;
  }
  // The end of any one stream removes the whole service record. This comes before Note, so after
  // WaitEnded the registry already shows it.
  srv_->registry.DeleteService(meta_.ProjectId, meta_.ServiceId);
  // Wakes callers that wait for an answer on this stream, even those without a deadline.
  sender_->End();
  srv_->Note(false);
  if (finish) this->Finish(::grpc::Status::OK);
}

// An Error converts to true when it holds a failure. If sent does, no wait took place and how
// still has its initial value.
template <StreamKind K>
struct Outcome {
  Error sent;
  Wake how = Wake::kContextDone;
  typename StreamTraits<K>::Result answer;
};

// Sends one request on the record's stream of kind K and waits as an exchange does.
template <StreamKind K>
Outcome<K> Exchange(model::Service& svc, typename StreamTraits<K>::Request req,
                    const Context& ctx, std::string id = ids::NewUUID()) {
  Outcome<K> out;
  auto sender = svc.GetStreamServer<K>();
  if (!sender) {
    out.sent = errors::New("no stream");
    return out;
  }
  req.set_request(id);
  // The slot must exist before the request leaves, or a quick answer would find nobody waiting and
  // be dropped.
  auto slot = svc.GetRequest<K>().Add(id);
  out.sent = sender->Send(ctx, req);
  if (!out.sent) out.how = slot->Wait(ctx, sender->Ended(), &out.answer);
  // Done after a failed send too, so no stale id stays in the pending table.
  svc.GetRequest<K>().Delete(id);
  return out;
}

Context Within(std::chrono::milliseconds d) {
  // The cancel function is dropped: the deadline alone ends the context.
  return WithTimeout(Context::Background(), d).first;
}

// Project ids are plain ASCII (the service refuses others); the name shows the hex encoding.
const metadata::MetaData kIdentity{"proj-1", "modbus", "串口驱动", "svc-1"};

std::unique_ptr<FakeDriver> StartDriver(TestServer& srv, Script script = {},
                                        std::vector<StreamKind> kinds = AllKinds()) {
  Options o;
  o.address = srv.Address();
  o.identity = kIdentity;
  o.script = std::move(script);
  o.streams = std::move(kinds);
  auto d = std::make_unique<FakeDriver>(o);
  // EXPECT_FALSE because a set Error means failure.
  EXPECT_FALSE(d->Start());
  // Returning only after all streams have registered lets a test use any of them without waiting
  // again.
  EXPECT_TRUE(srv.WaitRegistered(static_cast<int>(o.streams.size())));
  return d;
}

std::shared_ptr<model::Service> Record(TestServer& srv) {
  auto r = srv.registry.Get(kIdentity.ProjectId)->GetServiceById(kIdentity.ServiceId);
  EXPECT_TRUE(r.ok()) << r.error().Text();
  return r.ok() ? *r : nullptr;
}

// Leaves the other fields at their defaults, so the driver sends {"code":200,"result":...} at
// once, under the right id.
Reply Answer(nlohmann::json result) {
  Reply r;
  r.result = std::move(result);
  return r;
}

TEST(FakeDriver, OpensSevenStreamsAsOneRegisteredDriver) {
  TestServer srv;
  auto d = StartDriver(srv);
  auto rec = Record(srv);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Meta(), kIdentity) << "hex-encoded identity, Chinese name included";
  EXPECT_NE(rec->GetSchemaStreamServer(), nullptr);
  EXPECT_NE(rec->GetStartStreamServer(), nullptr);
  EXPECT_NE(rec->GetRunStreamServer(), nullptr);
  EXPECT_NE(rec->GetWriteTagStreamServer(), nullptr);
  EXPECT_NE(rec->GetBatchRunStreamServer(), nullptr);
  EXPECT_NE(rec->GetDebugStreamServer(), nullptr);
  EXPECT_NE(rec->GetHttpProxyStreamServer(), nullptr);
  EXPECT_EQ(d->OpenStreams(), 7);
  // Seven streams with the same identity share one service record rather than making seven.
  EXPECT_EQ(srv.registry.Get(kIdentity.ProjectId)->ServiceMap().size(), 1u);
}

TEST(FakeDriver, AnswersEveryKindByScript) {
  TestServer srv;
  Script s;
  s.fallback = Answer({{"ok", true}});
  s.streams["run"] = Answer("ran");
  // Indexing creates the entry with default values, so the code stays 500 unless it is set.
  s.streams["debug"].action = "error";
  // The percent sign would come out changed if the text were ever used as a format string.
  s.streams["debug"].error = "busy 50%";
  s.streams["schema"].document = R"({"code":200,"result":"{\"schema\":1}"})";
  auto d = StartDriver(srv, s);
  auto rec = Record(srv);
  ASSERT_TRUE(rec);

  ::driver::RunRequest run;
  run.set_tableid("t1");
  run.set_id("dev");
  run.set_command(R"({"name":"开"})");
  auto r = Exchange<StreamKind::kRun>(*rec, run, Within(5s));
  ASSERT_FALSE(r.sent);
  ASSERT_EQ(r.how, Wake::kAnswer);
  EXPECT_EQ(r.answer.message(), R"({"code":200,"result":"ran"})");

  // writeTag has no entry of its own and so gets the fallback. It takes the same request type as
  // run, which is why the message can be reused.
  auto w = Exchange<StreamKind::kWriteTag>(*rec, run, Within(5s));
  ASSERT_EQ(w.how, Wake::kAnswer);
  EXPECT_EQ(w.answer.message(), R"({"code":200,"result":{"ok":true}})");

  auto dbg = Exchange<StreamKind::kDebug>(*rec, {}, Within(5s));
  ASSERT_EQ(dbg.how, Wake::kAnswer);
  EXPECT_EQ(dbg.answer.data(), R"({"code":500,"error":"busy 50%"})");

  auto sch = Exchange<StreamKind::kSchema>(*rec, {}, Within(5s));
  ASSERT_EQ(sch.how, Wake::kAnswer);
  EXPECT_EQ(sch.answer.message(), R"({"code":200,"result":"{\"schema\":1}"})");

  EXPECT_EQ(Exchange<StreamKind::kStart>(*rec, {}, Within(5s)).how, Wake::kAnswer);
  ::driver::BatchRunRequest batch;
  batch.add_id("a");
  batch.add_id("b");
  EXPECT_EQ(Exchange<StreamKind::kBatchRun>(*rec, batch, Within(5s)).how, Wake::kAnswer);
  auto proxy = Exchange<StreamKind::kHttpProxy>(*rec, {}, Within(5s));
  ASSERT_EQ(proxy.how, Wake::kAnswer);
  EXPECT_EQ(proxy.answer.data(), R"({"code":200,"result":{"ok":true}})");

  // The driver saw each request as sent.
  auto got = d->Requests();
  // The exchanges ran one after another and a request is logged before it is answered, so the
  // order is fixed: run, writeTag, debug, schema, start, batchRun, httpProxy. Index 5 is therefore
  // the batch.
  ASSERT_EQ(got.size(), 7u);
  EXPECT_EQ(got[0].kind, StreamKind::kRun);
  const auto* first = dynamic_cast<const ::driver::RunRequest*>(got[0].message.get());
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->command(), R"({"name":"开"})");
  EXPECT_EQ(first->id(), "dev");
  const auto* b = dynamic_cast<const ::driver::BatchRunRequest*>(got[5].message.get());
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->id_size(), 2);
}

TEST(FakeDriver, ABoundedRequestLogKeepsTheNewestAndCountsAll) {
  TestServer srv;
  Options o;
  o.address = srv.Address();
  o.identity = kIdentity;
  o.streams = {StreamKind::kRun};
  o.script.fallback = Answer("ok");
  o.requestLog = 2;
  FakeDriver d(o);
  ASSERT_FALSE(d.Start());
  ASSERT_TRUE(srv.WaitRegistered(1));
  auto rec = Record(srv);
  ASSERT_TRUE(rec);
  for (int i = 0; i < 5; ++i) {
    auto r = Exchange<StreamKind::kRun>(*rec, {}, Within(5s), "req-" + std::to_string(i));
    ASSERT_EQ(r.how, Wake::kAnswer) << i;
  }
  // Waits on the total, which passes the limit of two; of req-0 to req-4 the log then holds req-3
  // and req-4.
  EXPECT_TRUE(d.WaitRequests(5, 5s)) << "requests no longer kept must still be counted";
  EXPECT_EQ(d.RequestCount(), 5u);
  auto kept = d.Requests();
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].request, "req-3");
  EXPECT_EQ(kept[1].request, "req-4");
}

TEST(FakeDriver, DelayWrongIdAndDuplicates) {
  TestServer srv;
  auto d = StartDriver(srv, {}, {StreamKind::kRun});
  auto rec = Record(srv);
  ASSERT_TRUE(rec);

  Reply slow = Answer(1);
  slow.delayMs = 150;
  Script s;
  s.fallback = slow;
  d->SetScript(s);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(Exchange<StreamKind::kRun>(*rec, {}, Within(5s)).how, Wake::kAnswer);
  // Ten milliseconds of slack: the alarm is set on the system clock, while the test measures on
  // the steady one.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 140ms);

  Reply wrong = Answer(2);
  wrong.wrongId = true;
  s.fallback = wrong;
  d->SetScript(s);
  {
    // The answer under a wrong id is dropped: only the caller's deadline ends the wait.
    auto clock = std::make_shared<ManualClock>();
    auto ctx = WithTimeout(Context::Background(), 30s, clock).first;
    // The log is unlimited here, so its size equals the request count that WaitRequests compares
    // with.
    const size_t before = d->Requests().size();
    auto wrong_wait =
        std::async(std::launch::async, [&] { return Exchange<StreamKind::kRun>(*rec, {}, ctx).how; });
    // The manual clock moves only after the request has reached the driver, so the wait really
    // spans the wrongly addressed answer and takes no 30 s of real time.
    ASSERT_TRUE(d->WaitRequests(before + 1, 60s));
    clock->Advance(30s);
    EXPECT_EQ(wrong_wait.get(), Wake::kContextDone);
  }
  // Neither the delayed nor the unanswered exchange left an entry in the pending table.
  EXPECT_EQ(rec->GetRunRequest().Size(), 0u);

  Reply dup = Answer(3);
  dup.copies = 5;
  s.fallback = dup;
  d->SetScript(s);
  auto first = Exchange<StreamKind::kRun>(*rec, {}, Within(5s));
  // The first of the five copies wakes the caller. The next exchange uses a fresh id, so late
  // copies cannot be taken for its answer.
  ASSERT_EQ(first.how, Wake::kAnswer);
  EXPECT_EQ(first.answer.message(), R"({"code":200,"result":3})");
  // The extra copies were dropped and the stream goes on.
  s.fallback = Answer(4);
  d->SetScript(s);
  auto next = Exchange<StreamKind::kRun>(*rec, {}, Within(5s));
  ASSERT_EQ(next.how, Wake::kAnswer);
  EXPECT_EQ(next.answer.message(), R"({"code":200,"result":4})");
}

TEST(FakeDriver, SilenceThenAnswersByHandInReverseOrder) {
  TestServer srv;
  Script s;
  s.fallback.action = "silence";
  auto d = StartDriver(srv, s, {StreamKind::kRun});
  auto rec = Record(srv);
  ASSERT_TRUE(rec);

  auto a = std::async(std::launch::async, [&] {
    return Exchange<StreamKind::kRun>(*rec, {}, Within(10s), "id-a");
  });
  auto b = std::async(std::launch::async, [&] {
    return Exchange<StreamKind::kRun>(*rec, {}, Within(10s), "id-b");
  });
  // Both requests must be pending before the answers go out, or an early answer could find no
  // slot.
  ASSERT_TRUE(d->WaitRequests(2, 10s));
  d->Answer(StreamKind::kRun, "id-b", "B");
  d->Answer(StreamKind::kRun, "id-a", "A");
  auto ra = a.get(), rb = b.get();
  ASSERT_EQ(ra.how, Wake::kAnswer);
  ASSERT_EQ(rb.how, Wake::kAnswer);
  // Answered in reverse, each caller still gets its own text, which shows that matching goes by id
  // and not by order. The text is sent as given, without being JSON.
  EXPECT_EQ(ra.answer.message(), "A");
  EXPECT_EQ(rb.answer.message(), "B");
}

TEST(FakeDriver, DisconnectEndsEveryStreamAndWakesTheWaiter) {
  TestServer srv;
  Script s;
  s.fallback.action = "disconnect";
  auto d = StartDriver(srv, s);
  auto rec = Record(srv);
  ASSERT_TRUE(rec);

  // No deadline: only the end of the stream can end this wait.
  auto r = Exchange<StreamKind::kRun>(*rec, {}, Context::Background());
  // The request came down the run stream alone, yet its reply cancels all seven.
  EXPECT_EQ(r.how, Wake::kStreamEnded);
  ASSERT_TRUE(d->WaitFinished(10s));
  ASSERT_TRUE(srv.WaitEnded(7));
  EXPECT_FALSE(srv.registry.Get(kIdentity.ProjectId)->GetServiceById(kIdentity.ServiceId).ok());
  // A stream cancelled by the client ends with CANCELLED on its own side, whatever the service
  // finishes it with.
  EXPECT_EQ(d->StreamStatus(StreamKind::kRun)->error_code(), ::grpc::StatusCode::CANCELLED);
  // A send on an ended stream fails rather than hang.
  EXPECT_TRUE(Exchange<StreamKind::kRun>(*rec, {}, Context::Background()).sent);
}

TEST(FakeDriver, ClosingOneStreamRemovesTheRecordOthersKeepAnswering) {
  TestServer srv;
  Script s;
  s.fallback = Answer("x");
  auto d = StartDriver(srv, s, {StreamKind::kRun, StreamKind::kDebug});
  auto rec = Record(srv);
  ASSERT_TRUE(rec);

  d->CloseStream(StreamKind::kDebug);
  ASSERT_TRUE(srv.WaitEnded(1));
  // The record goes as soon as one stream ends, although run is still open.
  EXPECT_FALSE(srv.registry.Get(kIdentity.ProjectId)->GetServiceById(kIdentity.ServiceId).ok());
  // The run stream still runs and its handler still feeds the removed record.
  EXPECT_EQ(Exchange<StreamKind::kRun>(*rec, {}, Within(5s)).how, Wake::kAnswer);
  // WaitEnded is signalled before the service calls Finish, so the status may arrive a little
  // later; this polls for about ten seconds at most.
  for (int i = 0; i < 1000 && !d->StreamStatus(StreamKind::kDebug); ++i) {
    std::this_thread::sleep_for(10ms);  // the service finishes the stream on its own time
  }
  ASSERT_TRUE(d->StreamStatus(StreamKind::kDebug));
  EXPECT_TRUE(d->StreamStatus(StreamKind::kDebug)->ok());
  EXPECT_EQ(d->OpenStreams(), 1);
  // True because the remaining stream finishes after a half-close, without being cancelled.
  EXPECT_TRUE(d->Close(5s));
}

TEST(FakeDriver, MetadataOverTheWire) {
  TestServer srv;
  // Raw metadata and the status it should lead to. "abc" has three digits, so it cannot be split
  // into hex pairs. "zz" is not hex either, but the missing service id is reported first.
  struct {
    const char* name;
    Metadata md;
    ::grpc::StatusCode code;
    std::string text;
  } cases[] = {
      {"first value wins",
       {{"projectid", metadata::EncodeHex("p")},
        {"projectid", metadata::EncodeHex("second")},
        {"driverid", metadata::EncodeHex("d")},
        {"serviceid", metadata::EncodeHex("s")}},
       ::grpc::StatusCode::OK, ""},
      {"odd project", {{"projectid", "abc"}, {"driverid", "64"}, {"serviceid", "73"}},
       ::grpc::StatusCode::UNAVAILABLE, "项目id,encoding/hex: odd length hex string"},
      {"no service", {{"projectid", "zz"}, {"driverid", "64"}},
       ::grpc::StatusCode::NOT_FOUND, "服务id为空"},
  };
  int registered = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    o.address = srv.Address();
    o.metadata = c.md;
    o.streams = {StreamKind::kRun};
    FakeDriver d(o);
    ASSERT_FALSE(d.Start());
    if (c.code == ::grpc::StatusCode::OK) {
      // The server is shared by all cases, so the expected total rises with each accepted one.
      ASSERT_TRUE(srv.WaitRegistered(++registered));
      auto r = srv.registry.Get("p")->GetServiceById("s");
      ASSERT_TRUE(r.ok());
      // The driver name is optional: none was sent and it reads as empty.
      EXPECT_EQ((*r)->Meta(), (metadata::MetaData{"p", "d", "", "s"}));
      continue;
    }
    // A refused stream is finished by the service, so the driver sees its end without closing
    // anything.
    ASSERT_TRUE(d.WaitFinished(10s));
    auto st = d.StreamStatus(StreamKind::kRun);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->error_code(), c.code);
    EXPECT_EQ(st->error_message(), c.text);
  }
}

TEST(FakeDriver, ScriptParsing) {
  auto s = Script::Parse(R"({"default":{"action":"error","code":503,"error":"down"},
                             "streams":{"run":{"result":[1,"a"],"delayMs":5,"copies":2}}})");
  ASSERT_TRUE(s.ok()) << s.error().Text();
  // debug has no entry and takes the default. The run entry names no action or code, so it is an
  // "answer" with code 200, not the 500 that Reply holds for errors.
  EXPECT_EQ(Document(s->For(StreamKind::kDebug)), R"({"code":503,"error":"down"})");
  EXPECT_EQ(Document(s->For(StreamKind::kRun)), R"({"code":200,"result":[1,"a"]})");
  EXPECT_EQ(s->For(StreamKind::kRun).copies, 2);
  // An unknown action and an unknown stream name each fail the whole script.
  EXPECT_FALSE(Script::Parse(R"({"default":{"action":"shout"}})").ok());
  EXPECT_FALSE(Script::Parse(R"({"streams":{"walk":{}}})").ok());
}

TEST(FakeDriver, CommandLineBinary) {
  TestServer srv;
  std::string addr = srv.Address();
  std::vector<std::string> args = {FAKEDRIVER_BIN, "--address", addr, "--project", "proj-1",
                                   "--driver", "modbus", "--name", "串口驱动", "--service", "svc-1",
                                   "--streams", "run,debug", "--for", "20",
                                   "--script-json", R"({"default":{"result":"from binary"}})"};
  std::vector<char*> argv;
  // posix_spawn wants a null-terminated array of writable pointers; they point into args, which
  // must therefore stay alive and unchanged.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, FAKEDRIVER_BIN, nullptr, nullptr, argv.data(), environ), 0);

  // Two streams were asked for on the command line, so two registrations show that the process is
  // up.
  ASSERT_TRUE(srv.WaitRegistered(2));
  auto rec = Record(srv);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Meta(), kIdentity);
  auto r = Exchange<StreamKind::kRun>(*rec, {}, Within(5s));
  ASSERT_EQ(r.how, Wake::kAnswer);
  EXPECT_EQ(r.answer.message(), R"({"code":200,"result":"from binary"})");

  kill(pid, SIGTERM);  // closes its streams cleanly and exits 0
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The service saw both streams end, so they were closed and not just left behind by the exit.
  EXPECT_TRUE(srv.WaitEnded(2));
}

}  // namespace
}  // namespace velqor::fakedriver
