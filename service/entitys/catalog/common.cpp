/*
 * Helpers that the catalogue's converters share for moving values between JSON, text and record
 * columns. They turn scalars and ids into strings, parse and format times, and encode or decode
 * objects held as raw column text. Absent input mostly yields an empty result instead of an error,
 * while text that can't be parsed comes back as an Error, worded by the caller's message where one
 * applies. A counter per thread backs the limit on nested loading.
 */
#include "service/entitys/catalog/common.h"

#include <charconv>

#include "errors/format.h"
#include "service/util/timex/timex.h"

namespace velqor::service::entitys {

// Null, arrays and objects give an empty string. Floats are written without an exponent, so 1e21
// becomes 1 followed by 21 zeros; the largest double needs 309 digits, which fits the buffer.
std::string ToString(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string: return v.get<std::string>();
    case nlohmann::json::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::number_integer: return std::to_string(v.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned: return std::to_string(v.get<uint64_t>());
    case nlohmann::json::value_t::number_float: {
      char buf[400];
      auto r = std::to_chars(buf, buf + sizeof buf, v.get<double>(), std::chars_format::fixed);
      return r.ec == std::errc() ? std::string(buf, r.ptr) : std::string();
    }
    default: return std::string();
  }
}

namespace conv {

Error Fail(std::string_view message, const Error& cause) {
  return errors::Errorf(message, cause.Text());
}

// The message is a format that must take the index first and the cause's text second.
Error FailAt(std::string_view message, size_t index, const Error& cause) {
  return errors::Errorf(message, static_cast<int64_t>(index), cause.Text());
}

// Text without an offset is read in the local zone. An offset found in the text is kept with the
// time, so FormatTime can write it back in the same zone.
Result<json::Time> ParseTime(std::string_view text) {
  std::optional<int> offset;
  VELQOR_ASSIGN_OR_RETURN(TimePoint t, util::timex::ConvertStringToTime(util::timex::FormatTimeFormat(text), text,
                                                                      util::timex::Zone::Local(), &offset));
  return offset ? json::Time(t, *offset) : json::Time(t);
}

std::string FormatTime(const json::Time& t) {
  if (t.IsZero()) return json::FormatRFC3339Nano(t);
  util::timex::Zone zone =
      t.FixedOffset() ? util::timex::Zone::Fixed(*t.FixedOffset()) : util::timex::Zone::Local();
  // Fractions of a second are cut off here; the zero time has already left through the branch
  // above.
  return util::timex::Format(std::chrono::floor<std::chrono::seconds>(t.Instant()), "2006-01-02T15:04:05Z07:00",
                             zone);
}

std::string IdOf(const nlohmann::json& object) {
  if (!object.is_object()) return std::string();
  auto it = object.find("id");
  return it == object.end() ? std::string() : ToString(*it);
}

std::string IdOf(const Given<Object>& object) {
  if (!object) return std::string();
  auto it = object->find("id");
  return it == object->end() ? std::string() : ToString(it->second);
}

Given<Object> ObjectOf(const nlohmann::json& v) {
  if (!v.is_object()) return std::nullopt;
  Object o;
  for (auto it = v.begin(); it != v.end(); ++it) o.emplace(it.key(), it.value());
  return o;
}

// Stricter than IdOf: a numeric id of 12 gives an empty string here, but "12" there.
std::string ParentIdOf(const nlohmann::json& parent) {
  if (!parent.is_object()) return std::string();
  auto it = parent.find("id");
  return it != parent.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Empty text leaves the column as it was, and an empty message passes the parse error on
// unwrapped.
Error TimeInto(const std::string& text, std::optional<json::Time>& column, std::string_view message) {
  if (text.empty()) return Error();
  auto t = ParseTime(text);
  if (!t.ok()) return message.empty() ? t.error() : Fail(message, t.error());
  column = *t;
  return Error();
}

namespace {
// Counts the NestingGuard objects alive on this thread, so loads on different threads don't add
// up.
thread_local int nesting = 0;
}  // namespace

Error EncodeRaw(const Given<Object>& v, json::Raw& column, std::string_view message) {
  if (!v) return Error();
  auto text = Encode(*v);
  if (!text.ok()) return Fail(message, text.error());
  column.text = std::move(*text);
  return Error();
}

Error DecodeRaw(const json::Raw& column, Given<Object>& v, std::string_view message) {
  if (column.text.empty()) return Error();
  // Decoding into a local first leaves v unchanged when it fails.
  Object o;
  if (Error e = Decode(column.text, o)) return Fail(message, e);
  v = std::move(o);
  return Error();
}

Error TooDeep() {
  return errors::New("loaded records nest more than " + std::to_string(kMaxNesting) +
                     " levels deep");
}
NestingGuard::NestingGuard() { ++nesting; }
NestingGuard::~NestingGuard() { --nesting; }
// The guard has already counted itself, so exactly kMaxNesting levels are still accepted and the
// next one is too deep.
bool NestingGuard::too_deep() const { return nesting > kMaxNesting; }

}  // namespace conv

}  // namespace velqor::service::entitys
