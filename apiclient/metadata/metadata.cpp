#include "apiclient/metadata/metadata.h"

#include "apiclient/api/api.h"

namespace velqor::apiclient::metadata {

namespace {

// Some layer of ctx set incoming metadata, even an empty set.
bool HasIncoming(const Context& ctx) {
  for (const detail::ContextNode* n = ctx.node().get(); n; n = n->parent.get()) {
    if (n->kind == detail::ContextNode::Kind::kIncoming) return true;
  }
  return false;
}

}  // namespace

Result<MetaData> GetMetaData(const Context& ctx) {
  // An empty set is metadata too: only a context that carries none fails.
  if (!HasIncoming(ctx)) return errors::NewMessage(kErrNoMetadata);
  const Metadata& md = ctx.IncomingMetadata();
  MetaData out;
  // Equal keys keep their order of insertion: the lower bound is the first value.
  auto first = [&](const char* key) -> std::string {
    auto it = md.lower_bound(key);
    return it != md.end() && it->first == key ? it->second : std::string();
  };
  out.Token = first(api::kAuthorizationKey);
  out.ProjectId = first(api::kProjectKey);
  return out;
}

}  // namespace velqor::apiclient::metadata
