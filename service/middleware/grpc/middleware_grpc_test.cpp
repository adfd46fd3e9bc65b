/*
 * Runs gRPC middlewares in-process, without a server or network. A test builds a handler with
 * Chain, gives it a context and a TestCall standing in for the method, then checks the returned
 * Error, the reply, the context that reached the method or the captured log records. CallContext
 * puts the same metadata into the context and into the transport, which matters because a
 * middleware may replace the first while the second keeps what arrived. Fixtures aliased to Logs
 * swap the logger's sink around each test, so their records start empty.
 */
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/api.pb.h"
#include "base/clock.h"
#include "errors/format.h"
#include "logger/logger.h"
#include "service/middleware/grpc/chain.h"
#include "service/middleware/grpc/middlewares.h"
#include "service/middleware/grpc/token.h"
#include "service/middleware/grpc/transport.h"
#include "service/middleware/grpc/test_support.h"
#include "service/middleware/grpc/unary_error.h"
#include "service/trace/test_support.h"
#include "testsupport/log_capture.h"

namespace velqor::middleware::grpc {
namespace {

using testing::MemoryAuther;
using testing::MemoryRateStore;

// A call whose method is a function; the reply is an api.Response unless the test brings one.
class TestCall final : public UnaryCall {
 public:
  // A reply passed in is borrowed, so it must outlive the call. Without one, reply_ points at this
  // object's own own_, so a TestCall has to stay where it was built.
  explicit TestCall(std::function<Error(const Context&, google::protobuf::Message&)> fn,
                    google::protobuf::Message* reply = nullptr)
      : fn_(std::move(fn)), reply_(reply ? reply : &own_) {}
  const google::protobuf::Message& Request() const override { return req_; }
  google::protobuf::Message& Reply() override { return *reply_; }
  // The count and the context are stored before fn_ runs, so both are set even when the method
  // throws.
  Error Invoke(const Context& ctx) override {
    ++calls;
    seen = ctx;
    return fn_(ctx, *reply_);
  }
  // Stays 0 when a middleware answers without passing the call on, which is how the tests tell a
  // refusal from a method that failed.
  int calls = 0;
  // The context as the innermost handler got it, with the changes of the middlewares before it.
  Context seen;

