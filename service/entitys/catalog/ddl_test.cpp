// The statements that the "mysql" dialect emits for the catalogue's tables must run on MySQL 8
// as well as on MariaDB, though the tests' server is MariaDB. Three MariaDB-only forms are
// ruled out here, over every statement the healing steps can emit: IF NOT EXISTS on ADD
// COLUMN and on CREATE INDEX, and a literal default on a TEXT, BLOB or JSON column.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "service/entitys/catalog/catalog_records.h"
#include "service/reldb/dialect.h"

namespace velqor::service::entitys {
namespace {

using reldb::MetaOf;

struct Stmt {
  std::string record;
  std::string kind;
  std::string text;
};

// Every schema statement of a record: database, table, each column added on its own (the
// healing step for a table that lacks it) and each declared index.
template <class R>
void AppendStatements(const reldb::Dialect& d, std::vector<Stmt>& out) {
  const auto& meta = MetaOf<R>();
  const std::string table(R::TableName());
  const std::string record(json::RecordName<R>());
  for (const auto& s : d.CreateDatabase("p1")) out.push_back({record, "database", s.Render(d.Placeholders())});
  for (const auto& s : d.CreateTable("p1", table, meta)) out.push_back({record, "create", s.Render(d.Placeholders())});
  for (const auto& c : meta.columns) {
    for (const auto& s : d.AddColumn("p1", table, c)) out.push_back({record, "add " + c.name, s.Render(d.Placeholders())});
  }
  for (const auto& idx : reldb::DeclaredIndexes(table, meta)) {
    out.push_back({record, "index " + idx.declared, d.CreateIndex("p1", table, idx).Render(d.Placeholders())});
  }
}

std::vector<Stmt> MySQLStatements() {
  auto d = reldb::DialectFor("mysql");
  std::vector<Stmt> out;
  ForEachRecord([&](auto r) { AppendStatements<decltype(r)>(*d, out); });
  return out;
}

TEST(MySQLDDLTest, NoMariaDBOnlyForms) {
  const struct {
    const char* name;
    std::regex pattern;
  } kForbidden[] = {
      {"ADD COLUMN IF NOT EXISTS", std::regex(R"(ADD COLUMN IF NOT EXISTS)", std::regex::icase)},
      {"CREATE [UNIQUE] INDEX IF NOT EXISTS",
       std::regex(R"(CREATE (UNIQUE )?INDEX IF NOT EXISTS)", std::regex::icase)},
      {"literal default on a large-object column",
       std::regex(R"((text|blob|json)( NOT NULL)? DEFAULT ')", std::regex::icase)},
  };
  const auto stmts = MySQLStatements();
  for (const auto& s : stmts) {
    for (const auto& f : kForbidden) {
      EXPECT_FALSE(std::regex_search(s.text, f.pattern))
          << f.name << " in " << s.record << " (" << s.kind << "): " << s.text;
    }
  }
}

// The statements the check reads are the ones that matter: the catalogue adds NOT NULL text
// columns without width (whose synthesised default is what MySQL refuses), named and unique
// indexes, and the check would see them.
TEST(MySQLDDLTest, CoversTheRiskyStatements) {
  const auto stmts = MySQLStatements();
  auto find = [&](const std::string& record, const std::string& kind) -> std::string {
    for (const auto& s : stmts) {
      if (s.record == record && s.kind == kind) return s.text;
    }
    return "";
  };
  // "password" of a user: NOT NULL text of no width, added to a table that may hold rows.
  std::string add = find("User", "add password");
  ASSERT_FALSE(add.empty());
  EXPECT_NE(add.find("longtext NOT NULL"), std::string::npos) << add;
  EXPECT_EQ(add.find("DEFAULT"), std::string::npos) << add;
  // A NOT NULL varchar keeps its default, which both servers accept there.
  std::string name = find("Event", "add name");
  EXPECT_NE(name.find("varchar(100) NOT NULL DEFAULT ''"), std::string::npos) << name;
  // The named descending index of the log and a unique index of a name.
  std::string idx = find("Log", "index idx_user_time");
  EXPECT_NE(idx.find("CREATE INDEX `log_idx_user_time_"), std::string::npos) << idx;
  EXPECT_NE(idx.find("(`time` DESC,`user`)"), std::string::npos) << idx;
  EXPECT_NE(find("Event", "index uni_name").find("CREATE UNIQUE INDEX `"), std::string::npos);
}

// A default that a record declares stays on a varchar and becomes an expression, which both
// servers accept, on a large-object column.
struct WithDefaults {
  std::string Code;
  std::string Note;
  VELQOR_FIELDS(WithDefaults,
                VELQOR_F(Code, "code", json::Column("code"), json::Size(20), json::NotNull, json::Default("'x'")),
                VELQOR_F(Note, "note", json::Column("note"), json::NotNull, json::Default("'n'")))
};

TEST(MySQLDDLTest, DeclaredDefaults) {
  auto d = reldb::DialectFor("mysql");
  const auto& meta = MetaOf<WithDefaults>();
  auto add = [&](size_t i) { return d->AddColumn("p1", "t", meta.columns[i])[0].Render(d->Placeholders()); };
  EXPECT_NE(add(0).find("varchar(20) NOT NULL DEFAULT 'x'"), std::string::npos) << add(0);
  EXPECT_NE(add(1).find("longtext NOT NULL DEFAULT ('n')"), std::string::npos) << add(1);
}

// PostgreSQL and SQLite keep their IF NOT EXISTS forms: a lost race there is then no error.
TEST(MySQLDDLTest, OtherDialectsKeepIfNotExists) {
  for (const char* type : {"postgres", "sqlite3"}) {
    auto d = reldb::DialectFor(type);
    const auto& meta = MetaOf<Warning>();
    auto idx = reldb::DeclaredIndexes("warning", meta);
    ASSERT_FALSE(idx.empty());
    EXPECT_NE(d->CreateIndex("p1", "warning", idx[0]).Render(d->Placeholders()).find("INDEX IF NOT EXISTS"), std::string::npos)
        << type;
  }
}

}  // namespace
}  // namespace velqor::service::entitys
