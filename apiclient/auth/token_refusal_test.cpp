// A platform that forgets the service tokens it issued (a restart, a key change) refuses the
// cached one: the client drops it, fetches one new token for all callers and makes each
// refused call once more; calls it did not put a service token on are not repeated.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "apiclient/client.h"
#include "apiclient/test_support.h"
#include "testsupport/poll.h"

namespace velqor::apiclient {
namespace {

using tools::fakeplatform::FakePlatform;
using tools::fakeplatform::InstanceSpec;

constexpr char kGet[] = "/core.TableSchemaService/Get";
constexpr char kTokenCall[] = "/spm.UserService/GetToken";

class TokenRefusalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VELQOR_REQUIRE_ETCD();
    etcd_ = testing::EtcdClient();
    ASSERT_TRUE(etcd_);
    auto run = testing::RunMetadata();
    tools::fakeplatform::Options o;
    o.etcd = {testing::EtcdAddr()};
    o.instances = {InstanceSpec{"core", run}, InstanceSpec{"spm", run}};
    o.ak = "AK-1";
    o.sk = "SK-1";
    fake_ = std::make_unique<FakePlatform>(o);
    ASSERT_FALSE(fake_->Start());

    config::Config c;
    c.EtcdConfig = service::etcd::testing::UniquePrefix("centre") + "pro.json";
    c.Metadata = run;
    c.Type = "tenant";
    c.AK = "AK-1";
    c.SK = "SK-1";
    NewClientOptions no;
    no.store = store_.Hooks();
    char* none[] = {nullptr};
    no.envp = none;
    auto made = NewClient(etcd_, c, no);
    ASSERT_TRUE(made.ok()) << made.error().Text();
    created_ = *made;
  }
  void TearDown() override {
    if (created_.clean) created_.clean();
  }

  Result<::api::Response> CoreGet(const Context& ctx = Context()) {
    auto stub = created_.value->CoreClient->GetTableSchemaServiceClient(Context::Background());
    VELQOR_RETURN_IF_ERROR(stub);
    ::api::GetOrDeleteRequest req;
    req.set_id("t1");
    return conn::Invoke(ctx, *stub, &::core::TableSchemaService::StubInterface::Get, req);
  }

  Error HttpGet(const Context& ctx = Context()) { return Http(ctx, "GET", "/core/t/schema"); }

  Error Http(const Context& ctx, const std::string& method, const std::string& path) {
    auto rest = created_.value->CoreClient->GetRestClient(Context::Background());
    VELQOR_RETURN_IF_ERROR(rest);
    nlohmann::json reply;
    nlohmann::json body = nlohmann::json::object();
    return (*rest)->Invoke<nlohmann::json, nlohmann::json>(ctx, method, path, method == "GET" ? nullptr : &body,
                                                           &reply);
  }

  std::shared_ptr<service::etcd::Client> etcd_;
  std::unique_ptr<FakePlatform> fake_;
  testing::MapStore store_;
  Started<std::shared_ptr<Client>> created_;
};

TEST_F(TokenRefusalTest, ConcurrentRefusedCallsShareOneNewTokenAndEachRunsOnceMore) {
  constexpr int kCallers = 16;
  ASSERT_TRUE(CoreGet().ok());
  auto before = created_.value->GetToken();
  ASSERT_TRUE(before.ok());
  fake_->ForgetTokens();
  fake_->ClearJournal();

  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  std::atomic<bool> go{false};
  for (int i = 0; i < kCallers; ++i) {
    ts.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      if (CoreGet().ok()) ++ok;
    });
  }
  go = true;
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok, kCallers);
  EXPECT_EQ(fake_->Count(kTokenCall), 1) << "one fetch for every refused caller";
  auto after = created_.value->GetToken();
  ASSERT_TRUE(after.ok());
  EXPECT_NE(*after, *before);
  int refused = 0, accepted = 0;
  for (const auto& e : fake_->Journal()) {
    if (e.method != kGet) continue;
    const std::string& tok = e.metadata.at("authorization");
    refused += tok == *before;
    accepted += tok == *after;
  }
  EXPECT_EQ(accepted, kCallers) << "every call ends with the new token";
  EXPECT_GE(refused, 1);
  EXPECT_LE(refused, kCallers) << "a refused call is not repeated with the same token";

  // The new token stays cached: a late refusal of the old one leaves it alone.
  created_.value->AuthClient->Refused(*before);
  ASSERT_TRUE(CoreGet().ok());
  EXPECT_EQ(fake_->Count(kTokenCall), 1);
}

