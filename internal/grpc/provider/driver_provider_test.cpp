// The driver provider behind the service's real gRPC server, with fake driver processes
// connecting over loopback: registration, heartbeats, the end of streams, and exchanges
// through the business object.
#include "internal/grpc/provider/driver_provider.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <thread>

#include <grpcpp/create_channel.h>

#include "internal/grpc/provider/test_provider_server.h"
#include "testsupport/log_capture.h"
#include "testsupport/poll.h"
#include "tools/fakedriver/fake_driver.h"

namespace velqor::provider {
namespace {

using namespace std::chrono_literals;
using fakedriver::FakeDriver;
using fakedriver::Reply;
using fakedriver::Script;
using metadata::MetaData;
using model::StreamKind;
using testsupport::LogCapture;
using testsupport::PollUntil;

// Stands in for the instance store: each id is stored in the group "group-" plus the id, except
// those that begin with "unknown". The mutex guards all the fields, which server threads write
// while the tests read them.
class FakeInstances final : public bll::DriverInstanceReader {
 public:
  Result<bll::InstanceRef> Get(const Context& ctx, const std::string& project,
                               const std::string& id) override {
    std::unique_lock<std::mutex> l(mu);
    // Noted before the hold and the failure, so a read that is stuck or fails is counted as asked
    // too.
    asked.push_back(project + "/" + id);
    if (hold) {
      // A read that does not watch its context (a statement in progress): it ends when let go.
      ++held;
      DoneCallback ended = ctx.OnDone([this] {
        std::lock_guard<std::mutex> g(mu);
        ctx_ended = true;
        cv.notify_all();
      });
      // Wakes a test that waits for held to reach its count, which tells it that the read is now
      // in progress.
      cv.notify_all();
      cv.wait(l, [&] { return !hold; });
      // The callback takes the same mutex, so it must be free while the callback is removed: a
      // Reset that waited for a running callback would otherwise never return.
      l.unlock();
      ended.Reset();
      l.lock();
    }
    // A set failure wins over the id, so even an "unknown" id then gives the error and not an
    // empty instance.
    if (fail) return fail;
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test: "unknown-1" matches, "my-unknown" does not.
    if (id.rfind("unknown", 0) == 0) return bll::InstanceRef{};  // none stored
    return bll::InstanceRef{id, "group-" + id};
  }
  void Fail(Error err) {
    std::lock_guard<std::mutex> l(mu);
    fail = std::move(err);
  }
  std::mutex mu;
  std::condition_variable cv;
  // One "project/id" entry per read, in the order the reads came.
  std::vector<std::string> asked;
  Error fail;
  bool hold = false;
  int held = 0;
  bool ctx_ended = false;
};

// Records each reload twice: the call when it starts and its result when it ends. While a reload
// runs, calls is therefore one longer than results.
class FakeReloader final : public bll::DriverReloader {
 public:
  struct Call {
    std::string source, project, group;
  };
  Error Reload(const Context& ctx, std::string_view source, const std::string& project,
               const std::string& group) override {
    // The hook is copied under the lock and run outside it. It may wait for a driver's answer, and
    // holding the lock that long would block a test that looks at the calls or sets another hook.
    std::function<Error(const Context&, const std::string&)> f;
    {
      std::lock_guard<std::mutex> l(mu);
      calls.push_back({std::string(source), project, group});
      f = then;
    }
    // With no hook set, a reload succeeds at once.
    Error err = f ? f(ctx, project) : Error();
    {
      std::lock_guard<std::mutex> l(mu);
      results.push_back(err);
    }
    return err;
  }
  void Then(std::function<Error(const Context&, const std::string&)> f) {
    std::lock_guard<std::mutex> l(mu);
    then = std::move(f);
  }
  // Counts results and not calls, so a test that sees 1 knows that the hook has returned as well.
  size_t Finished() {
    std::lock_guard<std::mutex> l(mu);
    return results.size();
  }
  std::mutex mu;
  std::vector<Call> calls;
  std::vector<Error> results;
  std::function<Error(const Context&, const std::string&)> then;
};

// An error without a coded response fails the test and gives null, so callers that read further
// test the pointer first. A wrong code also fails the test but still gives the response, so its
// other fields are checked too.
const errors::ResponseError* Coded(const Error& err, int64_t code) {
  const errors::ResponseError* re = errors::AsResponse(err);
  EXPECT_NE(re, nullptr) << err.Text();
  if (!re) return nullptr;
  EXPECT_EQ(re->Code, code) << err.Text();
  return re;
}

// Runs the provider in a real server on a loopback port. Tests play the platform's side through
// bll_ and the driver's side through FakeDriver, and look at the registry directly to see what the
// streams have done to it.
class Provider : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_ = std::make_shared<model::ProjectService>();
    errors_ = std::make_shared<model::ProjectDriverError>();
    bll_ = std::make_shared<bll::Driver>(registry_, errors_);
    instances_ = std::make_shared<FakeInstances>();
    reloader_ = std::make_shared<FakeReloader>();
    clock_ = std::make_shared<ManualClock>();
    DriverProviderOptions opts;
    // Health times come from this clock, which moves only when a test advances it, so stamps can
    // be compared for equality. The other options keep their defaults, which leaves the optional
    // business objects unset.
    opts.clock = clock_;
    provider_ = std::make_unique<DriverProvider>(bll_, instances_, reloader_, opts);

    auto server = StartProviderServer(provider_.get());
    ASSERT_TRUE(server.ok()) << server.error().Text();
    server_ = std::move(*server);
    address_ = "127.0.0.1:" + std::to_string(server_->Port());
  }

  // The server goes first because it serves the provider through a plain pointer. It is null if
  // SetUp failed before it was made, or if a test has already reset it.
  void TearDown() override {
    if (server_) server_->Stop(1s);
    provider_.reset();
  }

