// The plan and archived-record handlers: clean plans (/driver/cleancycle), archive plans
// (/driver/archivecycle), each with a one-time run, and archived command records
// (/driver/archivedlog). Thin: read the request, call the plan scheduler, write the answer.
//
// Conventions of this family, which differ from the record families:
//   - every changing route (POST, PATCH, DELETE, the restore included) identifies the user
//     before it looks at the body, so a request without a token is a 401 whatever it sends;
//   - plan and one-time bodies are decoded as sent (no apostrophe rewrite, no required keys);
//     lists of names or ids go through httpx::ParseJSON like every other body;
//   - a list carries "Count" only when its query document asks "withCount";
//   - the one-time archive answers bare JSON strings, its failures with 400.
// The caller's address in the user info comes from forwarding headers only when the peer is a
// listed proxy: anyone can write those headers, and the address goes into the operation log.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/bll/instruct_cycle.h"
#include "internal/model/entity/cycle.h"
#include "service/pkg/auth/auth.h"
#include "service/web/web.h"

namespace velqor::api {

inline constexpr int64_t kCodeCycleBody = 130060002;
inline constexpr int64_t kCodeOnetimeBody = 130060003;

inline constexpr std::string_view kModuleCycle = "指令状态清除";
inline constexpr std::string_view kMsgCleanFound = "清除指令状态条数:%d";
inline constexpr std::string_view kMsgCleanFoundArchive = "清除指令状态条数:%d, 归档信息%d条";
inline constexpr std::string_view kMsgArchiveFound = "一次性归档指令状态条数:%d";
inline constexpr std::string_view kMsgArchiveBadBody = "解析请求数据出错:";
inline constexpr std::string_view kMsgArchiveFailed = "执行一次性归档指令状态出错:";

class InstructCycleApi {
 public:
  // trusted_proxies: peer addresses whose X-Real-Ip / X-Forwarded-For are believed
  // (web::ForwardedClient).
  InstructCycleApi(std::shared_ptr<service::auth::Auther> auth, std::shared_ptr<bll::InstructCycle> cycle,
                   std::vector<std::string> trusted_proxies = {})
      : Auth(std::move(auth)), CycleBll(std::move(cycle)),
        trusted_(trusted_proxies.begin(), trusted_proxies.end()) {}

  void CycleConfigs(web::Ctx& c) const { ListPlans(c, entity::kTaskClean); }
  void CycleConfig(web::Ctx& c) const { PlanByName(c, entity::kTaskClean); }
  void SaveCycle(web::Ctx& c) const { CreatePlan(c, entity::kTaskClean); }
  void UpdateCycle(web::Ctx& c) const { UpdatePlan(c, entity::kTaskClean); }
  void DeleteCycle(web::Ctx& c) const { DeletePlan(c, entity::kTaskClean); }
  void DeleteMulti(web::Ctx& c) const { DeletePlans(c, entity::kTaskClean); }
  void SaveOnetime(web::Ctx& c) const;

  void QueryACCs(web::Ctx& c) const { ListPlans(c, entity::kTaskArchive); }
  void QueryACCByName(web::Ctx& c) const { PlanByName(c, entity::kTaskArchive); }
  void SaveACC(web::Ctx& c) const { CreatePlan(c, entity::kTaskArchive); }
  void UpdateACC(web::Ctx& c) const { UpdatePlan(c, entity::kTaskArchive); }
  void DeleteACCByName(web::Ctx& c) const { DeletePlan(c, entity::kTaskArchive); }
  void DeleteACCs(web::Ctx& c) const { DeletePlans(c, entity::kTaskArchive); }
  void ArchiveSaveOneTime(web::Ctx& c) const;

  void Logs(web::Ctx& c) const;
  void LogById(web::Ctx& c) const;
  void RestoreLogByID(web::Ctx& c) const;
  void DeleteLogById(web::Ctx& c) const;
  void DeleteLogs(web::Ctx& c) const;

  // The token's user and the caller's address.
  Result<entity::UserInfo> deriveUserInfo(const web::Ctx& c) const;

  std::shared_ptr<service::auth::Auther> Auth;
  std::shared_ptr<bll::InstructCycle> CycleBll;

 private:
  void ListPlans(web::Ctx& c, std::string_view task) const;
  void PlanByName(web::Ctx& c, std::string_view task) const;
  void CreatePlan(web::Ctx& c, std::string_view task) const;
  void UpdatePlan(web::Ctx& c, std::string_view task) const;
  void DeletePlan(web::Ctx& c, std::string_view task) const;
  void DeletePlans(web::Ctx& c, std::string_view task) const;

  std::set<std::string> trusted_;
};

}  // namespace velqor::api
