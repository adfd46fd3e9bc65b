// The catalogue's tables on the three real engines: every record's table is created in one
// SQLite file, one PostgreSQL schema and one MariaDB database, a second healing pass is a
// no-op, a dropped column comes back, and a stored record reads back through its twin.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "service/entitys/catalog/catalog_records.h"
#include "service/reldb/test_env.h"

namespace velqor::service::entitys {
namespace {

using reldb::testing::DialectTest;
using CatalogStoreTest = DialectTest;

std::set<std::string> ColumnsOf(reldb::DBClient& db, const std::string& project, std::string_view table) {
  auto cols = db.GetColumnTypes(Context::Background(), project, table);
  EXPECT_TRUE(cols.ok()) << cols.error().Text();
  std::set<std::string> out;
  if (cols.ok()) {
    for (const auto& c : *cols) out.insert(c.Name);
  }
  return out;
}

TEST_P(CatalogStoreTest, CreatesEveryTable) {
  const std::string project = NewProject();
  ASSERT_FALSE(Client().CreateDB(Context::Background(), project));
  ForEachRecord([&](auto r) {
    using R = decltype(r);
    EXPECT_FALSE(Client().CreateTable(Context::Background(), project, R::TableName(), r)) << R::TableName();
  });
  // The account and the project user share the table name "user"; the healing pass adds the
  // columns the other lacks, and a second pass finds nothing to do.
  for (int pass = 0; pass < 2; ++pass) {
    ForEachRecord([&](auto r) {
      using R = decltype(r);
      EXPECT_FALSE(Client().UpdateTable(Context::Background(), project, R::TableName(), r))
          << R::TableName() << " pass " << pass;
    });
  }
  ForEachRecord([&](auto r) {
    using R = decltype(r);
    auto have = ColumnsOf(Client(), project, R::TableName());
    for (const auto& c : reldb::MetaOf<R>().columns) {
      EXPECT_TRUE(have.count(c.name)) << R::TableName() << "." << c.name;
    }
  });
}

// The healing step adds a NOT NULL text column of no width to a table that holds a row: the
// form that MySQL 8 refuses with a literal default.
TEST_P(CatalogStoreTest, AddsNotNullTextColumnToFilledTable) {
  const std::string project = NewProject();
  ASSERT_FALSE(Client().CreateTable(Context::Background(), project, "user", User{}));
  User u;
  u.Id = "u1";
  u.Name = "alice";
  u.Password = "secret";
  auto n = Client().Create(Context::Background(), project, "user", u);
  ASSERT_TRUE(n.ok()) << n.error().Text();
  ASSERT_FALSE(Client().DropColumn(Context::Background(), project, "user", "password"));
  ASSERT_FALSE(ColumnsOf(Client(), project, "user").count("password"));
  ASSERT_FALSE(Client().UpdateTable(Context::Background(), project, "user", User{}));
  EXPECT_TRUE(ColumnsOf(Client(), project, "user").count("password"));
  User back;
  ASSERT_FALSE(Client().Find(Context::Background(), project, "user", reldb::Value("u1"), back));
  EXPECT_EQ(back.Name, "alice");
  EXPECT_EQ(back.Password, "");
}

// A worksheet stored from its twin reads back into the same twin.
TEST_P(CatalogStoreTest, WorksheetRoundTrip) {
  const std::string project = NewProject();
  TableSchema in;
  ASSERT_FALSE(json::Unmarshal(
      R"({"id":"t1","title":"泵","schema":{"properties":{"flow":{"type":"number"}}},)"
      R"("function":["create"],"order":2.5,"languageType":{"zh":"泵"},)"
      R"("dataSource":{"create":"c","createMany":"","delete":"","deleteMany":"","update":"",)"
      R"("updateMany":"","replace":"","get":"g","getMany":"","count":""}})",
      in));
  auto rec = in.ToEntity();
  ASSERT_TRUE(rec.ok()) << rec.error().Text();
  ASSERT_FALSE(Client().CreateTable(Context::Background(), project, "table", *rec));
  auto n = Client().Create(Context::Background(), project, "table", *rec);
  ASSERT_TRUE(n.ok()) << n.error().Text();
  Table back;
  ASSERT_FALSE(Client().Find(Context::Background(), project, "table", reldb::Value("t1"), back));
  TableSchema out;
  ASSERT_FALSE(out.FromEntity(&back));
  EXPECT_FALSE(out.CreateTime.empty());  // filled by the store
  out.CreateTime.clear();
  auto a = json::Marshal(in), b = json::Marshal(out);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*b, *a);
}

INSTANTIATE_TEST_SUITE_P(All, CatalogStoreTest, ::testing::ValuesIn(reldb::testing::AllDialects()),
                         reldb::testing::DialectName);

}  // namespace
}  // namespace velqor::service::entitys