 private:
  std::function<Error(const Context&, google::protobuf::Message&)> fn_;
  api::Response req_;
  api::Response own_;
  google::protobuf::Message* reply_;
};

Error Succeed(const Context&, google::protobuf::Message&) { return {}; }

// A server call's context as the server builds it.
Context CallContext(std::string method, Metadata md, std::string peer = "ipv4:10.1.2.3:4567") {
  // The metadata is copied here and moved only in the next statement; the other order would leave
  // the context with a moved-from map.
  Context ctx = Context::Background().WithIncomingMetadata(md);
  return WithTransport(ctx, Transport{std::move(method), std::move(md), std::move(peer)});
}

using Record = testsupport::LogRecord;
using testsupport::LogCapture;

// Captures log records for one test. GoogleTest builds a fresh fixture object per test, so sink_
// is new each time. The level is debug because ProjectMiddleware writes its caller line at that
// level.
class Logs : public ::testing::Test {
 protected:
  void SetUp() override { logger::SetSink(sink_, logger::DebugLevel); }
  // Another capture takes over as the sink, so records logged after this test no longer land in
  // sink_.
  void TearDown() override { logger::SetSink(std::make_shared<LogCapture>(), logger::InfoLevel); }
  // Returns a vector by value: records logged later show up only in a new call.
  std::vector<Record> records() const { return sink_->Records(); }
  std::shared_ptr<LogCapture> sink_ = std::make_shared<LogCapture>();
};

// Each marker writes once before and once after calling next, so the recorded order shows the
// nesting: "a" enters first and leaves last.
TEST(Chain, FirstMiddlewareIsOutermostAndAbsentOnesArePassedOver) {
  std::vector<std::string> order;
  auto mark = [&](std::string name) -> UnaryMiddleware {
    // The name is captured by value because mark's parameter is gone when the handler runs; order
    // is a local of the test and outlives the handler, so a reference is enough.
    return [&order, name](UnaryHandler next) -> UnaryHandler {
      return [&order, name, next](const Context& ctx, UnaryCall& call) {
        order.push_back(name + ">");
        Error err = next(ctx, call);
        order.push_back("<" + name);
        return err;
      };
    };
  };
  // The null entry between the two must add no step and must not cut the chain.
  UnaryHandler h = Chain({mark("a"), nullptr, mark("b")});
  TestCall call([&](const Context&, google::protobuf::Message&) {
    order.push_back("method");
    return Error();
  });
  EXPECT_FALSE(h(Context::Background(), call));
  EXPECT_EQ(order, (std::vector<std::string>{"a>", "b>", "method", "<b", "<a"}));
}

TEST(Skippers, AskedInOrderUpToTheFirstTrue) {
  int asked = 0;
  auto no = [&](const Context&) { ++asked; return false; };
  auto yes = [&](const Context&) { ++asked; return true; };
  EXPECT_TRUE(SkipHandler(Context::Background(), {no, yes, no}));
  // The first skipper says no and the second yes, so the third is not asked. This is checked
  // before the next SkipHandler call, which raises the count again.
  EXPECT_EQ(asked, 2);
  EXPECT_FALSE(SkipHandler(Context::Background(), {no}));
  // With no skippers the answer is false, so a middleware built without them applies to the call.
  EXPECT_FALSE(SkipHandler(Context::Background(), {}));
}

TEST(Skippers, AllowOperationSkipperMatchesPrefixesOfTheOperation) {
  SkipperFunc s = AllowOperationSkipper(
      {"/driver.DriverService/HealthCheck", "/driver.DriverService/Event"});
  struct Case {
    const char* method;
    bool skip;
  } cases[] = {
      {"/driver.DriverService/HealthCheck", true},
      {"/driver.DriverService/Event", true},
      {"/driver.DriverService/EventStream", true},  // prefixes, not whole names
      {"/driver.DriverService/BatchCommand", false},
      {"/driver.DriverInstanceService/Query", false},
      {"", false},
  };
  // "/driver.DriverInstanceService/Query" shares only "/driver.Driver" with the allowed names, not
  // a whole one, so it is not skipped; the empty method starts with neither.
  for (const Case& c : cases) EXPECT_EQ(s(CallContext(c.method, {})), c.skip) << c.method;
  // Metadata alone does not name an operation: without a transport the skipper answers false and
  // the check behind it still runs.
  Context no_transport = Context::Background().WithIncomingMetadata({});
  EXPECT_FALSE(s(no_transport));
}

// For TCP peers the scheme, port and brackets go and percent escapes are decoded:
// "ipv6:[fe80::1%25eth0]:7" becomes "fe80::1%eth0". Unix peers have no port, so just the scheme is
// cut.
TEST(Transport, PeerAddressKeepsTheHostOfTcpPeers) {
  struct Case {
    const char* peer;
    const char* want;
  } cases[] = {
      {"ipv4:127.0.0.1:50051", "127.0.0.1"},
      {"ipv6:[::1]:50051", "::1"},
      {"ipv6:%5B::1%5D:50051", "::1"},
      {"ipv6:[fe80::1%25eth0]:7", "fe80::1%eth0"},
      {"unix:/run/velqor.sock", "/run/velqor.sock"},
      {"unix-abstract:velqor", "velqor"},
  };
  for (const Case& c : cases) EXPECT_EQ(PeerAddress(c.peer), c.want) << c.peer;
  // A context without a transport gives empty strings, not a failure.
  EXPECT_EQ(GetPeerAddr(Context::Background()), "");
  EXPECT_EQ(GetMethod(Context::Background()), "");
  Context ctx = CallContext("/p.S/M", {});
  EXPECT_EQ(GetPeerAddr(ctx), "10.1.2.3");
  EXPECT_EQ(GetMethod(ctx), "/p.S/M");
}

// Separates a context that has no metadata, which is an error, from one whose metadata is empty,
// which gives empty fields and leaves the judgement to the caller.
TEST(Transport, GetMetaDataTakesTheFirstValues) {
  Result<MetaData> none = GetMetaData(Context::Background());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Text(), "无法获取元数据");
  // The error is a ResponseError, unlike the rate limiter's refusal, but its Code is 0.
  ASSERT_NE(errors::AsResponse(none.error()), nullptr);
  EXPECT_EQ(errors::AsResponse(none.error())->Code, 0);

  Result<MetaData> empty = GetMetaData(Context::Background().WithIncomingMetadata({}));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->Token, "");
  EXPECT_EQ(empty->ProjectId, "");

