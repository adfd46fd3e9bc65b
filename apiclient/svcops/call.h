// The one call skeleton of the typed operations on the platform's other services (flows,
// reports, warnings, data services, live video, the driver service, projects, algorithms).
//
// An operation names its holder's getter and its remote method, and runs one of six patterns:
//   create         check createData, stub, encode it, call, judge, decode      -> Error
//   get            check id, stub, call, judge, decode only with a holder      -> the result bytes
//   query          encode query (absent: null) first, stub, call, judge, decode -> Counted
//   delete         check id, stub, call, judge, decode                          -> Error
//   update         check id then updateData, stub, encode, call, judge, decode  -> Error
//   filter-update  encode query, check updateData, stub, encode, call, judge    -> Error
// Every call carries exactly the metadata "x-request-project" (the project, "default" when
// empty) unless the plan says otherwise; the connection's credentials add the service token.
//
// Errors, all ResponseError values:
//   local    only Message, the step's fixed text, a step's error text as its argument;
//   style A  Message = the reply's info unchanged, cause "响应不成功, %s" of its detail
//            (so its text is the cause's); no code, no status;
//   style B  Message "响应不成功, %s" of the detail, Code = the reply's code, status 400;
//   style C  Message "响应不成功, %s, %s" of info and detail, a plain cause of the same text,
//            Code = the reply's code, status 400, Data an empty map.
// Remote texts are arguments, never formats: a "%" in them stays as it is. Nothing is logged
// and nothing is retried here; the caller's context bounds the call.
#pragma once

#include <string>

#include "api/api.pb.h"
#include "apiclient/api/api.h"
#include "apiclient/conn/grpc_conn.h"
#include "apiclient/coreops/call.h"
#include "base/context.h"
#include "errors/error.h"

