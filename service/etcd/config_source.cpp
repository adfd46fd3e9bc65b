#include "service/etcd/config_source.h"

#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cmath>

#include "errors/format.h"

namespace velqor::service::etcd {

namespace {

std::string Extension(const std::string& key) {
  // The extension belongs to the last path segment only.
  auto slash = key.rfind('/');
  std::string base = slash == std::string::npos ? key : key.substr(slash + 1);
  auto dot = base.rfind('.');
  if (dot == std::string::npos) return {};
  return base.substr(dot + 1);
}

bool ParseInt(std::string_view s, int64_t& out) {
  int base = 10;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && s[1] == 'o') {
    base = 8;
    s.remove_prefix(2);
  }
  if (s.empty()) return false;
  uint64_t u = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), u, base);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return false;
  if (neg) {
    if (u > static_cast<uint64_t>(INT64_MAX) + 1) return false;
    out = static_cast<int64_t>(0 - u);
  } else {
    if (u > static_cast<uint64_t>(INT64_MAX)) return false;
    out = static_cast<int64_t>(u);
  }
  return true;
}

bool ParseFloat(const std::string& s, double& out) {
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf") {
    out = INFINITY;
    return true;
  }
  if (s == "-.inf" || s == "-.Inf" || s == "-.INF") {
    out = -INFINITY;
    return true;
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") {
    out = NAN;
    return true;
  }
  if (s.find_first_of("0123456789") == std::string::npos) return false;
  const char* b = s.data();
  if (*b == '+') ++b;
  auto r = std::from_chars(b, s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

nlohmann::json Scalar(const YAML::Node& n) {
  const std::string& s = n.Scalar();
  // A tag of "!" marks a quoted (non-plain) scalar: always a text.
  if (n.Tag() == "!") return s;
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  int64_t i;
  if (ParseInt(s, i)) return i;
  double d;
  if (ParseFloat(s, d)) return d;
  return s;
}

nlohmann::json Convert(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      return nullptr;
    case YAML::NodeType::Scalar:
      return Scalar(n);
    case YAML::NodeType::Sequence: {
      nlohmann::json a = nlohmann::json::array();
      for (const auto& item : n) a.push_back(Convert(item));
      return a;
    }
    case YAML::NodeType::Map: {
      nlohmann::json o = nlohmann::json::object();
      for (const auto& kv : n) o[kv.first.as<std::string>()] = Convert(kv.second);
      return o;
    }
  }
  return nullptr;
}

}  // namespace

Result<nlohmann::json> YamlToJson(const std::string& text) {
  try {
    YAML::Node root = YAML::Load(text);
    return Convert(root);
  } catch (const YAML::Exception& e) {
    return errors::New(Sprintf("yaml: %s", e.what()));
  }
}

Result<nlohmann::json> DecodeDocument(const std::string& key, const std::string& value) {
  std::string ext = Extension(key);
  nlohmann::json tree;
  if (ext.empty()) {
    tree = nlohmann::json::object();
    tree[key] = value;
    return tree;
  }
  if (ext == "json") {
    tree = nlohmann::json::parse(value, nullptr, false);
    if (tree.is_discarded()) return errors::Errorf("decode etcd key %s: invalid JSON", key);
  } else if (ext == "yaml") {
    auto y = YamlToJson(value);
    if (!y.ok()) return errors::Errorf("decode etcd key %s: %s", key, y.error().Text());
    tree = std::move(*y);
  } else {
    return errors::Errorf("unsupported key: %s format: %s", key, ext);
  }
  if (tree.is_null()) tree = nlohmann::json::object();
  if (!tree.is_object()) return errors::Errorf("decode etcd key %s: document is not a map", key);
  return tree;
}

Result<std::vector<Document>> ReadDocuments(const Context& ctx, Client& client,
                                            const std::string& prefix) {
  if (prefix.empty()) return errors::New("etcd config path is empty");
  auto got = client.Get(ctx, prefix, true);
  if (!got.ok()) return got.error();
  std::vector<Document> out;
  for (const auto& kv : got->kvs) {
    auto tree = DecodeDocument(kv.key, kv.value);
    if (!tree.ok()) return tree.error();
    out.push_back({kv.key, std::move(*tree)});
  }
  return out;
}

}  // namespace velqor::service::etcd
