// The process-wide key store: one tree of maps that every settings source is merged into.
// Keys are kept in lower case, so that lookups and decoding ignore letter case. Merging a tree
// puts its keys over the store's: maps are merged key by key at every depth, every other value
// (lists included) replaces what was there.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "errors/error.h"
#include "service/config/decode.h"

namespace velqor::service::config {

class KeyStore {
 public:
  explicit KeyStore(std::string name) : name_(std::move(name)) {}

  // Begins the merge and decode messages of the loading steps.
  const std::string& Name() const { return name_; }

  // Merges tree (a map) into the store. With keep_sections a text never replaces a map: the
  // environment cannot wipe a whole section by a variable that happens to share its name.
  Error Merge(const nlohmann::json& tree, bool keep_sections = false);

  // A copy of the whole tree.
  nlohmann::json Tree() const;
  // The value at a dotted path such as "App.API", in any letter case.
  std::optional<nlohmann::json> Get(std::string_view path) const;

  // Decodes the whole tree into rec (see decode.h).
  template <class T>
  Error Decode(T& rec) const {
    return DecodeTree(Tree(), rec);
  }

  // Empties the store (tests).
  void Reset();

 private:
  const std::string name_;
  mutable std::mutex mu_;
  nlohmann::json tree_ = nlohmann::json::object();
};

// The process's key store.
KeyStore& Store();

// A copy of tree with every map key in lower case.
nlohmann::json LowerKeys(const nlohmann::json& tree);

}  // namespace velqor::service::config
