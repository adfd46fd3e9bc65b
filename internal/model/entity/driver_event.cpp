/*
 * Converts driver events between their API form and the stored row, and event data between a JSON
 * value and a text with the name of its kind. ToEntity checks the time and the device, then hands
 * the data to StoreEventData; FromEntity goes back through ReadEventData. Text and kind belong
 * together: StoreEventData sets both or neither, and the kind decides how the text is read.
 */
#include "internal/model/entity/driver_event.h"

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "errors/format.h"
#include "internal/model/entity/driver_instruct.h"

namespace velqor::entity {

namespace {

// The whole text as a double, as strtod reads it; false when anything is left over.
bool ReadDouble(const std::string& text, double& out) {
  // strtod consumes nothing of an empty text, so its end would match the end of the text and pass
  // as 0.
  if (text.empty()) return false;
  // strtod sets errno on a range fault but does not clear it, so an old ERANGE would refuse a good
  // number.
  errno = 0;
  char* end = nullptr;
  out = std::strtod(text.c_str(), &end);
  return end == text.c_str() + text.size() && errno != ERANGE;
}

// Six digits after the point while they carry the number whole; else the shortest text that
// reads back as it, so that a reported value is never cut.
std::string FloatText(double v) {
  std::string fixed = Sprintf("%f", v);
  double back = 0;
  // 0.1 gives "0.100000", which reads back equal and is kept; 1e-07 gives "0.000000", which reads
  // back as 0, so the shortest form is taken.
  if (ReadDouble(fixed, back) && back == v) return fixed;
  return FormatFloat(v, 'g', -1);
}

Error BadText(std::string_view kind, const std::string& data) {
  return errors::New(Sprintf("strconv.Parse%s: parsing %q: invalid syntax", kind, data));
}

}  // namespace

StoredData StoreEventData(const nlohmann::json& v) {
  std::string data, kind;
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      data = v.get<std::string>();
      kind = "string";
      break;
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object: {
      auto text = json::MarshalDynamic(v);
      // A failed encoding leaves data empty, and the check after the switch then drops the kind as
      // well.
      if (text.ok()) data = std::move(text).value();
      kind = v.is_array() ? "array" : "object";
      break;
    }
    case nlohmann::json::value_t::number_float:
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      data = FloatText(v.get<double>());
      kind = "float64";
      break;
    case nlohmann::json::value_t::boolean:
      data = v.get<bool>() ? "true" : "false";
      kind = "bool";
      break;
    default:
      break;
  }
  if (data.empty() || kind.empty()) return {};
  return {std::move(data), std::move(kind)};
}

Result<nlohmann::json> ReadEventData(const std::string& data, const std::string& kind) {
  // The text is wrapped, not parsed: a stored "5" of this kind comes back as the text "5", not as
  // a number.
  if (kind == "string") return nlohmann::json(data);
  if (kind == "int") {
    errno = 0;
    char* end = nullptr;
    long long n = data.empty() ? 0 : std::strtoll(data.c_str(), &end, 10);
    // strtoll skips leading blanks, so " 5" would pass without the search for them; "12a" stops at
    // the letter, short of the end, and a number too large for long long sets ERANGE.
    if (data.empty() || end != data.c_str() + data.size() || errno == ERANGE ||
        data.find_first_of(" \t\n") != std::string::npos) {
      return errors::Wrap400Response(BadText("Int", data), kCodeEventConvert, "tableData");
    }
    return nlohmann::json(static_cast<int64_t>(n));
  }
  if (kind == "bool") {
    for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
      if (data == t) return nlohmann::json(true);
    }
    for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
      if (data == f) return nlohmann::json(false);
    }
    return errors::Wrap400Response(BadText("Bool", data), kCodeEventConvert, "tableData");
  }
  if (kind == "array" || kind == "object") {
    auto v = json::ParseDynamic(data);
    if (!v.ok()) return errors::Wrap400Response(v.error(), kCodeEventConvert, "tableData");
    // Valid JSON of the other kind is a fault too: "[1]" stored as "object" is refused.
    if (kind == "array" ? !v->is_array() : !v->is_object()) {
      return errors::Wrap400Response(errors::New("json: cannot unmarshal into " + kind),
                                     kCodeEventConvert, "tableData");
    }
    return std::move(v).value();
  }
  if (kind == "float32" || kind == "float64") {
    double d = 0;
    if (data.find_first_of(" \t\n") != std::string::npos || !ReadDouble(data, d)) {
      return errors::Wrap400Response(BadText("Float", data), kCodeEventConvert, "tableData");
    }
    // Rounds to float precision and widens again, so "0.1" reads as 0.10000000149011612.
    if (kind == "float32") d = static_cast<double>(static_cast<float>(d));
    return nlohmann::json(d);
  }
  return errors::NewResponseWithField(400, "tableData", kCodeEventKind, nlohmann::json::object(),
                                      "");
}

Result<DriverEvent> ToEntity(const DriverEventSchema& s) {
  DriverEvent row;
  if (!s.ID.empty()) row.ID = s.ID;
  row.Event = s.Event;
  if (!s.Time.empty()) {
    auto t = ParseFormTime(s.Time);
    if (!t.ok()) return errors::Wrap400Response(t.error(), kCodeEventConvert, "time");
    row.Time = *t;
  }
  // Null means no device was given and leaves the row's id empty; anything else must be an object
  // with a text id, so {"id": 5} is refused.
  if (!s.TableData.is_null()) {
    const nlohmann::json* id = nullptr;
    if (s.TableData.is_object()) {
      auto it = s.TableData.find("id");
      if (it != s.TableData.end() && it->is_string()) id = &*it;
    }
    if (!id) {
      return errors::NewResponseWithField(400, "tableData", kCodeEventDevice,
                                          nlohmann::json::object(), kEventDevice);
    }
    row.TableData = id->get<std::string>();
  }
  if (!s.Table.empty()) row.Table = RecordID(s.Table);
  StoredData stored = StoreEventData(s.Data);
  row.Data = std::move(stored.data);
  row.DataType = std::move(stored.kind);
  return row;
}

Result<DriverEventSchema> FromEntity(const DriverEvent* row) {
  if (!row) {
    return errors::NewResponseWithField(400, "", kCodeEventNoRow, nlohmann::json::object(),
                                        kNoData);
  }
  DriverEventSchema s;
  s.ID = row->ID;
  s.Event = row->Event;
  if (row->Time) s.Time = FormTime(*row->Time);
  if (!row->Table.empty()) s.Table = RecordWithID(row->Table);
  if (!row->TableData.empty()) s.TableData = nlohmann::json{{"id", row->TableData}};
  if (row->DataType && row->Data) {
    VELQOR_ASSIGN_OR_RETURN(s.Data, ReadEventData(*row->Data, *row->DataType));
  }
  return s;
}

}  // namespace velqor::entity
