// The statements the store emits for the record tables: on MySQL they must run on MySQL 8 as
// well as on the tests' MariaDB (these tables have NOT NULL text columns of no width, which the
// healing step adds to tables that hold rows), and on PostgreSQL and SQLite, where index names
// share one namespace, the tables' repeated "idx_time" and "idx_serialno" must not collide.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "internal/model/entity/records_tables.h"
#include "service/reldb/dialect.h"

namespace velqor::entity {
namespace {

using service::reldb::MetaOf;

TEST(RecordTablesDDLTest, MySQLStatementsHaveNoMariaDBOnlyForms) {
  auto d = service::reldb::DialectFor("mysql");
  const std::regex forbidden[] = {
      std::regex(R"(ADD COLUMN IF NOT EXISTS)", std::regex::icase),
      std::regex(R"(CREATE (UNIQUE )?INDEX IF NOT EXISTS)", std::regex::icase),
      std::regex(R"((text|blob|json)( NOT NULL)? DEFAULT ')", std::regex::icase),
  };
  int statements = 0;
  ForEachRecordTable([&](auto r) {
    using R = decltype(r);
    const auto& meta = MetaOf<R>();
    std::string table(R{}.TableName());
    std::vector<std::string> texts;
    for (const auto& s : d->CreateTable("p1", table, meta)) texts.push_back(s.Render(d->Placeholders()));
    for (const auto& c : meta.columns) {
      for (const auto& s : d->AddColumn("p1", table, c)) texts.push_back(s.Render(d->Placeholders()));
    }
    for (const auto& idx : service::reldb::DeclaredIndexes(table, meta)) {
      texts.push_back(d->CreateIndex("p1", table, idx).Render(d->Placeholders()));
    }
    for (const auto& t : texts) {
      ++statements;
      for (const auto& f : forbidden) EXPECT_FALSE(std::regex_search(t, f)) << table << ": " << t;
    }
  });
  EXPECT_GT(statements, 0);
}

TEST(RecordTablesDDLTest, IndexNamesAreUniqueAcrossTheTables) {
  std::set<std::string> names;
  int declared = 0;
  ForEachRecordTable([&](auto r) {
    using R = decltype(r);
    std::string table(R{}.TableName());
    for (const auto& idx : service::reldb::DeclaredIndexes(table, MetaOf<R>())) {
      ++declared;
      EXPECT_TRUE(names.insert(idx.name).second) << table << " " << idx.declared << " as " << idx.name;
    }
  });
  EXPECT_GE(declared, 4);  // idx_time twice, idx_serialno twice, and the unique ids
}

}  // namespace
}  // namespace velqor::entity
