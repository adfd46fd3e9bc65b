#include "apiclient/metadata/metadata.h"

#include "apiclient/api/api.h"

namespace velqor::apiclient::metadata {

Result<MetaData> GetMetaData(const Context& ctx) {
  const Metadata& md = ctx.IncomingMetadata();
  if (md.empty()) return errors::NewMessage(kErrNoMetadata);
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