  // Metadata may hold a key more than once, in the order of arrival; the first value, "p1", wins.
  Result<MetaData> two = GetMetaData(Context::Background().WithIncomingMetadata(
      {{"x-request-project", "p1"}, {"x-request-project", "p2"}, {"authorization", "t"}}));
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(two->ProjectId, "p1");
  EXPECT_EQ(two->Token, "t");
}

using ProjectMiddlewareTest = Logs;

TEST_F(ProjectMiddlewareTest, LogsTheCallerAndPutsTheProjectIntoTheContext) {
  UnaryHandler h = Chain({ProjectMiddleware()});
  TestCall call(Succeed);
  Context ctx = CallContext("/p.S/M", {{"x-forwarded-for", "1.1.1.1"},
                                       {"x-forwarded-for", "2.2.2.2"},
                                       {":authority", "svc:9000"},
                                       {"x-request-project", "p7"}});
  ASSERT_FALSE(h(ctx, call));
  bool found = false;
  // The project is looked up among the logger fields of the context the method saw, since that is
  // where later log records take it from.
  for (auto& [k, v] : logger::GetFields(call.seen)) found = found || (k == "projectId" && v == "p7");
  EXPECT_TRUE(found);
  std::vector<Record> recs = records();
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(recs[0].level, logger::Level::kDebug);
  // A repeated key shows its values joined by a blank, and the absent x-real-ip shows as "[]". The
  // peer appears without scheme and port.
  EXPECT_EQ(recs[0].msg,
            "客户端请求信息: peerAddr=10.1.2.3,x-forwarded-for=[1.1.1.1 2.2.2.2],x-real-ip=[],"
            "authority=[svc:9000],method=/p.S/M");
}

// Both chains share one TestCall, so the count goes from 0 after the refusal to 1 after the
// skipped call.
TEST_F(ProjectMiddlewareTest, NeedsMetadataUnlessSkipped) {
  TestCall call(Succeed);
  Error err = Chain({ProjectMiddleware()})(Context::Background(), call);
  EXPECT_EQ(err.Text(), "无法获取元数据");
  EXPECT_EQ(call.calls, 0);
  auto always = [](const Context&) { return true; };
  // The same bare context passes once a skipper says yes, because the skip is decided before the
  // metadata is required.
  EXPECT_FALSE(Chain({ProjectMiddleware({always})})(Context::Background(), call));
  EXPECT_EQ(call.calls, 1);
}

// The length cases sit on both sides of the limit: 63 characters pass, 64 do not. In "second
// value" the first entry is valid and the call is still refused, since looking at the first value
// alone would let "p*" through.
TEST(ProjectIDGuard, RefusesProjectIdsTheHttpSideRefuses) {
  struct Case {
    const char* name;
    Metadata md;
    bool ok;
  } cases[] = {
      {"plain", {{"x-request-project", "p1"}}, true},
      {"every allowed character", {{"x-request-project", "aZ09_-"}}, true},
      {"63 characters", {{"x-request-project", std::string(63, 'p')}}, true},
      {"no project", {}, true},
      {"empty project", {{"x-request-project", ""}}, true},
      {"64 characters", {{"x-request-project", std::string(64, 'p')}}, false},
      {"key separator", {{"x-request-project", "p1:rate"}}, false},
      {"space", {{"x-request-project", "p 1"}}, false},
      {"path", {{"x-request-project", "../p1"}}, false},
      {"non-ASCII", {{"x-request-project", "项目"}}, false},
      {"second value", {{"x-request-project", "p1"}, {"x-request-project", "p*"}}, false},
  };
  UnaryHandler h = Chain({ProjectIDGuard()});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new TestCall per case keeps the counts apart; the handler holds no state and is shared.
    TestCall call(Succeed);
    Error err = h(CallContext("/p.S/M", c.md), call);
    if (c.ok) {
      EXPECT_FALSE(err) << err.Text();
      EXPECT_EQ(call.calls, 1);
      continue;
    }
    EXPECT_EQ(call.calls, 0);
    const errors::ResponseError* re = errors::AsResponse(err);
    ASSERT_NE(re, nullptr) << err.Text();
    // The HTTP status and the code in the body are separate fields and both have to be 400.
    EXPECT_EQ(re->StatusCode, 400);
    EXPECT_EQ(re->Code, 400);
    EXPECT_EQ(err.Text(), "项目标识无效");
  }
}

