// GetTableSchemaColsNameMap: the column descriptions of a table from its schema's
// "properties".
#include <algorithm>
#include <cctype>
#include <map>

#include "service/cache/table/table.h"
#include "service/entitys/catalog/worksheets.h"
#include "service/flow/flow.h"
#include "service/util/formatx/formatx.h"

namespace velqor::service::flow {

namespace {

// The pair a column description takes from a known kind: table goes to RelateTo, name to
// RelateName.
struct Related {
  std::string_view table;
  std::string_view name;
};

// Keys match by exact case, so "Department" is found and "department" is not.
const std::map<std::string_view, Related>& RelateToKinds() {
  static const std::map<std::string_view, Related> kKinds = {
      {"Node", {"node", "name"}},       {"Model", {"model", "name"}},
      {"User", {"user", "name"}},       {"Department", {"dept", "name"}},
      {"Role", {"role", "name"}},       {"Warning", {"warning", "desc"}}};
  return kKinds;
}

// Absent and not-a-text both give null. The pointer leads into o, so it holds only while o lives
// unchanged.
const std::string* Text(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char holding a UTF-8 byte can be.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The first element of fields that is an object with a text "key".
const std::string* FirstKey(const nlohmann::json& fields) {
  // Null means no usable key; DescribeRelation then leaves RelateName as it was.
  if (!fields.is_array()) return nullptr;
  for (const auto& f : fields) {
    if (!f.is_object()) continue;
    if (const std::string* k = Text(f, "key")) return k;
  }
  return nullptr;
}

// Tries three forms in order and stops at the first present: a text "relateTo", an object
// "relate", then "fieldType".
void DescribeRelation(const nlohmann::json& p, entitys::ExcelColNameTypeExt& d) {
  if (const std::string* r = Text(p, "relateTo")) {
    auto it = RelateToKinds().find(*r);
    if (it != RelateToKinds().end()) {
      d.RelateTo = it->second.table;
      d.RelateName = it->second.name;
    }
    // Set for unknown kinds too. "Department" gives RelateTo "dept", RelateName "name" and
    // FieldType "department"; an unlisted "Foo" gives only FieldType "foo".
    d.FieldType = Lower(*r);
    return;
  }
  auto rel = p.find("relate");
  if (rel != p.end() && rel->is_object()) {
    auto fields = rel->find("fields");
    bool hasFields = fields != rel->end();
    if (const std::string* id = Text(*rel, "id")) {
      d.RelateTo = *id;
      d.FieldType = *id;
      if (hasFields && fields->is_array()) {
        for (const auto& f : *fields) {
          if (!f.is_object()) continue;
          // No break here, so the last key wins, while FirstKey below takes the first: keys "a",
          // "b" give RelateField "b" and, without a "relateName", RelateName "a".
          if (const std::string* k = Text(f, "key")) d.RelateField = *k;
        }
      }
    }
    if (const std::string* name = Text(*rel, "relateName")) {
      d.RelateName = *name;
    } else if (hasFields) {
      if (const std::string* k = FirstKey(*fields)) d.RelateName = *k;
    }
    // Once "relate" is an object, "fieldType" is not looked at, even if "relate" had no "id".
    return;
  }
  if (const std::string* t = Text(p, "fieldType")) d.SpecialObj = *t;
}

// "layout" counts only with the format "custom", and the enum lists only with the field type
// "select"; otherwise they are ignored.
void DescribeString(const nlohmann::json& p, entitys::ExcelColNameTypeExt& d) {
  if (const std::string* f = Text(p, "format")) {
    d.Format = *f;
    if (*f == "custom") {
      if (const std::string* l = Text(p, "layout")) d.Layout = *l;
    }
  }
  if (const std::string* t = Text(p, "fieldType")) {
    d.FieldType = *t;
    if (*t == "select") {
      auto e = p.find("enum1");
      if (e != p.end() && e->is_array()) d.Enum1 = util::formatx::InterfaceListToStringList(*e);
      auto et = p.find("enum_title1");
      if (et != p.end() && et->is_array()) {
        d.Enum_title1 = util::formatx::InterfaceListToStringList(*et);
      }
    }
  }
}

}  // namespace

// Only a failed table load is an error. A table without a schema or without an object "properties"
// gives an empty map, and a property that is no object or has no text "type" is skipped.
Result<ExcelColNameTypeExtMap> GetTableSchemaColsNameMap(const Context& ctx, const Deps& deps,
                                                         const std::string& projectId,
                                                         const std::string& id) {
  VELQOR_ASSIGN_OR_RETURN(
      std::shared_ptr<const entitys::TableSchema> table,
      cache::table::Get<entitys::TableSchema>(ctx, *deps.caches, *deps.redis, *deps.data,
                                              projectId, id));
  ExcelColNameTypeExtMap out;
  if (!table->Schema) return out;
  auto props = table->Schema->find("properties");
  if (props == table->Schema->end() || !props->second.is_object()) return out;
  for (const auto& [name, p] : props->second.items()) {
    if (!p.is_object()) continue;
    const std::string* type = Text(p, "type");
    if (!type) continue;
    entitys::ExcelColNameTypeExt d;
    d.Name = name;
    d.DataType = *type;
    auto need = p.find("need");
    // A "need" that is not a boolean leaves the field's default, whereas Unique below is assigned
    // either way.
    if (need != p.end() && need->is_boolean()) d.Required = need->get<bool>();
    if (*type == "array" || *type == "object") {
      DescribeRelation(p, d);
    } else if (*type == "number") {
      if (const std::string* db = Text(p, "dbType")) d.DbType = *db;
    } else if (*type == "string") {
      DescribeString(p, d);
    }
    auto unique = p.find("unique");
    d.Unique = unique != p.end() && unique->is_boolean() && unique->get<bool>();
    d.IsForeign = true;
    const std::string* key = Text(p, "key");
    // The property's "key" is the map key if it is a text, while d.Name keeps the property's own
    // name: "p1" with key "k1" is stored under "k1" with Name "p1". If two properties give the
    // same key, the later one replaces the earlier.
    out[key ? *key : name] = std::move(d);
  }
  return out;
}

}  // namespace velqor::service::flow
