// The access objects of the command-record tables (one database or schema per project; on
// SQLite one shared namespace): DriverInstruct over "driver_instruct", DriverInstructLog over
// "driver_instruct_log" and "driver_instruct_relations".
//
// Every operation takes the caller's Context first and the project id second. A Create of a
// row without id gives it a new 24-hex object id, written back into the caller's row; a row
// with an id keeps it. Get of an id that no row has answers an empty row, Delete of one is no
// error; the store's not-found error (100030002) means the project's database or table does
// not exist. Store errors come back unchanged.
//
// Query reads a copy of the caller's document, never the document itself, so one document can
// serve concurrent queries: text members of filter["time"] become local times (a text of
// another shape than "2006-01-02 15:04:05" fails the query before the store is asked), and,
// unless the document groups, "id" joins the projection, so a document without projection reads
// the ids alone. QueryRelations adds nothing.
//
// Stateless and lock-free; the database orders concurrent writes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "errors/error.h"
#include "internal/model/entity/driver_instruct.h"
#include "internal/model/model/platform_records.h"
#include "internal/model/model/record_query.h"
#include "service/reldb/client.h"
#include "service/reldb/query.h"

namespace velqor::model {

inline constexpr std::string_view DriverInstructTable = entity::kDriverInstructTable;
inline constexpr std::string_view DriverInstructLogTable = entity::kDriverInstructLogTable;
inline constexpr std::string_view DriverInstructRelationTable =
    entity::kDriverInstructRelationTable;

inline constexpr int64_t kCodeInstructNoRow = 130040008;
inline constexpr int64_t kCodeInstructTime = 130040009;
inline constexpr int64_t kCodeInstructLogNoRow = 130050008;
inline constexpr int64_t kCodeInstructLogTime = 130050009;
inline constexpr int64_t kCodeRelationNoRow = 130050010;
inline constexpr std::string_view kNoData = "数据为空";
inline constexpr std::string_view kNoRelation = "关系数据为空";

class DriverInstruct {
 public:
  // platform serves the joins of the business object.
  DriverInstruct(std::shared_ptr<service::reldb::Client> db,
                 std::shared_ptr<PlatformRecords> platform);

  // Null row: 130040008.
  Error Create(const Context& ctx, const std::string& project_id, entity::DriverInstruct* row);
  // The record and its relation (see DriverInstructLog::CreateInstructLogRelation) committed
  // together: a reader never sees one without the other, and a failure leaves neither. A
  // project's first write, which meets missing tables or columns, makes them first (table
  // changes do not belong in a transaction on every store) and then commits the two together
  // as well. `relation_failed` tells which of the two failed. Null rows: 130040008, 130050010.
  Error CreateWithRelation(const Context& ctx, const std::string& project_id,
                           entity::DriverInstruct* row, entity::DriverInstructRelation* relation,
                           bool& relation_failed);
  // The row's set members into the row id; a row that carries another id changes nothing.
  Result<int64_t> Update(const Context& ctx, const std::string& project_id, const std::string& id,
                         const entity::DriverInstruct& row);
  // Every column of the row into the row id (inserted under it when none has it).
  Result<int64_t> Replace(const Context& ctx, const std::string& project_id,
                          const std::string& id, entity::DriverInstruct row);
  Error Delete(const Context& ctx, const std::string& project_id, const std::string& id);
  Result<entity::DriverInstruct> Get(const Context& ctx, const std::string& project_id,
                                     const std::string& id);
  // A "time" text that does not read: 130040009 carrying the reader's text.
  Result<Listing<entity::DriverInstruct>> Query(const Context& ctx, const std::string& project_id,
                                                const service::reldb::QueryOption& query);

  PlatformRecords& Platform() const { return *platform_; }

 private:
  std::shared_ptr<service::reldb::Client> db_;
  std::shared_ptr<PlatformRecords> platform_;
};

class DriverInstructLog {
 public:
  explicit DriverInstructLog(std::shared_ptr<service::reldb::Client> db);

  // Null row: 130050008.
  Error Create(const Context& ctx, const std::string& project_id, entity::DriverInstructLog* row);
  Result<int64_t> Update(const Context& ctx, const std::string& project_id, const std::string& id,
                         const entity::DriverInstructLog& row);
  Result<int64_t> Replace(const Context& ctx, const std::string& project_id,
                          const std::string& id, entity::DriverInstructLog row);
  Error Delete(const Context& ctx, const std::string& project_id, const std::string& id);
  Result<entity::DriverInstructLog> Get(const Context& ctx, const std::string& project_id,
                                        const std::string& id);
  // A "time" text that does not read: 130050009 carrying the reader's text.
  Result<Listing<entity::DriverInstructLog>> Query(const Context& ctx,
                                                   const std::string& project_id,
                                                   const service::reldb::QueryOption& query);
  // The relation rows the document selects; nothing is added to the document.
  Result<Listing<entity::DriverInstructRelation>> QueryRelations(
      const Context& ctx, const std::string& project_id, const service::reldb::QueryOption& query);
  // Links a command record to the serial number of one execution. Null row: 130050010.
  Error CreateInstructLogRelation(const Context& ctx, const std::string& project_id,
                                  entity::DriverInstructRelation* row);

 private:
  std::shared_ptr<service::reldb::Client> db_;
};

}  // namespace velqor::model
