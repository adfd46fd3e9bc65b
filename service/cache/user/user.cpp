#include "service/cache/user/user.h"

#include <optional>
#include <vector>

#include "json/json.h"
#include "service/entitys/catalog/secrets.h"

namespace velqor::service::cache {

namespace {

// When the marker field is not set yet: the value, then the marker, in one step on the server.
// A script is not rolled back when a command in it fails, hence the value first: a failed write
// of the value leaves no marker behind.
constexpr const char* kMarkAndSet = R"(
if redis.call('HEXISTS', KEYS[1], ARGV[1]) == 1 then
  return 0
end
redis.call('HSET', KEYS[2], ARGV[1], ARGV[2])
redis.call('HSET', KEYS[1], ARGV[1], '0')
return 1
)";

const redisdb::Script& MarkAndSetScript() {
  static const redisdb::Script kScript(kMarkAndSet);
  return kScript;
}

Error MarkAndSet(const Context& ctx, redisdb::Client& redis, const std::string& hash,
                 const std::string& field, const std::string& value) {
  const redisdb::Script& script = MarkAndSetScript();
  std::vector<std::string> keys = {GetKey({hash, "lock"}), hash};
  std::vector<std::string> args = {field, value};
  auto run = [&](redisdb::Cmd cmd) -> Result<redisdb::Reply> {
    auto p = redis.Pipeline();
    p->Do(std::move(cmd));
    auto r = p->Exec(ctx);
    VELQOR_RETURN_IF_ERROR(r);
    return std::move(r->front());
  };
  auto r = run(script.EvalSha(keys, args));
  if (r.ok() && r->ErrorIs("NOSCRIPT")) r = run(script.Eval(keys, args));
  VELQOR_RETURN_IF_ERROR(r);
  if (r->ErrorIs("CROSSSLOT")) {
    // A cluster keeps the two hashes apart: the same steps one by one, still value before
    // marker, so a failure between them leaves no marker. Two writers may then both write
    // the value, which is the same user.
    auto marked = redis.HMGet(ctx, keys[0], {field});
    VELQOR_RETURN_IF_ERROR(marked);
    if (!marked->empty() && marked->front()) return {};
    VELQOR_RETURN_IF_ERROR(redis.HSet(ctx, hash, redisdb::FieldValues{{field, value}}));
    VELQOR_RETURN_IF_ERROR(redis.HSetNX(ctx, keys[0], field, "0"));
    return {};
  }
  if (r->IsError()) return errors::New(r->str);
  return {};
}

// Memory, then Redis, then the platform with the write-back `store`; the record is kept in
// memory and shared. Records that hold users lose the users' secrets first, whichever of the
// two they came from: the Redis hashes are shared with other services.
template <class T, class Store>
Result<std::shared_ptr<const T>> ReadThrough(const Context& ctx, MemoryCache& memory,
                                             redisdb::Client& redis,
                                             interfaces::DataAquisitionClient& data,
                                             const std::string& project, const std::string& hash,
                                             const std::string& kind, const std::string& id,
                                             std::optional<entitys::UserHolder> holder,
                                             Store store) {
  VELQOR_RETURN_IF_ERROR(CheckHashPart(project));
  std::string key = GetKey({project, id});
  if (auto hit = memory.Get(key)) {
    if (auto* v = std::any_cast<std::shared_ptr<const T>>(&*hit)) return *v;
  }
  auto record = std::make_shared<T>();
  auto stored = redis.HGet(ctx, GetKey({project, hash}), id);
  if (!stored.ok() && !stored.error().Is(redisdb::Nil())) {
    return errors::Errorf(kErrRedisRead, stored.error());
  }
  if (stored.ok()) {
    if (holder) entitys::StripUserSecretsText(*stored, *holder);
    if (Error e = json::Unmarshal(*stored, *record)) return errors::Errorf(kErrDecodeStored, e);
  } else {
    nlohmann::json answer;
    auto bytes = data.Get(ctx, kind, project, id, &answer);
    if (bytes.ok() && holder) entitys::StripUserSecretsText(*bytes, *holder);
    if (bytes.ok() && !bytes->empty()) {
      if (Error e = json::Unmarshal(*bytes, *record)) bytes = e;
    }
    if (!bytes.ok()) return errors::Errorf(kErrPlatformRead, bytes.error());
    if (Error e = store(*record, *bytes)) return errors::Errorf(kErrWriteBack, e);
  }
  std::shared_ptr<const T> shared = std::move(record);
  memory.Set(key, shared, kEntryLifetime);
  return shared;
}

}  // namespace

namespace user {

Error Set(const Context& ctx, redisdb::Client& redis, const std::string& project,
          const std::string& tableName, const std::string& userId,
          const entitys::UserSchema& user) {
  auto text = json::Marshal(user);
  if (!text.ok()) return errors::Errorf(kErrEncode, text.error());
  if (Error e = MarkAndSet(ctx, redis, GetKey({project, tableName}), userId, *text)) {
    return errors::Errorf(kErrLock, e);
  }
  auto file = [&](const std::string& id, std::string_view kind) -> Error {
    if (Error e = CheckHashPart(id)) return errors::Errorf(kErrDataLock, e);
    if (Error e = MarkAndSet(ctx, redis, GetKey({project, id, kind}), userId, *text)) {
      return errors::Errorf(kErrDataLock, e);
    }
    return {};
  };
  for (const auto& d : user.Department) VELQOR_RETURN_IF_ERROR(file(d.Id, "dept"));
  for (const auto& r : user.Roles) VELQOR_RETURN_IF_ERROR(file(r.Id, "role"));
  return {};
}

Result<std::shared_ptr<const entitys::UserSchema>> Get(const Context& ctx, Caches& caches,
                                                       redisdb::Client& redis,
                                                       interfaces::DataAquisitionClient& data,
                                                       const std::string& project,
                                                       const std::string& userId) {
  return ReadThrough<entitys::UserSchema>(
      ctx, caches.userCache, redis, data, project, "user", "user", userId, entitys::UserHolder::kUser,
      [&](const entitys::UserSchema& u, const std::string&) {
        return Set(ctx, redis, project, "user", userId, u);
      });
}

}  // namespace user

namespace department {

Result<std::shared_ptr<const entitys::DeptSchema>> Get(const Context& ctx, Caches& caches,
                                                       redisdb::Client& redis,
                                                       interfaces::DataAquisitionClient& data,
                                                       const std::string& project,
                                                       const std::string& deptId) {
  return ReadThrough<entitys::DeptSchema>(
      ctx, caches.deptCache, redis, data, project, "dept", "dept", deptId, entitys::UserHolder::kDept,
      [&](const entitys::DeptSchema&, const std::string& bytes) {
        return Update(ctx, redis, project, "dept", deptId, bytes);
      });
}

}  // namespace department

namespace system_variable {

Result<std::shared_ptr<const entitys::SystemVariableSchema>> Get(
    const Context& ctx, Caches& caches, redisdb::Client& redis,
    interfaces::DataAquisitionClient& data, const std::string& project, const std::string& id) {
  return ReadThrough<entitys::SystemVariableSchema>(
      ctx, caches.systemVariableCache, redis, data, project, "system_variable", "systemVariable",
      id, std::nullopt, [&](const entitys::SystemVariableSchema&, const std::string& bytes) {
        return Update(ctx, redis, project, "system_variable", id, bytes);
      });
}

}  // namespace system_variable

}  // namespace velqor::service::cache
