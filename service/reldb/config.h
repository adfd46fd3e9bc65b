// The opening parameters of the relational store and the reading of a MySQL connection text.
// The settings records are in service/reldb/settings.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "service/reldb/conn.h"
#include "service/reldb/settings.h"

namespace velqor::service::reldb {

// The opening parameters that NewDB hands to New.
struct Config {
  bool Debug = false;
  int LogLevel = 0;
  std::string DBType;
  std::string DSN;
  int64_t MaxLifetime = 0;
  int MaxOpenConns = 0;
  std::optional<int> MaxIdleConns;  // absent: Pool::kDefaultMaxIdle
  std::string TablePrefix;
};

// Reads a MySQL connection text into its parts. False when it has no recognisable shape.
bool ParseMySQLDSN(const std::string& dsn, MySQLTarget& out);

}  // namespace velqor::service::reldb