  fakedriver::Options Opts(MetaData id, Script script = {}) {
    fakedriver::Options o;
    o.address = address_;
    o.identity = std::move(id);
    o.script = std::move(script);
    return o;
  }

  // Gives null when the service has no record in the project, so a test can use it as a condition
  // while polling.
  std::shared_ptr<model::Service> Record(const std::string& project, const std::string& service) {
    auto r = registry_->Get(project)->GetServiceById(service);
    return r.ok() ? *r : nullptr;
  }

  // A record appears with its first stream, so a record that exists may still lack some of its
  // senders.
  static bool AllSenders(const model::Service& s) {
    return s.GetSchemaStreamServer() && s.GetStartStreamServer() && s.GetRunStreamServer() &&
           s.GetWriteTagStreamServer() && s.GetBatchRunStreamServer() &&
           s.GetDebugStreamServer() && s.GetHttpProxyStreamServer();
  }

  // A driver whose seven streams are registered.
  std::unique_ptr<FakeDriver> Connect(MetaData id, Script script = {}) {
    // The identity is copied into the options because the poll below still needs its project and
    // service ids.
    auto d = std::make_unique<FakeDriver>(Opts(id, std::move(script)));
    EXPECT_FALSE(d->Start());
    // The seven streams register independently of each other. Without this wait, a test's first
    // exchange could find the record but not the stream it needs.
    EXPECT_TRUE(PollUntil([&] {
      auto r = Record(id.ProjectId, id.ServiceId);
      return r && AllSenders(*r);
    })) << "driver " << id.ServiceId << " did not register";
    return d;
  }

  // The fallback serves each request that has no rule of its own; here no other rules are set, so
  // all kinds get this result.
  static Script Answer(nlohmann::json result) {
    Script s;
    s.fallback.action = "answer";
    s.fallback.result = std::move(result);
    return s;
  }
  // Requests stay pending under this script, so a test can answer them by hand, let them time out
  // or cut the connection under them.
  static Script Silent() {
    Script s;
    s.fallback.action = "silence";
    return s;
  }

  std::shared_ptr<model::ProjectService> registry_;
  std::shared_ptr<model::ProjectDriverError> errors_;
  std::shared_ptr<bll::Driver> bll_;
  std::shared_ptr<FakeInstances> instances_;
  std::shared_ptr<FakeReloader> reloader_;
  std::shared_ptr<ManualClock> clock_;
  std::unique_ptr<DriverProvider> provider_;
  // Declared after the provider and so destroyed before it, which keeps the right order even when
  // TearDown did not get that far.
  std::unique_ptr<app::GrpcServer> server_;
  std::string address_;
};

// The fields are project, driver type, driver name and service id. The name is not ASCII, so
// comparing a record with this identity also shows that the name survives the trip through the
// call metadata.
const MetaData kDriver{"p1", "modbus", "串口", "s1"};

// Covers both ways a heartbeat is looked up: the first names the project, the second only the
// service. The errors come with the first, in the order they were set, and are gone by the second.
TEST_F(Provider, DriverRegistersAndHeartbeatsAnswerServingWithRecordedErrorsOnce) {
  auto d = Connect(kDriver);
  auto rec = Record("p1", "s1");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Meta(), kDriver);
  // Registering does not count as a heartbeat: the health time stays unset until the first check.
  EXPECT_FALSE(rec->HealthTime());

  ::driver::Error e1, e2;
  e1.set_code(::driver::Error::Start);
  e1.set_message("first");
  e2.set_code(::driver::Error::Run);
  e2.set_message("second");
  errors_->Get("p1").Set("s1", e1);
  errors_->Get("p1").Set("s1", e2);

  auto h = d->HealthCheck();
  ASSERT_TRUE(h.ok()) << h.error().Text();
  EXPECT_EQ(h->status(), ::driver::HealthCheckResponse::SERVING);
  ASSERT_EQ(h->errors_size(), 2);
  EXPECT_EQ(h->errors(0).message(), "first");
  EXPECT_EQ(h->errors(1).code(), ::driver::Error::Run);
  EXPECT_EQ(rec->HealthTime(), clock_->Now());

  // Moves the time so that the second stamp differs from the first; at an unchanged time the last
  // check would pass even if the second heartbeat stamped nothing.
  clock_->Advance(10s);
  h = d->HealthCheck(/*withProject=*/false);
  ASSERT_TRUE(h.ok()) << h.error().Text();
  EXPECT_EQ(h->status(), ::driver::HealthCheckResponse::SERVING);
  EXPECT_EQ(h->errors_size(), 0);
  EXPECT_EQ(rec->HealthTime(), clock_->Now());
}

// Two projects hold the same service id from the same host, so the address check cannot tell them
// apart and only naming the project settles it.
TEST_F(Provider, HeartbeatsThatFindNoSingleRecordAnswerServiceUnknown) {
  auto a = Connect({"p1", "modbus", "", "twin"});
  auto b = Connect({"p2", "modbus", "", "twin"});
  // An empty reason stands for a good answer without errors. The text for "nobody" depends on the
  // path: with a project it is the registry's own error, without one it is the provider's
  // kNoServices.
  struct Case {
    std::string service, project;
    ::driver::HealthCheckResponse::ServingStatus status;
    std::string reason;
  } cases[] = {
      {"twin", "", ::driver::HealthCheckResponse::SERVICE_UNKNOWN, "找到服务大于1"},
      {"twin", "p2", ::driver::HealthCheckResponse::SERVING, ""},
      {"nobody", "", ::driver::HealthCheckResponse::SERVICE_UNKNOWN, "未找到服务"},
      {"nobody", "p1", ::driver::HealthCheckResponse::SERVICE_UNKNOWN, "未找到运行的驱动服务"},
      {"", "", ::driver::HealthCheckResponse::SERVICE_UNKNOWN, "未找到服务"},
  };
  // A bare stub can send any pair of service and project. It calls over loopback as the fake
  // drivers do, so its address matches theirs.
  auto stub = ::driver::DriverService::NewStub(
      ::grpc::CreateChannel(address_, ::grpc::InsecureChannelCredentials()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service + "/" + c.project);
    ::driver::HealthCheckRequest req;
    req.set_service(c.service);
    req.set_projectid(c.project);
    ::driver::HealthCheckResponse resp;
    ::grpc::ClientContext ctx;
    // The call itself succeeds in each case, because failures travel in the reply.
    ASSERT_TRUE(stub->HealthCheck(&ctx, req, &resp).ok());
    EXPECT_EQ(resp.status(), c.status);
    if (c.reason.empty()) {
      EXPECT_EQ(resp.errors_size(), 0);
    } else {
      ASSERT_EQ(resp.errors_size(), 1);
      EXPECT_EQ(resp.errors(0).code(), ::driver::Error::Health);
      EXPECT_EQ(resp.errors(0).message(), c.reason);
    }
  }
}

