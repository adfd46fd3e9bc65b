/*
 * Runs NewClient and the holders it makes against an etcd server and a fake platform that keeps a
 * journal of the calls it gets. SetUp prepares the etcd client, the run's metadata and a manual
 * clock; a test then usually calls StartFake, builds a client with Settings and Make, and checks
 * the journal and the counts of tokens and dials. The fake and the client share the clock, so
 * token expiry is moved by hand and nothing waits for it. TearDown cleans what Make left in
 * created_.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "apiclient/client.h"
#include "apiclient/test_support.h"
#include "logger/logger.h"
#include "testsupport/log_capture.h"

namespace velqor::apiclient {
namespace {

using namespace std::chrono_literals;
using tools::fakeplatform::FakePlatform;
using tools::fakeplatform::InstanceSpec;
using M = std::map<std::string, std::string>;

constexpr char kGet[] = "/core.TableSchemaService/Get";

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VELQOR_REQUIRE_ETCD();
    etcd_ = testing::EtcdClient();
    ASSERT_TRUE(etcd_);
    run_ = testing::RunMetadata();
    clock_ = std::make_shared<ManualClock>();
  }
  void TearDown() override {
    // clean is empty when a test made no client through Make or has already reset created_.
    if (created_.clean) created_.clean();
    // Two tests put in a capturing sink at debug level, so the logger is set up afresh for the
    // next one.
    logger::Config lc;
    lc.Level = logger::InfoLevel;
    logger::InitLogger(lc);
  }

  void StartFake(int64_t ttl = 3600) {
    tools::fakeplatform::Options o;
    o.etcd = {testing::EtcdAddr()};
    o.instances = {InstanceSpec{"core", run_}, InstanceSpec{"spm", run_}};
    o.ak = "AK-1";
    o.sk = "SK-secret-1";
    o.token_ttl = ttl;
    o.clock = clock_;
    fake_ = std::make_unique<FakePlatform>(o);
    ASSERT_FALSE(fake_->Start());
  }

  config::Config Settings(const std::string& type = "tenant") {
    config::Config c;
    // The key is unique and nothing is put there, so the settings are those given here unless a
    // test writes a document.
    c.EtcdConfig = service::etcd::testing::UniquePrefix("centre") + "pro.json";
    c.Metadata = run_;
    c.Type = type;
    c.AK = "AK-1";
    c.SK = "SK-secret-1";
    return c;
  }

  // A failed assertion here returns only from this helper; the calling test goes on with created_
  // unchanged.
  void Make(const config::Config& cfg) {
    NewClientOptions o;
    o.store = store_.Hooks();
    o.clock = clock_;
    // An empty but non-null environment: null would make LoadCentre read the process's own
    // variables, which could change the result.
    char* none[] = {nullptr};
    o.envp = none;
    auto c = NewClient(etcd_, cfg, o);
    ASSERT_TRUE(c.ok()) << c.error().Text();
    created_ = *c;
  }

  // Returns the result instead of asserting, so that it also serves in threads and for calls meant
  // to fail.
  Result<::api::Response> CoreGet(const Context& ctx = Context()) {
    auto stub = created_.value->CoreClient->GetTableSchemaServiceClient(Context::Background());
    VELQOR_RETURN_IF_ERROR(stub);
    ::api::GetOrDeleteRequest req;
    req.set_id("t1");
    return conn::Invoke(ctx, *stub, &::core::TableSchemaService::StubInterface::Get, req);
  }

  // Members are destroyed in reverse order, so created_ goes before the fake and the etcd client.
  std::shared_ptr<service::etcd::Client> etcd_;
  M run_;
  std::shared_ptr<ManualClock> clock_;
  std::unique_ptr<FakePlatform> fake_;
  testing::MapStore store_;
  Started<std::shared_ptr<Client>> created_;
};

TEST_F(ClientTest, CreatedFromTheCentreDocumentAndCallsCarryTheToken) {
  StartFake();
  // The configuration-centre document under the default key completes the settings.
  std::string doc = nlohmann::json{{"App", {{"API", {{"sk", "SK-secret-1"}, {"timeout", 30}, {"projectId", "p9"}}}}}}.dump();
  // The default key is not unique to this run, so the document is deleted as soon as Make has read
  // it.
  ASSERT_TRUE(etcd_->Put(Context(), config::kDefaultEtcdConfig, doc).ok());
  config::Config cfg = Settings();
  cfg.EtcdConfig.clear();
  // SK is left empty so that the document's value is taken; a filled field would be kept.
  cfg.SK.clear();
  Make(cfg);
  (void)etcd_->Delete(Context(), config::kDefaultEtcdConfig);
  const auto& got = created_.value->config();
  EXPECT_EQ(got.EtcdConfig, config::kDefaultEtcdConfig);
  EXPECT_EQ(got.SK, "SK-secret-1");
  EXPECT_EQ(got.Timeout, 30u);
  // The store returns keys in lower case, so this also shows projectid finding its way into
  // ProjectId.
  EXPECT_EQ(got.ProjectId, "p9");

  EXPECT_FALSE(created_.value->CoreClient->connected()) << "nothing dials at creation";
  Context ctx = api::GetGrpcContext(Context(), {{api::kProjectKey, "proj-1"}});
  auto r = CoreGet(ctx);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_TRUE(r->status());

  auto journal = fake_->Journal();
  // One call to core gives two entries: the credentials fetch the token first, then the call goes
  // out.
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0].method, "/spm.UserService/GetToken");
  EXPECT_EQ(journal[0].metadata.count("authorization"), 0u) << "the token call carries no token";
  EXPECT_EQ(journal[0].request, nlohmann::json::parse(R"({"ak":"AK-1","sk":"SK-secret-1"})"));
  EXPECT_EQ(journal[1].method, kGet);
  EXPECT_EQ(journal[1].metadata["x-request-project"], "proj-1");
  auto tok = created_.value->GetToken();
  ASSERT_TRUE(tok.ok());
  EXPECT_EQ(journal[1].metadata["authorization"], *tok) << "sent bare on gRPC";
  EXPECT_EQ(journal[1].request, nlohmann::json::parse(R"({"id":"t1"})"));
}

TEST_F(ClientTest, SixteenFirstCallsShareOneTokenFetch) {
  StartFake();
  Make(Settings());
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 16; ++i) {
    ts.emplace_back([&] {
      // The threads only count; the checks run on the test's own thread after the joins.
      if (CoreGet().ok()) ++ok;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok, 16);
  EXPECT_EQ(fake_->TokensIssued(), 1);
  EXPECT_EQ(fake_->Count("/spm.UserService/GetToken"), 1);
  std::set<std::string> tokens;
  for (const auto& e : fake_->Journal()) {
    // Only the core calls are looked at, since the token call has no authorization entry and at()
    // would throw.
    if (e.method == kGet) tokens.insert(e.metadata.at("authorization"));
  }
  EXPECT_EQ(tokens.size(), 1u) << "every call carries the same token";
  EXPECT_EQ(created_.value->CoreClient->dials(), 1);
  EXPECT_EQ(created_.value->SpmClient->dials(), 1);
}

// With a life of 60 seconds, the token is still used at 59 and is replaced at 60: it holds only
// while now is before ExpiresAt. The second one lasts to 120, so the three calls at 60 share it.
TEST_F(ClientTest, AnExpiredTokenIsFetchedOnceMore) {
  StartFake(60);
  Make(Settings());
  ASSERT_TRUE(CoreGet().ok());
  ASSERT_TRUE(CoreGet().ok());
  EXPECT_EQ(fake_->TokensIssued(), 1);
  clock_->Advance(59s);
  ASSERT_TRUE(CoreGet().ok());
  EXPECT_EQ(fake_->TokensIssued(), 1) << "still before the expiry second";
  clock_->Advance(1s);  // now == ExpiresAt
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(CoreGet().ok());
  EXPECT_EQ(fake_->TokensIssued(), 2) << "one refetch at the expiry second";
}

TEST_F(ClientTest, TokenFailuresStopTheCallWithTheirTexts) {
  StartFake();
  struct Case {
    const char* name;
    std::string type;
    tools::fakeplatform::Fault fault;
    std::string want_prefix;
  };
  tools::fakeplatform::Fault refused;
  refused.status_false = true;
  refused.info = "无效的ak";
  refused.detail = "ak not found";
  tools::fakeplatform::Fault empty;
  empty.empty_result = true;
  tools::fakeplatform::Fault garbage;
  garbage.non_json_result = true;
  tools::fakeplatform::Fault down;
  down.grpc_code = 14;
  down.grpc_message = "spm is down";
  std::vector<Case> cases = {
      {"unknown kind", "Tenant", {}, "未知ak、sk类型"},
      {"refused", "tenant", refused, "响应token不成功, 无效的ak ak not found"},
      {"empty result", "tenant", empty, "解析 token 请求结果错误, "},
      {"not a token document", "tenant", garbage, "解析 token 请求结果错误, "},
      {"transport", "tenant", down, "请求token错误, rpc error: code = Unavailable desc = spm is down"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->SetFault("/spm.UserService/GetToken", c.fault);
    fake_->ClearJournal();
    // Creation succeeds even for the kind "Tenant" with its capital; the failure comes when the
    // call needs a token. A new client for each case carries no token over from the one before.
    Make(Settings(c.type));
    auto r = CoreGet();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text().rfind(c.want_prefix, 0), 0u) << r.error().Text();
    EXPECT_EQ(fake_->Count(kGet), 0) << "the call is not sent";
    // created_ is reset after cleaning, so TearDown does not clean it again.
    created_.clean();
    created_ = {};
  }
}

TEST_F(ClientTest, ProjectKeysFetchAtCoreWithTheConfiguredProject) {
  StartFake();
  config::Config cfg = Settings("project");
  cfg.ProjectId = "";
  Make(cfg);
  ASSERT_TRUE(CoreGet().ok());
  auto j = fake_->Journal();
  ASSERT_EQ(j[0].method, "/core.AppService/GetToken");
  // Presence is checked first, because operator[] adds an empty entry for a missing key and would
  // hide its absence.
  ASSERT_EQ(j[0].metadata.count("x-request-project"), 1u);
  EXPECT_EQ(j[0].metadata["x-request-project"], "") << "sent as configured, also when empty";
  EXPECT_FALSE(created_.value->SpmClient->connected()) << "a project key never uses spm";
}

TEST_F(ClientTest, ACallWithItsOwnAuthorizationFetchesNoToken) {
  StartFake();
  Make(Settings());
  std::string user = fake_->IssueToken();
  auto r = CoreGet(api::GetGrpcContext(Context(), {{"Authorization", user}}));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  // IssueToken does not add to this count, so 0 means that the client fetched nothing.
  EXPECT_EQ(fake_->TokensIssued(), 0);
  EXPECT_EQ(fake_->Journal().back().metadata["authorization"], user);
}

TEST_F(ClientTest, HttpCallsCarryBearerTokenAndServiceRequestType) {
  StartFake();
  Make(Settings());
  auto rest = created_.value->CoreClient->GetRestClient(Context::Background());
  ASSERT_TRUE(rest.ok()) << rest.error().Text();
  EXPECT_FALSE(created_.value->CoreClient->connected()) << "the HTTP client does not dial gRPC";
  nlohmann::json reply;
  // The caller's Request-Type of "user" is there to be overwritten: the fake must see "service".
  Context ctx = api::NewClientContext(Context(), api::Transport{{{"x-request-project", "p1"}, {"Request-Type", "user"}}});
  Error sent = (*rest)->Invoke<nlohmann::json, nlohmann::json>(ctx, "GET", "/core/t/schema?x=1", nullptr, &reply);
  ASSERT_FALSE(sent) << sent.Text();
  auto tok = created_.value->GetToken();
  auto last = fake_->Journal().back();
  EXPECT_EQ(last.method, "HTTP GET /core/t/schema");
  EXPECT_EQ(last.metadata["authorization"], "Bearer " + *tok);
  EXPECT_EQ(last.metadata["request-type"], "service");
  EXPECT_EQ(last.metadata["x-request-project"], "p1");

  // A caller's own Authorization stays.
  std::string user = fake_->IssueToken();
  Context own = api::NewClientContext(Context(), api::Transport{{{"Authorization", "Bearer " + user}}});
  Error sent2 = (*rest)->Invoke<nlohmann::json, nlohmann::json>(own, "GET", "/core/t/schema", nullptr, &reply);
  ASSERT_FALSE(sent2) << sent2.Text();
  EXPECT_EQ(fake_->Journal().back().metadata["authorization"], "Bearer " + user);
  EXPECT_EQ(fake_->Journal().back().metadata["request-type"], "service");
  EXPECT_EQ(fake_->TokensIssued(), 1);
}

TEST_F(ClientTest, HoldersConnectOnceOnFirstUseAndRetryAFailedDial) {
  // A holder whose registry cannot reach etcd fails to dial, then dials once etcd is back.
  service::etcd::testing::Relay relay(testing::EtcdAddr());
  service::etcd::Config ec;
  ec.Endpoints = {relay.addr()};
  ec.DialTimeout = 3;
  auto viaRelay = service::etcd::NewConn(ec);
  ASSERT_TRUE(viaRelay.ok());
  auto registry = std::make_shared<conn::Registry>(*viaRelay);
  // Built directly, without credentials: stubs are only asked for here, never called.
  core::Client holder(registry, Settings(), {}, {});
  // Refusal is switched on before the cut, so a quick reconnect is turned away as well.
  relay.SetRefuse(true);
  relay.Cut();
  auto failed = holder.GetUserServiceClient(Context::Background());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Text().rfind("grpc.Dial error: ", 0), 0u) << failed.error().Text();
  EXPECT_FALSE(holder.connected());
  relay.SetRefuse(false);
  // Two different stubs asked for at once make one connection.
  Result<::core::UserService::StubInterface*> a = errors::New("");
  Result<::core::LogService::StubInterface*> b = errors::New("");
  std::thread t1([&] { a = holder.GetUserServiceClient(Context::Background()); });
  std::thread t2([&] { b = holder.GetLogServiceClient(Context::Background()); });
  // a and b are each written by one thread and read only after both joins.
  t1.join();
  t2.join();
  ASSERT_TRUE(a.ok()) << a.error().Text();
  ASSERT_TRUE(b.ok()) << b.error().Text();
  // The failed attempt above is not counted as a dial.
  EXPECT_EQ(holder.dials(), 1);
  EXPECT_FALSE(holder.has_rest_client());
  auto again = holder.GetUserServiceClient(Context::Background());
  EXPECT_EQ(*again, *a) << "the same stub for the life of the holder";
}

TEST_F(ClientTest, LogsOfCreationAndUseHoldNoSecrets) {
  auto cap = std::make_shared<testsupport::LogCapture>();
  // The sink goes in before creation, so lines logged by NewClient are searched too.
  logger::SetSink(cap, logger::DebugLevel);
  StartFake();
  Make(Settings());
  ASSERT_TRUE(CoreGet().ok());
  auto rest = created_.value->SpmClient->GetRestClient(Context::Background());
  ASSERT_TRUE(rest.ok());
  created_.clean();
  created_ = {};
  auto tok = fake_->Journal().back().metadata["authorization"];
  auto lines = cap->Lines();
  ASSERT_FALSE(lines.empty());
  bool saw_settings = false;
  for (const auto& l : lines) {
    EXPECT_EQ(l.find("SK-secret-1"), std::string::npos) << l;
    EXPECT_EQ(l.find(tok), std::string::npos) << l;
    saw_settings |= l.find("grpc create conn,serviceName: core config: {") != std::string::npos;
  }
  EXPECT_TRUE(saw_settings) << "the connection's settings are logged (without the secret)";
}

TEST_F(ClientTest, AnUnusedClientReleasesQuietly) {
  auto cap = std::make_shared<testsupport::LogCapture>();
  Make(Settings());
  // The sink goes in after Make, so only lines from the release are captured.
  logger::SetSink(cap, logger::DebugLevel);
  created_.clean();
  created_ = {};
  EXPECT_TRUE(cap->Lines().empty());
}

TEST_F(ClientTest, ABadSectionFailsOnlyWhenItsValueIsTaken) {
  std::string key = service::etcd::testing::UniquePrefix("centre") + "pro.json";
  // The timeout is a string where the settings need a number. The first client leaves Timeout at
  // 0, so the string is merged in and fails to convert; with 7 given, the string is never taken.
  ASSERT_TRUE(etcd_->Put(Context(), key, R"({"App":{"API":{"timeout":"30"}}})").ok());
  config::Config cfg = Settings();
  cfg.EtcdConfig = key;
  NewClientOptions o;
  o.store = store_.Hooks();
  char* none[] = {nullptr};
  o.envp = none;
  auto bad = NewClient(etcd_, cfg, o);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text().rfind("复制结构配置错误, ", 0), 0u) << bad.error().Text();
  cfg.Timeout = 7;
  auto good = NewClient(etcd_, cfg, o);
  ASSERT_TRUE(good.ok()) << good.error().Text();
  EXPECT_EQ(good->value->config().Timeout, 7u);
  good->clean();

  // This key lies under the same prefix, and a bare x is not valid TOML, so reading the documents
  // fails.
  ASSERT_TRUE(etcd_->Put(Context(), key + ".toml", "x").ok());
  auto load = NewClient(etcd_, cfg, o);
  ASSERT_FALSE(load.ok());
  EXPECT_EQ(load.error().Text().rfind("加载配置中心错误, ", 0), 0u) << load.error().Text();
  (void)etcd_->Delete(Context(), key, true);
}

TEST_F(ClientTest, TheEnvironmentWinsOverTheCentreDocument) {
  std::string key = service::etcd::testing::UniquePrefix("centre") + "pro.json";
  ASSERT_TRUE(etcd_->Put(Context(), key, R"({"App":{"API":{"ak":"from-etcd","limit":8,"debug":true,"type":"${KIND:tenant}"}}})").ok());
  // envp takes writable char pointers, so the strings are variables, and they must outlive the
  // NewClient call.
  std::string e1 = "App.API.ak=from-env", e2 = "KIND=project";
  char* env[] = {e1.data(), e2.data(), nullptr};
  config::Config cfg;
  cfg.EtcdConfig = key;
  NewClientOptions o;
  o.store = store_.Hooks();
  o.envp = env;
  auto c = NewClient(etcd_, cfg, o);
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_EQ(c->value->config().AK, "from-env");
  EXPECT_EQ(c->value->config().Limit, 8) << "a key only the document has";
  // Without KIND in the environment the default after the colon, tenant, would be used.
  EXPECT_EQ(c->value->config().Type, "project") << "placeholders read the merged tree";
  EXPECT_EQ(store_.tree()["app"]["api"]["ak"], "from-env") << "merged into the key store";
  c->clean();
  (void)etcd_->Delete(Context(), key);
}

}  // namespace
}  // namespace velqor::apiclient
