/*
 * Turns a Redis reply into the typed value a caller asked for, choosing by the reply's kind. Kinds
 * that fit give a value, and the rest go through one helper that names the kind received and the
 * shape wanted. No conversion changes its reply, so the same one may be converted more than once.
 */
#include "service/redisdb/reply.h"

#include "errors/format.h"

namespace velqor::service::redisdb {

bool Reply::ErrorIs(std::string_view prefix) const {
  if (kind != Kind::kError || str.compare(0, prefix.size(), prefix) != 0) return false;
  // The size test comes first so that the index stays in range. Prefix "MOVED" matches "MOVED" and
  // "MOVED 42 x", but not "MOVEDX".
  return str.size() == prefix.size() || str[prefix.size()] == ' ';
}

const Error& Nil() {
  static const Error kNil = errors::New("redis: nil");
  return kNil;
}

namespace {

const char* KindName(Reply::Kind k) {
  switch (k) {
    case Reply::Kind::kNil: return "nil";
    case Reply::Kind::kStatus: return "status";
    case Reply::Kind::kInteger: return "integer";
    case Reply::Kind::kString: return "string";
    case Reply::Kind::kArray: return "array";
    case Reply::Kind::kError: return "error";
  }
  return "unknown";
}

Error Unexpected(const Reply& r, const char* want) {
  return errors::Errorf("redis: unexpected %s reply where %s was expected", KindName(r.kind), want);
}

}  // namespace

Result<int64_t> AsInt(const Reply& r) {
  switch (r.kind) {
    case Reply::Kind::kInteger: return r.integer;
    case Reply::Kind::kError: return errors::New(r.str);
    // Nil lands here too: unlike AsString, this gives an unexpected-reply error, not Nil().
    default: return Unexpected(r, "an integer");
  }
}

Result<std::string> AsString(const Reply& r) {
  switch (r.kind) {
    case Reply::Kind::kString:
    case Reply::Kind::kStatus: return r.str;
    case Reply::Kind::kInteger: return std::to_string(r.integer);
    case Reply::Kind::kNil: return Nil();
    case Reply::Kind::kError: return errors::New(r.str);
    default: return Unexpected(r, "a text");
  }
}

Result<bool> AsBool(const Reply& r) {
  switch (r.kind) {
    case Reply::Kind::kInteger: return r.integer != 0;
    case Reply::Kind::kStatus: return true;
    // SET with NX answers nil when the key exists, so nil is an ordinary "no", not an error.
    case Reply::Kind::kNil: return false;
    case Reply::Kind::kError: return errors::New(r.str);
    default: return Unexpected(r, "a flag");
  }
}

Result<std::map<std::string, std::string>> AsStringMap(const Reply& r) {
  if (r.kind == Reply::Kind::kError) return errors::New(r.str);
  // An empty array passes and gives an empty map; three elements are refused, as the last field
  // would have no value.
  if (r.kind != Reply::Kind::kArray || r.elements.size() % 2 != 0) return Unexpected(r, "a map");
  std::map<std::string, std::string> out;
  for (size_t i = 0; i + 1 < r.elements.size(); i += 2) {
    // A repeated field keeps its later value.
    out[r.elements[i].str] = r.elements[i + 1].str;
  }
  return out;
}

Result<std::vector<std::optional<std::string>>> AsOptionalStrings(const Reply& r) {
  if (r.kind == Reply::Kind::kError) return errors::New(r.str);
  if (r.kind != Reply::Kind::kArray) return Unexpected(r, "a list");
  std::vector<std::optional<std::string>> out;
  out.reserve(r.elements.size());
  for (const Reply& e : r.elements) {
    if (e.kind == Reply::Kind::kNil) {
      // Absent members keep their place, so results line up with the fields asked for: "a", nil,
      // "" gives "a", none, "".
      out.emplace_back(std::nullopt);
    } else {
      out.emplace_back(e.str);
    }
  }
  return out;
}

}  // namespace velqor::service::redisdb