TEST_F(Provider, DriverThatClosesEndsItsStreamsCleanlyAndLeavesTheRegistry) {
  auto sink = std::make_shared<LogCapture>();
  logger::SetSink(sink, logger::DebugLevel);
  auto d = Connect(kDriver);
  // The connect reload has to be over before the close, so that a count of 2 further down can only
  // come from the disconnect.
  ASSERT_TRUE(PollUntil([&] { return reloader_->Finished() == 1; }));
  EXPECT_TRUE(d->Close(60s));
  for (StreamKind k : fakedriver::AllKinds()) {
    auto st = d->StreamStatus(k);
    ASSERT_TRUE(st) << model::StreamName(k);
    EXPECT_TRUE(st->ok()) << model::StreamName(k) << ": " << st->error_message();
  }
  // Checked without polling: the record must already be gone when the driver has seen its streams
  // finish.
  EXPECT_FALSE(Record("p1", "s1"));
  EXPECT_TRUE(registry_->Get("p1")->ServiceMap().empty());

  auto connect = sink->Find("run stream: 连接信息={ProjectId:p1 DriverId:modbus DriverName:串口 "
                            "ServiceId:s1}");
  ASSERT_TRUE(connect);
  EXPECT_EQ(connect->Field("module"), "执行指令流");
  EXPECT_EQ(connect->Field("projectId"), "p1");
  // One line for each kind, written as that kind's stream is removed from the record.
  for (const char* line : {"schema stream: 服务=s1. 清空缓存流", "start stream: 服务=s1. 清空缓存流",
                           "run stream: 服务=s1. 清空缓存流", "writeTag stream: 服务=s1. 清空缓存流",
                           "batchRun stream: 服务=s1. 清空缓存流", "debug stream: 服务=s1. 清空缓存流",
                           "http proxy stream: 服务=s1. 清空缓存流"}) {
    EXPECT_TRUE(sink->Find(line)) << line;
  }
  ASSERT_TRUE(PollUntil([&] { return reloader_->Finished() == 2; }));  // the disconnect reload
  // Puts a fresh sink in place of the test's own, so that later log lines do not land in this
  // capture.
  logger::SetSink(std::make_shared<LogCapture>(), logger::InfoLevel);
}

// The addresses of a record's seven senders.
std::vector<const void*> Senders(const model::Service& s) {
  // The addresses serve for comparison only. They mean something as long as the record, or someone
  // else, keeps the senders alive.
  return {s.GetSchemaStreamServer().get(),   s.GetStartStreamServer().get(),
          s.GetRunStreamServer().get(),      s.GetWriteTagStreamServer().get(),
          s.GetBatchRunStreamServer().get(), s.GetDebugStreamServer().get(),
          s.GetHttpProxyStreamServer().get()};
}

// When a driver reconnects, its new streams replace the old senders in the record, and the old
// streams end later. That late end must not remove a record that now belongs to the new
// connection.
TEST_F(Provider, AReconnectedDriverOutlivesTheLateEndOfItsOldStreams) {
  auto old_conn = Connect(kDriver, Answer("old"));
  // The old record is kept so that its senders outlive their streams: a new sender could
  // otherwise be made at the address of the old one it replaced, and look like it.
  auto old_record = Record("p1", "s1");
  ASSERT_TRUE(old_record);
  std::vector<const void*> old_senders = Senders(*old_record);
  // The same process connects again before its first connection has gone.
  FakeDriver fresh(Opts(kDriver, Answer("new")));
  ASSERT_FALSE(fresh.Start());
  // Waits until each of the seven places holds a sender that is neither missing nor the old one.
  // With even one old sender left, closing the old connection would test a mixture of both.
  ASSERT_TRUE(PollUntil([&] {
    auto rec = Record("p1", "s1");
    if (!rec) return false;
    std::vector<const void*> now = Senders(*rec);
    for (size_t i = 0; i < now.size(); ++i) {
      if (!now[i] || now[i] == old_senders[i]) return false;
    }
    return true;
  })) << "the new streams did not replace the old ones";

  ASSERT_TRUE(old_conn->Close(60s));  // the old streams end only now, and are finished
  ASSERT_TRUE(Record("p1", "s1")) << "the old streams' end removed the reconnected driver";
  EXPECT_EQ(registry_->Get("p1")->Drivers("p1").size(), 1u);
  // The two connections answer differently, so "new" proves that the request went down the
  // replacing stream.
  auto r = bll_->GrpcRun(Context(), "p1", "s1", "", "", "", "");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(*r, "new");
  auto h = fresh.HealthCheck();
  ASSERT_TRUE(h.ok()) << h.error().Text();
  EXPECT_EQ(h->status(), ::driver::HealthCheckResponse::SERVING);

  // Its own end still removes it.
  ASSERT_TRUE(fresh.Close(60s));
  EXPECT_FALSE(Record("p1", "s1"));
}

