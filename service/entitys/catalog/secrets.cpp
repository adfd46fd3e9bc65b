/*
 * Removes password members from JSON records in place and reports whether any went.
 * StripUserSecrets uses the holder to find where users sit and follows parents until one is
 * absent; each user it reaches goes to StripUser, which searches the whole tree below.
 * StripUserSecretsText does the same for encoded text.
 */
#include "service/entitys/catalog/secrets.h"

#include "errors/text.h"

namespace velqor::service::entitys {

namespace {

bool StripUser(nlohmann::json& j) {
  bool removed = false;
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end();) {
      if (text::AsciiEqualFold(it.key(), "password") ||
          text::AsciiEqualFold(it.key(), "passwordSum")) {
        // erase returns the iterator of the next member, so only the other branch advances.
        it = j.erase(it);
        removed = true;
      } else {
        removed |= StripUser(it.value());
        ++it;
      }
    }
  } else if (j.is_array()) {
    for (auto& v : j) removed |= StripUser(v);
  }
  return removed;
}

// The member `key` of an object, stripped as a record of `holder`.
bool StripMember(nlohmann::json& j, const char* key, UserHolder holder) {
  auto it = j.find(key);
  return it != j.end() && StripUserSecrets(*it, holder);
}

}  // namespace

bool StripUserSecrets(nlohmann::json& record, UserHolder holder) {
  if (record.is_array()) {
    bool removed = false;
    for (auto& r : record) removed |= StripUserSecrets(r, holder);
    return removed;
  }
  if (!record.is_object()) return false;
  switch (holder) {
    case UserHolder::kUser:
      return StripUser(record);
    case UserHolder::kDept: {
      bool removed = StripMember(record, "users", UserHolder::kUser);
      // The call stands left of || so that it runs even when users already lost something.
      return StripMember(record, "parent", UserHolder::kDept) || removed;
    }
    case UserHolder::kRole:
      return StripMember(record, "users", UserHolder::kUser);
    case UserHolder::kTableSchema: {
      bool removed = StripMember(record, "creator", UserHolder::kUser);
      return StripMember(record, "catalog", UserHolder::kCatalog) || removed;
    }
    case UserHolder::kCatalog: {
      bool removed = StripMember(record, "user", UserHolder::kUser);
      return StripMember(record, "parent", UserHolder::kCatalog) || removed;
    }
  }
  return false;
}

bool StripUserSecretsText(std::string& text, UserHolder holder) {
  if (text.empty()) return false;
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !StripUserSecrets(doc, holder)) return false;
  // The compact dump sorts keys and drops whitespace, so more than the removed members can change.
  text = doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return true;
}

}  // namespace velqor::service::entitys
