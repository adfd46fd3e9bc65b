// The route table as a whole, over the real HTTP chain: which handler each (method, path)
// reaches, static segments before parameters, what answers 404, and that no route runs its
// business object without a valid token of the request's project.
#include <gtest/gtest.h>

#include "internal/router/test_api_server.h"

namespace velqor::router {
namespace {

using testing::ApiServer;
using nlohmann::json;

class RouteTable : public ApiServer {};

const char kCommand[] = R"({"table":"t1","tableData":"d1","name":"open"})";
const char kBatch[] = R"({"tableId":"t1","tableDataIds":["d1"],"type":"all","command":{"table":"t1","tableData":"d1","name":"open"}})";
const char kTag[] = R"({"table":"t1","tableData":"d1","id":"tag1","params":5})";

// Every route of the driver family, with the paths where a static segment and a parameter
// share a position.
TEST_F(RouteTable, EveryDriverRouteReachesItsHandler) {
  struct Case {
    std::string method, target, body;
    std::string op;
    json args;  // members the call must carry
  } cases[] = {
      {"POST", "/driver/driver/g1/change/config", "", "Reload", {{"group", "g1"}, {"source", ""}}},
      {"GET", "/driver/driver/list", "", "FindDrivers", {{"project", "p1"}}},
      {"GET", "/driver/driver/serviceList", "", "FindDriverService", {{"project", "p1"}}},
      {"GET", "/driver/driver/serviceMapping", "", "FindDriverMapping", {{"project", "p1"}}},
      {"POST", "/driver/driver/command", kCommand, "Run", {{"user", "u1"}}},
      {"POST", "/driver/driver/batchRun", kBatch, "BatchRun", {{"user", "u1"}}},
      {"GET", "/driver/driver/batchRunLog/b1", "", "GetBatchRunLog", {{"id", "b1"}, {"project", "p1"}}},
      {"POST", "/driver/driver/tag", kTag, "WriteTag", {{"tag", "tag1"}, {"value", 5}}},
      {"GET", "/driver/driver/modbus/schema", "", "Schema", {{"driverType", "modbus"}}},
      {"POST", "/driver/driver/g1/debug", "raw", "Debug", {{"group", "g1"}, {"data", "raw"}}},
      {"GET", "/driver/driver", "", "Query", {{"project", "p1"}}},
      {"GET", "/driver/installInfo/abc", "", "GetInstallInfo", {{"task", "abc"}}},
      {"POST", "/driver/driver/install", R"({"instanceId":"i1"})", "Install", {{"instanceId", "i1"}}},
      {"POST", "/driver/driver/httpProxy?groupId=g1&type=t", "x", "HttpProxy", {{"group", "g1"}, {"type", "t"}}},
      // A static segment first; the parameter route when nothing under the static one matches.
      {"GET", "/driver/driver/list/schema", "", "Schema", {{"driverType", "list"}}},
      {"GET", "/driver/driver/serviceList/schema", "", "Schema", {{"driverType", "serviceList"}}},
      {"POST", "/driver/driver/command/debug", "raw", "Debug", {{"group", "command"}}},
      {"POST", "/driver/driver/install/debug", "raw", "Debug", {{"group", "install"}}},
      {"POST", "/driver/driver/tag/change/config", "", "Reload", {{"group", "tag"}}},
      {"GET", "/driver/driver/batchRunLog/schema", "", "GetBatchRunLog", {{"id", "schema"}}},
  };
  for (const auto& c : cases) {
    size_t before = driver_->Calls().size();
    auto r = Do(c.method, c.target, c.body);
    EXPECT_EQ(r.status, 200) << c.method << " " << c.target << ": " << r.body;
    auto calls = driver_->Calls();
    ASSERT_EQ(calls.size(), before + 1) << c.method << " " << c.target;
    const auto& call = calls.back();
    EXPECT_EQ(call.op, c.op) << c.method << " " << c.target;
    for (const auto& [k, v] : c.args.items()) {
      EXPECT_EQ(call.args.value(k, json()), v) << c.method << " " << c.target << " " << k << ": " << call.args.dump();
    }
  }
}

TEST_F(RouteTable, PathsAndMethodsWithoutARouteAnswer404) {
  const std::pair<std::string, std::string> cases[] = {
      {"GET", "/driver/driver/installInfo/abc"},  // served as /driver/installInfo/:id only
      {"GET", "/driver/driver/command"},          // POST only
      {"DELETE", "/driver/driver/list"},
      {"PUT", "/driver/event"},                   // PUT on /driver/event/:id only
      {"GET", "/driver/event/a/b"},               // a parameter is one segment
      {"GET", "/driver/driver/a/b/schema"},
      {"PUT", "/driver/cleancycle/p1"},           // plans are changed with PATCH
      {"GET", "/driver/nothing"},
  };
  for (const auto& [method, target] : cases) {
    auto r = Do(method, target);
    EXPECT_EQ(r.status, 404) << method << " " << target << ": " << r.body;
    EXPECT_EQ(Code(r), 100030003) << method << " " << target;
  }
  EXPECT_TRUE(driver_->Calls().empty()) << DriverOps().size();
}

// Every route with its method, for the token checks.
std::vector<std::pair<std::string, std::string>> AllRoutes() {
  std::vector<std::pair<std::string, std::string>> routes = {
      {"POST", "/driver/driver/g1/change/config"}, {"GET", "/driver/driver/list"},
      {"GET", "/driver/driver/serviceList"},       {"GET", "/driver/driver/serviceMapping"},
      {"POST", "/driver/driver/command"},          {"POST", "/driver/driver/batchRun"},
      {"GET", "/driver/driver/batchRunLog/b1"},    {"POST", "/driver/driver/tag"},
      {"GET", "/driver/driver/modbus/schema"},     {"POST", "/driver/driver/g1/debug"},
      {"GET", "/driver/driver"},                   {"GET", "/driver/installInfo/abc"},
      {"POST", "/driver/driver/install"},          {"POST", "/driver/driver/httpProxy"},
  };
  for (const char* g : {"/driver/driverInstance", "/driver/instruct", "/driver/instructLog", "/driver/event"}) {
    std::string id = std::string(g) + "/x1";
    for (auto route : std::vector<std::pair<std::string, std::string>>{
             {"GET", g}, {"GET", id}, {"POST", g}, {"PATCH", id}, {"PUT", id}, {"DELETE", id}}) {
      routes.push_back(route);
    }
  }
  return routes;
}

// A body every route decodes, so that only the token decides.
std::string GoodBody(const std::string& target) {
  if (target == "/driver/driver/command") return kCommand;
  if (target == "/driver/driver/batchRun") return kBatch;
  if (target == "/driver/driver/tag") return kTag;
  if (target == "/driver/driverInstance") return R"({"name":"n1","driverType":"modbus","runMode":"one","distributed":"all"})";
  return "{}";
}

TEST_F(RouteTable, NoRouteServesARequestWithoutAValidTokenOfItsProject) {
  auto routes = AllRoutes();
  ASSERT_EQ(routes.size(), 38u);
  struct Refusal {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    int64_t code;
  } refusals[] = {
      {"no token", {{"x-request-project", "p1"}}, 100010002},
      {"a header without its scheme", {{"Authorization", "tok:p1:u1"}, {"x-request-project", "p1"}}, 100010002},
      {"another project's token", {{"Authorization", "Bearer tok:p2:u1"}, {"x-request-project", "p1"}}, 100010002},
      {"the default project, token of p1", {{"Authorization", "Bearer tok:p1:u1"}}, 100010002},
      {"an unreadable token", {{"Authorization", "Bearer garbage"}, {"x-request-project", "p1"}}, 100010001},
  };
  for (const auto& f : refusals) {
    for (const auto& [method, target] : routes) {
      auto r = Do(method, target, GoodBody(target), f.headers);
      EXPECT_EQ(r.status, 401) << f.name << ": " << method << " " << target << ": " << r.body;
      EXPECT_EQ(Code(r), f.code) << f.name << ": " << method << " " << target;
    }
  }
  EXPECT_TRUE(driver_->Calls().empty()) << "the driver family was reached";
  // Nothing was stored by the record families either.
  for (const char* g : {"/driver/driverInstance", "/driver/instruct", "/driver/instructLog", "/driver/event"}) {
    auto r = Do("GET", std::string(g) + "?query=%7B%22withCount%22%3Atrue%7D");
    EXPECT_EQ(r.status, 200) << g << ": " << r.body;
    EXPECT_EQ(r.Header("count"), "0") << g;
  }
}

// The handlers that read the user id decode their body first: a bad body is a 400 whatever
// the token.
TEST_F(RouteTable, ABadBodyIsRefusedBeforeTheToken) {
  for (const char* target : {"/driver/driver/command", "/driver/driver/batchRun", "/driver/driver/tag",
                             "/driver/driverInstance"}) {
    for (const char* body : {"not json", "", R"({"table":)"}) {
      auto r = Do("POST", target, body, NoToken());
      EXPECT_EQ(r.status, 400) << target << " [" << body << "]: " << r.body;
      EXPECT_EQ(Code(r), 100020001) << target << " [" << body << "]";
      EXPECT_EQ(Body(r)["message"], Body(r)["detail"]) << "the decoder's text";
    }
  }
  // Routes behind the token check refuse first.
  auto r = Do("POST", "/driver/driver/install", "not json", NoToken());
  EXPECT_EQ(r.status, 401) << r.body;
  EXPECT_TRUE(driver_->Calls().empty());
}

}  // namespace
}  // namespace velqor::router
