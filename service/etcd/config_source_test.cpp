/*
 * Checks DecodeDocument on literal keys and values, which needs no server, and then ReadDocuments
 * against documents written through a live etcd client. The table covers the extension rules and
 * malformed text. The second test works under a prefix from UniquePrefix and compares the order of
 * the keys, the decoded trees and the cases in which the whole read fails.
 */
#include <gtest/gtest.h>

#include "service/etcd/config_source.h"
#include "service/etcd/test_env.h"

namespace velqor::service::etcd {
namespace {

using nlohmann::json;

TEST(EtcdConfigSourceTest, DocumentsDecodeByTheirExtension) {
  struct Case {
    std::string key, value;
    json want;  // null: must fail
  };
  std::vector<Case> cases = {
      {"/velqor/config/pro.json", R"({"App":{"Etcd":{"DialTimeout":5},"Name":"x"}})",
       json::parse(R"({"App":{"Etcd":{"DialTimeout":5},"Name":"x"}})")},
      {"/cfg/app.yaml", "App:\n  Timeout: 30\n  Ratio: 1.5\n  On: true\n  Off: false\n  Id: '007'\n"
                        "  Nothing: ~\n  List: [a, 2]\n  Text: hello world\n",
       json::parse(R"({"App":{"Timeout":30,"Ratio":1.5,"On":true,"Off":false,"Id":"007",)"
                   R"("Nothing":null,"List":["a",2],"Text":"hello world"}})")},
      {"/cfg/empty.yaml", "", json::object()},
      // A key without an extension is one raw value under its own name.
      {"/cfg/plain", "just text", json::parse(R"({"/cfg/plain":"just text"})")},
      // The extension is that of the last path segment.
      {"/cfg.d/plain", "v", json::parse(R"({"/cfg.d/plain":"v"})")},
      {"/cfg/app.yml", "a: 1", nullptr},
      {"/cfg/app.toml", "a = 1", nullptr},
      {"/cfg/bad.json", "{not json", nullptr},
      {"/cfg/list.json", "[1,2]", nullptr},
      {"/cfg/bad.yaml", "a: [1, 2", nullptr},
  };
  for (const auto& c : cases) {
    auto got = DecodeDocument(c.key, c.value);
    // The empty YAML case wants json::object(), which is not null, so it goes on to the comparison
    // and is not taken for a failure case.
    if (c.want.is_null()) {
      EXPECT_FALSE(got.ok()) << c.key;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.key << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.key;
  }
  // The value is empty here, so the refusal comes from the extension alone. The error text must
  // name both the whole key and the format.
  auto unsupported = DecodeDocument("/cfg/app.toml", "");
  EXPECT_EQ(unsupported.error().Text(), "unsupported key: /cfg/app.toml format: toml");
}

TEST(EtcdConfigSourceTest, ReadsEveryDocumentUnderThePrefix) {
  VELQOR_REQUIRE_ETCD();
  Config cfg;
  cfg.Endpoints = {testing::EtcdAddr()};
  cfg.DialTimeout = 3;
  auto c = NewConn(cfg);
  ASSERT_TRUE(c.ok());
  Client& client = **c;
  std::string p = testing::UniquePrefix("cfg");
  // The later name is written first, so finding a.json at index 0 shows key order and not the
  // order of writing.
  ASSERT_TRUE(client.Put(Context(), p + "b.yaml", "App:\n  B: 2\n").ok());
  ASSERT_TRUE(client.Put(Context(), p + "a.json", R"({"App":{"A":1}})").ok());
  auto docs = ReadDocuments(Context(), client, p);
  ASSERT_TRUE(docs.ok()) << docs.error().Text();
  ASSERT_EQ(docs->size(), 2u);
  EXPECT_EQ((*docs)[0].key, p + "a.json");
  EXPECT_EQ((*docs)[0].tree, json::parse(R"({"App":{"A":1}})"));
  EXPECT_EQ((*docs)[1].tree, json::parse(R"({"App":{"B":2}})"));

  // One document of an unknown kind fails the whole read.
  ASSERT_TRUE(client.Put(Context(), p + "c.ini", "x=1").ok());
  EXPECT_FALSE(ReadDocuments(Context(), client, p).ok());

  EXPECT_FALSE(ReadDocuments(Context(), client, "").ok());
  // A prefix that matches no key succeeds with an empty list, unlike the empty prefix above, which
  // is an error.
  auto none = ReadDocuments(Context(), client, testing::UniquePrefix("nothing"));
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  (void)client.Delete(Context(), p, true);
}

}  // namespace
}  // namespace velqor::service::etcd
