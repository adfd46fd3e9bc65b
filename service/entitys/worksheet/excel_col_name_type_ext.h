// The description of one worksheet column: its key, value and storage types, relation, format
// and enumerated values. Worksheet queries and the dynamic time words read it to know which
// columns hold times (a non-empty Format) and in which layout.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"

namespace velqor::service::entitys {

struct ExcelColNameTypeExt {
  std::string Name;         // the column's key
  std::string DataType;     // the column's value type
  std::string FieldType;    // the kind of relation
  bool Required = false;
  std::string RelateTo;     // the related table
  std::string DbType;       // the storage type
  std::string Format;       // e.g. "date"; not empty for time columns
  std::string Layout;       // the time layout of the column's texts
  std::string RelateName;   // the member of the related record that names it
  std::string SpecialObj;
  bool Unique = false;
  bool IsForeign = false;
  std::string RelateField;
  std::optional<std::vector<std::string>> Enum1;       // null when absent
  std::optional<std::vector<std::string>> Enum_title1;  // titles of Enum1, same order

  VELQOR_FIELDS(ExcelColNameTypeExt,
                VELQOR_F(Name, "name"), VELQOR_F(DataType, "type"),
                VELQOR_F(FieldType, "fieldType"), VELQOR_F(Required, "required"),
                VELQOR_F(RelateTo, "relateTo"), VELQOR_F(DbType, "dbType"),
                VELQOR_F(Format, "format"), VELQOR_F(Layout, "layout"),
                VELQOR_F(RelateName, "relateName"), VELQOR_F(SpecialObj, "specialObj"),
                VELQOR_F(Unique, "unique"), VELQOR_F(IsForeign, "isForeign"),
                VELQOR_F(RelateField, "relateField"), VELQOR_F(Enum1, "enum1"),
                VELQOR_F(Enum_title1, "enum_title1"))
};

// Column name -> description.
using ExcelColNameTypeExtMap = std::map<std::string, ExcelColNameTypeExt>;

}  // namespace velqor::service::entitys