// Covers a project with a colon in it and an empty one. Both are refused before the instance store
// is asked, which the empty list of reads shows.
TEST_F(Provider, StreamWithAMalformedProjectEndsAtOnceAndRegistersNothing) {
  for (const char* project : {"p1:rate", ""}) {
    SCOPED_TRACE(project);
    FakeDriver d(Opts({project, "modbus", "", "s1"}));
    ASSERT_FALSE(d.Start());
    ASSERT_TRUE(d.WaitFinished(60s));
    for (StreamKind k : fakedriver::AllKinds()) {
      auto st = d.StreamStatus(k);
      ASSERT_TRUE(st);
      EXPECT_EQ(st->error_code(), ::grpc::StatusCode::INVALID_ARGUMENT);
      EXPECT_EQ(st->error_message(), "项目标识无效");
    }
    EXPECT_TRUE(registry_->Get(project)->ServiceMap().empty());
  }
  std::lock_guard<std::mutex> l(instances_->mu);
  EXPECT_TRUE(instances_->asked.empty());
}

TEST_F(Provider, StreamWithoutServiceIdEndsAtOnceAndRegistersNothing) {
  auto o = Opts(kDriver);
  // Metadata given here directly leaves out the service id while the project and the driver type
  // are well formed, so only the missing id can be the cause of the refusal.
  o.metadata = Metadata{{"projectid", metadata::EncodeHex("p1")},
                        {"driverid", metadata::EncodeHex("modbus")}};
  FakeDriver d(o);
  ASSERT_FALSE(d.Start());
  ASSERT_TRUE(d.WaitFinished(60s));
  for (StreamKind k : fakedriver::AllKinds()) {
    auto st = d.StreamStatus(k);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->error_code(), ::grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(st->error_message(), "服务id为空");
  }
  EXPECT_TRUE(registry_->Get("p1")->ServiceMap().empty());
  std::lock_guard<std::mutex> l(instances_->mu);
  EXPECT_TRUE(instances_->asked.empty());
}

// The id begins with "unknown", for which the fake store gives an empty instance and no error.
// That ends the streams with NOT_FOUND, unlike a failed read, which ends them with UNKNOWN.
TEST_F(Provider, StreamsOfAnInstanceThatIsNotStoredEndNotFoundAndRegisterNothing) {
  auto sink = std::make_shared<LogCapture>();
  logger::SetSink(sink, logger::InfoLevel);
  FakeDriver d(Opts({"p1", "modbus", "", "unknown-1"}));
  ASSERT_FALSE(d.Start());
  ASSERT_TRUE(d.WaitFinished(30s));
  for (StreamKind k : fakedriver::AllKinds()) {
    auto st = d.StreamStatus(k);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->error_code(), ::grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(st->error_message(), "查询实例错误,未查到对应的驱动实例");
  }
  EXPECT_TRUE(registry_->Get("p1")->ServiceMap().empty());
  EXPECT_TRUE(reloader_->calls.empty()) << "no reload for a refused start stream";
  // Polled because a stream's log line may come after the driver has seen its end. The count has
  // to be exactly 7, one for each kind.
  EXPECT_TRUE(PollUntil([&] {
    size_t n = 0;
    for (const auto& m : sink->Messages()) n += m.find("未查到对应的驱动实例") != std::string::npos;
    return n == 7;
  })) << "each refused stream is logged";
  logger::SetSink(std::make_shared<LogCapture>(), logger::InfoLevel);
}

// Sends one exchange down each of the seven streams. The schema request is addressed by driver
// type, "modbus", while the others name the instance, "s1".
TEST_F(Provider, EveryExchangeGetsTheDriversAnswer) {
  auto d = Connect(kDriver, Answer("done"));
  Context ctx;
  auto schema = bll_->GrpcSchema(ctx, "p1", "modbus");
  ASSERT_TRUE(schema.ok()) << schema.error().Text();
  EXPECT_EQ(*schema, "done");
  EXPECT_FALSE(bll_->GrpcStart(ctx, "p1", "s1", "{}"));
  using R = Result<nlohmann::json>;
  // These five share a result type and so fit one loop; the start exchange above gives only an
  // error.
  std::pair<StreamKind, std::function<R()>> calls[] = {
      {StreamKind::kRun, [&] { return bll_->GrpcRun(ctx, "p1", "s1", "t", "d", "n", "c"); }},
      {StreamKind::kWriteTag,
       [&] { return bll_->GrpcWriteTag(ctx, "p1", "s1", "t", "d", "n", "c"); }},
      {StreamKind::kBatchRun,
       [&] { return bll_->GrpcBatchRun(ctx, "p1", "s1", "t", {"d"}, "n", "c"); }},
      {StreamKind::kDebug, [&] { return bll_->GrpcDebug(ctx, "p1", "s1", "x"); }},
      {StreamKind::kHttpProxy, [&] { return bll_->GrpcHttpProxy(ctx, "p1", "s1", "t", "{}", ""); }},
  };
  for (auto& [kind, call] : calls) {
    R r = call();
    ASSERT_TRUE(r.ok()) << model::StreamName(kind) << ": " << r.error().Text();
    EXPECT_EQ(*r, "done");
  }
  std::vector<StreamKind> seen;
  for (const auto& q : d->Requests()) seen.push_back(q.kind);
  // The connect reload may or may not have sent nothing; count only what the calls sent.
  for (StreamKind k : fakedriver::AllKinds()) {
    EXPECT_GE(std::count(seen.begin(), seen.end(), k), 1) << model::StreamName(k);
  }
}

