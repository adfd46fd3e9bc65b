// Server errors as our database adapters report them. Each carries the server's own code so
// that the store classifies failures by code first and by text only as the last resort.
#pragma once

#include <string>

#include "errors/error.h"

namespace velqor::service::reldb {

// A PostgreSQL server error with its five-character SQLSTATE.
class PgError final : public errors::ErrorImpl {
 public:
  PgError(std::string sqlstate, std::string message)
      : sqlstate_(std::move(sqlstate)), message_(std::move(message)) {}
  std::string Text() const override { return "ERROR: " + message_ + " (SQLSTATE " + sqlstate_ + ")"; }
  const std::string& sqlstate() const { return sqlstate_; }
  const std::string& message() const { return message_; }

 private:
  std::string sqlstate_;
  std::string message_;
};

// A MySQL/MariaDB server error with its error number.
class MySQLError final : public errors::ErrorImpl {
 public:
  MySQLError(unsigned number, std::string sqlstate, std::string message)
      : number_(number), sqlstate_(std::move(sqlstate)), message_(std::move(message)) {}
  std::string Text() const override {
    return "Error " + std::to_string(number_) + " (" + sqlstate_ + "): " + message_;
  }
  unsigned number() const { return number_; }
  const std::string& sqlstate() const { return sqlstate_; }
  const std::string& message() const { return message_; }

 private:
  unsigned number_;
  std::string sqlstate_;
  std::string message_;
};

// An SQLite engine error: the extended result code and the engine's message.
class SqliteError final : public errors::ErrorImpl {
 public:
  SqliteError(int code, std::string message) : code_(code), message_(std::move(message)) {}
  std::string Text() const override { return message_; }
  int code() const { return code_; }

 private:
  int code_;
  std::string message_;
};

// The refusal of a statement with a text value that holds a NUL byte, on PostgreSQL, whose
// text cannot hold one; it is refused before it is sent.
Error ErrNulInText();

// The driver's error as returned, without looking through wrappers.
template <class T>
const T* DriverErrorAs(const Error& err) {
  return dynamic_cast<const T*>(err.impl());
}

}  // namespace velqor::service::reldb
