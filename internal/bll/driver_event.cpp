/*
 * Turns driver reports into stored events and background flow starts, and joins stored events with
 * platform records when they are read. A report goes through Handler and Create into the model and
 * only then to StartFlows, so a failed schema lookup or store starts no flow. StartFlows and its
 * tasks share pending_, raised before a task is queued and lowered when it ends or is refused. Get
 * and Query convert the stored rows first, then put platform records in place of the bare ids.
 */
#include "internal/bll/driver_event.h"

#include <map>
#include <utility>
#include <vector>

#include "errors/format.h"
#include "internal/bll/driver_instruct.h"
#include "logger/logger.h"

namespace velqor::bll {

namespace {

using service::reldb::QueryOption;

}  // namespace

// tasks_ reads options_, which the declaration order in the header initialises first. A thread
// count of 0 is raised to 1. As the last member, tasks_ is destroyed first, while the members its
// tasks use still exist.
DriverEvent::DriverEvent(std::shared_ptr<model::DriverEvent> events,
                         std::shared_ptr<DriverEventTrigger> trigger, DriverEventOptions options)
    : events_(std::move(events)),
      trigger_(std::move(trigger)),
      options_(std::move(options)),
      tasks_(std::max<size_t>(options_.trigger_threads, 1), options_.clock) {}

DriverEvent::~DriverEvent() { Shutdown(); }

bool DriverEvent::Shutdown() {
  // Only the first call drains. A later one, such as the destructor's after an explicit Shutdown,
  // returns at once and tells whether triggers are still pending.
  if (shut_.exchange(true)) return pending_.load() == 0;
  return tasks_.Drain(options_.drain);
}

Error DriverEvent::Handler(const Context& ctx, const std::string& project_id,
                           const service::entitys::DriverEvent& report) {
  // Fixed before the platform is asked, so a slow schema lookup does not shift an event that takes
  // the clock's time.
  std::string time = entity::FormTime(ReportTime(report.UnixTime, *options_.clock));
  auto schema = events_->Platform().GetTableSchema(ctx, project_id, report.Table);
  if (!schema.ok()) {
    logger::WithContext(ctx).Errorf(kEventTableLog, report.Table, schema.error().Text());
    return errors::Wrap400Response(schema.error(), kCodeEventTable);
  }
  entity::DriverEventSchema form;
  form.Event = report.EventId;
  form.Table = std::move(schema).value();
  form.TableData = {{"id", report.Id}};
  form.Data = report.Data;
  form.Time = std::move(time);
  if (Error e = Create(ctx, project_id, form)) {
    logger::WithContext(ctx).Errorf(kEventSaveLog, e.Text());
    return e;
  }
  StartFlows(project_id, report);
  return {};
}

void DriverEvent::StartFlows(const std::string& project_id,
                             const service::entitys::DriverEvent& report) {
  if (!trigger_) {
    logger::Debugf(kEventNoTrigger, report.Table, report.Id);
    return;
  }
  // Counted before queuing so that the backlog never grows past its bound.
  if (pending_.fetch_add(1) >= options_.trigger_backlog) {
    // fetch_add gave the count before this event: with a backlog of 2, counts 0 and 1 go on and 2
    // is refused. Without giving the place back, the backlog would stay full for good.
    pending_.fetch_sub(1);
    int64_t refused = ++refused_;
    if (refused == 1 || refused % 1000 == 0) {
      logger::Errorf(kEventBacklogFull, options_.trigger_backlog, refused, report.Table, report.Id);
    }
    return;
  }
  // project_id and report are copied, as the caller's objects may be gone when the task runs. The
  // context comes from the pool, so the flow does not depend on that of the driver's call.
  bool queued = tasks_.Go([this, project_id, report](const Context& task_ctx) {
    Context ctx = logger::NewTDContext(
        logger::NewPMContext(task_ctx, project_id, std::string(kEventFlowModule)), report.Table,
        report.Id);
    if (Error e = trigger_->TriggerExecDriverEvent(ctx, project_id, report)) {
      logger::WithContext(logger::NewErrorContext(ctx, e))
          .Errorf(kEventTriggerLog, report.Table, report.Id);
    }
    // Lowered last, after a failure is logged, so a count of 0 means the log records are written
    // too.
    pending_.fetch_sub(1);
  });
  if (!queued) pending_.fetch_sub(1);  // shutting down: no new flows
}

Error DriverEvent::Create(const Context& ctx, const std::string& project_id,
                          entity::DriverEventSchema& form) {
  VELQOR_ASSIGN_OR_RETURN(entity::DriverEvent row, entity::ToEntity(form));
  VELQOR_RETURN_IF_ERROR(events_->Create(ctx, project_id, &row));
  form.ID = row.ID;
  return {};
}

Error DriverEvent::Update(const Context& ctx, const std::string& project_id,
                          const std::string& id, const entity::DriverEventSchema& form) {
  VELQOR_ASSIGN_OR_RETURN(entity::DriverEvent row, entity::ToEntity(form));
  VELQOR_RETURN_IF_ERROR(events_->Update(ctx, project_id, id, std::move(row)));
  return {};
}

Error DriverEvent::Replace(const Context& ctx, const std::string& project_id,
                           const std::string& id, const entity::DriverEventSchema& form) {
  VELQOR_ASSIGN_OR_RETURN(entity::DriverEvent row, entity::ToEntity(form));
  VELQOR_RETURN_IF_ERROR(events_->Replace(ctx, project_id, id, std::move(row)));
  return {};
}

Error DriverEvent::Delete(const Context& ctx, const std::string& project_id,
                          const std::string& id) {
  return events_->Delete(ctx, project_id, id);
}

Result<entity::DriverEventSchema> DriverEvent::Get(const Context& ctx,
                                                   const std::string& project_id,
                                                   const std::string& id) {
  VELQOR_ASSIGN_OR_RETURN(entity::DriverEvent row, events_->Get(ctx, project_id, id));
  VELQOR_ASSIGN_OR_RETURN(entity::DriverEventSchema form, entity::FromEntity(&row));
  if (row.Table.empty() || row.TableData.empty()) return form;
  model::PlatformRecords& platform = events_->Platform();
  auto schema = platform.GetTableSchema(ctx, project_id, row.Table);
  if (!schema.ok()) return errors::Wrap400Response(schema.error(), kCodeEventSchema);
  auto device = platform.GetTableData(ctx, project_id, entity::RecordID(*schema), row.TableData);
  if (!device.ok()) return errors::Wrap400Response(device.error(), kCodeEventDevices);
  form.Table = std::move(schema).value();
  form.TableData = std::move(device).value();
  return form;
}

Result<EventList> DriverEvent::Query(const Context& ctx, const std::string& project_id,
                                     const QueryOption& query) {
  VELQOR_ASSIGN_OR_RETURN(auto rows, events_->Query(ctx, project_id, query));
  EventList out;
  out.count = rows.count;
  // Grouping costs two platform calls per table instead of two per row: three rows on t1 and one
  // on t2 take four calls, not eight. A device with several events is listed several times.
  std::map<std::string, std::vector<std::string>> devices_of;  // table id -> device ids
  for (const auto& row : rows.items) {
    VELQOR_ASSIGN_OR_RETURN(auto form, entity::FromEntity(&row));
    if (!row.Table.empty() && !row.TableData.empty()) devices_of[row.Table].push_back(row.TableData);
    // Forms keep the order of the rows, because the join below pairs out.items[i] with
    // rows.items[i] by index.
    out.items.push_back(std::move(form));
  }
  if (devices_of.empty()) return out;
  logger::Debugf(kEventDevicesLog, nlohmann::json(devices_of).dump());
  model::PlatformRecords& platform = events_->Platform();
  for (const auto& [table_id, device_ids] : devices_of) {
    auto schema = platform.GetTableSchema(ctx, project_id, table_id);
    if (!schema.ok()) return errors::Wrap400Response(schema.error(), kCodeEventSchema);
    nlohmann::json doc = {{"filter", {{"id", device_ids}}}, {"project", {{"id", 1}, {"name", 1}}}};
    auto devices = platform.QueryTableDataByTableId(ctx, project_id, table_id, doc);
    if (!devices.ok()) return errors::Wrap400Response(devices.error(), kCodeEventDevices);
    std::map<std::string, nlohmann::json> found;
    for (auto& d : *devices) {
      if (!d.is_object()) continue;
      auto id = d.find("id");
      // Empty ids are left out, so a row of this table that names no device, and is looked up by
      // an empty TableData, finds no match.
      if (id != d.end() && id->is_string() && !id->get<std::string>().empty()) {
        found.emplace(id->get<std::string>(), std::move(d));
      }
    }
    for (size_t i = 0; i < out.items.size(); ++i) {
      if (rows.items[i].Table != table_id) continue;
      auto it = found.find(rows.items[i].TableData);
      // Table stays a bare id here too, although the schema has been read.
      if (it == found.end()) continue;
      out.items[i].Table = *schema;
      out.items[i].TableData = it->second;
    }
  }
  return out;
}

Result<Started<std::shared_ptr<DriverEvent>>> NewDriverEvent(
    std::shared_ptr<model::DriverEvent> events, std::shared_ptr<DriverEventTrigger> trigger,
    DriverEventOptions options) {
  auto bll = std::make_shared<DriverEvent>(std::move(events), std::move(trigger), std::move(options));
  // A weak pointer, so that the clean-up does not keep the object alive. If the object is gone,
  // its destructor has already run Shutdown.
  std::weak_ptr<DriverEvent> weak = bll;
  return Started<std::shared_ptr<DriverEvent>>{bll, [weak] {
                                                 if (auto b = weak.lock()) b->Shutdown();
                                               }};
}

}  // namespace velqor::bll
