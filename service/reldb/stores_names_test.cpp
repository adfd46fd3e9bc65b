// What a project id may name on each store, and how a new MySQL/MariaDB database compares its
// texts: exactly, as SQLite and PostgreSQL do, while a database that exists keeps its rules.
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

// MySQL and MariaDB only.
class MySQLCollationTest : public DialectTest {
 protected:
  // The collation of a database, or of one of its tables.
  std::string CollationOf(const std::string& db, const std::string& table = "") {
    Sql q(table.empty()
              ? "SELECT DEFAULT_COLLATION_NAME FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = "
              : "SELECT TABLE_COLLATION FROM information_schema.TABLES WHERE TABLE_SCHEMA = ");
    q.Param(db);
    if (!table.empty()) q.Text(" AND TABLE_NAME = ").Param(table);
    auto r = Raw(q);
    EXPECT_TRUE(r.ok()) << r.error().Text();
    if (!r.ok() || r->rows.empty()) return "";
    return r->rows[0][0].ToText();
  }

  // The ids of the rows whose id is `id`, and of those whose name is `name`.
  std::vector<std::string> Ids(const std::string& p, const std::string& key, const std::string& value) {
    std::vector<Row> rows;
    QueryOption q;
    q.Filter[key] = value;
    auto n = Client().FindFilter(Context::Background(), p, "rows", q, rows);
    EXPECT_TRUE(n.ok()) << n.error().Text();
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.id);
    return out;
  }
};

TEST_P(MySQLCollationTest, ANewDatabaseComparesExactlyAndAnExistingOneKeepsItsRules) {
  struct Case {
    const char* name;
    const char* create;  // the database as it stood before the service; null: none
    bool exact;          // ids and texts compare exactly
    const char* collation;  // of the table; null: the binary one of a new database
  };
  const Case cases[] = {
      {"new database", nullptr, true, nullptr},
      {"existing database of the server's utf8mb4 rules", "CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci",
       false, "utf8mb4_general_ci"},
      {"existing database of another character set", "CHARACTER SET latin1", true, nullptr},
  };
  std::string binary;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string p = NewProject();
    if (c.create) {
      ASSERT_TRUE(Raw(Sql("CREATE DATABASE " + Handle().dialect().Quote(p) + " " + c.create)).ok());
    }
    for (const Row& row : {Row{"i1", "n1"}, Row{"e1", "a😀"}}) {
      auto n = Client().Save(Context::Background(), p, "rows", row);
      ASSERT_TRUE(n.ok()) << n.error().Text();
    }
    if (!c.create) {
      binary = CollationOf(p);
      // The binary collation that does not pad: utf8mb4_bin takes "i1" and "i1 " as equal.
      EXPECT_THAT(binary, ::testing::AnyOf("utf8mb4_nopad_bin", "utf8mb4_0900_bin"));
    }
    EXPECT_EQ(CollationOf(p, "rows"), c.collation ? std::string(c.collation) : binary);

    using ::testing::ElementsAre;
    using ::testing::IsEmpty;
    EXPECT_THAT(Ids(p, "id", "i1"), ElementsAre("i1"));
    EXPECT_THAT(Ids(p, "name", "a😀"), ElementsAre("e1"));
    for (const char* other : {"I1", "i1  "}) {
      if (c.exact) {
        EXPECT_THAT(Ids(p, "id", other), IsEmpty()) << other;
      } else {
        EXPECT_THAT(Ids(p, "id", other), ElementsAre("i1")) << other;
      }
    }
    if (c.exact) {
      EXPECT_THAT(Ids(p, "name", "a😃"), IsEmpty());
      EXPECT_THAT(Ids(p, "name", "N1"), IsEmpty());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(MySQL, MySQLCollationTest, ::testing::Values("mysql"), testing::DialectName);

}  // namespace
}  // namespace velqor::service::reldb