TEST_F(TokenRefusalTest, ARefusalIsRetriedOnceOnlyAndNeverForTheCallersOwnToken) {
  ASSERT_TRUE(CoreGet().ok());
  ASSERT_EQ(fake_->TokensIssued(), 1);

  // Refused even with a fresh token: two tries, one new fetch, the refusal comes back.
  tools::fakeplatform::Fault f;
  f.grpc_code = static_cast<int>(grpc::StatusCode::UNAUTHENTICATED);
  f.grpc_message = "refused";
  fake_->SetFault(kGet, f);
  fake_->ClearJournal();
  auto r = CoreGet();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(api::CodeOf(r.error()), grpc::StatusCode::UNAUTHENTICATED) << r.error().Text();
  EXPECT_EQ(fake_->Count(kGet), 2);
  EXPECT_EQ(fake_->TokensIssued(), 2);
  fake_->ClearFault(kGet);

  // A caller's own token that the platform refuses is the caller's answer: no second try and
  // the service token stays.
  fake_->ClearJournal();
  auto own = CoreGet(api::GetGrpcContext(Context(), {{"Authorization", "not-a-token"}}));
  ASSERT_FALSE(own.ok());
  EXPECT_EQ(api::CodeOf(own.error()), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(fake_->Count(kGet), 1);
  EXPECT_EQ(fake_->TokensIssued(), 2);

  // Any other failure is not a refusal.
  f.grpc_code = static_cast<int>(grpc::StatusCode::PERMISSION_DENIED);
  fake_->SetFault(kGet, f);
  fake_->ClearJournal();
  EXPECT_FALSE(CoreGet().ok());
  EXPECT_EQ(fake_->Count(kGet), 1);
  EXPECT_EQ(fake_->TokensIssued(), 2);
}

TEST_F(TokenRefusalTest, AnHttpCallAnswered401RunsOnceMoreWithANewToken) {
  ASSERT_FALSE(HttpGet());
  ASSERT_EQ(fake_->TokensIssued(), 1);
  fake_->ForgetTokens();
  fake_->ClearJournal();
  Error sent = HttpGet();
  ASSERT_FALSE(sent) << sent.Text();
  EXPECT_EQ(fake_->TokensIssued(), 2);
  auto tok = created_.value->GetToken();
  ASSERT_TRUE(tok.ok());
  std::vector<std::string> sentWith;
  for (const auto& e : fake_->Journal()) {
    if (e.method == "HTTP GET /core/t/schema") sentWith.push_back(e.metadata.at("authorization"));
  }
  ASSERT_EQ(sentWith.size(), 2u);
  EXPECT_EQ(sentWith[1], "Bearer " + *tok);

  // A caller's own refused token: one try.
  fake_->ClearJournal();
  Context own = api::NewClientContext(Context(), api::Transport{{{"Authorization", "Bearer not-a-token"}}});
  EXPECT_TRUE(HttpGet(own));
  EXPECT_EQ(fake_->Count("HTTP GET /core/t/schema"), 1);
  EXPECT_EQ(fake_->TokensIssued(), 2);
}

// The platform frozen as the cached token is gone (expired or dropped): every caller is answered
// at its own deadline, not when the fetch ends. Before, the first caller's fetch held the
// client's lock for its whole time and every other caller waited for the lock past its
// deadline.
TEST_F(TokenRefusalTest, CallersWaitingForATokenAreAnsweredAtTheirOwnDeadline) {
  using namespace std::chrono_literals;
  constexpr int kCallers = 16;
  ASSERT_TRUE(CoreGet().ok());
  auto tok = created_.value->GetToken();
  ASSERT_TRUE(tok.ok());
  created_.value->AuthClient->Refused(*tok);
  tools::fakeplatform::Fault frozen;
  frozen.delay_ms = 6000;
  fake_->SetFault(kTokenCall, frozen);
  fake_->ClearJournal();

  const auto deadline = 300ms;
  std::vector<std::future<std::pair<Error, std::chrono::steady_clock::duration>>> calls;
  for (int i = 0; i < kCallers; ++i) {
    calls.push_back(std::async(std::launch::async, [&, i] {
      auto start = std::chrono::steady_clock::now();
      auto [ctx, cancel] = WithTimeout(Context::Background(), deadline);
      Error e = i % 2 ? HttpGet(ctx) : [&] {
        auto r = CoreGet(ctx);
        return r.ok() ? Error() : r.error();
      }();
      cancel();
      return std::make_pair(e, std::chrono::steady_clock::now() - start);
    }));
  }
  for (auto& c : calls) {
    auto [e, took] = c.get();
    EXPECT_TRUE(e) << "answered without a token";
    // Room for a loaded machine, well below the frozen fetch's time.
    EXPECT_LT(took, deadline + 2500ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  }
  EXPECT_EQ(fake_->Count(kTokenCall), 1) << "the callers share one fetch";
  fake_->ClearFault(kTokenCall);
  // The fetch ends by its own bound at the latest; then calls get a token again.
  EXPECT_TRUE(testsupport::PollUntil([&] { return CoreGet().ok(); }, 30s, 50ms));
}

// A platform that refuses even fresh tokens: after the first refusal of a token it had taken,
// each call goes out once (before, every call went twice: each drop brought a new fetch and a
// second try). And a POST answered 401 is never sent again (the refusal does not prove that
// the platform did not act on it); a GET is.
TEST_F(TokenRefusalTest, RefusalsSendAgainOnlyWhatTheyProveWasNotActedOn) {
  ASSERT_TRUE(CoreGet().ok());
  tools::fakeplatform::Fault f;
  f.grpc_code = static_cast<int>(grpc::StatusCode::UNAUTHENTICATED);
  f.grpc_message = "refused";
  fake_->SetFault(kGet, f);
  fake_->ClearJournal();
  constexpr int kCalls = 5;
  for (int i = 0; i < kCalls; ++i) EXPECT_FALSE(CoreGet().ok());
  EXPECT_EQ(fake_->Count(kGet), kCalls + 1) << "only the token once taken is tried again";
  fake_->ClearFault(kGet);
  ASSERT_TRUE(CoreGet().ok());

  struct Case {
    const char* method;
    int sends;
  };
  for (const Case& c : {Case{"POST", 1}, Case{"GET", 2}}) {
    SCOPED_TRACE(c.method);
    ASSERT_FALSE(HttpGet());  // the cached token is taken
    fake_->ForgetTokens();
    fake_->ClearJournal();
    Error e = Http(Context(), c.method, "/core/t/records");
    EXPECT_EQ(fake_->Count(std::string("HTTP ") + c.method + " /core/t/records"), c.sends);
    EXPECT_EQ(static_cast<bool>(e), c.sends == 1) << e.Text();
  }
  // The token the POST's refusal dropped was replaced: the next call goes through.
  EXPECT_FALSE(HttpGet());
}

}  // namespace
}  // namespace velqor::apiclient
