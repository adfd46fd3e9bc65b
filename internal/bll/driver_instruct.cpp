#include "internal/bll/driver_instruct.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "errors/format.h"
#include "logger/logger.h"

namespace velqor::bll {

namespace {

using service::reldb::QueryOption;

// {"filter": {"id": ids}, "project": {"id": 1, "name": 1}}: the platform records by id.
nlohmann::json ByIDs(const std::vector<std::string>& ids) {
  return {{"filter", {{"id", ids}}}, {"project", {{"id", 1}, {"name", 1}}}};
}

// The device filter: a device id selects the records whose stored list holds exactly it.
nlohmann::json DeviceFilter(const nlohmann::json& v) {
  if (v.is_string()) return service::reldb::MakeListElement(v.get<std::string>());
  return {{"$regex", v}};
}

}  // namespace

json::TimePoint ReportTime(const std::optional<int64_t>& unix_ms, const Clock& clock) {
  // The driver's number is clamped before it becomes nanoseconds, which overflow past 2262.
  constexpr int64_t kLatestMillis = kLatestReportSeconds * 1000;
  if (unix_ms && *unix_ms > 0) {
    return json::TimePoint(std::chrono::milliseconds(std::min(*unix_ms, kLatestMillis)));
  }
  return clock.Now();
}

DriverInstruct::DriverInstruct(std::shared_ptr<model::DriverInstruct> instructs,
                               std::shared_ptr<model::DriverInstructLog> logs)
    : instructs_(std::move(instructs)), logs_(std::move(logs)) {}

Error DriverInstruct::Create(const Context& ctx, const std::string& project_id,
                             entity::DriverInstructSchema& form) {
  VELQOR_ASSIGN_OR_RETURN(entity::DriverInstruct row, entity::ToEntity(form));
  VELQOR_RETURN_IF_ERROR(instructs_->Create(ctx, project_id, &row));
  form.ID = row.ID;
  return {};
}

Error DriverInstruct::Update(const Context& ctx, const std::string& project_id,
                             const std::string& id, const entity::DriverInstructSchema& form) {
  VELQOR_ASSIGN_OR_RETURN(entity::DriverInstruct row, entity::ToEntity(form));
  VELQOR_RETURN_IF_ERROR(instructs_->Update(ctx, project_id, id, row));
  return {};
}

Error DriverInstruct::Replace(const Context& ctx, const std::string& project_id,
                              const std::string& id, const entity::DriverInstructSchema& form) {
  VELQOR_ASSIGN_OR_RETURN(entity::DriverInstruct row, entity::ToEntity(form));
  VELQOR_RETURN_IF_ERROR(instructs_->Replace(ctx, project_id, id, std::move(row)));
  return {};
}

Error DriverInstruct::Delete(const Context& ctx, const std::string& project_id,
                             const std::string& id) {
  return instructs_->Delete(ctx, project_id, id);
}

Result<entity::DriverInstructSchema> DriverInstruct::Get(const Context& ctx,
                                                         const std::string& project_id,
                                                         const std::string& id) {
  VELQOR_ASSIGN_OR_RETURN(entity::DriverInstruct row, instructs_->Get(ctx, project_id, id));
  VELQOR_ASSIGN_OR_RETURN(entity::DriverInstructSchema form, entity::FromEntity(&row));
  model::PlatformRecords& platform = instructs_->Platform();
  if (!row.Table.empty()) {
    auto schema = platform.GetTableSchema(ctx, project_id, row.Table);
    if (!schema.ok()) return errors::Wrap400Response(schema.error(), kCodeInstructTable);
    form.Table = std::move(schema).value();
  }
  if (form.TableData && !form.TableData->empty()) {
    if (row.Table.empty()) {
      return errors::NewResponseWithField(400, "", kCodeInstructNoTable, nlohmann::json::object(),
                                          kInstructNoTable);
    }
    nlohmann::json& first = form.TableData->front();
    auto device = platform.GetTableData(ctx, project_id, row.Table, first["id"].get<std::string>());
    if (!device.ok()) return errors::Wrap400Response(device.error(), kCodeInstructDevice);
    first = std::move(device).value();
  }
  if (!row.User.empty()) {
    auto user = platform.GetUser(ctx, project_id, row.User);
    if (!user.ok()) return errors::Wrap400Response(user.error(), kCodeInstructUser);
    form.User = std::move(user).value();
  }
  return form;
}

Result<InstructList> DriverInstruct::Query(const Context& ctx, const std::string& project_id,
                                           const QueryOption& query) {
  QueryOption q = query;
  if (Error e = model::RewriteTimeFilter(q.Filter))
    return errors::Wrap400Response(e, kCodeInstructQueryTime);
  if (auto it = q.Filter.find("tableData"); it != q.Filter.end()) {
    it->second = DeviceFilter(it->second);
  }
  if (auto it = q.Filter.find("tableDataId"); it != q.Filter.end()) {
    nlohmann::json device = DeviceFilter(it->second);
    q.Filter.erase(it);
    q.Filter["tableData"] = std::move(device);
  }
  VELQOR_ASSIGN_OR_RETURN(auto rows, instructs_->Query(ctx, project_id, q));

  InstructList out;
  out.count = rows.count;
  std::vector<std::string> record_ids;
  std::vector<std::string> user_ids;
  std::map<std::string, std::vector<std::string>> devices_of;  // table id -> device ids
  for (const auto& row : rows.items) {
    VELQOR_ASSIGN_OR_RETURN(auto form, entity::FromEntity(&row));
    record_ids.push_back(row.ID);
    if (!row.User.empty()) user_ids.push_back(row.User);
    if (!row.Table.empty()) {
      auto& list = devices_of[row.Table];
      if (row.TableData) {
        auto ids = entity::DeviceIDs(*row.TableData);
        if (!ids.ok()) return errors::Wrap400Response(ids.error(), kCodeInstructDevices);
        list.insert(list.end(), ids->begin(), ids->end());
      }
    }
    out.items.push_back(std::move(form));
  }
  model::PlatformRecords& platform = instructs_->Platform();

  if (!user_ids.empty()) {
    auto users = platform.QueryUser(ctx, project_id, ByIDs(user_ids));
    if (!users.ok()) return errors::Wrap400Response(users.error(), kCodeInstructUser);
    std::map<std::string, json::Raw> by_id;
    for (auto& u : *users) {
      std::string uid = entity::RecordID(u);
      if (!uid.empty()) by_id.emplace(std::move(uid), std::move(u));
    }
    for (size_t i = 0; i < out.items.size(); ++i) {
      auto it = by_id.find(rows.items[i].User);
      if (it != by_id.end()) out.items[i].User = it->second;
    }
  }

  for (const auto& [table_id, device_ids] : devices_of) {
    auto schema = platform.GetTableSchema(ctx, project_id, table_id);
    if (!schema.ok()) continue;  // the records keep the table's id alone
    std::map<std::string, nlohmann::json> found;
    if (!device_ids.empty()) {
      auto devices = platform.QueryTableData(ctx, project_id, table_id, ByIDs(device_ids));
      if (!devices.ok()) {
        logger::WithContext(logger::NewErrorContext(ctx, devices.error()))
            .Errorf(kInstructDeviceQuery, table_id);
      } else {
        for (auto& d : *devices) {
          auto id = d.is_object() ? d.find("id") : d.end();
          if (d.is_object() && id != d.end() && id->is_string()) {
            found.emplace(id->get<std::string>(), std::move(d));
          }
        }
      }
    }
    for (size_t i = 0; i < out.items.size(); ++i) {
      const entity::DriverInstruct& row = rows.items[i];
      if (row.Table != table_id) continue;
      out.items[i].Table = *schema;
      if (found.empty() || !row.TableData) continue;
      auto ids = entity::DeviceIDs(*row.TableData);
      if (!ids.ok()) return errors::Wrap400Response(ids.error(), kCodeInstructDevices);
      if (ids->empty()) continue;
      std::vector<nlohmann::json> listed;
      for (const auto& id : *ids) {
        if (auto it = found.find(id); it != found.end()) listed.push_back(it->second);
      }
      if (listed.empty()) {
        out.items[i].TableData.reset();
      } else {
        out.items[i].TableData = std::move(listed);
      }
    }
  }

  if (record_ids.empty()) return out;
  QueryOption rq;
  rq.Project = {{"id", 1}, {"instructid", 1}, {"serialNo", 1}};
  // A listing without a limit may name more records than one statement can bind.
  VELQOR_ASSIGN_OR_RETURN(auto relations,
                          model::QueryIn<entity::DriverInstructRelation>(
                              rq, "instructid", record_ids, [&](const QueryOption& q) {
                                return logs_->QueryRelations(ctx, project_id, q);
                              }));
  std::map<std::string, std::vector<std::string>> serials_of;  // record id -> serial numbers
  std::vector<std::string> serials;
  for (const auto& rel : relations.items) {
    if (rel.InstructID.empty() || rel.SerialNo.empty()) continue;
    serials_of[rel.InstructID].push_back(rel.SerialNo);
    serials.push_back(rel.SerialNo);
  }
  if (serials.empty()) return out;
  QueryOption lq;
  lq.Project = {{"id", 1}, {"type", 1}, {"serialNo", 1}, {"status", 1}, {"desc", 1}, {"time", 1}};
  lq.Sort = {{"time", 1}};
  VELQOR_ASSIGN_OR_RETURN(auto logs, model::QueryIn<entity::DriverInstructLog>(
                                         lq, "serialNo", serials, [&](const QueryOption& q) {
                                           return logs_->Query(ctx, project_id, q);
                                         }));
  std::map<std::string, std::vector<entity::DriverInstructLogSchema>> logs_of;  // oldest first
  for (const auto& log : logs.items) logs_of[log.SerialNo].push_back(entity::FromEntity(&log));
  for (auto& form : out.items) {
    if (form.ID.empty()) continue;
    auto it = serials_of.find(form.ID);
    if (it == serials_of.end()) continue;
    for (const auto& serial : it->second) {
      auto l = logs_of.find(serial);
      if (l != logs_of.end()) form.Logs.insert(form.Logs.end(), l->second.begin(), l->second.end());
    }
  }
  return out;
}

DriverInstructLog::DriverInstructLog(std::shared_ptr<model::DriverInstructLog> logs,
                                     DriverInstructLogOptions options)
    : logs_(std::move(logs)), options_(std::move(options)) {}

Error DriverInstructLog::Handler(const Context& ctx, const std::string& project_id,
                                 const entity::Log& report) {
  if (options_.close_driver_instruct) return {};
  entity::DriverInstructLogSchema form;
  form.Type = std::string(kDriverLogType);
  form.SerialNo = report.SerialNo;
  form.Status = report.Status;
  form.Desc = report.Desc;
  form.Time = entity::FormTime(ReportTime(report.UnixTime, *options_.clock));
  return Create(ctx, project_id, form);
}

Error DriverInstructLog::Create(const Context& ctx, const std::string& project_id,
                                entity::DriverInstructLogSchema& form) {
  entity::DriverInstructLog row = entity::ToEntity(form);
  VELQOR_RETURN_IF_ERROR(logs_->Create(ctx, project_id, &row));
  form.ID = row.ID;
  return {};
}

Error DriverInstructLog::Update(const Context& ctx, const std::string& project_id,
                                const std::string& id, const entity::DriverInstructLogSchema& form) {
  VELQOR_RETURN_IF_ERROR(logs_->Update(ctx, project_id, id, entity::ToEntity(form)));
  return {};
}

Error DriverInstructLog::Replace(const Context& ctx, const std::string& project_id,
                                 const std::string& id,
                                 const entity::DriverInstructLogSchema& form) {
  VELQOR_RETURN_IF_ERROR(logs_->Replace(ctx, project_id, id, entity::ToEntity(form)));
  return {};
}

Result<entity::DriverInstructLogSchema> DriverInstructLog::Get(const Context& ctx,
                                                               const std::string& project_id,
                                                               const std::string& id) {
  VELQOR_ASSIGN_OR_RETURN(auto row, logs_->Get(ctx, project_id, id));
  return entity::FromEntity(&row);
}

Result<InstructLogList> DriverInstructLog::Query(const Context& ctx, const std::string& project_id,
                                                 const QueryOption& query) {
  VELQOR_ASSIGN_OR_RETURN(auto rows, logs_->Query(ctx, project_id, query));
  InstructLogList out;
  out.count = rows.count;
  for (const auto& row : rows.items) out.items.push_back(entity::FromEntity(&row));
  return out;
}

Error DriverInstructLog::Delete(const Context& ctx, const std::string& project_id,
                                const std::string& id) {
  return logs_->Delete(ctx, project_id, id);
}

}  // namespace velqor::bll
