// The access object of the table "driver_event" (one database or schema per project; on
// SQLite one shared namespace).
//
// Every operation takes the caller's Context first and the project id second. Create of a row
// without id gives it a new 24-hex object id, written back; Update and Replace address the
// given id whatever the row carries. Get of an id that no row has answers an empty row. Query
// reads a copy of the caller's document: text members of filter["time"] become local times
// (another shape than "2006-01-02 15:04:05" fails with the plain error "时间范围字段格式错误:"
// and the reader's text); nothing is added to the projection, so a document without one reads
// every column. Store errors come back unchanged. Stateless and lock-free.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "errors/error.h"
#include "internal/model/entity/driver_event.h"
#include "internal/model/model/driver_instruct.h"
#include "internal/model/model/platform_records.h"
#include "internal/model/model/record_query.h"
#include "service/reldb/client.h"
#include "service/reldb/query.h"

namespace velqor::model {

inline constexpr std::string_view DriverEventTable = entity::kDriverEventTable;
inline constexpr std::string_view kEventTimeFilter = "时间范围字段格式错误:";

class DriverEvent {
 public:
  // platform serves the lookups of the business object.
  DriverEvent(std::shared_ptr<service::reldb::Client> db, std::shared_ptr<PlatformRecords> platform);

  // Null row: 130020008 "数据为空".
  Error Create(const Context& ctx, const std::string& project_id, entity::DriverEvent* row);
  Result<int64_t> Update(const Context& ctx, const std::string& project_id, const std::string& id,
                         entity::DriverEvent row);
  Result<int64_t> Replace(const Context& ctx, const std::string& project_id,
                          const std::string& id, entity::DriverEvent row);
  Error Delete(const Context& ctx, const std::string& project_id, const std::string& id);
  Result<entity::DriverEvent> Get(const Context& ctx, const std::string& project_id,
                                  const std::string& id);
  Result<Listing<entity::DriverEvent>> Query(const Context& ctx, const std::string& project_id,
                                             const service::reldb::QueryOption& query);

  PlatformRecords& Platform() const { return *platform_; }

 private:
  std::shared_ptr<service::reldb::Client> db_;
  std::shared_ptr<PlatformRecords> platform_;
};

}  // namespace velqor::model
