// The secrets of platform users, removed wherever a record read from the platform or from a
// shared cache carries a user: "password" and "passwordSum" (letter case aside) leave a user
// record at every depth. Records that hold users lose them only at their user positions, so a
// table whose schema has a column named "password" keeps it:
//   user          the record itself, at every depth (its roles and departments included)
//   department    "users", and "parent" as a department
//   role          "users"
//   table schema  "creator", and "catalog" as a catalogue
//   catalogue     "user", and "parent" as a catalogue
// A list of records is taken record by record; other values are left as they are.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace velqor::service::entitys {

enum class UserHolder { kUser, kDept, kRole, kTableSchema, kCatalog };

// True when anything was removed.
bool StripUserSecrets(nlohmann::json& record, UserHolder holder);

// The same over JSON text, re-encoded only when something was removed, so that other texts
// keep their exact bytes; text that is not JSON is left as it is. True when re-encoded.
bool StripUserSecretsText(std::string& text, UserHolder holder);

}  // namespace velqor::service::entitys
