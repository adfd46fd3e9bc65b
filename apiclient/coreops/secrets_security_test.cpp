// The catalogue reads and the schema query over HTTP carry users too: those users leave the
// client without "password" and "passwordSum", like every other user read.
#include <gtest/gtest.h>

#include <functional>

#include "apiclient/coreops/coreops_test_support.h"

namespace velqor::apiclient::coreops {
namespace {

TEST_F(CoreOpsTest, CataloguesAndRestSchemasNeverCarryUserSecrets) {
  Client& api = NewApi();
  const nlohmann::json user = {{"id", "u1"}, {"name", "Ann"}, {"password", "p"}, {"passwordSum", "s"}};
  const nlohmann::json clean_user = {{"id", "u1"}, {"name", "Ann"}};
  auto catalog = [](const nlohmann::json& u) {
    return nlohmann::json{{"id", "c1"}, {"user", u}, {"parent", {{"id", "c0"}, {"user", u}}}};
  };
  // A table's own column named "password" is no user's.
  auto table = [&](const nlohmann::json& u) {
    return nlohmann::json{{"id", "t1"},
                          {"creator", u},
                          {"catalog", catalog(u)},
                          {"schema", {{"properties", {{"password", {{"type", "string"}}}}}}}};
  };
  // The fixture: each path answers with a user holding both secrets.
  nlohmann::json fixture = {
      {"replies",
       {{"/core.CatalogService/Get", {{"status", true}, {"code", 200}, {"result", catalog(user)}}},
        {"/core.CatalogService/Query",
         {{"status", true}, {"code", 200}, {"result", nlohmann::json::array({catalog(user)})}}},
        {"/core.TableSchemaService/Get", {{"status", true}, {"code", 200}, {"result", table(user)}}}}},
      {"http", {{"GET /core/t/schema", {{"status", 200}, {"body", nlohmann::json::array({table(user)})}}}}}};
  ASSERT_FALSE(fake_->LoadFixtures(fixture));

  struct Case {
    std::string name;
    std::function<Error(nlohmann::json&)> call;
    nlohmann::json want;
  };
  const std::vector<Case> cases = {
      {"GetCatalog", [&](nlohmann::json& out) { return api.GetCatalog(Context(), "p1", "c1", &out).error(); },
       catalog(clean_user)},
      {"QueryCatalog", [&](nlohmann::json& out) { return api.QueryCatalog(Context(), "p1", nullptr, &out); },
       nlohmann::json::array({catalog(clean_user)})},
      {"GetTableSchema", [&](nlohmann::json& out) { return api.GetTableSchema(Context(), "p1", "t1", &out).error(); },
       table(clean_user)},
      {"RestQueryTableSchema", [&](nlohmann::json& out) { return api.RestQueryTableSchema(Context(), "p1", In(), &out); },
       nlohmann::json::array({table(clean_user)})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json out;
    Error e = c.call(out);
    ASSERT_FALSE(e) << e.Text();
    EXPECT_EQ(out, c.want);
  }
  // The raw bytes a get gives back are stripped as well.
  auto bytes = api.GetCatalog(Context(), "p1", "c1", nullptr);
  ASSERT_TRUE(bytes.ok()) << bytes.error().Text();
  EXPECT_EQ(nlohmann::json::parse(*bytes), catalog(clean_user));
}

}  // namespace
}  // namespace velqor::apiclient::coreops
