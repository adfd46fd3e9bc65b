// The databases the store's tests and benchmarks run on: an SQLite file in a given
// directory, and the PostgreSQL and MariaDB servers that scripts/test-services starts
// (VELQOR_TEST_PG_* and VELQOR_TEST_MYSQL_*).
#pragma once

#include <stdlib.h>

#include <string>
#include <vector>

#include "base/ids.h"
#include "service/reldb/config.h"

namespace velqor::service::reldb::testing {

inline std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

inline bool InCI() { return Env("CI") == "true"; }

inline std::vector<std::string> AllDialects() { return {"sqlite3", "postgres", "mysql"}; }

// Settings for one dialect; empty `missing` when the database is there.
struct Target {
  DBConfig cfg;
  std::string missing;
};

inline Target TargetFor(const std::string& type, const std::string& dir) {
  Target t;
  t.cfg.DBType = type;
  t.cfg.MaxOpenConns = 20;
  t.cfg.MaxIdleConns = 5;
  t.cfg.LogLevel = 1;
  if (type == "sqlite3") {
    t.cfg.Sqlite3.Path = dir + "/store.db";
  } else if (type == "postgres") {
    if (Env("VELQOR_TEST_PG_HOST").empty()) {
      t.missing = "VELQOR_TEST_PG_HOST is not set";
      return t;
    }
    auto& p = t.cfg.Postgres;
    p.Host = Env("VELQOR_TEST_PG_HOST");
    p.Port = std::atoi(Env("VELQOR_TEST_PG_PORT").c_str());
    p.User = Env("VELQOR_TEST_PG_USER");
    p.Password = Env("VELQOR_TEST_PG_PASSWORD");
    p.DBName = Env("VELQOR_TEST_PG_DB");
    p.SSLMode = "disable";
  } else {
    if (Env("VELQOR_TEST_MYSQL_HOST").empty()) {
      t.missing = "VELQOR_TEST_MYSQL_HOST is not set";
      return t;
    }
    auto& m = t.cfg.MySQL;
    m.Host = Env("VELQOR_TEST_MYSQL_HOST");
    m.Port = std::atoi(Env("VELQOR_TEST_MYSQL_PORT").c_str());
    m.User = Env("VELQOR_TEST_MYSQL_USER");
    m.Password = Env("VELQOR_TEST_MYSQL_PASSWORD");
    m.DBName = Env("VELQOR_TEST_MYSQL_DB");
    m.Parameters = "charset=utf8mb4&parseTime=True&loc=Local";
  }
  return t;
}

}  // namespace velqor::service::reldb::testing
