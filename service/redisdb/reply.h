// Redis replies as plain values, and their conversions into the typed results of the client.
//
// A reply owns its data (copied out of hiredis), so it may outlive the connection it came from.
// An error reply is a value, not a failure of the call: the conversions turn it into an Error
// whose text is the server's text ("WRONGTYPE Operation against ...").
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "errors/error.h"

namespace velqor::service::redisdb {

struct Reply {
  enum class Kind { kNil, kStatus, kInteger, kString, kArray, kError };
  Kind kind = Kind::kNil;
  int64_t integer = 0;
  std::string str;  // status, bulk string or error text
  std::vector<Reply> elements;

  bool IsError() const { return kind == Kind::kError; }
  // True for an error reply whose text starts with `prefix` followed by a blank or the end.
  bool ErrorIs(std::string_view prefix) const;
};

// The reply of a key or field that does not exist; text "redis: nil". Recognise it with Is.
const Error& Nil();

// Typed views of a reply. Each gives the server's error for an error reply and a clear error
// for a reply of another shape.
Result<int64_t> AsInt(const Reply& r);
// Bulk strings and status texts; an absent value gives Nil().
Result<std::string> AsString(const Reply& r);
// Integers (not zero), "OK" and other statuses are true; a nil reply is false.
Result<bool> AsBool(const Reply& r);
// A flat list of field, value, field, value ...
Result<std::map<std::string, std::string>> AsStringMap(const Reply& r);
// A list of values where absent members are none.
Result<std::vector<std::optional<std::string>>> AsOptionalStrings(const Reply& r);

}  // namespace velqor::service::redisdb
