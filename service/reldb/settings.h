// Settings of the relational store (the section `reldb` of the framework settings) and their
// connection texts. The connection texts carry passwords: they go to the client libraries
// only and are never logged. Header-only for the records, so that the settings loader can
// hold them without linking the store; the DSN texts are made in config.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json/record.h"

namespace velqor::service::reldb {

struct MySQL {
  std::string Host;
  int Port = 0;
  std::string User;
  std::string Password;
  std::string DBName;
  std::string Parameters;  // the option part of the connection text

  // "user:password@tcp(host:port)/dbname?parameters"; empty Parameters leave it ending in "?".
  std::string DSN() const;

  VELQOR_FIELDS(MySQL, VELQOR_F(Host, "Host"), VELQOR_F(Port, "Port"), VELQOR_F(User, "User"),
                VELQOR_F(Password, "Password", json::Secret), VELQOR_F(DBName, "DBName"),
                VELQOR_F(Parameters, "Parameters"))
};

struct Postgres {
  std::string Host;
  int Port = 0;
  std::string User;
  std::string Password;
  std::string DBName;
  std::string SSLMode;
  bool Distributed = false;  // not part of the connection text

  // "host=%s port=%d user=%s dbname=%s password=%s sslmode=%s", each value written as libpq
  // reads it back: in single quotes, with ' and \ escaped, when it is empty or holds a blank,
  // a quote or a backslash.
  std::string DSN() const;

  VELQOR_FIELDS(Postgres, VELQOR_F(Host, "Host"), VELQOR_F(Port, "Port"), VELQOR_F(User, "User"),
                VELQOR_F(Password, "Password", json::Secret), VELQOR_F(DBName, "DBName"),
                VELQOR_F(SSLMode, "SSLMode"), VELQOR_F(Distributed, "Distributed"))
};

struct Sqlite3 {
  std::string Path;  // the database file

  std::string DSN() const { return Path; }

  VELQOR_FIELDS(Sqlite3, VELQOR_F(Path, "Path"))
};

struct DBConfig {
  bool Debug = false;
  int LogLevel = 0;
  std::string DBType;  // "mysql", "postgres" or "sqlite3"
  int64_t MaxLifetime = 0;  // seconds
  int MaxOpenConns = 0;
  // Absent: a few (Pool::kDefaultMaxIdle); 0 or less: none, every statement opens a
  // connection of its own.
  std::optional<int> MaxIdleConns;
  std::string TablePrefix;
  bool EnableAutoMigrate = false;
  int QueryMaxLength = 0;
  reldb::MySQL MySQL;
  reldb::Postgres Postgres;
  reldb::Sqlite3 Sqlite3;

  VELQOR_FIELDS(DBConfig, VELQOR_F(Debug, "Debug"), VELQOR_F(LogLevel, "LogLevel"),
                VELQOR_F(DBType, "DBType"), VELQOR_F(MaxLifetime, "MaxLifetime"),
                VELQOR_F(MaxOpenConns, "MaxOpenConns"), VELQOR_F(MaxIdleConns, "MaxIdleConns"),
                VELQOR_F(TablePrefix, "TablePrefix"),
                VELQOR_F(EnableAutoMigrate, "EnableAutoMigrate"),
                VELQOR_F(QueryMaxLength, "QueryMaxLength"), VELQOR_F(MySQL, "MySQL"),
                VELQOR_F(Postgres, "Postgres"), VELQOR_F(Sqlite3, "Sqlite3"))
};

}  // namespace velqor::service::reldb
