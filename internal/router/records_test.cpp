// The four record families over HTTP on their real business objects and a real store: the six
// routes of each, their replies, the count, the codes of an unreadable query document and what
// deleting an unknown id answers.
#include <gtest/gtest.h>

#include <regex>

#include "internal/router/test_api_server.h"
#include "json/json.h"

namespace velqor::router {
namespace {

using testing::ApiServer;
using testing::Escape;
using nlohmann::json;

class RecordFamilies : public ApiServer {};

const char kTime[] = "2024-05-06T07:08:09Z";

struct Family {
  std::string group;
  int64_t query_code;
  // A record with two members, a and b; b holds an apostrophe.
  std::string a, b;
  json a0, a1, a2, b0;
  json extra;  // what else creating needs
  int delete_unknown_status;
  int64_t delete_unknown_code;  // 0: {"status":"OK"}
};

// A command record's command and tag are read back as their whole records, every key written:
// the family sends them whole, so that what it sent is what it reads back.
json CommandNamed(const std::string& name) {
  return {{"table", ""},         {"tableData", ""},   {"name", name},
          {"tableId", ""},       {"tableDataId", ""}, {"type", ""},
          {"retry", 0},          {"params", nullptr}, {"paramsScript", ""},
          {"signatures", json::array()}, {"authorizers", json::array()}};
}
json TagOf(const std::string& id) { return {{"table", ""}, {"tableData", ""}, {"id", id}, {"params", nullptr}}; }

const Family kFamilies[] = {
    {"/driver/driverInstance", 130030006, "template", "groupId", {{"v", 0}}, {{"v", 1}}, {{"v", 2}}, "g'0",
     {{"name", "n0"}, {"driverType", "modbus"}, {"runMode", "one"}, {"distributed", "all"}}, 400, 100030002},
    {"/driver/instruct", 130040006, "command", "tag", CommandNamed("c0"), CommandNamed("c1"), CommandNamed("c2"),
     TagOf("it's"), {{"time", kTime}}, 200, 0},
    {"/driver/instructLog", 130050006, "status", "desc", "s0", "s1", "s2", "it's", {{"type", "驱动"}, {"time", kTime}},
     200, 0},
    {"/driver/event", 130020006, "event", "data", "e0", "e1", "e2", "it's", {{"time", kTime}}, 200, 0},
};

TEST_F(RecordFamilies, SixRoutesEach) {
  const std::regex hex24("[0-9a-f]{24}");
  for (const auto& f : kFamilies) {
    SCOPED_TRACE(f.group);
    auto body = [&](json members) {
      for (const auto& [k, v] : f.extra.items()) {
        if (!members.contains(k)) members[k] = v;
      }
      return members.dump();
    };
    // Creation: a new id, or the one given.
    auto r = Do("POST", f.group, body({{f.a, f.a0}, {f.b, f.b0}}));
    ASSERT_EQ(r.status, 200) << r.body;
    std::string id = Body(r).value("InsertedID", "");
    EXPECT_TRUE(std::regex_match(id, hex24)) << r.body;
    EXPECT_EQ(Body(r).size(), 1u) << r.body;
    json given = {{"id", "mine-1"}, {f.a, f.a0}};
    if (f.group == "/driver/driverInstance") given["name"] = "second";
    r = Do("POST", f.group, body(given));
    EXPECT_EQ(Body(r), json({{"InsertedID", "mine-1"}}));

    // The record, with the apostrophe the client sent.
    r = Do("GET", f.group + "/" + id);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Body(r)["id"], id);
    EXPECT_EQ(Body(r)[f.a], f.a0);
    EXPECT_EQ(Body(r)[f.b], f.b0) << r.body;

    // A partial change keeps b; a replacement drops it.
    r = Do("PATCH", f.group + "/" + id, json({{f.a, f.a1}}).dump());
    EXPECT_EQ(Body(r), json({{"status", "OK"}})) << r.body;
    r = Do("GET", f.group + "/" + id);
    EXPECT_EQ(Body(r)[f.a], f.a1) << r.body;
    EXPECT_EQ(Body(r)[f.b], f.b0) << r.body;
    r = Do("PUT", f.group + "/" + id, body({{"id", id}, {f.a, f.a2}}));
    EXPECT_EQ(Body(r), json({{"status", "OK"}})) << r.body;
    r = Do("GET", f.group + "/" + id);
    EXPECT_EQ(Body(r)[f.a], f.a2) << r.body;
    EXPECT_FALSE(Body(r).contains(f.b) && !Body(r)[f.b].is_null() && Body(r)[f.b] != "") << r.body;

    // Listings: the count only when asked for, whatever the paging.
    r = Do("GET", f.group);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Body(r).size(), 2u);
    EXPECT_EQ(r.Header("count"), "0");
    r = Do("GET", f.group + "?query=");
    EXPECT_EQ(Body(r).size(), 2u);
    EXPECT_EQ(r.Header("count"), "0");
    r = Do("GET", f.group + "?query=" + Escape(R"({"withCount":true,"limit":1,"skip":1})"));
    EXPECT_EQ(Body(r).size(), 1u) << r.body;
    EXPECT_EQ(r.Header("count"), "2");
    r = Do("GET", f.group + "?query=" + Escape(R"({"filter":{"id":"mine-1"},"withCount":true})"));
    EXPECT_EQ(r.Header("count"), "1") << r.body;
    r = Do("GET", f.group + "?query=" + Escape("{not json"));
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(Code(r), f.query_code);
    EXPECT_EQ(Body(r)["message"], Body(r)["detail"]);
    EXPECT_NE(Body(r)["message"], "");

