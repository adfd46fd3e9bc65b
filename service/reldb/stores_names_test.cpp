// What a project id may name on each store.
#include <gmock/gmock.h>

#include "service/reldb/test_env.h"

namespace velqor::service::reldb {
namespace {

using testing::DialectTest;

struct Row {
  std::string id;
  std::string name;
  VELQOR_FIELDS(Row, VELQOR_F(id, "id", json::Column{"id"}, json::PrimaryKey, json::Size{24}),
                VELQOR_F(name, "name", json::Column{"name"}, json::Size{100}))
};

// The stores' own schemas and databases, in the letter cases a caller might send them.
const char* const kReserved[] = {
    "public",       "PUBLIC",    "information_schema", "Information_Schema", "pg_catalog", "pg_toast",
    "pg_x",         "PG_Temp_1", "pg_",                "mysql",              "MySQL",      "sys",
    "SYS",          "performance_schema",
};

TEST(ProjectIdTest, TheStoresOwnNamesAreRefusedInAnyCase) {
  for (const char* id : kReserved) {
    EXPECT_TRUE(ReservedProjectId(id)) << id;
    EXPECT_FALSE(ValidProjectId(id)) << id;
  }
  // Names that only look like them stay projects.
  for (const char* id : {"publics", "my_public", "mysql2", "my_sql", "sys_a", "xpg_a", "pg", "pg-1",
                         "information_schema2", "performance", "p1"}) {
    EXPECT_FALSE(ReservedProjectId(id)) << id;
    EXPECT_TRUE(ValidProjectId(id)) << id;
  }
}

using ProjectNamesTest = DialectTest;

// Without the refusal PostgreSQL made tables in "public" and "information_schema", MariaDB in
// "mysql" and "sys"; "performance_schema" answered with the account and the client's host.
TEST_P(ProjectNamesTest, AReservedProjectIdReachesNoStatement) {
  const std::string table = "t_" + ids::RandomHex(4);
  for (const char* id : kReserved) {
    SCOPED_TRACE(id);
    auto n = Client().Save(Context::Background(), id, table, Row{"r1", "x"});
    std::vector<Row> rows;
    auto listed = Client().FindFilter(Context::Background(), id, table, QueryOption{}, rows);
    if (Dialect() != "sqlite") {
      // (DropDB is not tried: unrefused it would drop the store's own schema.)
      EXPECT_TRUE(Client().CreateDB(Context::Background(), id));
      auto has = Handle().dialect().HasTable(Handle(), Context::Background(), id, table);
      ASSERT_TRUE(has.ok()) << has.error().Text();
      EXPECT_FALSE(*has) << "a table was made in the store's own schema";
      if (*has) {
        EXPECT_TRUE(Raw(Handle().dialect().DropTable(id, table)).ok());
      }
    }
    EXPECT_FALSE(listed.ok());
    EXPECT_FALSE(n.ok());
    if (n.ok()) continue;
    const auto* r = errors::AsResponse(n.error());
    ASSERT_NE(r, nullptr) << n.error().Text();
    EXPECT_EQ(r->Code, errors::kCodeDatabase);
    EXPECT_EQ(r->StatusCode, 400);
    EXPECT_THAT(n.error().Text(), ::testing::HasSubstr("cannot name a database or schema"));
    EXPECT_THAT(n.error().Text(), ::testing::Not(::testing::HasSubstr("@")));
  }
  // A project beside them works.
  std::string p = NewProject();
  auto n = Client().Save(Context::Background(), p, table, Row{"r1", "x"});
  EXPECT_TRUE(n.ok()) << n.error().Text();
}

INSTANTIATE_TEST_SUITE_P(Dialects, ProjectNamesTest, ::testing::ValuesIn(testing::AllDialects()),
                         testing::DialectName);

}  // namespace
}  // namespace velqor::service::reldb
