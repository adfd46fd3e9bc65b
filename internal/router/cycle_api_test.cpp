// The plan and archived-record routes over HTTP on the real plan scheduler and a real store:
// the user identified before any body, "Count" only on request, the one-time runs' texts, the
// archive's round trip and whose forwarding headers name the caller.
#include <gtest/gtest.h>

#include "internal/router/test_api_server.h"
#include "testsupport/poll.h"

namespace velqor::router {
namespace {

using testing::ApiServer;
using testing::Escape;
using nlohmann::json;

class PlanRoutes : public ApiServer {
 protected:
  static std::string Plan(const std::string& name) {
    return json({{"name", name}, {"cycle", 1}, {"cycle_type", "day"}, {"time_config", {{"hms", "01:00:00"}}},
                 {"duration", 30}})
        .dump();
  }
  // A command record of project p1, stamped inside the one-time ranges below.
  void Record(const std::string& id) {
    auto r = Do("POST", "/driver/instruct",
                json({{"id", id}, {"table", "t1"}, {"command", {{"name", "c"}}}, {"time", "2024-05-06T07:08:09Z"}})
                    .dump());
    ASSERT_EQ(r.status, 200) << r.body;
  }
  void WaitTransfers() {
    ASSERT_TRUE(testsupport::PollUntil([&] { return plan_tasks_->Pending() == 0; }));
  }
  static std::string Range() {
    return json({{"$gte", "2020-01-01 00:00:00"}, {"$lte", "2030-01-01 00:00:00"}}).dump();
  }
};

bool IsPlanRoute(const RouteInfo& r) {
  for (const char* g : {"/driver/cleancycle", "/driver/archivecycle", "/driver/archivedlog"}) {
    if (r.path.rfind(g, 0) == 0) return true;
  }
  return false;
}

std::string Served(std::string path) {
  for (const char* p : {":name", ":id"}) {
    if (auto at = path.find(p); at != std::string::npos) path.replace(at, std::string(p).size(), "x");
  }
  return path;
}

TEST_F(PlanRoutes, EveryPlanRouteRefusesAMissingTokenAndChangingOnesBeforeTheBody) {
  int changing = 0, reading = 0;
  for (const auto& r : router_->Table()) {
    if (!IsPlanRoute(r)) continue;
    SCOPED_TRACE(r.method + " " + r.path);
    // A body no route could decode: a changing route that read it first would answer 400.
    auto res = Do(r.method, Served(r.path), "{not json", NoToken());
    EXPECT_EQ(res.status, 401) << res.body;
    EXPECT_EQ(Code(res), errors::kCodeTokenInvalid);
    (r.method == "GET" ? reading : changing)++;
  }
  EXPECT_EQ(changing, 13);
  EXPECT_EQ(reading, 6);
}

TEST_F(PlanRoutes, PlanLifecycleAndCountOnlyWithWithCount) {
  auto created = Do("POST", "/driver/cleancycle", Plan("night"));
  ASSERT_EQ(created.status, 200) << created.body;
  json plan = Body(created);
  EXPECT_FALSE(plan.value("id", "").empty());
  EXPECT_EQ(plan["task_type"], "clean");
  EXPECT_EQ(plan["user"], json({{"user", "u1"}, {"remoteAddr", "127.0.0.1"}}));
  ASSERT_EQ(plan_log_->Entries().size(), 1u);
  EXPECT_EQ(plan_log_->Entries()[0].RemoteAddr, "127.0.0.1");

  // One plan by name: the clean one is there, an archive plan of that name is not.
  auto one = Do("GET", "/driver/cleancycle/night");
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(Body(one)["id"], plan["id"]);
  auto other = Do("GET", "/driver/archivecycle/night");
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(other.body, "null");

  struct Case {
    std::string query;
    std::string count;  // empty: no header
  };
  const Case cases[] = {
      {"", ""},
      {"?query=" + Escape(R"({"withCount":false})"), ""},
      {"?query=" + Escape(R"({"withCount":true})"), "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto list = Do("GET", "/driver/cleancycle" + c.query);
    ASSERT_EQ(list.status, 200) << list.body;
    EXPECT_EQ(list.Header("count"), c.count);
    ASSERT_EQ(Body(list).size(), 1u);
    auto archived = Do("GET", "/driver/archivedlog" + c.query);
    ASSERT_EQ(archived.status, 200) << archived.body;
    EXPECT_EQ(archived.Header("count"), c.count.empty() ? "" : "0");
  }
  auto bad_query = Do("GET", "/driver/archivecycle?query=nope");
  EXPECT_EQ(bad_query.status, 400);
  EXPECT_EQ(Code(bad_query), api::kCodeCycleBody);

  // Changes: an undecodable body, a change the merge refuses, then one it takes.
  auto bad = Do("PATCH", "/driver/cleancycle/night", "[1");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(Code(bad), api::kCodeCycleBody);
  auto invalid = Do("PATCH", "/driver/cleancycle/night", json({{"cycle", 0}}).dump());
  EXPECT_EQ(invalid.status, 400) << invalid.body;
  EXPECT_EQ(Code(invalid), bll::kCodeInvalidPlan);
  auto changed = Do("PATCH", "/driver/cleancycle/night", Plan("night").replace(1, 0, R"("disabled":true,)"));
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(Body(changed)["disabled"], true);

  // A name with an apostrophe: the list body turns it into "u+0027", so only the path deletes.
  ASSERT_EQ(Do("POST", "/driver/cleancycle", Plan("it's")).status, 200);
  auto by_list = Do("DELETE", "/driver/cleancycle", json({"it's", "night"}).dump());
  EXPECT_EQ(Body(by_list), json({{"status", "OK"}}));
  EXPECT_EQ(Do("GET", "/driver/cleancycle/night").body, "null");
  EXPECT_NE(Do("GET", "/driver/cleancycle/it's").body, "null");
  EXPECT_EQ(Body(Do("DELETE", "/driver/cleancycle/it's")), json({{"status", "OK"}}));
  EXPECT_EQ(Do("GET", "/driver/cleancycle/it's").body, "null");
  auto bad_list = Do("DELETE", "/driver/archivecycle", "{");
  EXPECT_EQ(bad_list.status, 400);
  EXPECT_EQ(Code(bad_list), 100020001);
}

TEST_F(PlanRoutes, OneTimeRunsAnswerTextsAndArchivedRecordsRoundTrip) {
  Record("aaaaaaaaaaaaaaaaaaaaaaa1");
  Record("aaaaaaaaaaaaaaaaaaaaaaa2");

  // The archive's failures are bare JSON strings with 400, never the error body.
  auto not_json = Do("POST", "/driver/archivecycle/archiveonce", "{oops");
  EXPECT_EQ(not_json.status, 400);
  json text = Body(not_json);
  ASSERT_TRUE(text.is_string()) << not_json.body;
  EXPECT_EQ(text.get<std::string>().rfind(api::kMsgArchiveBadBody, 0), 0u) << text;
  auto no_range = Do("POST", "/driver/archivecycle/archiveonce", "{}");
  EXPECT_EQ(no_range.status, 400);
  ASSERT_TRUE(Body(no_range).is_string()) << no_range.body;
  EXPECT_EQ(Body(no_range).get<std::string>(), std::string(api::kMsgArchiveFailed) + std::string(bll::kMsgNoBounds));

  auto archived = Do("POST", "/driver/archivecycle/archiveonce", R"({"time":)" + Range() + "}");
  ASSERT_EQ(archived.status, 200) << archived.body;
  EXPECT_EQ(Body(archived), "一次性归档指令状态条数:2");
  WaitTransfers();

  auto list = Do("GET", "/driver/archivedlog?query=" + Escape(R"({"withCount":true})"));
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.Header("count"), "2");
  auto row = Do("GET", "/driver/archivedlog/aaaaaaaaaaaaaaaaaaaaaaa1");
  ASSERT_EQ(row.status, 200);
  // The stored row form: the command as its JSON text, the text of the whole command record.
  EXPECT_EQ(Body(row)["command"],
            R"({"table":"","tableData":"","name":"c","tableId":"","tableDataId":"","type":"","retry":0,)"
            R"("params":null,"paramsScript":"","signatures":[],"authorizers":[]})")
      << row.body;
  EXPECT_EQ(Body(Do("GET", "/driver/archivedlog/nope")), json::object());

  EXPECT_EQ(Body(Do("POST", "/driver/archivedlog/restore/aaaaaaaaaaaaaaaaaaaaaaa1")), json({{"status", "OK"}}));
  EXPECT_EQ(Body(Do("GET", "/driver/instruct/aaaaaaaaaaaaaaaaaaaaaaa1")).value("id", ""), "aaaaaaaaaaaaaaaaaaaaaaa1");
  EXPECT_EQ(Body(Do("DELETE", "/driver/archivedlog", json({"aaaaaaaaaaaaaaaaaaaaaaa2"}).dump())),
            json({{"status", "OK"}}));
  EXPECT_EQ(Body(Do("GET", "/driver/archivedlog/aaaaaaaaaaaaaaaaaaaaaaa2")), json::object());

  // One-time cleans: one number, or two with clean_archive; a bad body is 130060003.
  auto bad = Do("POST", "/driver/cleancycle/cleanonce", "[");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(Code(bad), api::kCodeOnetimeBody);
  auto cleaned = Do("POST", "/driver/cleancycle/cleanonce",
                    R"({"actionType":"between","clean_archive":true,"time":)" + Range() + "}");
  ASSERT_EQ(cleaned.status, 200) << cleaned.body;
  EXPECT_EQ(Body(cleaned), "清除指令状态条数:1, 归档信息0条");
  WaitTransfers();
  auto again = Do("POST", "/driver/cleancycle/cleanonce", R"({"actionType":"between","time":)" + Range() + "}");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(Body(again), "清除指令状态条数:0");
}

// Forwarding headers name the caller only when the peer is a listed proxy, and then as the
// body share reads them: the proxy's X-Real-Ip, else the last hop no client could write; what
// is no address is not stored.
class TrustedPeer : public PlanRoutes {
  std::vector<std::string> TrustedProxies() const override { return {"127.0.0.1"}; }
};

struct Forwarded {
  std::vector<std::pair<std::string, std::string>> headers;
  std::string trusted, untrusted;
};
const Forwarded kForwarded[] = {
    {{{"X-Forwarded-For", "10.0.0.1 ,10.0.0.2"}, {"X-Real-Ip", "10.9.9.9"}}, "10.9.9.9", "127.0.0.1"},
    {{{"X-Real-Ip", "10.9.9.9"}}, "10.9.9.9", "127.0.0.1"},
    {{}, "127.0.0.1", "127.0.0.1"},
    {{{"X-Forwarded-For", "6.6.6.6, 10.0.0.2"}}, "10.0.0.2", "127.0.0.1"},
    {{{"X-Forwarded-For", "10.0.0.3:5678"}}, "10.0.0.3", "127.0.0.1"},
    {{{"X-Forwarded-For", "10.0.0.4, 127.0.0.1"}, {"X-Real-Ip", "127.0.0.1"}}, "10.0.0.4", "127.0.0.1"},
    {{{"X-Forwarded-For", "<b>" + std::string(3000, 'x') + "</b>"}}, "127.0.0.1", "127.0.0.1"},
};

std::string PlanUser(const web::ClientResponse& r) {
  EXPECT_EQ(r.status, 200) << r.body;
  auto j = nlohmann::json::parse(r.body, nullptr, false);
  return j.is_object() ? j["user"].value("remoteAddr", "") : "";
}

TEST_F(PlanRoutes, ForwardingHeadersOfAnUnlistedPeerAreIgnored) {
  int i = 0;
  for (const auto& f : kForwarded) {
    auto h = f.headers;
    h.push_back({"Authorization", "Bearer tok:p1:u1"});
    h.push_back({"x-request-project", "p1"});
    EXPECT_EQ(PlanUser(Do("POST", "/driver/archivecycle", Plan("p" + std::to_string(i++)), h)), f.untrusted);
  }
}

TEST_F(TrustedPeer, ForwardingHeadersOfAListedPeerNameTheCaller) {
  int i = 0;
  for (const auto& f : kForwarded) {
    auto h = f.headers;
    h.push_back({"Authorization", "Bearer tok:p1:u1"});
    h.push_back({"x-request-project", "p1"});
    EXPECT_EQ(PlanUser(Do("POST", "/driver/archivecycle", Plan("p" + std::to_string(i++)), h)), f.trusted);
  }
}

}  // namespace
}  // namespace velqor::router
