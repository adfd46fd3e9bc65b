// The fixture of the store's tests: one dialect per test parameter, an SQLite file in a fresh
// directory. Without a server's variables a test is skipped, and fails when CI=true.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/context.h"
#include "errors/format.h"
#include "service/reldb/client.h"
#include "service/reldb/db_client.h"
#include "service/reldb/test_targets.h"

namespace velqor::service::reldb::testing {

// A fixture parameterised by DBType. Projects made with NewProject are dropped at the end.
class DialectTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/reldb-test.XXXXXX";
    char* d = mkdtemp(tmpl);
    ASSERT_NE(d, nullptr);
    dir_ = d;
    target_ = TargetFor(GetParam(), dir_);
    if (!target_.missing.empty()) {
      if (InCI()) FAIL() << target_.missing;
      GTEST_SKIP() << target_.missing;
    }
  }

  void TearDown() override {
    if (store_.value) {
      for (const auto& p : projects_) EXPECT_FALSE(store_.value->DropDB(Context::Background(), p)) << p;
      store_.clean();
      store_ = {};
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  DBConfig Config() const { return target_.cfg; }

  // The fixture's store, opened on first use.
  DBClient& Client() {
    if (!store_.value) {
      auto s = NewDB(target_.cfg);
      EXPECT_TRUE(s.ok()) << s.error().Text();
      if (s.ok()) store_ = *s;
    }
    return *store_.value;
  }
  dbClient& Impl() { return dynamic_cast<dbClient&>(Client()); }
  DB& Handle() { return *Client().DB(); }
  std::string Dialect() { return std::string(Handle().dialect().Name()); }

  std::string NewProject() {
    std::string p = "p_" + ids::RandomHex(6);
    projects_.push_back(p);
    return p;
  }

  Result<ResultSet> Raw(const Sql& sql) { return Handle().Run(Context::Background(), sql); }

  std::string dir_;
  Target target_;
  Started<std::shared_ptr<DBClient>> store_;
  std::vector<std::string> projects_;
};

inline std::string DialectName(const ::testing::TestParamInfo<std::string>& info) {
  return info.param;
}

}  // namespace velqor::service::reldb::testing
