// What every record of the catalogue shares: the value kinds of the JSON twins, the small
// value types that travel inside several twins, toString, and the helpers that the
// converters use for JSON text columns, time texts and their failure messages.
//
// The twins are interface documents: which keys they write and which they leave out is part
// of the exchange with the other platform services. Two kinds need more than the codec's
// plain types give:
//   Object    a JSON object of any values, left out when empty;
//   Given<T>  an object or list that may be absent: ToEntity tells "absent" from "present and
//             empty" ([] or {}), while writing leaves both out (absent is null where the key
//             is always written).
// Numbers inside objects, lists and "any" values are read as 64-bit floats.
//
// The converters keep no state; any number of tasks may convert different values at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "errors/error.h"
#include "json/json.h"
#include "json/time.h"

namespace velqor::service::entitys {

using Object = std::map<std::string, nlohmann::json>;

template <class T>
struct Given : std::optional<T> {
  using std::optional<T>::optional;
  using std::optional<T>::operator=;
};

// A worksheet named by id and title.
struct GeneralTable {
  std::string Id;
  std::string Title;

  VELQOR_FIELDS(GeneralTable, VELQOR_F(Id, "id"), VELQOR_F(Title, "title"))
};

// A record named by id and name.
struct GeneralIDNameInterface {
  nlohmann::json Id;
  std::string Name;

  VELQOR_FIELDS(GeneralIDNameInterface, VELQOR_F(Id, "id", json::OmitEmpty),
                VELQOR_F(Name, "name", json::OmitEmpty))
};

// One worksheet's record selection, as a department, a log entry or a user carries it.
struct DataSetting {
  GeneralTable Table;
  std::string SelectType;
  std::optional<std::vector<GeneralIDNameInterface>> SelectRecord;
  std::optional<Object> Query;

  VELQOR_FIELDS(DataSetting, VELQOR_F(Table, "table"), VELQOR_F(SelectType, "selectType"),
                VELQOR_F(SelectRecord, "selectRecord"), VELQOR_F(Query, "query"))
};

// The event message of a driver process: a device of a table reported an event.
struct DriverEvent {
  std::string Table;                 // id of the device's table (device model)
  std::string Id;                    // id of the device
  std::string EventId;               // id of the reported event
  std::optional<int64_t> UnixTime;   // milliseconds since 1970 UTC; absent when not given
  nlohmann::json Data;               // the event's data, any JSON value