// With a limit of 1 and a clock that the test moves by hand, a second call on the same key is
// refused. A call without a project and one naming "default" share a count, while "p2" has its
// own.
TEST(RateLimiterMiddleware, CountsPerProjectWithDefaultForNone) {
  auto clock = std::make_shared<ManualClock>();
  auto store = std::make_shared<MemoryRateStore>(clock);
  UnaryHandler h = Chain({RateLimiterMiddleware(store->Runner(), 1)});
  TestCall call(Succeed);
  EXPECT_FALSE(h(CallContext("/p.S/M", {}), call));
  Error second = h(CallContext("/p.S/M", {{"x-request-project", "default"}}), call);
  EXPECT_EQ(second.Text(), "请求过于频繁");
  EXPECT_EQ(errors::AsResponse(second), nullptr);  // a plain error
  EXPECT_FALSE(h(CallContext("/p.S/Other", {{"x-request-project", "p2"}}), call));
  EXPECT_EQ(call.calls, 2);
  // The store lists one key per check, the refused one included, so the default key appears twice
  // although just one of those calls reached the method.
  EXPECT_EQ(store->Keys(), (std::vector<std::string>{"rate:default:rate", "rate:default:rate",
                                                     "rate:p2:rate"}));
  // At one call per second, moving the clock a full second gives the default project one more
  // call.
  clock->Advance(std::chrono::seconds(1));
  EXPECT_FALSE(h(CallContext("/p.S/M", {}), call));
}

// The store is set to fail throughout. With metadata its own error text comes back; without
// metadata the call fails before the store is asked; with a skipper neither matters and the method
// runs, which gives the single counted call.
TEST(RateLimiterMiddleware, StoreFailureMissingMetadataAndSkippers) {
  auto store = std::make_shared<MemoryRateStore>(std::make_shared<ManualClock>());
  store->SetFail(true);
  TestCall call(Succeed);
  EXPECT_EQ(Chain({RateLimiterMiddleware(store->Runner(), 5)})(CallContext("/p.S/M", {}), call)
                .Text(),
            "redis: connection refused");
  EXPECT_EQ(Chain({RateLimiterMiddleware(store->Runner(), 5)})(Context::Background(), call).Text(),
            "无法获取元数据");
  auto always = [](const Context&) { return true; };
  EXPECT_FALSE(
      Chain({RateLimiterMiddleware(store->Runner(), 5, {always})})(Context::Background(), call));
  EXPECT_EQ(call.calls, 1);
}

// Walks the token check from a missing context to an accepted project token. A case with want_err
// must stop before the method; one without must reach it with its metadata unchanged.
TEST(TokenMiddleware, Table) {
  auto auther = std::make_shared<MemoryAuther>();
  // The claims are given as token type, project and user.
  std::string p1 = auther->Issue({"project", "p1", "u1"});
  std::string spm = auther->Issue({"spm", "", "admin"});
  std::string odd = auther->Issue({"", "p1", "u1"});
  // "root" is the user written into tokens that the middleware generates itself; the exchange test
  // below shows it.
  UnaryHandler h = Chain({TokenMiddleware(
      auther, "root", {AllowOperationSkipper({"/driver.DriverService/HealthCheck"})})});
  struct Case {
    const char* name;
    Context ctx;
    const char* want_err;  // nullptr: reaches the method
    const char* user = nullptr;  // of the claims the method finds; nullptr: none
  } cases[] = {
      {"skipped without token", CallContext("/driver.DriverService/HealthCheck", {}), nullptr},
      {"no metadata", Context::Background(), "无法获取元数据"},
      {"no token", CallContext("/driver.DriverService/BatchCommand", {}), "元数据中无Token认证信息"},
      {"unknown token",
       CallContext("/d.S/M", {{"authorization", "forged"}, {"x-request-project", "p1"}}),
       "无效令牌或者签名方法"},
      {"project token, no project", CallContext("/d.S/M", {{"authorization", p1}}),
       "元数据中无项目id信息"},
      {"project token, other project",
       CallContext("/d.S/M", {{"authorization", p1}, {"x-request-project", "p2"}}),
       "元数据中项目id与认证中项目id不一致"},
      {"project token, its project",
       CallContext("/d.S/M", {{"authorization", p1}, {"x-request-project", "p1"}}), nullptr, "u1"},
      {"token of no type",
       CallContext("/d.S/M", {{"authorization", odd}, {"x-request-project", "p1"}}),
       "未知token类型"},
  };
  for (Case& c : cases) {
    TestCall call(Succeed);
    Error err = h(c.ctx, call);
    if (c.want_err) {
      EXPECT_EQ(err.Text(), c.want_err) << c.name;
      EXPECT_EQ(call.calls, 0) << c.name;
    } else {
      EXPECT_FALSE(err) << c.name << ": " << err.Text();
      EXPECT_EQ(call.calls, 1) << c.name;
      // A project token is passed on as it came; only a platform token leads to rewritten
      // metadata.
      EXPECT_EQ(call.seen.IncomingMetadata(), c.ctx.IncomingMetadata()) << c.name;
      const auto* verified = call.seen.ValueAs<TokenClaims>(kVerifiedClaimsKey);
      // A skipped call has no verified claims, so a method must be ready to find none.
      if (c.user) {
        ASSERT_NE(verified, nullptr) << c.name;
        EXPECT_EQ(verified->UserId, c.user) << c.name;
        EXPECT_EQ(verified->ProjectId, "p1") << c.name;
      } else {
        EXPECT_EQ(verified, nullptr) << c.name;
      }
    }
  }
}

