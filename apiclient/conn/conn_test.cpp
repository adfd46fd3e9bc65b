/*
 * Tests node filtering, error decoding and real connections to a platform service. The first tests
 * are pure functions on literal data. Those built on the fixture need an etcd: a fake platform
 * registers instances there, a Registry on the same etcd feeds the connection under test, and the
 * fake's call counts show which instance was reached. Most of them use a service name with a fresh
 * UUID, so instances of other tests or runs sharing the etcd cannot take their calls.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "apiclient/conn/conn.h"
#include "apiclient/test_support.h"
#include "base/clock.h"
#include "core/core.grpc.pb.h"

namespace velqor::apiclient::conn {
namespace {

using namespace std::chrono_literals;
using tools::fakeplatform::FakePlatform;
using tools::fakeplatform::InstanceSpec;
using M = std::map<std::string, std::string>;

TEST(NodeFilterTest, TheInstanceSideDecides) {
  struct Case {
    M filter, node;
    bool kept;
  };
  // Each metadata entry of the node must be in the filter with the same value, while surplus
  // filter entries do no harm: filter {zone, rack} keeps node {zone}, but filter {zone} drops node
  // {zone, rack}. An empty filter keeps every node, and a node without metadata is dropped by a
  // filter that has entries.
  std::vector<Case> cases = {
      {{}, {}, true},
      {{}, {{"zone", "b"}}, true},
      {{{"zone", "a"}}, {{"zone", "a"}}, true},
      {{{"zone", "a"}}, {{"zone", "a"}, {"rack", "1"}}, false},
      {{{"zone", "a"}}, {}, false},
      {{{"zone", "a"}}, {{"zone", "b"}}, false},
      {{{"zone", "a"}, {"rack", "1"}}, {{"zone", "a"}}, true},
      {{{"zone", "a"}}, {{"zone", "A"}}, false},
  };
  std::vector<Node> nodes;
  for (const auto& c : cases) {
    EXPECT_EQ(Matches(c.filter, c.node), c.kept) << nlohmann::json(c.filter) << " " << nlohmann::json(c.node);
    // The filter function keeps matching candidates in their order.
    Node n1{"1", "grpc", "a:1", c.node}, n2{"2", "grpc", "a:2", c.node};
    auto kept = Metadata(c.filter)(Context(), {n1, n2});
    // Both nodes carry the same metadata, so they are kept or dropped together.
    EXPECT_EQ(kept.size(), c.kept ? 2u : 0u);
    if (c.kept) {
      EXPECT_EQ(kept[0].id, "1");
    }
  }

  config::Config cfg;
  cfg.Metadata = {{"zone", "a"}};
  EXPECT_EQ(FilterFor("core", cfg), (M{{"zone", "a"}})) << "no Services entry";
  // An entry without metadata must not hide the general filter, or the service would lose its zone
  // restriction.
  cfg.Services["core"] = {};
  EXPECT_EQ(FilterFor("core", cfg), (M{{"zone", "a"}})) << "an empty Services entry";
  cfg.Services["core"].Metadata = {{"zone", "c"}};
  EXPECT_EQ(FilterFor("core", cfg), (M{{"zone", "c"}}));
  EXPECT_EQ(FilterFor("spm", cfg), (M{{"zone", "a"}}));
  EXPECT_EQ(Endpoint("core"), "discovery:///core");
}

TEST(NodeFilterTest, NodesComeFromTheInstancesURLs) {
  std::vector<service::etcd::ServiceInstance> insts = {
      {"a", "core", "", {{"weight", "3"}}, {"http://h1:80", "grpc://h1:90"}},
      {"b", "core", "", {{"weight", "x"}}, {"https://h2:443/base"}},
      {"c", "core", "", {}, {"grpc://[::1]:91"}},
  };
  // Instance "b" offers no gRPC URL and is left out, so index 1 is "c", whose missing weight
  // becomes 100.
  auto g = NodesOf(insts, "grpc");
  ASSERT_EQ(g.size(), 2u);
  EXPECT_EQ(g[0].address, "h1:90");
  EXPECT_EQ(g[0].weight, 3);
  EXPECT_EQ(g[1].address, "[::1]:91");
  EXPECT_EQ(g[1].weight, 100);
  auto h = NodesOf(insts, "http");
  ASSERT_EQ(h.size(), 2u);
  // An https URL counts as http, and the path "/base" is not part of the address.
  EXPECT_EQ(h[1].address, "h2:443");
  EXPECT_EQ(h[1].weight, 100) << "a weight that is not a number";
}

TEST(ErrorDecoderTest, OnlyTwoHundredsPass) {
  struct Case {
    long status;
    bool ok;
  };
  for (const auto& c : std::vector<Case>{{199, false}, {200, true}, {204, true}, {299, true}, {300, false}, {404, false}}) {
    HttpResponse r;
    r.status = c.status;
    r.body = "text";
    EXPECT_EQ(DecodeError(r).ok(), c.ok) << c.status;
  }
  // Code and Message come from the JSON body, StatusCode from the HTTP status.
  HttpResponse r{500, {}, R"({"code":500,"message":"boom"})"};
  Error e = DecodeError(r);
  const auto* re = errors::AsResponse(e);
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(re->Code, 500);
  EXPECT_EQ(re->Message, "boom");
  EXPECT_EQ(re->StatusCode, 500);
}

// Credentials that hand out one token of the fake platform.
// Credentials that hand out the token of the fake platform the test runs (read per call,
// since a connection may be made before the platform starts).
class FixedToken final : public PerRPCCredentials {
 public:
  // Keeps the address, not a copy, so the string must outlive each connection that uses these
  // credentials; the fixture's token_ does, as connections are locals of the test body.
  explicit FixedToken(const std::string* t) : t_(t) {}
  Result<std::map<std::string, std::string>> GetRequestMetadata(const Context&, const std::string&) override {
    return std::map<std::string, std::string>{{"Authorization", *t_}};
  }

 private:
  const std::string* t_;
};

class ConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VELQOR_REQUIRE_ETCD();
    etcd_ = testing::EtcdClient();
    ASSERT_TRUE(etcd_);
    registry_ = std::make_shared<Registry>(etcd_);
  }
  // Starts a fake platform whose instances all serve `service`.
  void StartFake(const std::string& service, std::vector<M> metadata) {
    tools::fakeplatform::Options o;
    o.etcd = {testing::EtcdAddr()};
    // Leaves only the instances the test asks for.
    o.instances.clear();
    for (auto& md : metadata) o.instances.push_back(InstanceSpec{service, md});
    fake_ = std::make_unique<FakePlatform>(o);
    ASSERT_FALSE(fake_->Start());
    // Issued after the start, by the very platform that will check it.
    token_ = fake_->IssueToken();
  }
  std::shared_ptr<ClientConn> Dial(const std::string& service, config::Config cfg) {
    auto c = CreateConn(service, *registry_, {WithPerRPCCredentials(std::make_shared<FixedToken>(&token_))}, cfg);
    EXPECT_TRUE(c.ok()) << c.error().Text();
    return c.ok() ? *c : nullptr;
  }
  Result<::api::Response> Get(ClientConn& cc, const std::string& id = "x", const Context& ctx = Context()) {
    // shared_from_this needs a connection already owned by a shared_ptr, which Dial provides.
    auto stub = ::core::TableSchemaService::NewStub(cc.shared_from_this());
    ::api::GetOrDeleteRequest req;
    req.set_id(id);
    return Invoke(ctx, stub.get(), &::core::TableSchemaService::Stub::Get, req);
  }

  std::shared_ptr<service::etcd::Client> etcd_;
  std::shared_ptr<Registry> registry_;
  std::unique_ptr<FakePlatform> fake_;
  std::string token_;
};

TEST_F(ConnTest, CallsLandOnTheMatchingInstanceAndFailAtOnceWhenItGoes) {
  M run = testing::RunMetadata();
  M a = run, b = run;
  a["zone"] = "a";
  b["zone"] = "b";
  StartFake("core", {a, b});
  config::Config cfg;
  // The filter equals the first instance's metadata; the second differs in "zone" and must get no
  // call.
  cfg.Metadata = a;
  auto cc = Dial("core", cfg);
  ASSERT_TRUE(cc);
  for (int i = 0; i < 10; ++i) {
    auto r = Get(*cc);
    ASSERT_TRUE(r.ok()) << r.error().Text();
  }
  const auto& insts = fake_->instances();
  EXPECT_EQ(fake_->Count("/core.TableSchemaService/Get", insts[0].id), 10);
  EXPECT_EQ(fake_->Count("/core.TableSchemaService/Get", insts[1].id), 0);

  // The second instance is still registered, but the filter refuses it, so the connection is left
  // with no candidate.
  ASSERT_FALSE(fake_->Deregister(0));
  auto start = std::chrono::steady_clock::now();
  Error last;
  // The removal arrives through the registry watch at its own pace, so calls may succeed for a
  // short while; they have to begin failing within one second.
  while (std::chrono::steady_clock::now() - start < 1s) {
    auto r = Get(*cc);
    if (!r.ok()) {
      last = r.error();
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(last) << "calls still succeed a second after the key went";
  EXPECT_EQ(api::CodeOf(last), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(last.Text(), "rpc error: code = Unavailable desc = no instance available");
  // Failing at once: nothing is retried or waited for (a wait would last the 120 s default
  // time-out, so the bound leaves room for a loaded machine).
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(Get(*cc).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
}

TEST_F(ConnTest, WeightedRoundRobinSharesCallsByWeight) {
  std::string svc = "wrr-" + ids::NewUUID();
  StartFake(svc, {{{"weight", "3"}}, {{"weight", "1"}}});
  auto cc = Dial(svc, config::Config{});
  ASSERT_TRUE(cc);
  // Smooth weighted round robin repeats after as many picks as the weights add up to, here 3 + 1 =
  // 4. Forty calls are ten full rounds, so the shares are exactly 30 and 10 and need no tolerance.
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(Get(*cc).ok());
  EXPECT_EQ(fake_->Count("/core.TableSchemaService/Get", fake_->instances()[0].id), 30);
  EXPECT_EQ(fake_->Count("/core.TableSchemaService/Get", fake_->instances()[1].id), 10);
}

TEST_F(ConnTest, NewInstancesArePickedUpWithoutRedialling) {
  std::string svc = "grow-" + ids::NewUUID();
  auto cc = Dial(svc, config::Config{});  // nothing registered yet: the dial still succeeds
  ASSERT_TRUE(cc);
  // With no node to pick, the call is created on a channel that fails it, so the status comes back
  // without waiting for an instance.
  EXPECT_EQ(api::CodeOf(Get(*cc).error()), grpc::StatusCode::UNAVAILABLE);
  StartFake(svc, {{}});
  bool ok = false;
  // Polls for up to about a second while the new key travels through the watch to the existing
  // connection.
  for (int i = 0; i < 100 && !ok; ++i) {
    ok = Get(*cc).ok();
    if (!ok) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(ok);
}

TEST_F(ConnTest, MessageLimitHoldsBothWays) {
  std::string svc = "limit-" + ids::NewUUID();
  StartFake(svc, {{}});
  config::Config cfg;
  cfg.Limit = 4;
  auto cc = Dial(svc, cfg);
  ASSERT_TRUE(cc);
  auto stub = ::core::LogService::NewStub(cc);
  auto send = [&](size_t n) {
    ::api::CreateRequest req;
    req.set_data(std::string(n, 'x'));
    return Invoke(Context(), stub.get(), &::core::LogService::Stub::Create, req);
  };
  // Limit 4 means 4 x 1048576 = 4194304 bytes, so the data field alone is already one byte too
  // long.
  auto over = send(4194304 + 1);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(api::CodeOf(over.error()), grpc::StatusCode::RESOURCE_EXHAUSTED) << over.error().Text();
  // The 64 bytes leave room for the field tag and length that protobuf adds around the data.
  auto under = send(4194304 - 64);
  EXPECT_TRUE(under.ok()) << under.error().Text();

  tools::fakeplatform::Reply big;
  // With its two quotes the result is 4194306 bytes, above the limit, so it is now the reply that
  // is refused while the request is tiny.
  big.result = "\"" + std::string(4194304, 'y') + "\"";
  fake_->SetReply("/core.LogService/Create", big);
  auto back = send(10);
  ASSERT_FALSE(back.ok());
  EXPECT_EQ(api::CodeOf(back.error()), grpc::StatusCode::RESOURCE_EXHAUSTED);

  // Without a limit of its own a connection takes 100 MiB.
  auto wide = Dial(svc, config::Config{});
  auto wstub = ::core::LogService::NewStub(wide);
  ::api::CreateRequest req;
  // 8 MiB is twice the limit of the first connection and well under the default.
  req.set_data(std::string(8 << 20, 'x'));
  auto ok = Invoke(Context(), wstub.get(), &::core::LogService::Stub::Create, req);
  EXPECT_TRUE(ok.ok()) << ok.error().Text();
}

TEST_F(ConnTest, UnaryCallsAreBoundedByTheTimeout) {
  std::string svc = "slow-" + ids::NewUUID();
  StartFake(svc, {{}});
  tools::fakeplatform::Fault slow;
  // Longer than the one-second bound below, so the call can only end early through its deadline.
  slow.delay_ms = 2500;
  fake_->SetFault("/core.TableSchemaService/Get", slow);
  config::Config cfg;
  cfg.Timeout = 1;
  auto cc = Dial(svc, cfg);
  ASSERT_TRUE(cc);
  // gRPC keeps the deadline, in real time. Unbounded, the call would succeed after the
  // delay; the status says which bound ended it, so no upper bound on the time is needed.
  auto t0 = std::chrono::steady_clock::now();
  auto r = Get(*cc);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(api::CodeOf(r.error()), grpc::StatusCode::DEADLINE_EXCEEDED);
  // A little under the full second, since the deadline is set on the system clock and the time is
  // measured on the steady one.
  EXPECT_GE(took, 900ms);

  // The caller's own deadline holds too, below a time-out that would let the call succeed.
  // It reaches the call as the context's end (a cancel), yet reads as a deadline.
  cfg.Timeout = 60;
  auto patient = Dial(svc, cfg);
  ASSERT_TRUE(patient);
  auto clock = std::make_shared<ManualClock>();
  // The 30 seconds run on a clock the test moves by hand, so no real time has to pass for them.
  auto [ctx, cancel] = WithTimeout(Context(), 30s, clock);
  const std::string inst = fake_->instances()[0].id;
  // The timed-out call above may already be counted, so the wait below looks for a change from
  // this number and not for a first call.
  const int before = fake_->Count("/core.TableSchemaService/Get", inst);
  auto call = std::async(std::launch::async, [&, c = ctx] { return Get(*patient, "x", c); });
  for (auto end = std::chrono::steady_clock::now() + 60s;
       fake_->Count("/core.TableSchemaService/Get", inst) == before && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(5ms);
  }
  // Advanced only after the call was counted at the instance, so that the deadline ends a call in
  // flight and not one still to be sent.
  clock->Advance(30s);
  auto mine = call.get();
  ASSERT_FALSE(mine.ok());
  EXPECT_EQ(api::CodeOf(mine.error()), grpc::StatusCode::DEADLINE_EXCEEDED) << mine.error().Text();
  cancel();
}

TEST_F(ConnTest, StreamsAreNotBoundedByTheTimeout) {
  std::string svc = "stream-" + ids::NewUUID();
  StartFake(svc, {{}});
  tools::fakeplatform::Fault slow;
  // Half a second longer than the Timeout of 1 set below; CreateCall applies that bound to unary
  // methods only.
  slow.delay_ms = 1500;
  fake_->SetFault("/core.BackupService/Download", slow);
  tools::fakeplatform::Reply file;
  file.result = "\"backup bytes\"";
  fake_->SetReply("/core.BackupService/Download", file);
  config::Config cfg;
  cfg.Timeout = 1;
  auto cc = Dial(svc, cfg);
  ASSERT_TRUE(cc);
  auto stub = ::core::BackupService::NewStub(cc);
  ::api::GetOrDeleteRequest req;
  req.set_id("b1");
  // Declared before the reader, because the ClientContext it holds must outlive the stream made
  // with it.
  CallScope call(Context{});
  auto reader = call.Run([&](grpc::ClientContext* c) { return stub->Download(c, req); });
  ::core::DownloadFileResponse chunk;
  ASSERT_TRUE(reader->Read(&chunk)) << "the stream outlives the one-second bound of unary calls";
  EXPECT_EQ(chunk.data(), "\"backup bytes\"");
  // The reply is one chunk. The stream has to be read to its end before Finish, which then yields
  // the final status.
  EXPECT_FALSE(reader->Read(&chunk));
  EXPECT_FALSE(call.Finish(reader->Finish()));
}

TEST_F(ConnTest, InstancesThatReportNotServingArePassedOver) {
  std::string svc = "health-" + ids::NewUUID();
  StartFake(svc, {{}, {}});
  fake_->SetServing(0, false);
  auto cc = Dial(svc, config::Config{});
  ASSERT_TRUE(cc);
  // Let both channels connect and learn their instance's health.
  cc->GetState(true);
  const std::string good = fake_->instances()[1].grpc_address;
  bool settled = false;
  for (int i = 0; i < 100 && !settled; ++i) {
    settled = true;
    // Two healthy instances of equal weight would take turns, so four picks in a row that all give
    // the second one show that the first is being passed over. An instance that is still
    // connecting is picked like a healthy one, hence the repeated rounds.
    for (int k = 0; k < 4; ++k) settled = settled && cc->PickForTest(Context()) == good;
    if (!settled) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(settled) << "the instance that is not serving is still picked";
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(Get(*cc).ok());
  // PickForTest sends nothing, so the counts hold only the ten calls above.
  EXPECT_EQ(fake_->Count("/core.TableSchemaService/Get", fake_->instances()[0].id), 0);
  EXPECT_EQ(fake_->Count("/core.TableSchemaService/Get", fake_->instances()[1].id), 10);
}

TEST_F(ConnTest, RestClientSendsThroughItsMiddlewaresAndDecodesErrors) {
  std::string svc = "rest-" + ids::NewUUID();
  StartFake(svc, {{}});
  ASSERT_FALSE(fake_->LoadFixtures(nlohmann::json::parse(
      R"({"http":{"GET /core/t/schema":{"status":200,"body":{"id":"t1","n":2}}}})")));
  std::string tok = token_;
  // Wraps the next handler and sets the header before passing control on; the token is captured by
  // value, so the handler does not depend on the fixture.
  HttpMiddleware bearer = [tok](HttpHandler next) -> HttpHandler {
    return [tok, next](const Context& ctx) {
      CallFromContext(ctx)->request.SetHeader("Authorization", "Bearer " + tok);
      return next(ctx);
    };
  };
  auto rc = CreateRestConn(svc, *registry_, {bearer}, config::Config{});
  ASSERT_TRUE(rc.ok()) << rc.error().Text();
  nlohmann::json reply;
  Error e = (*rc)->Invoke<nlohmann::json, nlohmann::json>(Context(), "GET", "/core/t/schema", nullptr, &reply);
  ASSERT_FALSE(e) << e.Text();
  EXPECT_EQ(reply, nlohmann::json::parse(R"({"id":"t1","n":2})"));
  auto j = fake_->Journal();
  ASSERT_FALSE(j.empty());
  // Read back from the platform's journal, which shows that the header was really sent and not
  // merely set on the request.
  EXPECT_EQ(j.back().metadata["authorization"], "Bearer " + tok);

  // The same route without the bearer middleware, so the platform answers 401 and its error body
  // has to arrive decoded.
  auto bare = CreateRestConn(svc, *registry_, {}, config::Config{});
  ASSERT_TRUE(bare.ok());
  nlohmann::json args = {{"k", 1}};
  Error refused = (*bare)->Invoke<nlohmann::json, nlohmann::json>(Context(), "POST", "/core/t/schema", &args, &reply);
  const auto* re = errors::AsResponse(refused);
  ASSERT_NE(re, nullptr) << refused.Text();
  EXPECT_EQ(re->StatusCode, 401);
  EXPECT_EQ(re->Code, 100010002);
  EXPECT_EQ(re->Message, "无效令牌或者签名方法");
  EXPECT_EQ(fake_->Journal().back().request, args) << "the argument travels as the JSON body";
}

}  // namespace
}  // namespace velqor::apiclient::conn