TEST_F(Provider, RunCarriesTheCommandAndReturnsTheResultValue) {
  auto d = Connect(kDriver, Answer({{"ok", true}, {"n", 2}}));
  auto v = bll_->GrpcRun(Context(), "p1", "s1", "tbl", "dev", "sn-1", R"({"op":"on"})");
  ASSERT_TRUE(v.ok()) << v.error().Text();
  // The JSON library compares numbers by value, so 2 and 2.0 are equal here. The next check is the
  // one that shows the number came back as a floating-point value.
  EXPECT_EQ(*v, nlohmann::json({{"ok", true}, {"n", 2.0}}));
  EXPECT_TRUE((*v)["n"].is_number_float());
  std::vector<fakedriver::Received> got = d->Requests();
  auto it = std::find_if(got.begin(), got.end(),
                         [](const auto& r) { return r.kind == StreamKind::kRun; });
  ASSERT_NE(it, got.end());
  // The cast relies on the kind found above: a request received on the run stream is a RunRequest.
  const auto& rq = static_cast<const ::driver::RunRequest&>(*it->message);
  EXPECT_EQ(rq.tableid(), "tbl");
  EXPECT_EQ(rq.id(), "dev");
  EXPECT_EQ(rq.serialno(), "sn-1");
  EXPECT_EQ(rq.command(), R"({"op":"on"})");
  EXPECT_EQ(rq.request().size(), 36u);
  // The entry that matched the answer to its caller is removed with the exchange; one left behind
  // would pile up with each command.
  EXPECT_EQ(Record("p1", "s1")->GetRunRequest().Size(), 0u);
}

// Separates answers that cannot be decoded from those that report failure. The code must be the
// integer 200 to succeed: 200.0 and "200" fail to decode, while 201, a missing code and a null
// document count as the driver's failure. The text "50%" must come back unchanged, so it must not
// be used as a format.
TEST_F(Provider, AnswerDocuments) {
  auto d = Connect(kDriver);
  struct Case {
    std::string doc;
    int64_t code;  // 0: success
    nlohmann::json value;
    std::string message;
  } cases[] = {
      {R"({"code":200,"result":[1,"a"]})", 0, nlohmann::json::array({1.0, "a"}), ""},
      {R"({"code":200})", 0, nullptr, ""},
      {R"({"code":200,"error":"ignored","extra":1,"result":false})", 0, false, ""},
      {R"({"code":200.0,"result":1})", bll::kCodeDecode, nullptr, ""},
      {R"({"code":"200"})", bll::kCodeDecode, nullptr, ""},
      {R"("200")", bll::kCodeDecode, nullptr, ""},
      {"", bll::kCodeDecode, nullptr, ""},
      {"not json", bll::kCodeDecode, nullptr, ""},
      {R"({"code":500,"error":"50%"})", bll::kCodeDriverFailed, nullptr, "50%"},
      {R"({"code":201,"result":"x"})", bll::kCodeDriverFailed, nullptr, ""},
      {"{}", bll::kCodeDriverFailed, nullptr, ""},
      {"null", bll::kCodeDriverFailed, nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    Script s;
    s.fallback.document = c.doc;
    // The script is changed on the connected driver, so all twelve documents pass over the same
    // stream, and a bad one must not end it for the next.
    d->SetScript(s);
    auto r = bll_->GrpcRun(Context(), "p1", "s1", "", "", "", "");
    if (c.code == 0) {
      ASSERT_TRUE(r.ok()) << r.error().Text();
      EXPECT_EQ(*r, c.value);
      continue;
    }
    ASSERT_FALSE(r.ok());
    if (auto* re = Coded(r.error(), c.code)) {
      EXPECT_EQ(re->Message, c.message);
      EXPECT_EQ(re->StatusCode, 400);
      // For a decoding failure the response's message stays empty and the cause is found in the
      // error's text only.
      if (c.code == bll::kCodeDecode) {
        EXPECT_FALSE(r.error().Text().empty());
      }
      if (c.code == bll::kCodeDriverFailed) {
        EXPECT_EQ(r.error().Text(), c.message);
      }
    }
  }
  EXPECT_EQ(Record("p1", "s1")->GetRunRequest().Size(), 0u);
}

TEST_F(Provider, TwoExchangesAnsweredInReverseOrderBothComplete) {
  auto d = Connect(kDriver, Silent());
  auto first = std::async(std::launch::async, [&] {
    return bll_->GrpcRun(Context(), "p1", "s1", "", "first", "", "");
  });
  // The first request must have arrived before the second call starts, so that both are pending on
  // the one stream at the same time.
  ASSERT_TRUE(PollUntil([&] { return d->Requests().size() >= 1; }));
  auto second = std::async(std::launch::async, [&] {
    return bll_->GrpcRun(Context(), "p1", "s1", "", "second", "", "");
  });
  ASSERT_TRUE(PollUntil([&] { return d->Requests().size() >= 2; }));
  std::map<std::string, std::string> ids;  // device -> request id
  for (const auto& q : d->Requests()) {
    // The device name sent in the call comes back as the request's id field, which tells the two
    // generated request ids apart.
    ids[static_cast<const ::driver::RunRequest&>(*q.message).id()] = q.request;
  }
  d->Answer(StreamKind::kRun, ids["second"], R"({"code":200,"result":"for second"})");
  auto r2 = second.get();
  ASSERT_TRUE(r2.ok()) << r2.error().Text();
  EXPECT_EQ(*r2, "for second");
  // Answers are matched by request id and not by order, so the older call must still be waiting
  // after the newer one is answered.
  EXPECT_NE(first.wait_for(0s), std::future_status::ready) << "the first call took the second's answer";
  d->Answer(StreamKind::kRun, ids["first"], R"({"code":200,"result":"for first"})");
  auto r1 = first.get();
  ASSERT_TRUE(r1.ok()) << r1.error().Text();
  EXPECT_EQ(*r1, "for first");
  EXPECT_EQ(Record("p1", "s1")->GetRunRequest().Size(), 0u);
}

TEST_F(Provider, EndOfTheContextGivesTimeoutAndLeavesNoPendingEntry) {
  auto d = Connect(kDriver, Silent());
  auto clock = std::make_shared<ManualClock>();
  // The deadline runs on a clock of its own, so the 30 seconds pass only when the test says so.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30s, clock);
  auto call = std::async(std::launch::async,
                         [&, c = ctx] { return bll_->GrpcRun(c, "p1", "s1", "", "", "", ""); });
  // The request has to reach the driver before the time is moved; otherwise the deadline could
  // pass before the send, and the test would not cover the wait for an answer.
  ASSERT_TRUE(d->WaitRequests(1, 60s));
  clock->Advance(30s);
  // These 60 seconds are real time and only bound a hang; the wait should end as soon as the clock
  // has moved.
  ASSERT_EQ(call.wait_for(60s), std::future_status::ready) << "the deadline did not end the wait";
  auto r = call.get();
  ASSERT_FALSE(r.ok());
  if (auto* re = Coded(r.error(), bll::kCodeTimeout)) {
    EXPECT_EQ(re->Message, "发送grpc请求响应超时");
  }
  auto rec = Record("p1", "s1");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->GetRunRequest().Size(), 0u);
  // A late answer finds nothing and the stream goes on.
  d->Answer(StreamKind::kRun, d->Requests().back().request, R"({"code":200})");
  d->SetScript(Answer("next"));
  auto next = bll_->GrpcRun(Context(), "p1", "s1", "", "", "", "");
  ASSERT_TRUE(next.ok()) << next.error().Text();
  EXPECT_EQ(*next, "next");
}

