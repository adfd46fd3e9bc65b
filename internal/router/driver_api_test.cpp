// The driver family's handlers over the real HTTP chain: what each reads of the request and
// hands its business object, how it replies, and the contexts its calls run on.
#include <gtest/gtest.h>

#include <thread>

#include "internal/router/test_api_server.h"
#include "testsupport/poll.h"

namespace velqor::router {
namespace {

using testing::ApiServer;
using nlohmann::json;
using namespace std::chrono_literals;

class DriverAPI : public ApiServer {};

// Run, BatchRun and WriteTag: request type, client address, project, user and module.
TEST_F(DriverAPI, UserHandlersReadTheRequestAsTheyPassItOn) {
  // One request and what the recorded call must show for it: headers adds to or replaces the
  // defaults, type and user are expected values. An empty Request-Type is expected to come out as
  // "user", as a missing one is.
  struct Case {
    std::string target, body, op, module;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string type, user;
  } cases[] = {
      {"/driver/driver/command", R"({"table":"t1","tableData":"d1","name":"it's"})", "Run", "执行指令",
       {{"Request-Type", "service"}}, "service", "u1"},
      {"/driver/driver/command", R"({"table":"t1","tableData":"d1"})", "Run", "执行指令",
       {{"Request-Type", ""}}, "user", "u1"},
      {"/driver/driver/batchRun", R"({"tableId":"t1","type":"all"})", "BatchRun", "批量执行指令", {}, "user", "u1"},
      {"/driver/driver/tag", R"({"table":"t1","tableData":"d1","id":"tag1","params":"it's"})", "WriteTag", "写数据点",
       {{"X-Forwarded-For", "203.0.113.9"}, {"X-Real-Ip", "203.0.113.8"}}, "user", "u1"},
      // A platform token is exchanged for the root user's project token.
      {"/driver/driver/command", R"({"table":"t1","tableData":"d1"})", "Run", "执行指令",
       {{"Authorization", "Bearer spm:someone"}}, "user", "root"},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers = c.headers;
    bool has_auth = false;
    // A row that brings its own Authorization keeps it; the others get user u1's token. The
    // comparison is exact, so a row must spell the name this way or the header is sent twice.
    for (const auto& [k, v] : headers) has_auth |= k == "Authorization";
    if (!has_auth) headers.emplace_back("Authorization", "Bearer tok:p1:u1");
    headers.emplace_back("x-request-project", "p1");
    auto r = Do("POST", c.target, c.body, headers);
    ASSERT_EQ(r.status, 200) << c.target << ": " << r.body;
    const auto call = driver_->Calls().back();
    ASSERT_EQ(call.op, c.op);
    EXPECT_EQ(call.args["type"], c.type) << c.target;
    EXPECT_EQ(call.args["addr"], "127.0.0.1") << "the peer, not a forwarding header";
    EXPECT_EQ(call.args["project"], "p1");
    EXPECT_EQ(call.args["user"], c.user) << c.target;
    EXPECT_EQ(LogField(call.ctx, "module"), c.module);
    EXPECT_EQ(LogField(call.ctx, "projectId"), "p1");
  }
  // Apostrophes reach the business object as "u+0027".
  auto calls = driver_->Calls();
  // The indexes are positions in the table above, one recorded call per row: 0 is the command
  // named it's, 3 the tag write. A row put in before them moves both.
  EXPECT_EQ(calls[0].args["body"]["name"], "itu+0027s");
  EXPECT_EQ(calls[3].args["value"], "itu+0027s");
}

TEST_F(DriverAPI, RepliesCarryTheBusinessResultOrItsErrorUnchanged) {
  // The reply turns the encoded form back: u+0027 in the answer set here must leave as a plain
  // apostrophe, the reverse of what happens to a request body.
  driver_->answers["Run"] = "it u+0027 s";  // any JSON value, a text here
  auto r = Do("POST", "/driver/driver/command", R"({"table":"t1","tableData":"d1"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"("it ' s")");
  EXPECT_EQ(r.Header("content-type"), "application/json; charset=utf-8");

  // The answer for Run is still set, so a failure set for an operation must win over its answer.
  driver_->failures["Run"] = errors::New400Response(130010012, "未找到运行的驱动服务");
  r = Do("POST", "/driver/driver/command", R"({"table":"t1","tableData":"d1"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Body(r), json({{"code", 130010012}, {"message", "未找到运行的驱动服务"}, {"field", ""},
                           {"detail", "未找到运行的驱动服务"}}));