    // A body that does not decode changes nothing.
    r = Do("PATCH", f.group + "/" + id, "{oops");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(Code(r), 100020001);
    EXPECT_EQ(Body(Do("GET", f.group + "/" + id))[f.a], f.a2);

    // Deletion.
    r = Do("DELETE", f.group + "/" + id);
    EXPECT_EQ(Body(r), json({{"status", "OK"}})) << r.body;
    r = Do("GET", f.group + "?query=" + Escape(R"({"withCount":true})"));
    EXPECT_EQ(r.Header("count"), "1") << r.body;
    r = Do("DELETE", f.group + "/no-such-id");
    EXPECT_EQ(r.status, f.delete_unknown_status) << r.body;
    if (f.delete_unknown_code) {
      EXPECT_EQ(Code(r), f.delete_unknown_code) << r.body;
    } else {
      EXPECT_EQ(Body(r), json({{"status", "OK"}}));
    }
  }
}

TEST_F(RecordFamilies, StoredTextsHoldTheApostropheEncoded) {
  auto r = Do("POST", "/driver/instructLog", R"({"type":"驱动","desc":"it's","time":"2024-05-06T07:08:09Z"})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto stored = logs_model_->Get(Context(), "p1", Body(r)["InsertedID"].get<std::string>());
  ASSERT_TRUE(stored.ok()) << stored.error().Text();
  EXPECT_EQ(stored->Desc, "itu+0027s");
}

TEST_F(RecordFamilies, CreatingAnInstanceStampsTheTokensUser) {
  auto r = Do("POST", "/driver/driverInstance", R"({"name":"n1","driverType":"modbus","runMode":"one","distributed":"all"})",
              {{"Authorization", "Bearer tok:p1:u7"}, {"x-request-project", "p1"}});
  ASSERT_EQ(r.status, 200) << r.body;
  r = Do("GET", "/driver/driverInstance/" + Body(r)["InsertedID"].get<std::string>());
  EXPECT_EQ(Body(r)["user"]["id"], "u7") << r.body;

  // The business object's checks answer with their field.
  r = Do("POST", "/driver/driverInstance", R"({"name":"n2","runMode":"one"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Code(r), 130030008);
  EXPECT_EQ(Body(r)["driverType"], "驱动类型不能为空") << r.body;
}

// Bytes that are not UTF-8 in a body (0xff, an encoded surrogate) reach neither the store nor
// a reply: they are read as U+FFFD, in values of any JSON shape (a command's parameters) as in
// plain texts. PostgreSQL refuses such bytes in its text columns; SQLite would keep them.
class InvalidUtf8 : public ApiServer, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    dialect_ = GetParam();
    ApiServer::SetUp();
  }
};