TEST_F(Provider, DriverDisconnectingMidRequestFailsTheWaiterAtOnce) {
  auto d = Connect(kDriver, Silent());
  // Held across the disconnect, so that the pending requests can still be counted after the
  // registry has dropped the record.
  auto rec = Record("p1", "s1");
  // Without a deadline only the stream's end can wake the waiter.
  auto waiting = std::async(std::launch::async, [&] {
    return bll_->GrpcRun(Context::Background(), "p1", "s1", "", "", "", "").error();
  });
  ASSERT_TRUE(d->WaitRequests(1, 60s));
  d->Disconnect();
  ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready) << "waiter still waiting";
  // A stream that ends under a waiting caller gives the same code as a timeout.
  Coded(waiting.get(), bll::kCodeTimeout);
  EXPECT_EQ(rec->GetRunRequest().Size(), 0u);
  EXPECT_TRUE(PollUntil([&] { return !Record("p1", "s1"); }));
}

TEST_F(Provider, SendAfterTheStreamEndedFailsWithoutHarm) {
  auto d = Connect(kDriver, Answer("ok"));
  // Keeps the sender alive beyond its stream, as a caller does that took it from the record just
  // before the end.
  auto stale = Record("p1", "s1")->GetRunStreamServer();
  // A record that still hands out the stream once it has ended, as one found just before the
  // end would: filed under another id, so that the stream's end leaves it.
  const MetaData other{"p1", "modbus", "串口", "s2"};
  auto rec = registry_->AddStreamServer<StreamKind::kRun>(other, stale);
  ASSERT_NE(rec, nullptr);
  ASSERT_TRUE(d->Close(60s));
  ASSERT_TRUE(PollUntil([&] { return !Record("p1", "s1"); }));
  EXPECT_TRUE(stale->Ended().Done());
  // An ended stream is refused with a null record, so a registration that comes too late cannot
  // bring a gone driver back.
  EXPECT_EQ(registry_->AddStreamServer<StreamKind::kRun>(kDriver, stale), nullptr)
      << "an ended stream registered";
  auto r = bll_->GrpcRun(Context(), "p1", "s2", "", "", "", "");
  ASSERT_FALSE(r.ok());
  // A failed send has its own code, distinct from the timeout of a request that did go out. The
  // message is empty and the reason is in the error's text.
  if (auto* re = Coded(r.error(), bll::kCodeSend)) {
    EXPECT_EQ(re->Message, "");
  }
  EXPECT_EQ(r.error().Text(), kStreamEnded);
  EXPECT_EQ(rec->GetRunRequest().Size(), 0u);
}