  driver_->failures["Reload"] = errors::New400Response(130030027, "未查到对应的驱动实例");
  r = Do("POST", "/driver/driver/g1/change/config");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Code(r), 130030027);
  // A failure stays set until erased, so the same request is seen first to fail and then to
  // succeed.
  driver_->failures.erase("Reload");
  r = Do("POST", "/driver/driver/g1/change/config");
  EXPECT_EQ(Body(r), json({{"status", "OK"}}));
  EXPECT_EQ(LogField(driver_->Calls().back().ctx, "module"), "驱动重载");
}

TEST_F(DriverAPI, ListsAndObjectsOfTheConnectedDrivers) {
  auto r = Do("GET", "/driver/driver/list");
  EXPECT_EQ(Body(r), json::parse(R"([{"id":"modbus","name":"串口"}])"));
  r = Do("GET", "/driver/driver/serviceList");
  EXPECT_EQ(Body(r), json::parse(R"([{"HealthTime":null,"Meta":{"projectId":"","driverId":"","driverName":"","serviceId":"s1"}}])"));
  r = Do("GET", "/driver/driver/serviceMapping");
  EXPECT_EQ(Body(r), json::parse(R"({"t1":{"d1":["s1"]}})"));
  r = Do("GET", "/driver/driver/batchRunLog/none");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{}");
  // The catalogue's Count is the number of entries it lists.
  r = Do("GET", "/driver/driver");
  EXPECT_EQ(r.Header("count"), "2");
  ASSERT_EQ(Body(r).size(), 2u);
  EXPECT_EQ(Body(r)[1]["name"], "b");
  r = Do("POST", "/driver/driver/batchRun", R"({"tableId":"t1"})");
  EXPECT_EQ(r.body, R"("batch-1")");
}

TEST_F(DriverAPI, SchemaIsTheScriptTextItself) {
  // Both kinds of quote and a line end are in the text, so sending it as a JSON string would add
  // outer quotes and escapes, which comparing the raw body catches.
  driver_->answers["Schema"] = "module.exports = {\"a\": 'b'};\n";
  auto r = Do("GET", "/driver/driver/modbus/schema");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("content-type"), "application/javascript; charset=UTF-8");
  EXPECT_EQ(r.body, "module.exports = {\"a\": 'b'};\n");
  EXPECT_EQ(LogField(driver_->Calls().back().ctx, "module"), "Schema");

  // Success sends JavaScript, but a failure must go back to the JSON error body and content type.
  driver_->failures["Schema"] = errors::New400Response(130010013, "%s", "no driver");
  r = Do("GET", "/driver/driver/modbus/schema");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Code(r), 130010013);
  EXPECT_EQ(r.Header("content-type"), "application/json; charset=utf-8");
}

TEST_F(DriverAPI, DebugAndProxyPassTheRawBody) {
  // The leading control byte makes this undecodable as JSON, and the apostrophe would show any
  // u+0027 encoding. Both handlers must hand on the same bytes.
  const std::string raw = "\x01not json, it's raw";
  auto r = Do("POST", "/driver/driver/g1/debug", raw);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(driver_->Calls().back().args["data"], raw);
  EXPECT_EQ(LogField(driver_->Calls().back().ctx, "module"), "调试");

  // One header is sent twice in different case. HTTP names are case-insensitive, so both values
  // must be gathered under X-Multi, in the order sent.
  r = Do("POST", "/driver/driver/httpProxy?groupId=g1", raw,
         {{"Authorization", "Bearer tok:p1:u1"}, {"x-request-project", "p1"}, {"x-multi", "a"}, {"X-MULTI", "b"}});
  EXPECT_EQ(r.status, 200) << r.body;
  auto call = driver_->Calls().back();
  EXPECT_EQ(call.args["body"], raw);
  EXPECT_EQ(call.args["group"], "g1");
  EXPECT_EQ(call.args["type"], "") << "no type given";
  EXPECT_EQ(call.args["project"], "p1");
  // Names as drivers read them: canonical, each with all its values.
  EXPECT_EQ(call.args["headers"]["X-Multi"], json({"a", "b"})) << call.args["headers"].dump();
  EXPECT_EQ(call.args["headers"]["X-Request-Project"], json({"p1"})) << call.args["headers"].dump();
}

