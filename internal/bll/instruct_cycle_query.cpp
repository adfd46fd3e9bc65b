// The archived-record query of the plan scheduler: archived command records joined with their
// users, tables, devices and status logs.
#include <map>

#include "errors/format.h"
#include "internal/bll/instruct_cycle.h"
#include "logger/logger.h"

namespace velqor::bll {

namespace {

constexpr char kLogUsers[] = "查询指令清除归档配置: 用户数组=%+v";
constexpr char kLogNoUserID[] = "查询指令清除归档配置: 用户ID为空";
constexpr char kLogTables[] = "查询指令清除归档配置: 记录数组=%+v";
constexpr char kLogTable[] = "查询指令清除归档配置: 表=%s. 查询表错误";
constexpr char kLogTableRecords[] = "查询指令清除归档配置: 表=%s. 查询表记录错误";
constexpr char kLogNoInstructID[] = "查询指令清除归档配置: instructId不存在";
constexpr char kLogNoSerial[] = "查询指令清除归档配置: serialNo不存在";
constexpr char kLogNoRelation[] = "查询指令清除归档配置: 无流水号";
constexpr char kLogNoID[] = "查询指令清除归档配置: id不存在";

nlohmann::json IdNameQuery(const std::vector<std::string>& ids) {
  return {{"filter", {{"id", ids}}}, {"project", {{"id", 1}, {"name", 1}}}};
}

std::string MapText(const std::map<std::string, std::vector<std::string>>& m) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ' ';
    first = false;
    out += k + ":" + entity::ListText(v);
  }
  return out + "]";
}

