// The record families of the driver API: driver instances, command records, status logs and
// driver events, each with the six handlers Query, Get, Create, Update, Replace and Delete.
//
// The six are written once, in Records<Family>; a family names its business object, its record
// form, the code of an undecodable query document, the module its listings log under (empty:
// the request's context as it is) and whether creating asks the token for the user. Every
// error of a business object is written unchanged; the handlers raise only the errors of body
// decoding, query decoding and, where creating needs the user, the token.
//
// Ids in paths and the texts of query documents are rewritten as bodies are (apostrophes
// become "u+0027"), since that is how the records hold them.
//
// Replies: a list with its count in "Count", a record, {"InsertedID": id} after a creation
// (the business object fills an empty id and leaves the stored one in the form), and
// {"status":"OK"} after an update, replacement or deletion.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/api/request.h"
#include "internal/bll/driver_event.h"
#include "internal/bll/driver_instance.h"
#include "internal/bll/driver_instruct.h"
#include "logger/logger.h"
#include "service/httpx/httpx.h"
#include "service/pkg/auth/auth.h"
#include "service/web/web.h"

namespace velqor::api {

inline constexpr int64_t kCodeEventQuery = 130020006;
inline constexpr int64_t kCodeInstanceQuery = 130030006;
inline constexpr int64_t kCodeInstructQuery = 130040006;
inline constexpr int64_t kCodeInstructLogQuery = 130050006;

inline constexpr std::string_view kModuleInstance = "驱动实例";
inline constexpr std::string_view kModuleInstruct = "指令日志";

template <class Family>
class Records {
 public:
  using Bll = typename Family::Bll;
  using Form = typename Family::Form;

  // auth is needed only by families whose creation stamps the user.
  Records(std::shared_ptr<Bll> bll, std::shared_ptr<service::auth::Auther> auth = nullptr)
      : bll_(std::move(bll)), auth_(std::move(auth)) {}

  void Query(web::Ctx& c) const {
    std::string project = httpx::GetProjectID(c);
    auto doc = QueryDocument(c, Family::kQueryCode);
    if (!doc.ok()) {
      httpx::ResError(c, doc.error());
      return;
    }
    if (Error e = httpx::Rewrite(c, *doc)) {
      httpx::ResError(c, e);
      return;
    }
    Context ctx = c.context();
    if (!Family::kModule.empty()) ctx = logger::NewPMContext(ctx, project, std::string(Family::kModule));
    auto list = bll_->Query(ctx, project, *doc);
    if (!list.ok()) {
      httpx::ResError(c, list.error());
      return;
    }
    ResList(c, list->count, list->items);
  }

  void Get(web::Ctx& c) const {
    auto id = StoredID(c);
    if (!id.ok()) {
      httpx::ResError(c, id.error());
      return;
    }
    auto record = bll_->Get(c.context(), httpx::GetProjectID(c), *id);
    if (!record.ok()) {
      httpx::ResError(c, record.error());
      return;
    }
    httpx::ResJSON(c, 200, *record);
  }

  void Create(web::Ctx& c) const {
    Form form;
    if (Error e = httpx::ParseJSON(c, form)) {
      httpx::ResError(c, e);
      return;
    }
    std::string project = httpx::GetProjectID(c);
    Error e;
    if constexpr (Family::kStampsUser) {
      auto user = UserID(c, *auth_);
      if (!user.ok()) {
        httpx::ResError(c, user.error());
        return;
      }
      e = bll_->Create(c.context(), project, *user, form);
    } else {
      e = bll_->Create(c.context(), project, form);
    }
    if (e) {
      httpx::ResError(c, e);
      return;
    }
    httpx::ResJSON(c, 200, InsertedIDResult{form.ID});
  }

  void Update(web::Ctx& c) const { Change(c, &Bll::Update); }
  void Replace(web::Ctx& c) const { Change(c, &Bll::Replace); }

  void Delete(web::Ctx& c) const {
    auto id = StoredID(c);
    if (!id.ok()) {
      httpx::ResError(c, id.error());
      return;
    }
    Done(c, bll_->Delete(c.context(), httpx::GetProjectID(c), *id));
  }

 private:
  // The path's id as bodies store ids (with their rewrites), so that the id a listing shows
  // names its record.
  static Result<std::string> StoredID(const web::Ctx& c) {
    std::string id = ParamID(c);
    VELQOR_RETURN_IF_ERROR(CheckPathID(id));
    VELQOR_RETURN_IF_ERROR(httpx::Rewrite(c, id));
    return id;
  }

  template <class Op>
  void Change(web::Ctx& c, Op op) const {
    std::string project = httpx::GetProjectID(c);
    auto id = StoredID(c);
    if (!id.ok()) {
      httpx::ResError(c, id.error());
      return;
    }
    Form form;
    if (Error e = httpx::ParseJSON(c, form)) {
      httpx::ResError(c, e);
      return;
    }
    Done(c, ((*bll_).*op)(c.context(), project, *id, form));
  }

  static void Done(web::Ctx& c, const Error& e) {
    if (e) {
      httpx::ResError(c, e);
      return;
    }
    httpx::ResJSON(c, 200, StatusResult{std::string(kStatusOK)});
  }

  std::shared_ptr<Bll> bll_;
  std::shared_ptr<service::auth::Auther> auth_;
};

struct InstanceFamily {
  using Bll = bll::DriverInstance;
  using Form = entity::DriverInstanceSchema;
  static constexpr int64_t kQueryCode = kCodeInstanceQuery;
  static constexpr std::string_view kModule = kModuleInstance;
  static constexpr bool kStampsUser = true;
};

struct InstructFamily {
  using Bll = bll::DriverInstruct;
  using Form = entity::DriverInstructSchema;
  static constexpr int64_t kQueryCode = kCodeInstructQuery;
  static constexpr std::string_view kModule = kModuleInstruct;
  static constexpr bool kStampsUser = false;
};

struct InstructLogFamily {
  using Bll = bll::DriverInstructLog;
  using Form = entity::DriverInstructLogSchema;
  static constexpr int64_t kQueryCode = kCodeInstructLogQuery;
  static constexpr std::string_view kModule = "";
  static constexpr bool kStampsUser = false;
};

struct EventFamily {
  using Bll = bll::DriverEvent;
  using Form = entity::DriverEventSchema;
  static constexpr int64_t kQueryCode = kCodeEventQuery;
  static constexpr std::string_view kModule = "";
  static constexpr bool kStampsUser = false;
};

// The four handler objects.
class DriverInstance final : public Records<InstanceFamily> {
 public:
  DriverInstance(std::shared_ptr<service::auth::Auther> auth, std::shared_ptr<bll::DriverInstance> bll)
      : Records(std::move(bll), std::move(auth)) {}
};
class DriverInstruct final : public Records<InstructFamily> {
 public:
  using Records::Records;
};
class DriverInstructLog final : public Records<InstructLogFamily> {
 public:
  using Records::Records;
};
class DriverEvent final : public Records<EventFamily> {
 public:
  using Records::Records;
};

}  // namespace velqor::api
