// The pipeline's records in the command-record tables: the form of each, turned into its row as
// the record store's own Create does, then stored.
#include "internal/bll/command_records.h"

#include "errors/format.h"
#include "json/json.h"

namespace velqor::bll {

namespace {

class StoredRecords final : public CommandRecords {
 public:
  StoredRecords(std::shared_ptr<model::DriverInstruct> records,
                std::shared_ptr<model::DriverInstructLog> logs)
      : records_(std::move(records)), logs_(std::move(logs)) {}

  Error CreateInstruct(const Context& ctx, const std::string& project_id,
                       const InstructRecord& r) override {
    VELQOR_ASSIGN_OR_RETURN(entity::DriverInstruct row, Row(r));
    return records_->Create(ctx, project_id, &row);
  }

  Error CreateInstructWithRelation(const Context& ctx, const std::string& project_id,
                                   const InstructRecord& r, const std::string& serial_no,
                                   bool& relation_failed) override {
    relation_failed = false;
    VELQOR_ASSIGN_OR_RETURN(entity::DriverInstruct row, Row(r));
    entity::DriverInstructRelation relation{"", r.Id, serial_no};
    return records_->CreateWithRelation(ctx, project_id, &row, &relation, relation_failed);
  }

  Error CreateRelation(const Context& ctx, const std::string& project_id,
                       const std::string& instruct_id, const std::string& serial_no) override {
    entity::DriverInstructRelation row{"", instruct_id, serial_no};
    return logs_->CreateInstructLogRelation(ctx, project_id, &row);
  }

  Error CreateStatus(const Context& ctx, const std::string& project_id,
                     const InstructStatus& s) override {
    entity::DriverInstructLogSchema form{s.Id, s.Type, s.SerialNo, s.Status, s.Desc, s.Time};
    entity::DriverInstructLog row = entity::ToEntity(form);
    return logs_->Create(ctx, project_id, &row);
  }

  Result<bool> StatusStored(const Context& ctx, const std::string& project_id,
                            const std::string& id) override {
    Result<entity::DriverInstructLog> row = logs_->Get(ctx, project_id, id);
    // A read of an id that names no row answers an empty one.
    if (row.ok()) return row->ID == id;
    // A missing row, or a missing table (the first write made none), reads as not found.
    const auto* coded = errors::AsResponse(row.error());
    if (coded && coded->Code == errors::kCodeNotFound) return false;
    return row.error();
  }

 private:
  // The record's row, as the record store's own Create makes it from the form.
  static Result<entity::DriverInstruct> Row(const InstructRecord& r) {
    entity::DriverInstructSchema form;
    form.ID = r.Id;
    form.User = entity::RecordWithID(r.UserId);
    form.Table = entity::RecordWithID(r.TableId);
    std::vector<nlohmann::json> devices;
    if (r.DeviceIds.empty()) {
      devices.push_back({{"id", r.DeviceId}});
    } else {
      for (const auto& id : r.DeviceIds) devices.push_back({{"id", id}});
    }
    form.TableData = std::move(devices);
    form.Command = r.Command;
    form.Tag = r.Tag;
    form.Time = r.Time;
    return entity::ToEntity(form);
  }

  std::shared_ptr<model::DriverInstruct> records_;
  std::shared_ptr<model::DriverInstructLog> logs_;
};

}  // namespace

std::shared_ptr<CommandRecords> NewStoredRecords(std::shared_ptr<model::DriverInstruct> records,
                                                 std::shared_ptr<model::DriverInstructLog> logs) {
  return std::make_shared<StoredRecords>(std::move(records), std::move(logs));
}

}  // namespace velqor::bll
