/*
 * Settles how record columns are keyed and bounded, and turns text read from a database into
 * member values. FinishMeta runs last in MetaOf, once the columns are appended, since it stores
 * positions in that list. CheckStorableTexts then reads a record through the accessors of its
 * columns and measures each text against KeptLength. The TextTo functions serve the column codecs,
 * which report a refused text through ConvertError.
 */
#include "service/reldb/record_meta.h"

#include <charconv>
#include <cstdlib>

#include "errors/format.h"
#include "service/reldb/driver_error.h"

namespace velqor::service::reldb {

int KeptLength(const ColumnMeta& c) {
  // A declared type wins over a declared size: with both given, the answer is 0 and no width is
  // checked.
  if (c.kind != ColumnKind::kText || !c.type.empty()) return 0;
  if (c.size > 0) return c.size;
  bool indexed = !c.indexes.empty() || c.Has(json::kUnique) || c.Has(json::kPrimaryKey);
  return indexed ? kBoundedTextLength : 0;
}

Error CheckStorableTexts(const RecordMeta& meta, const void* rec) {
  for (const ColumnMeta& c : meta.columns) {
    if (c.kind != ColumnKind::kText) continue;
    Value v = c.get(rec);
    // An unset optional text yields NULL here and has nothing to measure.
    if (v.kind() != Value::Kind::kText) continue;
    // PostgreSQL keeps no NUL in a text; the others would, so every store refuses it here.
    if (v.AsText().find('\0') != std::string::npos) {
      return errors::Wrapf("reldb: %q holds a NUL byte: %w", c.name, ErrNulInText());
    }
    const int kept = KeptLength(c);
    // A text never has more characters than bytes, so one that fits by bytes needs no counting.
    if (kept == 0 || v.AsText().size() <= static_cast<size_t>(kept)) continue;
    // Widths count characters: the bytes that do not start one are not counted.
    size_t chars = 0;
    // 200 bytes holding 100 two-byte characters pass a width of 191: only the 100 lead bytes are
    // counted.
    for (unsigned char ch : v.AsText()) chars += (ch & 0xC0) != 0x80;
    if (chars > static_cast<size_t>(kept)) {
      return errors::Errorf("reldb: %q keeps at most %d characters; the value has %d", c.name, kept,
                            static_cast<int64_t>(chars));
    }
  }
  return Error();
}

std::vector<std::string> RecordMeta::DeclaredColumns() const {
  std::vector<std::string> out;
  for (const auto& c : columns) {
    if (c.named && !c.name.empty() && c.name.find(':') == std::string::npos) out.push_back(c.name);
  }
  return out;
}

namespace detail {

Error ConvertError(std::string_view member, const Value& v, std::string_view want) {
  static const char* kinds[] = {"NULL", "bool", "integer", "number", "text", "time"};
  return errors::Errorf("column of member %s: cannot store a %s value as %s", member,
                        kinds[static_cast<int>(v.kind())], want);
}

bool TextToBool(std::string_view s, bool& out) {
  if (s == "1" || s == "t" || s == "true" || s == "TRUE" || s == "True") {
    out = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "false" || s == "FALSE" || s == "False" || s.empty()) {
    out = false;
    return true;
  }
  return false;
}

bool TextToInt(std::string_view s, int64_t& out) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  if (r.ec == std::errc() && r.ptr == s.data() + s.size()) return true;
  double d = 0;
  // Text such as "3.0" or "1e3" is no plain integer, so it goes through a double and is cut toward
  // zero.
  if (TextToFloat(s, d)) {
    out = static_cast<int64_t>(d);
    return true;
  }
  return false;
}

bool TextToFloat(std::string_view s, double& out) {
  // strtod consumes nothing of an empty text and would leave end on the terminator, which reads as
  // success.
  if (s.empty()) return false;
  // strtod needs a terminated string, which a string_view does not promise.
  std::string z(s);
  char* end = nullptr;
  out = std::strtod(z.c_str(), &end);
  return end && *end == '\0';
}

// "a,desc;b" with priority 3 gives a descending and b ascending, both with priority 3. Entries
// without a name are dropped.
std::vector<IndexRef> ParseIndexOption(std::string_view option, int priority) {
  std::vector<IndexRef> out;
  while (!option.empty()) {
    size_t semi = option.find(';');
    std::string_view one = option.substr(0, semi);
    option = semi == std::string_view::npos ? std::string_view() : option.substr(semi + 1);
    size_t comma = one.find(',');
    IndexRef ref;
    ref.name = std::string(one.substr(0, comma));
    ref.priority = priority;
    if (comma != std::string_view::npos) {
      std::string_view rest = one.substr(comma + 1);
      ref.desc = rest == "desc" || rest == "DESC";
    }
    if (!ref.name.empty()) out.push_back(std::move(ref));
  }
  return out;
}

void FinishMeta(RecordMeta& m) {
  for (size_t i = 0; i < m.columns.size(); ++i) {
    // Several flagged columns form one composite key, in column order.
    if (m.columns[i].Has(json::kPrimaryKey)) m.primary.push_back(i);
  }
  // A record that names no primary key is keyed by its "id" column, as the platform's
  // records are.
  if (m.primary.empty()) {
    for (size_t i = 0; i < m.columns.size(); ++i) {
      if (m.columns[i].name == "id") {
        m.primary.push_back(i);
        break;
      }
    }
  }
}

}  // namespace detail
}  // namespace velqor::service::reldb
