/*
 * Turns the etcd keys under a prefix into JSON documents, one per key and in the order the client
 * returns them. The key's extension picks the decoder, and the first key that fails to decode
 * fails the whole read.
 */
#include "service/etcd/config_source.h"

#include "errors/format.h"
#include "service/config/source.h"

namespace velqor::service::etcd {

namespace {

// "/a.b/c" gives an empty extension, and so does a name ending in a dot.
std::string Extension(const std::string& key) {
  // The extension belongs to the last path segment only.
  auto slash = key.rfind('/');
  std::string base = slash == std::string::npos ? key : key.substr(slash + 1);
  auto dot = base.rfind('.');
  if (dot == std::string::npos) return {};
  return base.substr(dot + 1);
}

}  // namespace

Result<nlohmann::json> DecodeDocument(const std::string& key, const std::string& value) {
  std::string ext = Extension(key);
  nlohmann::json tree;
  if (ext.empty()) {
    tree = nlohmann::json::object();
    // A key without an extension holds a plain string, stored under its full key: "/app/name" with
    // "x" becomes {"/app/name": "x"}.
    tree[key] = value;
    return tree;
  }
  if (ext == "json") {
    // With exceptions off, bad input yields a discarded value.
    tree = nlohmann::json::parse(value, nullptr, false);
    if (tree.is_discarded()) return errors::Errorf("decode etcd key %s: invalid JSON", key);
  } else if (ext == "yaml") {
    auto y = config::YamlToJson(value);
    if (!y.ok()) return errors::Errorf("decode etcd key %s: %s", key, y.error().Text());
    tree = std::move(*y);
  } else {
    return errors::Errorf("unsupported key: %s format: %s", key, ext);
  }
  // A document that is just null counts as an empty map.
  if (tree.is_null()) tree = nlohmann::json::object();
  if (!tree.is_object()) return errors::Errorf("decode etcd key %s: document is not a map", key);
  return tree;
}

Result<std::vector<Document>> ReadDocuments(const Context& ctx, Client& client,
                                            const std::string& prefix) {
  if (prefix.empty()) return errors::New("etcd config path is empty");
  auto got = client.Get(ctx, prefix, true);
  VELQOR_RETURN_IF_ERROR(got);
  std::vector<Document> out;
  for (const auto& kv : got->kvs) {
    auto tree = DecodeDocument(kv.key, kv.value);
    VELQOR_RETURN_IF_ERROR(tree);
    out.push_back({kv.key, std::move(*tree)});
  }
  return out;
}

}  // namespace velqor::service::etcd