  VELQOR_FIELDS(DriverEvent, VELQOR_F(Table, "table"), VELQOR_F(Id, "id"),
                VELQOR_F(EventId, "eventId"), VELQOR_F(UnixTime, "time"), VELQOR_F(Data, "data"))
};

// The text of a scalar value: null is "", a text itself, a flag "true"/"false", integers in
// decimal, floats in the shortest decimal that reads back the same and never in exponent
// form; objects and lists give "".
std::string ToString(const nlohmann::json& v);
template <class T>
std::string ToString(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    return std::to_string(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    return ToString(nlohmann::json(static_cast<double>(v)));
  } else if constexpr (std::is_convertible_v<T, std::string_view>) {
    return std::string(std::string_view(v));
  } else {
    return std::string();
  }
}

namespace conv {

using TimePoint = json::TimePoint;

// The message filled with the cause's text ("%s") and, for list elements, the position ("%d").
Error Fail(std::string_view message, const Error& cause);
Error FailAt(std::string_view message, size_t index, const Error& cause);

// A time text read in the shape it shows, as local time unless it carries a zone suffix,
// whose offset the time then keeps.
Result<json::Time> ParseTime(std::string_view text);
// RFC 3339 with whole seconds (the fraction dropped) and the time's own offset: "Z" for a
// time at offset 0, the local zone's for a local time.
std::string FormatTime(const json::Time& t);
inline std::string FormatTime(const std::optional<json::Time>& t) {
  return t ? FormatTime(*t) : std::string();
}

// Compact JSON text of a value.
template <class T>
Result<std::string> Encode(const T& v) {
  return json::Marshal(v);
}
// A JSON text decoded into a value.
template <class T>
Error Decode(std::string_view text, T& out) {
  return json::Unmarshal(text, out);
}

// The "id" member of a record-data object through ToString; "" when it has none.
std::string IdOf(const nlohmann::json& object);
std::string IdOf(const Given<Object>& object);
// The record data held in memory as a twin's object; absent for anything but an object.
Given<Object> ObjectOf(const nlohmann::json& v);
// The text "id" of a parent object; "" for anything else.
std::string ParentIdOf(const nlohmann::json& parent);

// An optional text column from a twin's text: set only when the text is not empty.
inline std::optional<std::string> TextIfSet(const std::string& s) {
  return s.empty() ? std::nullopt : std::optional<std::string>(s);
}
inline std::string TextOf(const std::optional<std::string>& s) { return s ? *s : std::string(); }

// A present object or list encoded into a text column. `only_not_empty`: an empty one leaves
// the column unset.
template <class T>
Error EncodeInto(const Given<T>& v, std::optional<std::string>& column, std::string_view message,
                 bool only_not_empty = false) {
  if (!v || (only_not_empty && v->empty())) return Error();
  auto text = Encode(*v);
  if (!text.ok()) return message.empty() ? text.error() : Fail(message, text.error());
  column = std::move(*text);
  return Error();
}
// A set text column decoded into the twin's member. `skip_empty`: an empty text leaves the
// member absent instead of failing.
template <class T>
Error DecodeInto(const std::optional<std::string>& column, Given<T>& v, std::string_view message,
                 bool skip_empty = false) {
  if (!column || (skip_empty && column->empty())) return Error();
  T value{};
  if (Error e = Decode(*column, value)) return message.empty() ? e : Fail(message, e);
  v = std::move(value);
  return Error();
}
// A present object into a JSON column, and a set JSON column back into the twin's member.
Error EncodeRaw(const Given<Object>& v, json::Raw& column, std::string_view message);
Error DecodeRaw(const json::Raw& column, Given<Object>& v, std::string_view message);
// A time text parsed into a time column when not empty.
Error TimeInto(const std::string& text, std::optional<json::Time>& column, std::string_view message);

// Loaded records are expected to form a tree; a cycle (an event's handler whose loaded event
// is that event again) would be followed without end, so nesting deeper than this fails.
inline constexpr int kMaxNesting = 32;
Error TooDeep();
// Counts one level of nesting for the life of the guard.
class NestingGuard {
 public:
  NestingGuard();
  ~NestingGuard();
  NestingGuard(const NestingGuard&) = delete;
  NestingGuard& operator=(const NestingGuard&) = delete;
  bool too_deep() const;
};

// A loaded related record converted by its twin's FromEntity into `out`; nothing when none is
// loaded. A failure is reported with the member's message around the nested error.
template <class S, class R>
Error NestedFrom(const std::shared_ptr<R>& rec, std::shared_ptr<S>& out, std::string_view message) {
  if (!rec) return Error();
  NestingGuard guard;
  if (guard.too_deep()) return Fail(message, TooDeep());
  auto twin = std::make_shared<S>();
  if (Error e = twin->FromEntity(rec.get())) return Fail(message, e);
  out = std::move(twin);
  return Error();
}
// A list of loaded records converted element by element, in order; the message names the
// failing element's position.
template <class S, class R>
Error ListFrom(const std::vector<R>& recs, std::vector<S>& out, std::string_view message) {
  NestingGuard guard;
  std::vector<S> twins;
  twins.reserve(recs.size());
  for (size_t i = 0; i < recs.size(); ++i) {
    if (guard.too_deep()) return FailAt(message, i, TooDeep());
    S twin;
    if (Error e = twin.FromEntity(&recs[i])) return FailAt(message, i, e);
    twins.push_back(std::move(twin));
  }
  out = std::move(twins);
  return Error();
}
// The id of a nested twin, "" when absent.
template <class S>
std::string IdOfTwin(const std::shared_ptr<S>& twin) {
  return twin ? twin->Id : std::string();
}

}  // namespace conv

}  // namespace velqor::service::entitys

namespace velqor::json {

template <class T>
struct Codec<service::entitys::Given<T>, void> {
  static void Encode(Encoder& e, const service::entitys::Given<T>& v) {
    if (v) EncodeValue(e, *v); else e.Null();
  }
  static void Decode(Reader& r, service::entitys::Given<T>& v, DecodeState& st) {
    if (r.Peek() == 'n') {
      r.ReadNull();
      v.reset();
      return;
    }
    if (!v) v.emplace();
    DecodeValue(r, *v, st);
  }
  static bool Empty(const service::entitys::Given<T>& v) { return !v || v->empty(); }
};

}  // namespace velqor::json