// A platform token names no project, so the middleware has a project token generated for the
// project in the metadata, here "p9", and hands that to the method in its place.
TEST(TokenMiddleware, PlatformTokenIsExchangedForAProjectTokenOfRoot) {
  auto auther = std::make_shared<MemoryAuther>();
  std::string spm = auther->Issue({"spm", "", "admin"});
  UnaryHandler h = Chain({TokenMiddleware(auther, "root")});
  TestCall call(Succeed);
  ASSERT_FALSE(h(CallContext("/d.S/M", {{"authorization", spm},
                                         {"x-request-project", "p9"},
                                         {"x-trace", "keep?"}}),
                 call));
  const Metadata& md = call.seen.IncomingMetadata();
  // Only the new token and the project are left in the context's metadata; "x-trace" is gone from
  // it.
  ASSERT_EQ(md.size(), 2u);
  EXPECT_EQ(md.count("x-request-project"), 1u);
  EXPECT_EQ(md.find("x-request-project")->second, "p9");
  std::string exchanged = md.find("authorization")->second;
  // Parsing the replaced token with the same auther shows what it really carries, independent of
  // the claims stored in the context.
  Result<TokenClaims> claims = auther->ParseUserID(Context::Background(), exchanged);
  ASSERT_TRUE(claims.ok());
  EXPECT_EQ(claims->TokenType, "project");
  EXPECT_EQ(claims->ProjectId, "p9");
  EXPECT_EQ(claims->UserId, "root");
  // The method finds the claims of the token it was given, not those of the platform token.
  const auto* verified = call.seen.ValueAs<TokenClaims>(kVerifiedClaimsKey);
  ASSERT_NE(verified, nullptr);
  EXPECT_EQ(verified->TokenType, "project");
  EXPECT_EQ(verified->ProjectId, "p9");
  EXPECT_EQ(verified->UserId, "root");
  // The transport keeps what arrived.
  EXPECT_EQ(TransportFrom(call.seen)->request_header.count("x-trace"), 1u);

  auther->SetFailGenerate(true);
  TestCall refused(Succeed);
  // This call names no project either, yet the answer is the signing failure: an empty project
  // does not stop the exchange beforehand.
  EXPECT_EQ(h(CallContext("/d.S/M", {{"authorization", spm}}), refused).Text(), "sign failed");
  EXPECT_EQ(refused.calls, 0);
}

// Builds the one bundle, "zh", used by most error tests. Its three entries cover a plain text, a
// template filled from the error's data, and an empty text that makes the reply fall back to the
// error's own message.
std::shared_ptr<const Bundles> ZhBundle() {
  Result<i18n::Messages> zh = i18n::Messages::Parse(
      "100030002: 资源不存在(简体)\n"
      "130010001: \"设备{{.device}}离线\"\n"
      "400: \"\"\n");
  EXPECT_TRUE(zh.ok());
  auto b = std::make_shared<Bundles>();
  b->emplace("zh", std::move(*zh));
  return b;
}

Error Fail(Error e) { return e; }

using UnaryErrorTest = Logs;