TEST_F(Provider, ManyDriversAndConcurrentCallersEachGetTheirOwnAnswer) {
  // Each driver answers with its own id and the device asked for, after a delay that varies
  // by device, so that answers on one stream come back out of order.
  constexpr int kDrivers = 24, kCallers = 8, kCallsEach = 30;
  std::vector<std::unique_ptr<FakeDriver>> drivers;
  for (int i = 0; i < kDrivers; ++i) {
    std::string sid = "m" + std::to_string(i);
    auto o = Opts({"p1", "modbus", "串口", sid});
    o.handler = [sid](const fakedriver::Received& q) -> std::optional<Reply> {
      if (q.kind != StreamKind::kRun && q.kind != StreamKind::kWriteTag) return std::nullopt;
      const auto& req = static_cast<const ::driver::RunRequest&>(*q.message);
      Reply r;
      r.result = sid + "/" + req.id();
      // The delay is the device's number modulo 4: "d7" waits 3 ms and "d8" none, so a later
      // request can overtake an earlier one.
      r.delayMs = std::stoi(req.id().substr(1)) % 4;
      return r;
    };
    drivers.push_back(std::make_unique<FakeDriver>(o));
    ASSERT_FALSE(drivers.back()->Start());
  }
  ASSERT_TRUE(PollUntil(
      [&] {
        auto m = registry_->Get("p1")->ServiceMap();
        if (m.size() != kDrivers) return false;
        for (const auto& [id, rec] : m) {
          // Only the two kinds that the callers use are waited for; the other five may still be
          // registering.
          if (!rec->GetRunStreamServer() || !rec->GetWriteTagStreamServer()) return false;
        }
        return true;
      },
      20s));

  std::mutex mu;
  std::vector<std::string> faults;
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (int i = 0; i < kCallsEach; ++i) {
        // A step of 5 shares no factor with 24, so a caller's first 24 calls go to 24 different
        // drivers. Caller 1 at call 2 gives (7 + 10) % 24 = 17, driver "m17".
        std::string sid = "m" + std::to_string((c * 7 + i * 5) % kDrivers);
        // Unique over all callers, from d0 to d239, so an answer that went to the wrong caller
        // cannot look right.
        std::string device = "d" + std::to_string(c * kCallsEach + i);
        auto r = i % 2 ? bll_->GrpcRun(Context(), "p1", sid, "t", device, "n", "c")
                       : bll_->GrpcWriteTag(Context(), "p1", sid, "t", device, "n", "c");
        std::string want = sid + "/" + device;
        std::string got = r.ok() ? r->dump() : r.error().Text();
        // Faults are collected under the mutex and reported once after the join, which then reads
        // the list without locking.
        if (!r.ok() || *r != want) {
          std::lock_guard<std::mutex> l(mu);
          faults.push_back(want + " <- " + got);
        }
      }
    });
  }
  for (auto& t : callers) t.join();
  // The streamed text is evaluated only when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(faults.empty()) << faults.size() << " wrong, first: " << faults.front();
  for (const auto& [id, rec] : registry_->Get("p1")->ServiceMap()) {
    EXPECT_EQ(rec->GetRunRequest().Size(), 0u) << id;
    EXPECT_EQ(rec->GetWriteTagRequest().Size(), 0u) << id;
  }
}

// The waiting calls have no deadline and their drivers stay silent, so only the server's stop can
// wake them.
TEST_F(Provider, StoppingTheServerEndsOpenStreamsAndWakesTheirWaiters) {
  std::vector<std::unique_ptr<FakeDriver>> drivers;
  std::vector<std::future<Error>> waiters;
  for (int i = 0; i < 3; ++i) {
    std::string sid = "w" + std::to_string(i);
    drivers.push_back(Connect({"p1", "modbus", "串口", sid}, Silent()));
    waiters.push_back(std::async(std::launch::async, [this, sid] {
      return bll_->GrpcRun(Context::Background(), "p1", sid, "", "", "", "").error();
    }));
    ASSERT_TRUE(drivers.back()->WaitRequests(1, 5s));
  }
  // Runs on a thread of its own so that the test can put a bound on it: streams that stayed open
  // would keep the server from stopping.
  auto stop = std::async(std::launch::async, [this] { server_->Stop(200ms); });
  ASSERT_EQ(stop.wait_for(10s), std::future_status::ready) << "server did not stop";
  for (auto& w : waiters) {
    ASSERT_EQ(w.wait_for(30s), std::future_status::ready) << "waiter still waiting";
    Coded(w.get(), bll::kCodeTimeout);
  }
  // Each of a driver's seven streams leaves the registry as its own read fails: the run
  // stream's waiter may wake before the others are gone.
  EXPECT_TRUE(PollUntil([&] { return registry_->Get("p1")->ServiceMap().empty(); }));
  for (auto& d : drivers) EXPECT_TRUE(d->WaitFinished(60s));
}

// The hook makes the reload a real exchange on the start stream. If the reload ran on the thread
// that reads that stream, the answer could not be read and the reload would wait in vain.
TEST_F(Provider, StartStreamReadsTheInstanceAndReloadsOnConnectAndDisconnect) {
  // The connect reload sends the start configuration down the stream that just opened and
  // gets its answer while that stream's handler goes on reading.
  reloader_->Then([this](const Context& ctx, const std::string& project) {
    return bll_->GrpcStart(ctx, project, "s1", R"({"tables":[]})");
  });
  auto d = Connect(kDriver, Answer(nullptr));
  ASSERT_TRUE(PollUntil([&] { return reloader_->Finished() == 1; }));
  {
    // Takes both mutexes in one step, which avoids a deadlock whatever order other threads use.
    std::scoped_lock l(reloader_->mu, instances_->mu);
    // Each of the seven streams asks for the instance before it registers.
    EXPECT_EQ(instances_->asked, std::vector<std::string>(7, "p1/s1"));
    ASSERT_EQ(reloader_->calls.size(), 1u);
    EXPECT_EQ(reloader_->calls[0].source, "grpc");
    EXPECT_EQ(reloader_->calls[0].project, "p1");
    EXPECT_EQ(reloader_->calls[0].group, "group-s1");
    EXPECT_FALSE(reloader_->results[0]) << reloader_->results[0].Text();
  }
  auto got = d->Requests();
  // The test sends nothing itself, so the one request seen is the start configuration from the
  // connect reload.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind, StreamKind::kStart);
  EXPECT_EQ(static_cast<const ::driver::StartRequest&>(*got[0].message).config(),
            R"({"tables":[]})");

  // After the driver has gone the reload finds no start stream, which is only logged.
  auto sink = std::make_shared<LogCapture>();
  logger::SetSink(sink, logger::InfoLevel);
  ASSERT_TRUE(d->Close(60s));
  // The disconnect reload runs the same hook, but the record is gone by then, so its start request
  // finds no service.
  ASSERT_TRUE(PollUntil([&] { return reloader_->Finished() == 2; }));
  {
    std::lock_guard<std::mutex> l(reloader_->mu);
    Coded(reloader_->results[1], model::kCodeServiceNotFound);
  }
  // Waits for the line because the fake records its result before the provider has had the error
  // back to log it.
  ASSERT_TRUE(sink->WaitFor("start stream: 服务=s1. 断开连接后reload数据错误"));
  auto line = sink->Find("start stream: 服务=s1. 断开连接后reload数据错误");
  EXPECT_EQ(line->level, logger::Level::kError);
  EXPECT_EQ(line->Field("module"), "驱动重载");
  logger::SetSink(std::make_shared<LogCapture>(), logger::InfoLevel);
}

