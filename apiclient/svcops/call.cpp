/*
 * Builds the plans that Send walks step by step, together with the reply errors and the outgoing
 * context used around the call. A plan keeps pointers to the caller's In values, not copies, so
 * those must live until Send returns.
 */
#include "apiclient/svcops/call.h"

#include "errors/format.h"

namespace velqor::apiclient::svcops {

Error StyleA(const ::api::Response& r) { return coreops::ReplyError(r); }

Error StyleB(int32_t code, const std::string& detail) {
  return errors::WrapResponseWithField(Error(), 400, "", code, nullptr, coreops::kErrReply, detail);
}

Error StyleC(int32_t code, const std::string& info, const std::string& detail) {
  return errors::New400Response(code, kErrReplyC, info, detail);
}

// The token is read only on the last path: a plan that turns project_metadata off or sets
// project_as_is goes out without it.
Context OutgoingContext(const Context& ctx, const std::string& projectId, const Plan& p) {
  if (!p.project_metadata) return ctx;
  if (p.project_as_is) return api::GetGrpcContext(ctx, {{api::kProjectKey, projectId}});
  return coreops::CallContext(ctx, projectId, p.token);
}

Plan CreatePlan(Style style, const In& createData, const char* encodeError) {
  Plan p;
  p.order[0] = Step::kChecks;
  p.order[1] = Step::kStub;
  p.order[2] = Step::kData;
  p.checks[0] = coreops::Absent(createData, kErrCreateEmpty);
  p.data = &createData;
  p.data_error = encodeError;
  p.style = style;
  return p;
}

Plan IdPlan(Style style, const std::string& id) {
  Plan p;
  p.order[0] = Step::kChecks;
  p.order[1] = Step::kStub;
  p.checks[0] = coreops::Empty(id, kErrIdEmpty);
  p.style = style;
  return p;
}

// The query is encoded before the stub is asked for, so a query that cannot be encoded fails
// without needing a connection.
Plan QueryPlan(Style style, const In& query) {
  Plan p;
  p.order[0] = Step::kQuery;
  p.order[1] = Step::kStub;
  p.query = &query;
  p.style = style;
  return p;
}

Plan UpdatePlan(Style style, const std::string& id, const In& updateData, const char* encodeError) {
  Plan p;
  p.order[0] = Step::kChecks;
  p.order[1] = Step::kStub;
  p.order[2] = Step::kData;
  p.checks[0] = coreops::Empty(id, kErrIdEmpty);
  p.checks[1] = coreops::Absent(updateData, kErrUpdateEmpty);
  p.data = &updateData;
  p.data_error = encodeError;
  p.style = style;
  return p;
}

// Uses all four slots of order, so Send's loop ends with the array here and not at kEnd; a fifth
// step needs a larger array.
Plan FilterUpdatePlan(Style style, const In& query, const In& updateData) {
  Plan p;
  p.order[0] = Step::kQuery;
  p.order[1] = Step::kChecks;
  p.order[2] = Step::kStub;
  p.order[3] = Step::kData;
  p.checks[0] = coreops::Absent(updateData, kErrUpdateEmpty);
  p.query = &query;
  p.data = &updateData;
  p.style = style;
  return p;
}

}  // namespace velqor::apiclient::svcops
