/*
 * Checks how client settings are completed and printed. A table of cases runs Complete on given
 * settings and a section and inspects the decoded result, and one extra case covers the decoding
 * failure. The other tests call EnvTree, ExpandPlaceholders and LogText on small inputs built in
 * memory, so the real process environment is not read.
 */
#include <gtest/gtest.h>

#include "apiclient/config/config.h"

namespace velqor::apiclient::config {
namespace {

using nlohmann::json;

TEST(CompleteTest, TheSectionFillsOnlyWhatIsEmpty) {
  struct Case {
    const char* name;
    Config given;
    json section;
    std::function<void(const Config&)> check;
  };
  auto base = [] {
    Config c;
    c.Type = "tenant";
    c.AK = "ak";
    return c;
  };
  // Keys are compared exactly during the merge, which splits the cases in two. "type", "ak" and
  // "timeout" are spelled alike on both sides, so a non-empty given value stays. "projectid" is
  // not "projectId", so both end up in the tree; decoding runs in ascending key order, 'I' (0x49)
  // sorts before 'i' (0x69), and the section's "p2" is read last and wins over "p1".
  std::vector<Case> cases = {
      {"timeout 0 and 30 gives 30", [&] { auto c = base(); c.Timeout = 0; return c; }(),
       json::parse(R"({"timeout":30})"), [](const Config& c) { EXPECT_EQ(c.Timeout, 30u); }},
      {"timeout 10 and 30 gives 10", [&] { auto c = base(); c.Timeout = 10; return c; }(),
       json::parse(R"({"timeout":30})"), [](const Config& c) { EXPECT_EQ(c.Timeout, 10u); }},
      {"no section: timeout 0 becomes 120", base(), nullptr,
       [](const Config& c) { EXPECT_EQ(c.Timeout, 120u); }},
      {"empty section: given settings stay", base(), json::object(), [](const Config& c) {
         EXPECT_EQ(c.Timeout, 120u);
         EXPECT_EQ(c.Type, "tenant");
       }},
      {"the section's projectId wins", [&] { auto c = base(); c.ProjectId = "p1"; return c; }(),
       json::parse(R"({"projectid":"p2"})"), [](const Config& c) { EXPECT_EQ(c.ProjectId, "p2"); }},
      {"the section's etcdConfig wins", [&] { auto c = base(); c.EtcdConfig = "/a"; return c; }(),
       json::parse(R"({"etcdconfig":"/b"})"), [](const Config& c) { EXPECT_EQ(c.EtcdConfig, "/b"); }},
      {"type stays", base(), json::parse(R"({"type":"project"})"),
       [](const Config& c) { EXPECT_EQ(c.Type, "tenant"); }},
      {"empty ak and sk are filled", [&] { auto c = base(); c.AK = ""; return c; }(),
       json::parse(R"({"ak":"AK2","sk":"SK2"})"), [](const Config& c) {
         EXPECT_EQ(c.AK, "AK2");
         EXPECT_EQ(c.SK, "SK2");
       }},
      {"metadata: missing entries added", [&] { auto c = base(); c.Metadata = {{"zone", "a"}}; return c; }(),
       json::parse(R"({"metadata":{"zone":"b","rack":"1"}})"), [](const Config& c) {
         // Both maps are non-empty, so they merge entry by entry: "zone" keeps "a" and only "rack"
         // is added.
         EXPECT_EQ(c.Metadata, (std::map<std::string, std::string>{{"zone", "a"}, {"rack", "1"}}));
       }},
      {"services from the section", base(), json::parse(R"({"services":{"core":{"metadata":{"zone":"c"}}}})"),
       [](const Config& c) { EXPECT_EQ(c.Services.at("core").Metadata.at("zone"), "c"); }},
      {"a text timeout is harmless when not taken", [&] { auto c = base(); c.Timeout = 5; return c; }(),
       json::parse(R"({"timeout":"30"})"), [](const Config& c) { EXPECT_EQ(c.Timeout, 5u); }},
      {"limit and debug fill zero values", base(), json::parse(R"({"limit":4,"debug":true})"),
       [](const Config& c) {
         // Zero and false count as empty, so a given Debug of false cannot hold against a section
         // that says true.
         EXPECT_EQ(c.Limit, 4);
         EXPECT_TRUE(c.Debug);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Complete(c.given, c.section);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    c.check(*got);
  }

  // Here the given Timeout is 0, so the text "30" is taken into the tree and cannot be decoded
  // into a number.
  auto bad = Complete(base(), json::parse(R"({"timeout":"30"})"));
  ASSERT_FALSE(bad.ok());
  // Only the prefix is compared, because the text after it comes from the decoder.
  EXPECT_EQ(bad.error().Text().rfind("复制结构配置错误, ", 0), 0u) << bad.error().Text();
}

TEST(EnvTreeTest, NamesArePathsAndLeadingUnderscoreGoes) {
  std::string a = "App.API.timeout=30", b = "_App.API.ak=AK", c = "PLAIN=v", d = "EMPTY=";
  // The array ends with a null pointer, as the process environment does.
  char* env[] = {a.data(), b.data(), c.data(), d.data(), nullptr};
  EXPECT_EQ(EnvTree(env), json::parse(R"({"App":{"API":{"timeout":"30","ak":"AK"}},"PLAIN":"v","EMPTY":""})"));
}

TEST(PlaceholderTest, KeysDefaultsAndEmpty) {
  json t = json::parse(R"({
    "host":"10.0.0.1", "port": 2379, "App": {"Name": "drv"},
    "a": "${host}:${port}", "b": "${missing:fallback}", "c": "${missing}", "d": "x-${App.Name}-y",
    "e": ["${host}"], "f": "${host", "g": "${app.name}"})");
  ExpandPlaceholders(t);
  EXPECT_EQ(t["a"], "10.0.0.1:2379");
  // The number 2379 in "a" above is turned into text when it is inserted into the string.
  EXPECT_EQ(t["b"], "fallback");
  EXPECT_EQ(t["c"], "");
  EXPECT_EQ(t["d"], "x-drv-y");
  EXPECT_EQ(t["e"][0], "10.0.0.1");
  EXPECT_EQ(t["f"], "${host") << "an unclosed placeholder stays";
  EXPECT_EQ(t["g"], "drv") << "paths match without regard to case";
}

TEST(LogTextTest, TheSecretKeyIsLeftOut) {
  Config c;
  c.EtcdConfig = "/velqor/config/pro.json";
  c.Metadata = {{"zone", "a"}};
  c.Services = {{"core", Service{{{"rack", "1"}}}}};
  c.Type = "tenant";
  c.AK = "AK1";
  c.SK = "very-secret";
  c.Timeout = 120;
  std::string s = LogText(c);
  EXPECT_EQ(s, "{EtcdConfig:/velqor/config/pro.json Metadata:map[zone:a] Services:map[core:{Metadata:map[rack:1]}] "
               "Type:tenant ProjectId: AK:AK1 Timeout:120 Limit:0 Debug:false}");
  // Stated apart from the exact form, so the secret stays checked even if the expected text is
  // edited.
  EXPECT_EQ(s.find("very-secret"), std::string::npos);
}

}  // namespace
}  // namespace velqor::apiclient::config
