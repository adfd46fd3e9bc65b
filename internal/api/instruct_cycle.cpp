/*
 * Answers the HTTP requests on clean and archive plans, their one-time runs and the archived
 * records. A handler takes the project from the request, checks the path's name or id if it has
 * one, identifies the user if it changes anything, decodes the query or body, makes one call on
 * CycleBll and writes one reply; the first step to fail writes the error and ends the request. The
 * methods with a task parameter serve both plan kinds, the task alone telling CycleBll which is
 * meant. The handlers are const and keep nothing between requests.
 */
#include "internal/api/instruct_cycle.h"

#include "errors/format.h"
#include "errors/text.h"
#include "internal/api/request.h"
#include "json/json.h"
#include "logger/logger.h"
#include "service/httpx/httpx.h"
#include "service/web/forwarded.h"

namespace velqor::api {

namespace {

// Both tasks and the archived records log under this one module, so the module name does not tell
// a clean plan from an archive plan.
Context CycleContext(const web::Ctx& c, const std::string& project) {
  return logger::NewPMContext(c.context(), project, std::string(kModuleCycle));
}

// The query document of this family; "Count" is written only when it asks for the count.
template <class List>
void ResCycleList(web::Ctx& c, const service::reldb::QueryOption& q, const List& listing) {
  // An absent WithCount counts as false. The header has to be set before ResJSON writes the reply.
  if (q.WithCount.value_or(false)) c.SetHeader(std::string(kCountHeader), std::to_string(listing.count));
  httpx::ResJSON(c, 200, listing.items);
}

// Whether the query document names a projection, an empty one included (the decoder's key
// rule: any letter case; null is none). The plan listing reads fewer columns for {} than for
// no projection, a difference the decoded document no longer shows.
bool NamesProjection(const web::Ctx& c) {
  // Parsing with exceptions off turns malformed or empty text into a discarded value, which is no
  // object, so the answer is false and nothing is thrown.
  auto doc = nlohmann::json::parse(c.Query("query"), nullptr, false);
  if (!doc.is_object()) return false;
  const nlohmann::json* found = nullptr;
  for (const auto& [key, value] : doc.items()) {
    // The exact spelling wins over other letter cases: {"Project":{},"project":null} ends with the
    // null and gives false, while {"Project":{}} alone gives true.
    if (key == "project") {
      found = &value;
      break;
    }
    if (text::AsciiEqualFold(key, "project")) found = &value;
  }
  // found points into doc, so it may be used only while doc lives. An array, a string or null
  // under the key gives false.
  return found && found->is_object();
}

// A plan or one-time body, decoded as sent.
template <class T>
Error BindBody(const web::Ctx& c, T& target, int64_t code) {
  // The decoder's text goes in as an argument, not as the format, so a percent sign in it is
  // printed as it stands.
  if (Error e = json::Unmarshal(c.request().body, target)) return errors::New400Response(code, "%s", e.Text());
  return {};
}

// The reply of handlers with no data to return: an Error that tests true is a failure, an empty
// one becomes the OK status.
void Done(web::Ctx& c, const Error& e) {
  if (e) {
    httpx::ResError(c, e);
    return;
  }
  httpx::ResJSON(c, 200, StatusResult{std::string(kStatusOK)});
}

// A bare JSON string, written as it is: no envelope, no reply rewrites.
void JSONText(web::Ctx& c, int status, const std::string& text) {
  auto enc = json::Marshal(text);
  c.JSON(status, enc.ok() ? *enc : nlohmann::json(text).dump());
}

}  // namespace

Result<entity::UserInfo> InstructCycleApi::deriveUserInfo(const web::Ctx& c) const {
  VELQOR_ASSIGN_OR_RETURN(auto user, UserID(c, *Auth));
  entity::UserInfo info;
  info.UserName = std::move(user);
  std::string peer = RemoteIP(c);
  // The client the proxy names, as the body share reads it: a text the caller wrote (an
  // earlier hop, anything that is no address) is not stored.
  if (trusted_.count(peer)) {
    info.RemoteAddr = web::ForwardedClient(web::ForwardedOf(c.request().headers), trusted_);
  }
  // Still empty in two cases: the peer is no listed proxy, or it is one but its headers named no
  // usable client. Both store the peer's own address; with no proxies configured that is the
  // result for every request.
  if (info.RemoteAddr.empty()) info.RemoteAddr = peer;
  return info;
}

void InstructCycleApi::ListPlans(web::Ctx& c, std::string_view task) const {
  std::string project = httpx::GetProjectID(c);
  auto q = QueryDocument(c, kCodeCycleBody);
  if (!q.ok()) return httpx::ResError(c, q.error());
  auto list = CycleBll->QueryConfigs(CycleContext(c, project), project, task, *q, NamesProjection(c));
  if (!list.ok()) return httpx::ResError(c, list.error());
  ResCycleList(c, *q, *list);
}

void InstructCycleApi::PlanByName(web::Ctx& c, std::string_view task) const {
  std::string project = httpx::GetProjectID(c);
  if (Error e = CheckPathID(c.Param("name"))) return httpx::ResError(c, e);
  auto plan = CycleBll->GetByName(CycleContext(c, project), project, c.Param("name"), task);
  if (!plan.ok()) return httpx::ResError(c, plan.error());
  // An unknown name is no error: the reply is 200 with a bare null. Below, the first star opens
  // the Result and the second the optional inside it, so this check must come first.
  if (!plan->has_value()) return httpx::ResJSONText(c, 200, "null");
  httpx::ResJSON(c, 200, **plan);
}

void InstructCycleApi::CreatePlan(web::Ctx& c, std::string_view task) const {
  std::string project = httpx::GetProjectID(c);
  auto user = deriveUserInfo(c);
  if (!user.ok()) return httpx::ResError(c, user.error());
  entity::CycleConfig plan;
  if (Error e = BindBody(c, plan, kCodeCycleBody)) return httpx::ResError(c, e);
  // The plan is passed by pointer and sent back afterwards, so the reply shows whatever
  // CreateConfig changed in it. The returned id serves only to detect failure.
  auto id = CycleBll->CreateConfig(CycleContext(c, project), project, task, &plan, *user);
  if (!id.ok()) return httpx::ResError(c, id.error());
  httpx::ResJSON(c, 200, plan);
}

void InstructCycleApi::UpdatePlan(web::Ctx& c, std::string_view task) const {
  std::string project = httpx::GetProjectID(c);
  std::string name = c.Param("name");
  // The path is checked before the token, so a bad name is refused as such even when the request
  // carries no valid token.
  if (Error e = CheckPathID(name)) return httpx::ResError(c, e);
  auto user = deriveUserInfo(c);
  if (!user.ok()) return httpx::ResError(c, user.error());
  entity::CycleConfig change;
  if (Error e = BindBody(c, change, kCodeCycleBody)) return httpx::ResError(c, e);
  auto plan = CycleBll->UpdateConfig(CycleContext(c, project), project, name, task, &change, *user);
  if (!plan.ok()) return httpx::ResError(c, plan.error());
  // The reply is the plan UpdateConfig returned, not the decoded change.
  httpx::ResJSON(c, 200, *plan);
}

void InstructCycleApi::DeletePlan(web::Ctx& c, std::string_view task) const {
  std::string project = httpx::GetProjectID(c);
  std::string name = c.Param("name");
  if (Error e = CheckPathID(name)) return httpx::ResError(c, e);
  auto user = deriveUserInfo(c);
  if (!user.ok()) return httpx::ResError(c, user.error());
  // A single deletion is a list of one, so it follows the same path as DeletePlans. The number
  // returned is dropped: a call that removes nothing but reports no error still answers OK.
  auto n = CycleBll->DeleteConfigs(CycleContext(c, project), project, task, {name}, *user);
  Done(c, n.ok() ? Error() : n.error());
}

void InstructCycleApi::DeletePlans(web::Ctx& c, std::string_view task) const {
  std::string project = httpx::GetProjectID(c);
  auto user = deriveUserInfo(c);
  if (!user.ok()) return httpx::ResError(c, user.error());
  std::vector<std::string> names;
  // These names come from the body and do not pass CheckPathID; an empty list is handed on as it
  // is.
  if (Error e = httpx::ParseJSON(c, names)) return httpx::ResError(c, e);
  auto n = CycleBll->DeleteConfigs(CycleContext(c, project), project, task, names, *user);
  Done(c, n.ok() ? Error() : n.error());
}

void InstructCycleApi::SaveOnetime(web::Ctx& c) const {
  std::string project = httpx::GetProjectID(c);
  auto user = deriveUserInfo(c);
  if (!user.ok()) return httpx::ResError(c, user.error());
  entity::OnetimeConfig req;
  if (Error e = BindBody(c, req, kCodeOnetimeBody)) return httpx::ResError(c, e);
  // Set after decoding, so the token's user replaces whatever the field held by then.
  req.User = *user;
  auto r = CycleBll->ExecOnetime(CycleContext(c, project), project, entity::kTaskClean, req);
  if (!r.ok()) return httpx::ResError(c, r.error());
  // The request's flag picks the text, not the result: with found 12 and deletedArchive 5 it reads
  // "清除指令状态条数:12, 归档信息5条" when CleanArchive is set, otherwise just "清除指令状态条数:12".
  std::string text = req.CleanArchive ? Sprintf(kMsgCleanFoundArchive, r->found, r->deletedArchive)
                                      : Sprintf(kMsgCleanFound, r->found);
  httpx::ResJSON(c, 200, text);
}

void InstructCycleApi::ArchiveSaveOneTime(web::Ctx& c) const {
  std::string project = httpx::GetProjectID(c);
  auto user = deriveUserInfo(c);
  // A token failure still goes through ResError with its own status; the bare strings with 400
  // begin at the body.
  if (!user.ok()) return httpx::ResError(c, user.error());
  entity::OnetimeConfig req;
  if (Error e = json::Unmarshal(c.request().body, req)) {
    return JSONText(c, 400, std::string(kMsgArchiveBadBody) + e.Text());
  }
  req.User = *user;
  auto r = CycleBll->ExecOnetime(CycleContext(c, project), project, entity::kTaskArchive, req);
  // Only the error's text survives here; any status or code it carried is replaced by the plain
  // 400.
  if (!r.ok()) return JSONText(c, 400, std::string(kMsgArchiveFailed) + r.error().Text());
  JSONText(c, 200, Sprintf(kMsgArchiveFound, r->found));
}

void InstructCycleApi::Logs(web::Ctx& c) const {
  std::string project = httpx::GetProjectID(c);
  // An undecodable query reports the same code here as in the plan listings.
  auto q = QueryDocument(c, kCodeCycleBody);
  if (!q.ok()) return httpx::ResError(c, q.error());
  auto list = CycleBll->Query(CycleContext(c, project), project, *q);
  if (!list.ok()) return httpx::ResError(c, list.error());
  ResCycleList(c, *q, *list);
}

void InstructCycleApi::LogById(web::Ctx& c) const {
  std::string project = httpx::GetProjectID(c);
  if (Error e = CheckPathID(c.Param("id"))) return httpx::ResError(c, e);
  auto row = CycleBll->Get(CycleContext(c, project), project, c.Param("id"));
  if (!row.ok()) return httpx::ResError(c, row.error());
  httpx::ResJSON(c, 200, *row);
}

void InstructCycleApi::RestoreLogByID(web::Ctx& c) const {
  std::string project = httpx::GetProjectID(c);
  std::string id = c.Param("id");
  if (Error e = CheckPathID(id)) return httpx::ResError(c, e);
  // The user is needed only as a gate: a request without a valid token stops here, and the name
  // and address are not passed on to RestoreById. The two record deletions below work the same
  // way.
  auto user = deriveUserInfo(c);
  if (!user.ok()) return httpx::ResError(c, user.error());
  Done(c, CycleBll->RestoreById(CycleContext(c, project), project, {id}));
}

void InstructCycleApi::DeleteLogById(web::Ctx& c) const {
  std::string project = httpx::GetProjectID(c);
  std::string id = c.Param("id");
  if (Error e = CheckPathID(id)) return httpx::ResError(c, e);
  auto user = deriveUserInfo(c);
  if (!user.ok()) return httpx::ResError(c, user.error());
  auto n = CycleBll->Delete(CycleContext(c, project), project, {id});
  Done(c, n.ok() ? Error() : n.error());
}

void InstructCycleApi::DeleteLogs(web::Ctx& c) const {
  std::string project = httpx::GetProjectID(c);
  auto user = deriveUserInfo(c);
  if (!user.ok()) return httpx::ResError(c, user.error());
  std::vector<std::string> ids;
  if (Error e = httpx::ParseJSON(c, ids)) return httpx::ResError(c, e);
  // Takes the same call as DeleteLogById, with the body's ids in place of the path's one; they are
  // passed on without CheckPathID.
  auto n = CycleBll->Delete(CycleContext(c, project), project, ids);
  Done(c, n.ok() ? Error() : n.error());
}

}  // namespace velqor::api