std::string IdOf(const nlohmann::json& record) {
  auto it = record.is_object() ? record.find("id") : record.end();
  return record.is_object() && it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Result<model::Listing<entity::DriverInstructSchema>> InstructCycle::Query(const Context& ctx,
                                                                         const std::string& project_id,
                                                                         service::reldb::QueryOption q) {
  if (Error e = model::RewriteTimeFilter(q.Filter))
    return errors::Wrap400Response(e, kCodeArchiveTime);
  if (!q.Project.empty() && !q.Project.count("id")) q.Project["id"] = 1;
  VELQOR_ASSIGN_OR_RETURN(auto rows, model_->QueryArcInstruct(ctx, project_id, q));

  model::Listing<entity::DriverInstructSchema> out;
  out.count = rows.count;
  std::vector<std::string> ids, users;
  std::map<std::string, std::vector<std::string>> devices;  // table id -> device ids
  std::vector<std::vector<std::string>> rowDevices;
  for (const auto& row : rows.items) {
    VELQOR_ASSIGN_OR_RETURN(entity::DriverInstructSchema s, entity::FromEntity(&row));
    out.items.push_back(std::move(s));
    if (!row.ID.empty()) ids.push_back(row.ID);
    if (!row.User.empty()) users.push_back(row.User);
    std::vector<std::string> listed;
    if (row.TableData && !row.TableData->empty()) {
      auto got = entity::DeviceIDs(*row.TableData);
      if (!got.ok()) return errors::Wrap400Response(got.error(), kCodeArchiveDevices);
      listed = std::move(*got);
    }
    if (!row.Table.empty()) {
      auto& all = devices[row.Table];
      all.insert(all.end(), listed.begin(), listed.end());
    }
    rowDevices.push_back(std::move(listed));
  }

  // Users.
  if (!users.empty()) {
    logger::WithContext(ctx).Debugf(kLogUsers, entity::ListText(users));
    auto found = platform_->QueryUser(ctx, project_id, IdNameQuery(users));
    if (!found.ok()) return errors::Wrap400Response(found.error(), kCodeArchiveUsers);
    std::map<std::string, json::Raw> byId;
    for (const auto& u : *found) {
      std::string id = entity::RecordID(u);
      if (id.empty()) {
        logger::WithContext(ctx).Warnf(kLogNoUserID);
        continue;
      }
      byId[id] = u;
    }
    for (size_t i = 0; i < rows.items.size(); ++i) {
      auto it = byId.find(rows.items[i].User);
      if (it != byId.end()) out.items[i].User = it->second;
    }
  }

  // Tables and their devices.
  if (!devices.empty()) {
    logger::WithContext(ctx).Debugf(kLogTables, MapText(devices));
    for (const auto& [table, deviceIds] : devices) {
      auto schema = platform_->GetTableSchema(ctx, project_id, table);
      if (!schema.ok()) {
        logger::WithContext(logger::NewErrorContext(ctx, schema.error())).Errorf(kLogTable, table);
        continue;
      }
      std::map<std::string, nlohmann::json> found;
      if (!deviceIds.empty()) {
        auto records = platform_->QueryTableData(ctx, project_id, table, IdNameQuery(deviceIds));
        if (!records.ok()) {
          logger::WithContext(logger::NewErrorContext(ctx, records.error())).Errorf(kLogTableRecords, table);
        } else {
          for (const auto& r : *records) found[IdOf(r)] = r;
        }
      }
      for (size_t i = 0; i < rows.items.size(); ++i) {
        if (rows.items[i].Table != table) continue;
        out.items[i].Table = *schema;
        if (found.empty() || rowDevices[i].empty()) continue;
        std::vector<nlohmann::json> listed;
        for (const auto& id : rowDevices[i]) {
          auto it = found.find(id);
          if (it != found.end()) listed.push_back(it->second);
        }
        out.items[i].TableData = std::move(listed);
      }
    }
  }

  // Status logs, per execution in relation order, each execution's in time order.
  if (!ids.empty()) {
    service::reldb::QueryOption rq;
    rq.Project = {{"id", 1}, {"instructid", 1}, {"serialNo", 1}};
    // A listing without a limit may name more records than one statement can bind.
    VELQOR_ASSIGN_OR_RETURN(auto relations,
                            model::QueryIn<entity::DriverInstructRelation>(
                                rq, "instructid", ids, [&](const service::reldb::QueryOption& q) {
                                  return model_->QueryArcInstructRelation(ctx, project_id, q);
                                }));
    std::map<std::string, std::vector<std::string>> serialsOf;
    std::vector<std::string> serials;
    for (const auto& r : relations.items) {
      if (r.InstructID.empty()) {
        logger::WithContext(ctx).Warnf(kLogNoInstructID);
        continue;
      }
      if (r.SerialNo.empty()) {
        logger::WithContext(ctx).Warnf(kLogNoSerial);
        continue;
      }
      serialsOf[r.InstructID].push_back(r.SerialNo);
      serials.push_back(r.SerialNo);
    }
    std::map<std::string, std::vector<entity::DriverInstructLogSchema>> logsOf;
    if (!serials.empty()) {
      service::reldb::QueryOption lq;
      lq.Sort = {{"time", 1}};
      lq.Project = {{"id", 1}, {"type", 1}, {"serialNo", 1}, {"status", 1}, {"desc", 1}, {"time", 1}};
      VELQOR_ASSIGN_OR_RETURN(auto logs,
                              model::QueryIn<entity::DriverInstructLog>(
                                  lq, "serialNo", serials, [&](const service::reldb::QueryOption& q) {
                                    return model_->QueryArcInstructLog(ctx, project_id, q);
                                  }));
      for (const auto& l : logs.items) logsOf[l.SerialNo].push_back(entity::FromEntity(&l));
    }
    for (auto& s : out.items) {
      if (s.ID.empty()) {
        logger::WithContext(ctx).Warnf(kLogNoID);
        continue;
      }
      auto it = serialsOf.find(s.ID);
      if (it == serialsOf.end()) {
        logger::WithContext(ctx).Warnf(kLogNoRelation);
        continue;
      }
      for (const auto& serial : it->second) {
        auto l = logsOf.find(serial);
        if (l != logsOf.end()) s.Logs.insert(s.Logs.end(), l->second.begin(), l->second.end());
      }
    }
  }
  return out;
}

}  // namespace velqor::bll
