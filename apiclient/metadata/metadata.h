// What an incoming gRPC call says about its project and its caller.
#pragma once

#include <string>

#include "base/context.h"
#include "errors/error.h"
#include "json/record.h"

namespace velqor::apiclient::metadata {

struct MetaData {
  std::string ProjectId;
  std::string Token;
  VELQOR_FIELDS(MetaData, VELQOR_F(ProjectId, "projectId"), VELQOR_F(Token, "token"))
};

inline constexpr char kErrNoMetadata[] = "无法获取元数据";

// The first "authorization" and "x-request-project" values of the call's incoming metadata;
// a missing key leaves its field empty. Fails with "无法获取元数据" only when the context
// carries no incoming metadata at all; an empty set gives empty fields.
Result<MetaData> GetMetaData(const Context& ctx);

}  // namespace velqor::apiclient::metadata
