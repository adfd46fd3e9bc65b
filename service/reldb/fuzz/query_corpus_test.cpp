// Every input of the fuzz corpus keeps the translator's property, and the checker itself
// catches a statement that splices a name or a value.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "service/reldb/fuzz/query_check.h"

namespace velqor::service::reldb::fuzz {
namespace {

TEST(QueryCorpus, EveryInputKeepsTheProperty) {
  // Tests run in the source directory of the module.
  std::filesystem::path dir = "fuzz/corpus";
  ASSERT_TRUE(std::filesystem::is_directory(dir));
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(CheckQueryDocument(text.str()), "") << entry.path();
    ++n;
  }
  EXPECT_GT(n, 10);
}

TEST(QueryCorpus, CheckerRejectsSplicedStatements) {
  EXPECT_EQ(CheckStatement(R"(SELECT "a b" FROM "t" WHERE "x" = ? LIMIT 10)", '"', false, 1), "");
  EXPECT_EQ(CheckStatement(R"(SELECT * FROM "t" WHERE "x" = $1 AND "y" in ($2,$3))", '"', true, 3), "");
  EXPECT_NE(CheckStatement(R"(SELECT * FROM "t" WHERE "x" = 'v')", '"', false, 0), "") << "a spliced value";
  EXPECT_NE(CheckStatement(R"(SELECT * FROM "t" WHERE name = ?)", '"', false, 1), "") << "a bare name";
  EXPECT_NE(CheckStatement(R"(SELECT * FROM "t" WHERE "x" = ?)", '"', false, 2), "") << "a lost value";
  EXPECT_NE(CheckStatement(R"(SELECT * FROM "t" WHERE "x = ?)", '"', false, 1), "") << "an open quote";
  EXPECT_NE(CheckStatement("SELECT * FROM `t` WHERE `x` = ? -- c", '`', false, 1), "") << "a comment";
  EXPECT_NE(CheckStatement(R"(SELECT * FROM "t" WHERE "x" = $2)", '"', true, 1), "");
}

}  // namespace
}  // namespace velqor::service::reldb::fuzz