// A store that fails differs from one that has no such instance: the status is UNKNOWN and its
// message carries the store's own text after the prefix. Two streams are opened, and the start
// stream must not cause a reload.
TEST_F(Provider, StreamsEndWhenTheInstanceCannotBeRead) {
  instances_->Fail(errors::New("store down"));
  auto o = Opts(kDriver);
  o.streams = {StreamKind::kStart, StreamKind::kRun};
  FakeDriver d(o);
  ASSERT_FALSE(d.Start());
  for (StreamKind k : {StreamKind::kStart, StreamKind::kRun}) {
    ASSERT_TRUE(PollUntil([&] { return d.StreamStatus(k).has_value(); }));
    auto st = *d.StreamStatus(k);
    EXPECT_EQ(st.error_code(), ::grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(st.error_message(), "查询实例错误,store down");
  }
  EXPECT_FALSE(Record("p1", "s1"));
  std::lock_guard<std::mutex> l(reloader_->mu);
  EXPECT_TRUE(reloader_->calls.empty());
}

// The provider torn down while an instance read is held past its drain: the read is told to stop
// (its context ends with the drain), and when it comes back the stream ends on queues that are
// still there; the teardown waits for it.
TEST_F(Provider, TearingDownWhileAnInstanceReadIsHeld) {
  // Replaces the fixture's provider with one whose drain is zero, so that its destructor passes
  // the drain at once. The server is taken down before the provider it serves.
  server_->Stop(1s);
  server_.reset();
  provider_.reset();
  DriverProviderOptions opts;
  opts.clock = clock_;
  opts.drain = 0ms;
  provider_ = std::make_unique<DriverProvider>(bll_, instances_, reloader_, opts);
  auto server = StartProviderServer(provider_.get());
  ASSERT_TRUE(server.ok()) << server.error().Text();
  server_ = std::move(*server);
  address_ = "127.0.0.1:" + std::to_string(server_->Port());

  {
    std::lock_guard<std::mutex> l(instances_->mu);
    instances_->hold = true;
  }
  auto o = Opts(kDriver);
  // One stream means one read, so held reaches exactly 1.
  o.streams = {StreamKind::kRun};
  FakeDriver d(o);
  ASSERT_FALSE(d.Start());
  {
    std::unique_lock<std::mutex> l(instances_->mu);
    ASSERT_TRUE(instances_->cv.wait_for(l, 10s, [&] { return instances_->held == 1; }));
  }
  server_->Stop(200ms);
  // Destroys the provider on another thread, because the destructor blocks until the read is let
  // go further down.
  auto torn = std::async(std::launch::async, [this] { provider_.reset(); });
  {
    std::unique_lock<std::mutex> l(instances_->mu);
    // The held read ignores its context, so this shows only that the context was ended, not that
    // the read has come back.
    ASSERT_TRUE(instances_->cv.wait_for(l, 10s, [&] { return instances_->ctx_ended; }));
  }
  // Past the drain's bound the teardown waits for the read alone, whose stream ends on queues
  // that must still be there when it comes back.
  EXPECT_EQ(torn.wait_for(200ms), std::future_status::timeout);
  {
    std::lock_guard<std::mutex> l(instances_->mu);
    // Cleared under the mutex and then announced, so the waiting read cannot miss the change.
    instances_->hold = false;
  }
  instances_->cv.notify_all();
  ASSERT_EQ(torn.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(Record("p1", "s1"));
  EXPECT_TRUE(d.WaitFinished(30s));
}

// The fixture gives the provider none of the optional business objects, so these seven methods are
// not offered. The requests are empty and carry no token or project, yet the answer is
// UNIMPLEMENTED and not an error about what is missing.
TEST_F(Provider, UnaryMethodsNotOfferedYetAnswerUnimplemented) {
  auto stub = ::driver::DriverService::NewStub(
      ::grpc::CreateChannel(address_, ::grpc::InsecureChannelCredentials()));
  std::vector<std::pair<std::string, ::grpc::Status>> got;
  // Makes a new client context for each call, since gRPC does not allow one to be used for a
  // second call.
  auto call = [&](const char* name, auto rpc) {
    ::grpc::ClientContext ctx;
    got.emplace_back(name, rpc(&ctx));
  };
  ::driver::Response dr;
  ::api::Response ar;
  call("Event", [&](auto* c) { return stub->Event(c, {}, &dr); });
  call("CommandLog", [&](auto* c) { return stub->CommandLog(c, {}, &dr); });
  call("UpdateTableData", [&](auto* c) { return stub->UpdateTableData(c, {}, &dr); });
  call("FindTableData", [&](auto* c) { return stub->FindTableData(c, {}, &dr); });
  call("BatchCommand", [&](auto* c) { return stub->BatchCommand(c, {}, &ar); });
  call("ChangeCommand", [&](auto* c) { return stub->ChangeCommand(c, {}, &ar); });
  call("HttpProxy", [&](auto* c) { return stub->HttpProxy(c, {}, &ar); });
  for (const auto& [name, st] : got) {
    EXPECT_EQ(st.error_code(), ::grpc::StatusCode::UNIMPLEMENTED) << name << ": "
                                                                  << st.error_message();
    // The name given to the stub call has to appear in the message, so a handler registered under
    // another method's name would be noticed.
    EXPECT_EQ(st.error_message(), "method " + name + " not implemented");
  }
}

}  // namespace
}  // namespace velqor::provider