namespace velqor::apiclient::svcops {

using coreops::Check;
using coreops::Counted;
using coreops::Encoded;
using coreops::In;
using coreops::Out;
using coreops::Step;

inline constexpr char kErrCreateEncode[] = "序列化插入数据为空";
inline constexpr char kErrUpdateEncode[] = "序列化更新数据为空";
inline constexpr char kErrStubBlank[] = "获取客户端错误, %s";
inline constexpr char kErrCallBare[] = ", %s";
inline constexpr char kErrReplyC[] = "响应不成功, %s, %s";
inline constexpr char kErrDataEmpty[] = "数据为空";
using coreops::kErrCall;
using coreops::kErrCreateEmpty;
using coreops::kErrIdEmpty;
using coreops::kErrMarshalCreate;
using coreops::kErrMarshalUpdate;
using coreops::kErrQueryEncode;
using coreops::kErrStub;
using coreops::kErrUpdateEmpty;

// How a reply with status false is reported.
enum class Style : uint8_t { kA, kB };

Error StyleA(const ::api::Response& r);
Error StyleB(int32_t code, const std::string& detail);
Error StyleC(int32_t code, const std::string& info, const std::string& detail);

// One operation's steps before the call, and its words.
struct Plan {
  Step order[4] = {};
  Check checks[3] = {};
  const In* query = nullptr;
  const In* data = nullptr;
  const char* data_error = kErrMarshalUpdate;  // fixed text, or a format of the encoder's text
  bool data_error_has_cause = false;
  const char* stub_error = kErrStub;
  const char* call_error = kErrCall;
  bool project_metadata = true;        // false: the caller's context goes out as it is
  bool project_as_is = false;          // an empty project is sent empty, not as "default"
  const std::string* token = nullptr;  // a user's token, sent as "Authorization"
  Style style = Style::kB;
};

// The remote method of an operation: the holder, its getter and the stub's method.
template <class H, class S, class Req, class Resp = ::api::Response>
struct Target {
  H& holder;
  Result<S*> (H::*getter)(const Context&);
  grpc::Status (S::*method)(grpc::ClientContext*, const Req&, Resp*);
};

// The non-template step of svcops' own (the checks and encodings are coreops').
Context OutgoingContext(const Context& ctx, const std::string& projectId, const Plan& p);

// Steps 1 to 5 of one plan: the reply as received, or the first step's error.
template <class H, class S, class Req, class Resp, class Fill>
Result<Resp> Send(const Context& ctx, const std::string& projectId, const Target<H, S, Req, Resp>& t,
                  const Plan& plan, Fill&& fill) {
  Encoded enc;
  S* stub = nullptr;
  for (Step s : plan.order) {
    if (s == Step::kEnd) break;
    if (s == Step::kChecks) {
      VELQOR_RETURN_IF_ERROR(coreops::RunChecks(plan.checks));
    } else if (s == Step::kQuery) {
      VELQOR_ASSIGN_OR_RETURN(enc.query, coreops::EncodeQuery(plan.query));
    } else if (s == Step::kStub) {
      auto got = (t.holder.*t.getter)(ctx);
      if (!got.ok()) return api::NewMsg(plan.stub_error, got.error().Text());
      stub = *got;
    } else {
      VELQOR_ASSIGN_OR_RETURN(enc.data, coreops::EncodeData(plan.data, plan.data_error, plan.data_error_has_cause));
    }
  }
  if (!stub) return api::NewMsg(plan.stub_error, "no stub step");  // a plan without it is a coding fault
  Req req;
  fill(req, enc);
  auto resp = conn::Invoke(OutgoingContext(ctx, projectId, plan), stub, t.method, req);
  if (!resp.ok()) return api::NewMsg(plan.call_error, resp.error().Text());
  return resp;
}

// Send, then the reply check of the plan's style.
template <class H, class S, class Req, class Fill>
Result<::api::Response> Exchange(const Context& ctx, const std::string& projectId,
                                 const Target<H, S, Req>& t, const Plan& plan, Fill&& fill) {
  auto resp = Send(ctx, projectId, t, plan, std::forward<Fill>(fill));
  VELQOR_RETURN_IF_ERROR(resp);
  if (!resp->status()) return plan.style == Style::kA ? StyleA(*resp) : StyleB(resp->code(), resp->detail());
  return resp;
}

// The plans of the six patterns; an operation changes a field where it words a step its own way.
Plan CreatePlan(Style style, const In& createData, const char* encodeError = kErrCreateEncode);
Plan IdPlan(Style style, const std::string& id);  // get and delete
Plan QueryPlan(Style style, const In& query);
Plan UpdatePlan(Style style, const std::string& id, const In& updateData, const char* encodeError = kErrMarshalUpdate);
Plan FilterUpdatePlan(Style style, const In& query, const In& updateData);

// The shared request messages, filled from the encoded texts (and the id).
inline auto FillCreate() {
  return [](::api::CreateRequest& r, const Encoded& e) { r.set_data(e.data); };
}
inline auto FillId(const std::string& id) {
  return [&id](::api::GetOrDeleteRequest& r, const Encoded&) { r.set_id(id); };
}
inline auto FillQuery() {
  return [](::api::QueryRequest& r, const Encoded& e) { r.set_query(e.query); };
}
inline auto FillUpdate(const std::string& id) {
  return [&id](::api::UpdateRequest& r, const Encoded& e) {
    r.set_id(id);
    r.set_data(e.data);
  };
}
inline auto FillFilter() {
  return [](::api::UpdateFilter& r, const Encoded& e) {
    r.set_query(e.query);
    r.set_data(e.data);
  };
}

// The target of an operation from its holder's getter and the stub's method.
template <class H, class S, class Req, class Resp>
Target<H, S, Req, Resp> On(H& holder, Result<S*> (H::*getter)(const Context&),
                           grpc::Status (S::*method)(grpc::ClientContext*, const Req&, Resp*)) {
  return {holder, getter, method};
}

// The six patterns over the shared messages.
template <class H, class S>
Error Create(const Context& ctx, const std::string& projectId, const Target<H, S, ::api::CreateRequest>& t, Style style,
             const In& createData, const Out& result, const char* encodeError = kErrCreateEncode) {
  return coreops::Plain(Exchange(ctx, projectId, t, CreatePlan(style, createData, encodeError), FillCreate()), result);
}

template <class H, class S>
Result<std::string> Get(const Context& ctx, const std::string& projectId, const Target<H, S, ::api::GetOrDeleteRequest>& t,
                        Style style, const std::string& id, const Out& result) {
  return coreops::Raw(Exchange(ctx, projectId, t, IdPlan(style, id), FillId(id)), result);
}

template <class H, class S>
Counted Query(const Context& ctx, const std::string& projectId, const Target<H, S, ::api::QueryRequest>& t, Style style,
              const In& query, const Out& result) {
  return coreops::Count(Exchange(ctx, projectId, t, QueryPlan(style, query), FillQuery()), result);
}

template <class H, class S>
Error Delete(const Context& ctx, const std::string& projectId, const Target<H, S, ::api::GetOrDeleteRequest>& t,
             Style style, const std::string& id, const Out& result) {
  return coreops::Plain(Exchange(ctx, projectId, t, IdPlan(style, id), FillId(id)), result);
}

template <class H, class S>
Error Update(const Context& ctx, const std::string& projectId, const Target<H, S, ::api::UpdateRequest>& t, Style style,
             const std::string& id, const In& updateData, const Out& result,
             const char* encodeError = kErrMarshalUpdate) {
  return coreops::Plain(Exchange(ctx, projectId, t, UpdatePlan(style, id, updateData, encodeError), FillUpdate(id)),
                        result);
}

template <class H, class S>
Error FilterUpdate(const Context& ctx, const std::string& projectId, const Target<H, S, ::api::UpdateFilter>& t,
                   Style style, const In& query, const In& updateData) {
  auto r = Exchange(ctx, projectId, t, FilterUpdatePlan(style, query, updateData), FillFilter());
  VELQOR_RETURN_IF_ERROR(r);
  return {};
}

}  // namespace velqor::apiclient::svcops