TEST_P(InvalidUtf8, BecomesTheReplacementCharacterBeforeTheStore) {
  // A project of its own: a server's schema outlives the run.
  const std::string project = "u" + ids::NewObjectID();
  const std::vector<std::pair<std::string, std::string>> h = {
      {"Authorization", "Bearer tok:" + project + ":u1"}, {"x-request-project", project}};
  const std::string bad = "\xef\xbf\xbd";
  auto valid = [](const std::string& s) { return velqor::json::ValidUTF8(s) == s; };

  auto r = Do("POST", "/driver/instruct",
              std::string(R"({"time":"2024-05-06T07:08:09Z","command":{"name":"a)") + "\xff" +
                  R"(b","params":{"note":")" + "\xed\xa0\x80" + R"("}},"tag":{"id":"t)" + "\xff" + R"(","params":[")" +
                  "\xff" + R"("]}})",
              h);
  ASSERT_EQ(r.status, 200) << r.body;
  std::string id = Body(r).value("InsertedID", "");
  r = Do("GET", "/driver/instruct/" + id, "", h);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(valid(r.body)) << r.body;
  nlohmann::json got = Body(r);
  EXPECT_EQ(got["command"]["name"], "a" + bad + "b") << r.body;
  EXPECT_EQ(got["command"]["params"]["note"], bad + bad + bad) << r.body;
  EXPECT_EQ(got["tag"]["id"], "t" + bad) << r.body;
  EXPECT_EQ(got["tag"]["params"], json::array({bad})) << r.body;

  r = Do("POST", "/driver/instructLog",
         std::string(R"({"type":"驱动","time":"2024-05-06T07:08:09Z","desc":"d)") + "\xff" + R"("})", h);
  ASSERT_EQ(r.status, 200) << r.body;
  id = Body(r).value("InsertedID", "");
  r = Do("GET", "/driver/instructLog/" + id, "", h);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(valid(r.body)) << r.body;
  EXPECT_EQ(Body(r)["desc"], "d" + bad) << r.body;
}

INSTANTIATE_TEST_SUITE_P(Stores, InvalidUtf8, ::testing::Values("sqlite3", "postgres"));

// "device", "template" and "autoReload" are JSON objects: another value is refused by every
// writing route before anything is stored (a stored "autoReload": true breaks every reload of
// the group), and an empty object is left out of the replies as every empty key is.
TEST_F(RecordFamilies, InstanceObjectMembersAreObjects) {
  const std::string base = R"({"name":"n1","driverType":"modbus","runMode":"one","distributed":"all"})";
  auto r = Do("POST", "/driver/driverInstance", base);
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string id = Body(r)["InsertedID"];
  const std::string path = "/driver/driverInstance/" + id;
  json stored = Body(Do("GET", path));

  struct Case {
    std::string name;
    std::string method;  // on the instance's own path unless POST
    json change;
    int status;
    std::vector<std::string> absent;  // keys the reply of the record leaves out
  };
  const std::vector<Case> cases = {
      {"create with autoReload true", "POST", {{"autoReload", true}}, 400, {}},
      {"create with a device list", "POST", {{"device", json::array({1})}}, 400, {}},
      {"update with a template text", "PATCH", {{"template", "x"}}, 400, {}},
      {"replace with autoReload 0", "PUT", {{"autoReload", 0}}, 400, {}},
      {"empty objects on update", "PATCH", {{"device", json::object()}, {"template", json::object()},
                                            {"autoReload", json::object()}}, 200,
       {"device", "template", "autoReload"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json doc = json::parse(base);
    if (c.method == "POST") doc["name"] = "other";
    for (const auto& [k, v] : c.change.items()) doc[k] = v;
    r = Do(c.method, c.method == "POST" ? "/driver/driverInstance" : path, doc.dump());
    EXPECT_EQ(r.status, c.status) << r.body;
    json now = Body(Do("GET", path));
    if (c.status == 400) {
      EXPECT_EQ(Code(r), 100020001) << r.body;
      EXPECT_NE(Body(r)["message"].get<std::string>().find("map[string]interface {}"), std::string::npos) << r.body;
      EXPECT_EQ(now, stored) << "changed although refused";
      r = Do("GET", "/driver/driverInstance?query=" + Escape(R"({"withCount":true})"));
      EXPECT_EQ(r.Header("count"), "1") << "stored although refused";
      continue;
    }
    for (const auto& k : c.absent) EXPECT_FALSE(now.contains(k)) << k << ": " << now.dump();
    r = Do("GET", "/driver/driverInstance?query=" +
                      Escape(R"({"project":{"device":1,"template":1,"autoReload":1}})"));
    ASSERT_EQ(r.status, 200) << r.body;
    for (const auto& k : c.absent) EXPECT_FALSE(Body(r)[0].contains(k)) << k << ": " << r.body;
  }
}

}  // namespace
}  // namespace velqor::router