TEST_F(DriverAPI, InstallIsForTheRequestsProject) {
  // The body names the project "other" while the request is made for p1, and the recorded call
  // must carry p1; instanceId is passed on as given.
  auto r = Do("POST", "/driver/driver/install", R"({"projectId":"other","instanceId":"i1","url":"u"})");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Body(r), json({{"id", "task-1"}}));
  auto call = driver_->Calls().back();
  EXPECT_EQ(call.args["projectId"], "p1");
  EXPECT_EQ(call.args["instanceId"], "i1");

  r = Do("GET", "/driver/installInfo/t9");
  EXPECT_EQ(Body(r), json({{"id", "t9"}}));
}

// Installs and proxy calls go on after their client has gone, and still end: at the service's
// timeout, and at shutdown.
TEST_F(DriverAPI, InstallAndProxyRunOnABoundedContextOfTheirOwn) {
  struct Case {
    std::string target;
    std::string op;
    std::string ending;  // "client gone", "timeout", "shutdown"
  } cases[] = {
      {"/driver/driver/install", "Install", "client gone"},
      {"/driver/driver/httpProxy?groupId=g1", "HttpProxy", "client gone"},
      {"/driver/driver/install", "Install", "timeout"},
      {"/driver/driver/httpProxy?groupId=g1", "HttpProxy", "shutdown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op + " " + c.ending);
    // The hook and this test's thread share these, so each access takes mu. The hook holds them by
    // reference, so a round must wait for finished before it ends.
    std::mutex mu;
    std::optional<Context> seen;
    Error ended;
    bool finished = false;
    driver_->during = [&](const std::string& op, const Context& ctx) {
      if (op != c.op) return;
      {
        // The lock is let go before the wait. Held through it, the poll below could not read seen
        // until the call was over, and the clock or the shutdown would act too late.
        std::lock_guard l(mu);
        seen = ctx;
      }
      // Long after the client's own time-out the call is still running.
      ctx.WaitFor(c.ending == "client gone" ? 1500ms : 20s);
      std::lock_guard l(mu);
      ended = ctx.Err();
      finished = true;
    };
    // The client gives up after 300 ms while the hook holds the call for 1500 ms, so the call
    // outlives it by over a second. Elsewhere the client waits 20 s, so that it does not leave
    // before the context ends.
    long client_timeout = c.ending == "client gone" ? 300 : 20000;
    web::ClientResponse r;
    std::thread client([&] {
      r = web::Fetch("POST", base_ + c.target,
                     {{"Authorization", "Bearer tok:p1:u1"}, {"x-request-project", "p1"}}, "{}", client_timeout);
    });
    // Once the hook has run, the call's deadline is already set, so moving the clock can pass it,
    // and the shutdown meets a running call.
    ASSERT_TRUE(velqor::testsupport::PollUntil([&] {
      std::lock_guard l(mu);
      return seen.has_value();
    }));
    {
      std::lock_guard l(mu);
      EXPECT_EQ(LogField(*seen, "projectId"), nullptr) << "no log fields of the request";
      ASSERT_TRUE(seen->Deadline().has_value());
    }
    // The test's clock jumps 30 s, so the deadline comes due without a real wait. This works while
    // the service's limit is at most 30 s.
    if (c.ending == "timeout") clock_->Advance(30s);
    if (c.ending == "shutdown") stop_detached_();
    client.join();
    // When the client gives up, the join returns well before the hook is done, so ended cannot be
    // read yet.
    ASSERT_TRUE(velqor::testsupport::PollUntil([&] {
      std::lock_guard l(mu);
      return finished;
    }, 10s));
    std::lock_guard l(mu);
    if (c.ending == "client gone") {
      EXPECT_FALSE(ended) << ended.Text();
      EXPECT_NE(r.error, "") << "the client gave up first";
    } else {
      EXPECT_TRUE(ended.Is(c.ending == "timeout" ? errors::DeadlineExceeded() : errors::Canceled()))
          << ended.Text();
    }
    // The hook refers to this round's locals, so it is taken off before they go out of scope.
    driver_->during = nullptr;
  }
}

}  // namespace
}  // namespace velqor::router
