/*
 * Stores driver instances through the model and works with the operation service for what lies
 * outside the table: the state and version of running services, and their removal. Writes check
 * for a taken name, and on creation a taken id, before they convert and store the row; if storing
 * fails, the checks run again to find out whether a duplicate was the cause. Queries contact the
 * service when the projection asks for state. Deletion removes the row first and the service's
 * driver second. StoredInstances is a separate lookup that remembers an instance's id and group
 * for a limited time.
 */
#include "internal/bll/driver_instance.h"

#include <map>

#include "base/ids.h"
#include "errors/format.h"
#include "logger/logger.h"

namespace velqor::bll {

namespace {

using service::reldb::QueryOption;

// The two lists differ in runMode alone, so a field added to one normally belongs in the other
// too. Both are built once and live until the program ends, which makes returning a reference
// possible.
const std::vector<std::string>& GroupProjection(bool with_run_mode) {
  static const std::vector<std::string> kWith = {"id",       "name",        "device",  "runMode",
                                                 "driverType", "groupId",   "distributed",
                                                 "disable",  "debug",       "autoReload"};
  static const std::vector<std::string> kWithout = {"id",      "name",        "device",
                                                    "driverType", "groupId",  "distributed",
                                                    "disable", "debug",       "autoReload"};
  return with_run_mode ? kWith : kWithout;
}

QueryOption GroupQuery(const std::string& group_id, bool with_run_mode) {
  QueryOption q;
  q.Filter["groupId"] = group_id;
  for (const auto& k : GroupProjection(with_run_mode)) q.Project[k] = 1;
  return q;
}

// Gives the name under which the service lists an instance. Under k3s, docker or windows, project
// p1, instance d1 and type modbus give p1-d1-modbus; elsewhere it is the instance's own name. A
// query for state must therefore project id, driverType and name, or the lookup by name misses.
std::string ContainerName(const std::string& run_env, const std::string& project_id,
                          const entity::DriverInstanceSchema& inst) {
  if (run_env == "k3s" || run_env == "docker" || run_env == "windows") {
    return project_id + "-" + inst.ID + "-" + inst.DriverType;
  }
  return inst.Name;
}

const OperationCodes kRemoveCodes{kCodeRemoveSigning, 0, kCodeRemoveBadBody, kCodeRemoveRefused};

// A removal that failed after the row was deleted: the same code, status and field, its
// message saying that the instance is gone.
Error AfterRowDeleted(const Error& err) {
  // The error is rebuilt only if the coded error is the outermost one. If there is none, or it
  // sits deeper inside, the whole error is wrapped instead.
  const errors::ResponseError* r = errors::AsResponse(err);
  if (!r || err.impl() != r) return errors::Wrapf(kRemoveAfterDelete, err);
  // A coded error may have an empty message; its text is used then, so that the reason still
  // reaches the caller.
  std::string msg = Sprintf(kRemoveAfterDelete, r->Message.empty() ? err.Text() : r->Message);
  return errors::MakeResponse(errors::WrapText(err, msg), r->StatusCode, r->Field, r->Code, r->Data,
                              msg, false);
}

}  // namespace

DriverInstanceBase::DriverInstanceBase(std::shared_ptr<model::DriverInstance> model,
                                       std::shared_ptr<OperationClient> operation)
    : model_(std::move(model)), operation_(std::move(operation)) {}

// instance is also an output: the generated ids and the user are written into the caller's object,
// and the ids stay there even if a later check fails.
Error DriverInstanceBase::Create(const Context& ctx, const std::string& project_id,
                                 const std::string& user_id,
                                 entity::DriverInstanceSchema& instance) {
  // Filled in before the checks below, which need the final id.
  if (instance.ID.empty()) instance.ID = ids::NewObjectID();
  if (instance.GroupId.empty()) instance.GroupId = ids::NewObjectID();
  if (instance.DriverType.empty())
    return errors::New400ResponseWithField("driverType", kCodeNoDriverType, "%s", kNoDriverType);
  const std::string& mode = instance.RunMode;
  if (mode != "one" && mode != "cluster" && mode != "node") {
    return errors::New400ResponseWithField("runMode", kCodeBadRunMode, "%s", kBadRunMode);
  }
  // Distribution matters for one and cluster only: node with an empty value passes, cluster with
  // an empty value is refused.
  if (mode != "node") {
    const std::string& d = instance.Distributed;
    if (d != "all" && d != "average" && d != "customized") {
      return errors::New400ResponseWithField("distributed", kCodeBadDistributed, "%s",
                                             kBadDistributed);
    }
  }
  VELQOR_RETURN_IF_ERROR(model_->CheckID(ctx, project_id, instance.ID));
  VELQOR_RETURN_IF_ERROR(model_->CheckName(ctx, project_id, instance.ID, instance.Name));
  // Replaces any user the caller put into the instance.
  instance.User = entity::UserWithID(user_id);
  VELQOR_ASSIGN_OR_RETURN(entity::DriverInstance row, entity::ToEntity(instance));
  Error err = model_->Create(ctx, project_id, &row);
  if (!err) return {};
  return AsTheCheckWould(ctx, project_id, instance.ID, instance.Name, true, std::move(err));
}

// Another request can take the id or name between the check and the write, and the store's error
// would not say so plainly. Repeating the checks turns that case into the usual duplicate error.
// Any other outcome of a check, including a failure of its own, is dropped in favour of the
// original err.
Error DriverInstanceBase::AsTheCheckWould(const Context& ctx, const std::string& project_id,
                                          const std::string& id, const std::string& name,
                                          bool new_id, Error err) {
  // Skipped for Update and Replace, whose id is expected to exist already.
  if (new_id) {
    if (Error taken = model_->CheckID(ctx, project_id, id);
        errors::AsResponse(taken) && errors::AsResponse(taken)->Code == model::kCodeInstanceIDTaken) {
      return taken;
    }
  }
  if (name.empty()) return err;
  if (Error taken = model_->CheckName(ctx, project_id, id, name);
      errors::AsResponse(taken) && errors::AsResponse(taken)->Code == model::kCodeInstanceNameTaken) {
    return taken;
  }
  return err;
}

// The id argument wins over any id inside instance. An empty name is not checked, either here or
// after a failed write.
Error DriverInstanceBase::Update(const Context& ctx, const std::string& project_id,
                                 const std::string& id, entity::DriverInstanceSchema instance) {
  instance.ID = id;
  if (!instance.Name.empty()) {
    VELQOR_RETURN_IF_ERROR(model_->CheckName(ctx, project_id, id, instance.Name));
  }
  VELQOR_ASSIGN_OR_RETURN(entity::DriverInstance row, entity::ToEntity(instance));
  auto updated = model_->Update(ctx, project_id, id, std::move(row));
  if (!updated.ok()) return AsTheCheckWould(ctx, project_id, id, instance.Name, false, updated.error());
  return {};
}

// Takes the same steps as Update, with the model's Replace as the write.
Error DriverInstanceBase::Replace(const Context& ctx, const std::string& project_id,
                                  const std::string& id, entity::DriverInstanceSchema instance) {
  instance.ID = id;
  if (!instance.Name.empty()) {
    VELQOR_RETURN_IF_ERROR(model_->CheckName(ctx, project_id, id, instance.Name));
  }
  VELQOR_ASSIGN_OR_RETURN(entity::DriverInstance row, entity::ToEntity(instance));
  auto replaced = model_->Replace(ctx, project_id, id, std::move(row));
  if (!replaced.ok()) return AsTheCheckWould(ctx, project_id, id, instance.Name, false, replaced.error());
  return {};
}

Result<entity::DriverInstanceSchema> DriverInstanceBase::Get(const Context& ctx,
                                                             const std::string& project_id,
                                                             const std::string& id) {
  VELQOR_ASSIGN_OR_RETURN(entity::DriverInstance row, model_->Get(ctx, project_id, id));
  VELQOR_ASSIGN_OR_RETURN(entity::DriverInstanceSchema out, entity::FromEntity(row));
  // The row holds just the user's id, so the user is fetched separately. If that fails, the whole
  // call fails rather than returning an instance with an incomplete user.
  if (row.UserId && !row.UserId->empty()) {
    auto user = model_->Users().GetUser(ctx, project_id, *row.UserId);
    if (!user.ok()) {
      return errors::Wrap400Response(user.error(), model::kCodeInstanceUsers);
    }
    out.User = std::move(user).value();
  }
  return out;
}

Result<model::InstanceList> DriverInstanceBase::Query(const Context& ctx,
                                                      const std::string& project_id,
                                                      QueryOption query) {
  nlohmann::json state;
  // state does not come from the table, so it is taken out of the projection before the model sees
  // it. The value is copied first because erasing invalidates the iterator.
  if (auto it = query.Project.find("state"); it != query.Project.end()) {
    state = it->second;
    query.Project.erase(it);
  }
  VELQOR_ASSIGN_OR_RETURN(model::InstanceList list, model_->Query(ctx, project_id, std::move(query)));
  // Only the number 1 asks for state, as 1 or 1.0; true, a string or a missing entry returns the
  // rows as they are.
  if (!state.is_number() || state.get<double>() != 1) return list;

  // From here on a failure of the service fails the query, although the rows have already been
  // read.
  OperationClient::Request req{"GET", "service", {}, std::nullopt};
  VELQOR_ASSIGN_OR_RETURN(
      ServiceInfo info,
      operation_->Call<ServiceInfo>(ctx, req,
                                    {kCodeStateSigning, 0, kCodeStateBadBody, kCodeStateRefused}));
  logger::Logger log = logger::WithContext(ctx);
  auto info_text = json::Marshal(info);
  log.Infof(kStateListLine, info_text.ok() ? *info_text : std::string());
  // The pointers lead into info.Services, which must not change while the map is in use. If two
  // services share a name, the later one wins.
  std::map<std::string, const ServiceJson*> by_name;
  for (const auto& s : info.Services) by_name[s.Name] = &s;
  for (auto& inst : list.items) {
    std::string name = ContainerName(info.RunEnv, project_id, inst);
    auto inst_text = json::Marshal(inst);
    log.Infof(kStateItemLine, inst_text.ok() ? *inst_text : std::string(), name);
    auto it = by_name.find(name);
    if (it != by_name.end()) {
      inst.State = it->second->State;
      inst.Version = it->second->Version;
    } else {
      // An instance the service does not list gets fixed texts, so state and version are set on
      // every row returned here.
      inst.State = std::string(kStateNone);
      inst.Version = std::string(kVersionNone);
    }
  }
  return list;
}

Error DriverInstanceBase::Delete(const Context& ctx, const std::string& project_id,
                                 const std::string& id) {
  VELQOR_ASSIGN_OR_RETURN(entity::DriverInstance row, model_->Get(ctx, project_id, id));
  // The model reports an unknown id as a row with an empty ID, not as an error.
  if (row.ID.empty()) return errors::ErrNotFound();
  // A removal that cannot be sent at all is refused while the row still stands.
  VELQOR_RETURN_IF_ERROR(operation_->Ready(kRemoveCodes));
  VELQOR_RETURN_IF_ERROR(model_->Delete(ctx, project_id, id));
  // The same joined form as in ContainerName, here used whatever the run environment, and passed
  // through PathSegment as a whole so that it forms one part of the path.
  OperationClient::Request req{
      "DELETE", "driver/" + PathSegment(project_id + "-" + row.ID + "-" + row.DriverType), {},
      std::nullopt};
  auto sent = operation_->Send(ctx, req, kRemoveCodes);
  // The row is already gone, so calling Delete again would end at not found. The error therefore
  // has to say that the instance was deleted although the removal failed.
  if (!sent.ok()) return AfterRowDeleted(sent.error());
  return {};
}

// Asks the model directly, so the service is not involved. An empty group is an error here, unlike
// in QueryDisabledInstance, which returns an empty list.
Result<std::vector<entity::DriverInstanceSchema>> DriverInstanceBase::QueryInstance(
    const Context& ctx, const std::string& project_id, const std::string& group_id) {
  VELQOR_ASSIGN_OR_RETURN(model::InstanceList list,
                          model_->Query(ctx, project_id, GroupQuery(group_id, true)));
  if (list.items.empty()) return errors::New400Response(kCodeNoInstance, "%s", kNoInstance);
  return std::move(list.items);
}

Result<std::vector<entity::DriverInstanceSchema>> DriverInstanceBase::QueryOneOrClusterInstance(
    const Context& ctx, const std::string& project_id, const std::string& group_id) {
  QueryOption q = GroupQuery(group_id, false);
  // Excludes node instead of listing one and cluster, so a row with some other run mode is
  // returned as well.
  q.Filter["runMode"] = nlohmann::json{{"$ne", "node"}};
  VELQOR_ASSIGN_OR_RETURN(model::InstanceList list, Query(ctx, project_id, std::move(q)));
  if (list.items.empty()) return errors::New400Response(kCodeNoInstance, "%s", kNoInstance);
  return std::move(list.items);
}

Result<std::vector<std::string>> DriverInstanceBase::QueryDisabledInstance(
    const Context& ctx, const std::string& project_id, const std::string& group_id) {
  QueryOption q;
  q.Filter["groupId"] = group_id;
  q.Filter["disable"] = true;
  // The result uses nothing but the ids; the remaining fields are read and dropped.
  for (const char* k : {"id", "name", "device", "groupId", "distributed", "debug", "autoReload"}) {
    q.Project[k] = 1;
  }
  VELQOR_ASSIGN_OR_RETURN(model::InstanceList list, Query(ctx, project_id, std::move(q)));
  std::vector<std::string> ids;
  ids.reserve(list.items.size());
  for (auto& item : list.items) ids.push_back(std::move(item.ID));
  return ids;
}

// Answers from the cache until an entry expires and otherwise reads the row. A change of group can
// thus go unseen for up to ttl_: with 5 seconds, an entry stored at second 10 is served until just
// before second 15.
Result<InstanceRef> StoredInstances::Get(const Context& ctx, const std::string& project_id,
                                         const std::string& id) {
  auto key = std::make_pair(project_id, id);
  {
    // The lock covers the lookup but not the read of the row, so a slow read does not block other
    // callers. Two callers missing at once may both read, and the later one overwrites the entry.
    std::lock_guard lk(mu_);
    auto it = cache_.find(key);
    if (it != cache_.end() && clock_->Now() < it->second.until) return it->second.ref;
  }
  auto row = model_->Get(ctx, project_id, id);
  if (!row.ok()) {
    // A project without its tables yet has no instances.
    const auto* coded = errors::AsResponse(row.error());
    // Returned as an empty reference without an error, the same as an unknown id, and likewise not
    // cached.
    if (coded && coded->Code == errors::kCodeNotFound) return InstanceRef{};
    return row.error();
  }
  InstanceRef ref{row->ID, row->GroupId};
  if (ref.ID.empty()) return ref;  // not remembered: it may be created any moment
  std::lock_guard lk(mu_);
  Clock::TimePoint now = clock_->Now();
  // Expired entries are swept once 4096 are held. Live ones stay, so the map can grow past that
  // number while none has expired.
  if (cache_.size() >= 4096) std::erase_if(cache_, [&](const auto& e) { return e.second.until <= now; });
  cache_[key] = Entry{ref, now + ttl_};
  return ref;
}

}  // namespace velqor::bll
