/*
 * Keeps settings in one tree of JSON maps, with letter case folded both on merging and on lookup.
 * Merge lowers the keys of the incoming tree and MergeInto lays it over the stored one; Get
 * follows a dotted path down. The mutex guards the tree, and readers are given copies, so no
 * reference to it outlives the lock.
 */
#include "service/config/store.h"

#include "errors/format.h"
#include "errors/text.h"

namespace velqor::service::config {

namespace {

void MergeInto(nlohmann::json& dst, const nlohmann::json& src, bool keep_sections) {
  for (const auto& [k, v] : src.items()) {
    auto it = dst.find(k);
    if (it != dst.end() && it->is_object() && v.is_object()) {
      MergeInto(*it, v, keep_sections);
    } else if (it != dst.end() && it->is_object() && keep_sections && !v.is_object()) {
      // The text is dropped without an error: "oops" for app.redis leaves the Redis map as it was.
      continue;
    } else {
      dst[k] = v;
    }
  }
}

}  // namespace

nlohmann::json LowerKeys(const nlohmann::json& tree) {
  if (tree.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    // Keys come in byte order, capitals first, so of "App" and "app" the latter counts as the
    // later one.
    for (const auto& [k, v] : tree.items()) {
      std::string lk = text::AsciiLower(k);
      auto lv = LowerKeys(v);
      auto it = out.find(lk);
      // Two keys equal but for case in one tree: maps merge, otherwise the later one wins.
      if (it != out.end() && it->is_object() && lv.is_object()) MergeInto(*it, lv, false);
      else out[lk] = std::move(lv);
    }
    return out;
  }
  if (tree.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& v : tree) out.push_back(LowerKeys(v));
    return out;
  }
  return tree;
}

Error KeyStore::Merge(const nlohmann::json& tree, bool keep_sections) {
  if (!tree.is_object()) return errors::Errorf("cannot merge a %s into the key store", decode::KindName(tree));
  // Done before locking, so readers do not wait for the copying.
  nlohmann::json lower = LowerKeys(tree);
  std::lock_guard lk(mu_);
  MergeInto(tree_, lower, keep_sections);
  return {};
}

nlohmann::json KeyStore::Tree() const {
  std::lock_guard lk(mu_);
  return tree_;
}

std::optional<nlohmann::json> KeyStore::Get(std::string_view path) const {
  std::lock_guard lk(mu_);
  const nlohmann::json* cur = &tree_;
  size_t start = 0;
  // With "<=", a trailing dot as in "app." looks up an empty key instead of returning the section.
  while (start <= path.size()) {
    size_t dot = path.find('.', start);
    std::string key = text::AsciiLower(
        path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (!cur->is_object()) return std::nullopt;
    auto it = cur->find(key);
    if (it == cur->end()) return std::nullopt;
    cur = &*it;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return *cur;
}

void KeyStore::Reset() {
  std::lock_guard lk(mu_);
  tree_ = nlohmann::json::object();
}

KeyStore& Store() {
  // Never deleted, so it stays usable while other static objects are destroyed at exit.
  static KeyStore* s = new KeyStore("配置存储");
  return *s;
}

}  // namespace velqor::service::config
