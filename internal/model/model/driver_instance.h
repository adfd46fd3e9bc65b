// The access object of the table "driver_instance" (one database or schema per project): the
// existence checks of ids and names, the record operations, and the listing with its user
// projection through the core service.
//
// Every operation takes the caller's Context first and the project id second. Errors carry HTTP
// status 400; those of the checks name their field. Stateless and lock-free: the store
// serialises writes and its unique indexes refuse the second of two racing creations.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "errors/error.h"
#include "internal/model/entity/driver_instance.h"
#include "internal/model/model/users.h"
#include "service/reldb/client.h"
#include "service/reldb/query.h"

namespace velqor::model {

inline constexpr int64_t kCodeInstanceNoID = 130030011;
inline constexpr int64_t kCodeInstanceIDTaken = 130030012;
inline constexpr int64_t kCodeInstanceNoName = 130030013;
inline constexpr int64_t kCodeInstanceCountID = 130030014;
inline constexpr int64_t kCodeInstanceCountName = 130030015;
inline constexpr int64_t kCodeInstanceNameTaken = 130030016;
inline constexpr int64_t kCodeInstanceNoData = 130030017;
inline constexpr int64_t kCodeInstanceQuery = 130030019;
inline constexpr int64_t kCodeInstanceUsers = 130030020;

inline constexpr std::string_view kInstanceNoID = "驱动实例编号为空";
inline constexpr std::string_view kInstanceIDTaken = "驱动实例编号已被占用";
inline constexpr std::string_view kInstanceNoName = "驱动实例名称为空";
inline constexpr std::string_view kInstanceNameTaken = "驱动实例名称已被占用";
inline constexpr std::string_view kInstanceNoData = "数据为空";

struct InstanceList {
  int64_t count = 0;
  std::vector<entity::DriverInstanceSchema> items;
};

class DriverInstance {
 public:
  DriverInstance(std::shared_ptr<service::reldb::Client> db, std::shared_ptr<UserDirectory> users);

  // Fails when the id is blank (130030011) or already stored (130030012).
  Error CheckID(const Context& ctx, const std::string& project_id, const std::string& id);
  // Fails when the name is blank (130030013) or another id holds it (130030016).
  Error CheckName(const Context& ctx, const std::string& project_id, const std::string& id,
                  const std::string& name);
  // Inserts the row (null: 130030017); an empty id becomes a new object id, written back.
  Error Create(const Context& ctx, const std::string& project_id, entity::DriverInstance* row);
  // Writes the row's set members into the row id; rows changed.
  Result<int64_t> Update(const Context& ctx, const std::string& project_id, const std::string& id,
                         entity::DriverInstance row);
  // Writes every column of the row into the row id (unset members become NULL); rows changed.
  Result<int64_t> Replace(const Context& ctx, const std::string& project_id,
                          const std::string& id, entity::DriverInstance row);
  Error Delete(const Context& ctx, const std::string& project_id, const std::string& id);
  // The rows the document selects, always with "id" and "name"; a projection of "user" or
  // "user.<key>" fills "user" with the records of the core service.
  Result<InstanceList> Query(const Context& ctx, const std::string& project_id,
                             service::reldb::QueryOption query);
  // The row with the id; an empty row when none is stored.
  Result<entity::DriverInstance> Get(const Context& ctx, const std::string& project_id,
                                     const std::string& id);

  UserDirectory& Users() const { return *users_; }

 private:
  std::shared_ptr<service::reldb::Client> db_;
  std::shared_ptr<UserDirectory> users_;
};

}  // namespace velqor::model