// The handler returns no error for a failed method; the failure travels in the reply instead.
// There, info is the text for the user, translated when the bundle has one, and detail is the text
// of the error itself or of its wrapped cause. No "lang" means the "zh" bundle. For a language
// without a bundle the code becomes 400: ErrNotFound gives 100030002 under "zh" but 400 under
// "en".
TEST_F(UnaryErrorTest, FailuresBecomeResponseReplies) {
  UnaryHandler h = Chain({UnaryErrorWith(ZhBundle())});
  // The data fills the bundle's template: {{.device}} with "d1" gives "设备d1离线".
  Error with_data =
      errors::NewResponse(400, 130010001, {{"device", "d1"}}, "device offline");
  struct Case {
    const char* name;
    Error err;
    Metadata md;
    int32_t code;
    const char* info;
    const char* detail;
  } cases[] = {
      {"bundle message", errors::ErrNotFound(), {}, 100030002, "资源不存在(简体)", "资源不存在"},
      {"bundle template", with_data, {}, 130010001, "设备d1离线", "device offline"},
      {"bundle lacks the id", errors::NewResponse(400, 100030009, nullptr, "no schema"), {},
       100030009, "no schema", "no schema"},
      {"bundle text empty", errors::ErrBadRequest(), {}, 400, "请求发生错误", "请求发生错误"},
      {"language without bundle", errors::ErrNotFound(), {{"lang", "en"}}, 400, "资源不存在",
       "资源不存在"},
      {"plain error, no bundle", errors::New("dial tcp: refused"), {{"lang", "fr"}}, 400,
       "dial tcp: refused", "dial tcp: refused"},
      {"wrapped cause", errors::WrapResponse(errors::New("pq: relation missing"), 400, 100030001,
                                             nullptr, "数据库错误"),
       {{"lang", "de"}}, 400, "数据库错误", "pq: relation missing"},
  };
  for (Case& c : cases) {
    // A new TestCall per case gives a new, empty reply, so no field can be left over from the case
    // before.
    TestCall call([&](const Context&, google::protobuf::Message&) { return Fail(c.err); });
    Error err = h(CallContext("/p.S/M", c.md), call);
    EXPECT_FALSE(err) << c.name;
    // The cast holds because a TestCall built without a reply uses an api::Response.
    const auto& r = static_cast<const api::Response&>(call.Reply());
    EXPECT_EQ(r.code(), c.code) << c.name;
    EXPECT_EQ(r.info(), c.info) << c.name;
    EXPECT_EQ(r.detail(), c.detail) << c.name;
    EXPECT_FALSE(r.status()) << c.name;
    EXPECT_TRUE(r.result().empty()) << c.name;
  }
}

TEST_F(UnaryErrorTest, LanguageComesFromTheMetadataAsItArrived) {
  // The token check may leave the method only two metadata entries; "lang" still counts.
  auto en = i18n::Messages::Parse("100030002: not found");
  auto b = std::make_shared<Bundles>();
  b->emplace("en", std::move(*en));
  UnaryHandler h = Chain({UnaryErrorWith(b)});
  // Replaces the context's metadata with an empty set while the transport still has "lang". Were
  // the language read from the context, no "en" text would be found and info would not be "not
  // found".
  Context ctx = CallContext("/p.S/M", {{"lang", "en"}}).WithIncomingMetadata({});
  TestCall call([](const Context&, google::protobuf::Message&) { return errors::ErrNotFound(); });
  ASSERT_FALSE(h(ctx, call));
  EXPECT_EQ(static_cast<const api::Response&>(call.Reply()).info(), "not found");
}

TEST_F(UnaryErrorTest, AnyDeclaredReplyTypeCarriesTheResponseBytes) {
  UnaryHandler h = Chain({UnaryErrorWith(ZhBundle())});
  // A reply type with other fields: the bytes on the wire are still those of a Response.
  api::UpdateRequest other;
  // Filled beforehand, so the error is written over a reply that already holds a value.
  other.set_id("stale");
  TestCall call([](const Context&, google::protobuf::Message&) { return errors::ErrNotFound(); },
                &other);
  ASSERT_FALSE(h(CallContext("/p.S/M", {}), call));
  api::Response back;
  // Response fields that UpdateRequest does not declare can still travel in it: protobuf keeps
  // them as unknown fields and writes them out again.
  ASSERT_TRUE(back.ParseFromString(other.SerializeAsString()));
  EXPECT_EQ(back.code(), 100030002);
  EXPECT_EQ(back.info(), "资源不存在(简体)");
  EXPECT_EQ(back.detail(), "资源不存在");
}

