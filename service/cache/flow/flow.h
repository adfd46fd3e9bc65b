// The flows of one type in one project, read from the platform's flow service and kept in
// memory for 60 seconds (no Redis level). The list handed out is shared by every caller while
// the entry lives: read-only.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "errors/error.h"
#include "service/cache/cache.h"
#include "service/entitys/catalog/events.h"
#include "service/interfaces/data_aquisition.h"

namespace velqor::service::cache::flow {

using FlowList = std::vector<entitys::FlowSchema>;

inline constexpr std::string_view kErrEntryKind = "类型流程缓存值类型错误";
inline constexpr std::string_view kErrQueryByType = "按类型查询流程错误,%s";

// A miss queries under the caller's ctx; a failed query stores nothing.
Result<std::shared_ptr<const FlowList>> GetByType(const Context& ctx, Caches& caches,
                                                  interfaces::DataAquisitionClient& data,
                                                  const std::string& project,
                                                  const std::string& flowType);

}  // namespace velqor::service::cache::flow
