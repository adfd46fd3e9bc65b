/*
 * Turns the configuration centre's tree and the environment into usable settings. EnvTree makes a
 * tree out of dotted variable names, ExpandPlaceholders replaces ${key:default} text in a merged
 * tree, and Complete uses a section of such a tree to fill settings the caller left empty. That
 * filling is done on JSON documents and read back into the struct, so emptiness is judged on JSON
 * values.
 */
#include "apiclient/config/config.h"

#include <cctype>

#include "apiclient/api/api.h"
#include "errors/format.h"
#include "errors/text.h"
#include "json/json.h"

namespace velqor::apiclient::config {

namespace {

std::string MapText(const std::map<std::string, std::string>& m) {
  std::string s = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) s += ' ';
    first = false;
    s += k + ":" + v;
  }
  return s + "]";
}

// The value at a dotted path; each segment matched exactly first, else without case.
const nlohmann::json* Lookup(const nlohmann::json& tree, std::string_view path) {
  const nlohmann::json* cur = &tree;
  while (!path.empty()) {
    auto dot = path.find('.');
    std::string_view seg = path.substr(0, dot);
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(std::string(seg));
    // Without an exact match, the first key in byte order that differs only in case is taken.
    if (it == cur->end()) {
      it = cur->end();
      for (auto j = cur->begin(); j != cur->end(); ++j) {
        if (text::AsciiEqualFold(j.key(), seg)) {
          it = j;
          break;
        }
      }
      if (it == cur->end()) return nullptr;
    }
    cur = &*it;
    if (dot == std::string_view::npos) break;
    path.remove_prefix(dot + 1);
  }
  return cur;
}

std::string ValueText(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

// With KIND set to project, x-${KIND:tenant} becomes x-project; without it, x-tenant. A missing or
// null key with no default gives nothing. Substituted text is not scanned again.
std::string ExpandText(const std::string& s, const nlohmann::json& root) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    auto start = s.find("${", i);
    if (start == std::string::npos) break;
    // The first closing brace ends the placeholder, so they cannot nest; an unclosed one is copied
    // as it stands by the append after the loop.
    auto end = s.find('}', start + 2);
    if (end == std::string::npos) break;
    out.append(s, i, start - i);
    std::string inner = s.substr(start + 2, end - start - 2);
    std::string key = inner, def;
    // Only the first colon splits, so ${T:10:30} has the default 10:30.
    if (auto colon = inner.find(':'); colon != std::string::npos) {
      key = inner.substr(0, colon);
      def = inner.substr(colon + 1);
    }
    const nlohmann::json* v = Lookup(root, key);
    out += v && !v->is_null() ? ValueText(*v) : def;
    i = end + 1;
  }
  out.append(s, i, std::string::npos);
  return out;
}

void ExpandIn(nlohmann::json& node, const nlohmann::json& root) {
  if (node.is_string()) {
    const std::string& s = node.get_ref<const std::string&>();
    if (s.find("${") != std::string::npos) node = ExpandText(s, root);
  } else if (node.is_object() || node.is_array()) {
    for (auto& child : node) ExpandIn(child, root);
  }
}

}  // namespace

// SK has no entry here, so the text lacks the secret; a new field appears only when added to this
// format.
std::string LogText(const Config& c) {
  std::string services = "map[";
  bool first = true;
  for (const auto& [name, svc] : c.Services) {
    if (!first) services += ' ';
    first = false;
    services += name + ":{Metadata:" + MapText(svc.Metadata) + "}";
  }
  services += "]";
  return Sprintf("{EtcdConfig:%s Metadata:%s Services:%s Type:%s ProjectId:%s AK:%s Timeout:%d Limit:%d Debug:%t}",
                 c.EtcdConfig, MapText(c.Metadata), services, c.Type, c.ProjectId, c.AK, c.Timeout,
                 c.Limit, c.Debug);
}

nlohmann::json EnvTree(char** envp) {
  nlohmann::json tree = nlohmann::json::object();
  for (char** e = envp; e && *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = kv.substr(0, eq);
    // One leading underscore is dropped, so _App.API.ak and App.API.ak set the same value.
    if (!name.empty() && name[0] == '_') name.remove_prefix(1);
    if (name.empty()) continue;
    nlohmann::json* cur = &tree;
    while (true) {
      auto dot = name.find('.');
      std::string seg(name.substr(0, dot));
      if (dot == std::string_view::npos) {
        (*cur)[seg] = std::string(kv.substr(eq + 1));
        break;
      }
      nlohmann::json& next = (*cur)[seg];
      // A plain value in the way gives place to a map: A=1 followed by A.B=2 leaves only A.B.
      if (!next.is_object()) next = nlohmann::json::object();
      cur = &next;
      name.remove_prefix(dot + 1);
    }
  }
  return tree;
}

// If a is ${b}, b is ${c:1} and c is absent, a becomes the raw text ${c:1} and b becomes 1,
// whatever the order of the walk.
void ExpandPlaceholders(nlohmann::json& tree) {
  const nlohmann::json root = tree;  // placeholders read the tree as loaded
  ExpandIn(tree, root);
}

// False and 0 count as empty, so a caller cannot use them to hold off a value from the section.
bool IsEmptyValue(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return true;
    case nlohmann::json::value_t::string: return v.get_ref<const std::string&>().empty();
    case nlohmann::json::value_t::boolean: return !v.get<bool>();
    case nlohmann::json::value_t::number_integer: return v.get<int64_t>() == 0;
    case nlohmann::json::value_t::number_unsigned: return v.get<uint64_t>() == 0;
    case nlohmann::json::value_t::number_float: return v.get<double>() == 0;
    case nlohmann::json::value_t::object:
    case nlohmann::json::value_t::array: return v.empty();
    default: return false;
  }
}

// tree must be a map. A timeout of 7 in it survives a section value of 30, while 0 is replaced by
// 30; maps on both sides are filled entry by entry, and non-empty arrays are kept whole.
void MergeFillEmpty(nlohmann::json& tree, const nlohmann::json& section) {
  if (!section.is_object()) return;
  for (auto it = section.begin(); it != section.end(); ++it) {
    auto have = tree.find(it.key());
    if (have == tree.end() || IsEmptyValue(*have)) {
      tree[it.key()] = it.value();
    } else if (have->is_object() && it.value().is_object() && !it.value().empty()) {
      MergeFillEmpty(*have, it.value());
    }
  }
}

Result<Config> Complete(const Config& given, const nlohmann::json& section) {
  Config out = given;
  if (section.is_object() && !section.empty()) {
    auto text = json::Marshal(given);
    if (!text.ok()) return errors::Wrapf("复制配置错误, %w", text.error());
    nlohmann::json tree = nlohmann::json::parse(*text, nullptr, false);
    if (tree.is_discarded())
      return errors::Wrapf("复制配置错误, %w", errors::New("invalid settings document"));
    MergeFillEmpty(tree, section);
    // nlohmann keeps object keys in ascending byte order, so a lower-case entry of the section
    // follows its camel-case twin and, matched without case, wins.
    if (Error e = json::Unmarshal(tree.dump(), out))
      return errors::Wrapf("复制结构配置错误, %w", e);
  }
  // The default comes after the merge; set earlier, it would count as filled and shut out the
  // section's timeout.
  if (out.Timeout == 0) out.Timeout = kDefaultTimeout;
  return out;
}

}  // namespace velqor::apiclient::config