// The six characters u+0027 stand for an apostrophe in result. Only they are replaced, so the
// blank before each one stays: "O u+0027Neil" becomes "O 'Neil".
TEST_F(UnaryErrorTest, SuccessRestoresApostrophesInResult) {
  UnaryHandler h = Chain({UnaryErrorWith(ZhBundle())});
  TestCall call([](const Context&, google::protobuf::Message& m) {
    auto& r = static_cast<api::Response&>(m);
    r.set_status(true);
    r.set_result(R"({"name":"O u+0027Neil u+0027"})");
    return Error();
  });
  ASSERT_FALSE(h(CallContext("/p.S/M", {}), call));
  EXPECT_EQ(static_cast<const api::Response&>(call.Reply()).result(), R"({"name":"O 'Neil '"})");
}

// Status 500 selects the text about an unknown server error, and other logged failures the general
// one. Errors that carry a message but no cause leave no record. What is logged does not change
// the outcome: each case still returns without an error.
TEST_F(UnaryErrorTest, LogsByStatusOfTheAnswerError) {
  UnaryHandler h = Chain({UnaryErrorWith(ZhBundle())});
  struct Case {
    Error err;
    const char* log;  // nullptr: nothing logged
  } cases[] = {
      {errors::ErrNotFound(), "服务处理发生错误"},
      {errors::New("plain"), "服务处理发生错误"},
      {errors::NewResponse(500, 500, nullptr, "boom"), "服务器端发生了一些未知的、不可预测的错误"},
      {errors::NewMessage("only a message"), nullptr},
      {errors::ErrInternalServer(), nullptr},  // no cause
  };
  for (Case& c : cases) {
    // The cases share one sink, so each compares the number of records with the number before its
    // own call.
    size_t before = records().size();
    TestCall call([&](const Context&, google::protobuf::Message&) { return c.err; });
    ASSERT_FALSE(h(CallContext("/p.S/M", {}), call));
    std::vector<Record> recs = records();
    if (!c.log) {
      EXPECT_EQ(recs.size(), before) << c.err.Text();
      continue;
    }
    ASSERT_EQ(recs.size(), before + 1) << c.err.Text();
    EXPECT_EQ(recs.back().level, logger::Level::kError);
    EXPECT_EQ(recs.back().msg, c.log);
    EXPECT_EQ(recs.back().Field("detail"), c.err.Text());
  }
}

// A directory of bundles loads as a whole or not at all: one file that is not a bundle, notes.txt,
// makes the load fail although zh.yaml is still fine.
TEST(UnaryError, LoadsTheDirectoryOrFails) {
  namespace fs = std::filesystem;
  // The process id keeps test processes running side by side out of each other's directory; the
  // removal after it clears what an earlier run with the same id may have left.
  fs::path dir = fs::temp_directory_path() / ("velqor-ue-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  // The temporary stream is destroyed at the end of the statement, which closes and flushes the
  // file before UnaryError reads it.
  std::ofstream(dir / "zh.yaml") << "100030002: 没有\n";
  EXPECT_TRUE(UnaryError(dir.string()).ok());
  std::ofstream(dir / "notes.txt") << "x";
  EXPECT_FALSE(UnaryError(dir.string()).ok());
  fs::remove_all(dir);
}

using RecoveryTest = Logs;

// A frame of its own in optimised builds too, where the method's lambda merges into its caller.
const int kBoomLine = __LINE__ + 2;
[[gnu::noinline]] void Boom() {
  throw std::runtime_error("boom");
}

// The expected line number comes from kBoomLine, which counts two lines down from its own
// definition to the throw in Boom. Nothing may be inserted between them, not even a comment,
// unless the offset changes too.
TEST_F(RecoveryTest, AnAbortingMethodGivesTheInternalServerErrorAndTheStackOfTheThrow) {
  UnaryHandler h = Chain({RecoveryMiddleware()});
  // The return type is spelled out because it cannot be deduced from a braced return.
  TestCall call([](const Context&, google::protobuf::Message&) -> Error {
    Boom();
    return {};
  });
  Error err = h(CallContext("/p.S/M", {}), call);
  EXPECT_TRUE(err.Is(errors::ErrInternalServer()));
  std::vector<Record> recs = records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].msg, "[panic]: boom");
  // The first frame is the method's throw, with its file, line and source text.
  std::string stack = recs[0].Field("stack");
  // The leading wildcard accepts whatever directory the path starts with, and the tail accepts the
  // callers' frames, which differ between builds. The frame of the throw itself must match
  // closely.
  EXPECT_THAT(stack, ::testing::MatchesRegex(
                         ".*service/middleware/grpc/middleware_grpc_test\\.cpp:" +
                         std::to_string(kBoomLine) + " \\(0x[0-9a-f]+\\)\n"
                         "\t.*Boom.*: throw std::runtime_error\\(\"boom\"\\);\n(.|\n)*"))
      << stack;
}

