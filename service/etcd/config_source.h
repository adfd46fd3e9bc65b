// Settings documents kept in etcd: every key that begins with a prefix is one document,
// decoded by the extension of its name ("json", "yaml"). The settings loader merges the
// trees beneath the file and the environment.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "errors/error.h"
#include "service/etcd/client.h"

namespace velqor::service::etcd {

struct Document {
  std::string key;
  nlohmann::json tree;  // an object
};

// Decodes one document by its key's extension: "json" and "yaml" give their tree; a key
// without an extension gives {key: the raw text}, which sets no setting; any other extension
// fails.
Result<nlohmann::json> DecodeDocument(const std::string& key, const std::string& value);

// Reads every key under prefix, in key order, and decodes each. An empty prefix fails.
Result<std::vector<Document>> ReadDocuments(const Context& ctx, Client& client,
                                            const std::string& prefix);

}  // namespace velqor::service::etcd
