// The driver service's commands and driver instances, as the platform's services call them.
#include "apiclient/svcops/operations.h"

namespace velqor::apiclient::svcops {

namespace {
using Drv = ::driver::DriverService::StubInterface;
using Inst = ::driver::DriverInstanceService::StubInterface;
}  // namespace

// Forwards to the shared Create with the batch remote method. It passes kErrMarshalCreate as the
// text for data that can't be encoded, an argument the flow creates leave out.
Error ServiceOperations::BatchCommand(const Context& ctx, const std::string& projectId, const In& data, Out result) {
  return Create(ctx, projectId, On(*DriverClient, &driver::Client::GetDriverServiceClient, &Drv::BatchCommand), Style::kB,
                data, result, kErrMarshalCreate);
}

// Builds its own plan instead of calling Update, because its steps run in another order. If the
// driver service can't be reached and the data is absent too, the caller sees the stub error.
Error ServiceOperations::ChangeCommand(const Context& ctx, const std::string& projectId, const std::string& id,
                                       const In& data, Out result) {
  Plan p = UpdatePlan(Style::kB, id, data);
  // The stub comes first, and only the data is checked.
  p.order[0] = Step::kStub;
  p.order[1] = Step::kChecks;
  p.checks[0] = coreops::Absent(data, kErrUpdateEmpty);
  // Empties the second slot that UpdatePlan set up, so an empty id is not refused here and goes to
  // FillUpdate as given.
  p.checks[1] = {};
  return coreops::Plain(
      Exchange(ctx, projectId, On(*DriverClient, &driver::Client::GetDriverServiceClient, &Drv::ChangeCommand), p,
               FillUpdate(id)),
      result);
}

// Runs the steps before the call by hand, in the order stub, data check, headers, data. The first
// failure ends the method, so this order decides which error a caller with several bad arguments
// sees.
Error ServiceOperations::HttpProxy(const Context& ctx, const std::string& projectId, const std::string& typeId,
                                   const std::string& groupId, const In& headers, const In& data, Out result) {
  Plan p;
  p.order[0] = Step::kStub;
  p.order[1] = Step::kChecks;
  p.checks[0] = coreops::Absent(data, kErrDataEmpty);
  p.style = Style::kB;
  // Headers are encoded between the data check and the data's encoding; run the checks here
  // so that the order holds.
  auto stub = DriverClient->GetDriverServiceClient(ctx);
  // The stub fetched here only settles whether this error comes first; Exchange gets its own
  // through the kStub step that stays in the plan.
  if (!stub.ok()) return api::NewMsg(kErrStub, stub.error().Text());
  VELQOR_RETURN_IF_ERROR(coreops::RunChecks(p.checks));
  std::string headerText;
  // Headers are optional: when absent, headerText stays empty and the request carries an empty
  // string.
  if (headers.present()) {
    auto h = headers.Encode();
    if (!h.ok()) return errors::NewMessage(kErrHeaders);
    headerText = *h;
  }
  auto body = data.Encode();
  if (!body.ok()) return errors::NewMessage(kErrDataEmpty);
  // The default is filled in here because the request below is built by hand, and Exchange and the
  // request must name the same project.
  std::string project = projectId.empty() ? std::string(coreops::kDefaultProject) : projectId;
  // Cuts the plan down to the stub step, so Exchange doesn't repeat the checks.
  p.order[1] = Step::kEnd;  // everything before the call has run
  return coreops::Plain(
      Exchange(ctx, project, On(*DriverClient, &driver::Client::GetDriverServiceClient, &Drv::HttpProxy), p,
               [&](::driver::ClientHttpProxyRequest& r, const Encoded&) {
                 // The Encoded argument is ignored because the plan has no data step; the body
                 // encoded above is sent instead.
                 r.set_projectid(project);
                 r.set_type(typeId);
                 r.set_groupid(groupId);
                 r.set_headers(headerText);
                 r.set_data(*body);
               }),
      result);
}

Error ServiceOperations::QueryDriverInstance(const Context& ctx, const std::string& projectId, const In& query,
                                             Out result) {
  // Query also yields a count, which is dropped here: callers get only the error and the decoded
  // result.
  Counted c = Query(ctx, projectId, On(*DriverClient, &driver::Client::GetDriverInstanceServiceClient, &Inst::Query),
                    Style::kA, query, result);
  return c.err;
}

Result<std::string> ServiceOperations::GetDriverInstance(const Context& ctx, const std::string& projectId,
                                                         const std::string& id, Out result) {
  return Get(ctx, projectId, On(*DriverClient, &driver::Client::GetDriverInstanceServiceClient, &Inst::Get), Style::kA, id,
             result);
}

Error ServiceOperations::DeleteDriverInstance(const Context& ctx, const std::string& projectId, const std::string& id,
                                              Out result) {
  return Delete(ctx, projectId, On(*DriverClient, &driver::Client::GetDriverInstanceServiceClient, &Inst::Delete),
                Style::kA, id, result);
}

Error ServiceOperations::UpdateDriverInstance(const Context& ctx, const std::string& projectId, const std::string& id,
                                              const In& updateData, Out result) {
  return Update(ctx, projectId, On(*DriverClient, &driver::Client::GetDriverInstanceServiceClient, &Inst::Update),
                Style::kA, id, updateData, result);
}

// Shares Update's checks and plan with UpdateDriverInstance; only the remote method differs.
Error ServiceOperations::ReplaceDriverInstance(const Context& ctx, const std::string& projectId, const std::string& id,
                                               const In& updateData, Out result) {
  return Update(ctx, projectId, On(*DriverClient, &driver::Client::GetDriverInstanceServiceClient, &Inst::Replace),
                Style::kA, id, updateData, result);
}

}  // namespace velqor::apiclient::svcops
