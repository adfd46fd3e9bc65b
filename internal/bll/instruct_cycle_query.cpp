// The archived-record query of the plan scheduler: archived command records joined with their
// users, tables, devices and status logs.
#include "errors/format.h"
#include "internal/bll/driver_instruct.h"
#include "internal/bll/instruct_cycle.h"

namespace velqor::bll {

namespace {

constexpr char kLogUsers[] = "查询指令清除归档配置: 用户数组=%+v";
constexpr char kLogNoUserID[] = "查询指令清除归档配置: 用户ID为空";
constexpr char kLogTables[] = "查询指令清除归档配置: 记录数组=%+v";
// The %s takes the table id as the record holds it, so a record of table t2 that cannot be read
// logs 表=t2.
constexpr char kLogTable[] = "查询指令清除归档配置: 表=%s. 查询表错误";
constexpr char kLogTableRecords[] = "查询指令清除归档配置: 表=%s. 查询表记录错误";
constexpr char kLogNoInstructID[] = "查询指令清除归档配置: instructId不存在";
constexpr char kLogNoSerial[] = "查询指令清除归档配置: serialNo不存在";
constexpr char kLogNoRelation[] = "查询指令清除归档配置: 无流水号";
constexpr char kLogNoID[] = "查询指令清除归档配置: id不存在";

}  // namespace

Result<model::Listing<entity::DriverInstructSchema>> InstructCycle::Query(const Context& ctx,
                                                                         const std::string& project_id,
                                                                         service::reldb::QueryOption q) {
  // The "time" operands are rewritten inside q.Filter before any read, so a value such as
  // 2030/01/01 is answered as a 400 and the store is not asked.
  if (Error e = model::RewriteTimeFilter(q.Filter))
    return errors::Wrap400Response(e, kCodeArchiveTime);
  // A projection that leaves out id gets it added, because the join needs the id to tie relations
  // and logs to a record. The caller then sees id in the answer too. An empty projection stays
  // empty.
  if (!q.Project.empty() && !q.Project.count("id")) q.Project["id"] = 1;
  VELQOR_ASSIGN_OR_RETURN(auto rows, model_->QueryArcInstruct(ctx, project_id, q));
  // Relations and logs come from the archive tables, through lambdas that hold ctx and project_id
  // by reference, so this object must not outlive the call.
  const RecordLogStores archive{
      .relations = [&](const auto& rq) { return model_->QueryArcInstructRelation(ctx, project_id, rq); },
      .logs = [&](const auto& lq) { return model_->QueryArcInstructLog(ctx, project_id, lq); }};
  const RecordJoinLines lines{.users = kLogUsers,
                              .user_without_id = kLogNoUserID,
                              .tables = kLogTables,
                              .table_failed = kLogTable,
                              .devices_failed = kLogTableRecords,
                              .relation_without_record = kLogNoInstructID,
                              .relation_without_serial = kLogNoSerial,
                              .record_without_id = kLogNoID,
                              .record_without_relation = kLogNoRelation};
  return JoinRecords(ctx, project_id, std::move(rows), *platform_, archive, lines);
}

}  // namespace velqor::bll