using Tracing = Logs;

// With tracing on, a call runs in a server span of its own, a child of the caller's
// "traceparent" when it names one; records logged inside the call carry the span's ids.
TEST_F(Tracing, OneServerSpanPerCallWithItsIdsInTheLogs) {
  namespace tr = service::trace;
  // Set up before the first call, so the spans below appear in the order the calls ended.
  tr::testing::SpanRecorder recorder;
  // Tracing stands outside ProjectMiddleware; the other way round the caller line would be logged
  // before the span exists and carry no ids.
  UnaryHandler h = Chain({TracingMiddleware(true), ProjectMiddleware()});
  const std::string caller_trace = "4bf92f3577b34da6a3ce929d0e0e4736";
  const std::string caller_span = "00f067aa0ba902b7";
  TestCall ok(Succeed);
  // A traceparent is version, trace id, parent span id and flags, joined by dashes.
  ASSERT_FALSE(h(CallContext("/p.S/A", {{"traceparent", "00-" + caller_trace + "-" + caller_span + "-01"}}), ok));
  TestCall bad([](const Context&, google::protobuf::Message&) { return errors::New("nope"); });
  EXPECT_EQ(h(CallContext("/p.S/B", {}), bad).Text(), "nope");
  TestCall aborts([](const Context&, google::protobuf::Message&) -> Error { throw std::runtime_error("x"); });
  // No RecoveryMiddleware is in this chain, so the exception must come out as it was thrown:
  // tracing records it but does not swallow it.
  EXPECT_THROW((void)h(CallContext("/p.S/C", {}), aborts), std::runtime_error);

  std::vector<tr::SpanData> spans = recorder.Spans();
  ASSERT_EQ(spans.size(), 3u);
  const tr::SpanData& a = spans[0];
  EXPECT_EQ(a.name, "p.S/A");
  EXPECT_EQ(a.kind, tr::SpanKind::kServer);
  EXPECT_EQ(a.context.TraceIDHex(), caller_trace);
  EXPECT_EQ(a.parent.SpanIDHex(), caller_span);
  EXPECT_EQ(ok.seen.TraceID(), caller_trace);
  // The context carries the id of the new server span, not the caller's; only the trace id is
  // shared.
  EXPECT_EQ(ok.seen.SpanID(), a.context.SpanIDHex());
  // Success sets no status at all, while the two failures below set kError.
  EXPECT_EQ(a.status, tr::StatusCode::kUnset);

  EXPECT_FALSE(spans[1].parent.valid()) << "no traceparent: a new trace";
  EXPECT_NE(spans[1].context.TraceIDHex(), caller_trace);
  EXPECT_EQ(spans[1].status, tr::StatusCode::kError);
  EXPECT_EQ(spans[1].status_description, "nope");
  EXPECT_EQ(spans[2].name, "p.S/C");
  EXPECT_EQ(spans[2].status, tr::StatusCode::kError) << "an aborting call still ends its span";

  // ProjectMiddleware's line for each call, logged inside its span.
  std::vector<Record> recs = records();
  // The calls run one after the other, so the first two records belong to the calls A and B.
  ASSERT_GE(recs.size(), 2u);
  EXPECT_EQ(recs[0].Field("traceId"), caller_trace);
  EXPECT_EQ(recs[0].Field("spanId"), a.context.SpanIDHex());
  EXPECT_EQ(recs[1].Field("traceId"), spans[1].context.TraceIDHex());
  EXPECT_EQ(recs[1].Field("spanId"), spans[1].context.SpanIDHex());
}

TEST_F(Tracing, OffLeavesCallsWithoutSpanOrIds) {
  // With a recorder in place, the empty list at the end means that no span was made, not that
  // nobody was collecting.
  service::trace::testing::SpanRecorder recorder;
  TestCall off(Succeed);
  ASSERT_FALSE(Chain({TracingMiddleware(false)})(
      CallContext("/p.S/A", {{"traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01"}}), off));
  // Even a caller's valid traceparent leaves no ids when tracing is off.
  EXPECT_EQ(off.seen.TraceID(), "");
  EXPECT_TRUE(recorder.Spans().empty());
}

}  // namespace
}  // namespace velqor::middleware::grpc
