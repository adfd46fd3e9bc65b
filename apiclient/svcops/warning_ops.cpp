// Warnings and warning rules on the warning service.
#include "apiclient/svcops/operations.h"

namespace velqor::apiclient::svcops {

namespace {
using Warn = ::warning::WarnService::StubInterface;
}  // namespace

// Built from QueryPlan, Exchange and Count instead of the Query helper that QueryRule uses,
// because this call has a token of its own and its request has an archive field to fill.
Counted ServiceOperations::QueryWarn(const Context& ctx, const std::string& projectId, const std::string& token,
                                     const std::string& archive, const In& query, Out result) {
  // The plan is a local copy that can still be changed: the token has to be put in before Exchange
  // is given p.
  Plan p = QueryPlan(Style::kB, query);
  // An empty token sends no "authorization" at all: an empty entry beside the credentials'
  // would be a second, blank authorization on the wire.
  if (!token.empty()) p.token = &token;
  // The plan may hold a pointer to the caller's token, and the lambda captures by reference. Both
  // stay valid because the strings outlive this statement. The lambda's request type has to be the
  // one the Query stub method takes.
  return coreops::Count(Exchange(ctx, projectId, On(*WarningClient, &warning::Client::GetWarnServiceClient, &Warn::Query), p,
                                 [&](::warning::QueryWarningRequest& r, const Encoded& e) {
                                   // The text comes from the encoded form Exchange hands in, not
                                   // from the query argument, which has no string to offer
                                   // directly.
                                   r.set_query(e.query);
                                   // Archive is set as given, also when empty.
                                   r.set_archive(archive);
                                 }),
                        result);
}

// Takes no token, unlike QueryWarn, but needs the archive beside the id, so it too fills its
// request by hand.
Result<std::string> ServiceOperations::GetWarn(const Context& ctx, const std::string& projectId, const std::string& archive,
                                               const std::string& id, Out result) {
  // Raw turns the outcome into the string result, where QueryWarn uses Count. The id is used
  // twice, in the plan and in the request, and both must get the same value.
  return coreops::Raw(Exchange(ctx, projectId, On(*WarningClient, &warning::Client::GetWarnServiceClient, &Warn::Get),
                               IdPlan(Style::kB, id),
                               [&](::warning::GetOrDeleteWarningRequest& r, const Encoded&) {
                                 // Id and archive go in unencoded, so the Encoded argument is left
                                 // unnamed.
                                 r.set_id(id);
                                 r.set_archive(archive);
                               }),
                      result);
}

// The interface spelled out here is the same type as the alias Warn above. With no archive or
// token to carry, the shared Create helper is enough.
Error ServiceOperations::CreateWarn(const Context& ctx, const std::string& projectId, const In& createData, Out result) {
  return Create(ctx, projectId, On(*WarningClient, &warning::Client::GetWarnServiceClient, &::warning::WarnService::StubInterface::Create), Style::kB, createData, result);
}

Error ServiceOperations::BatchCreateWarn(const Context& ctx, const std::string& projectId, const In& createData, Out result) {
  return Create(ctx, projectId, On(*WarningClient, &warning::Client::GetWarnServiceClient, &::warning::WarnService::StubInterface::BatchCreate), Style::kB, createData, result);
}

// Rules are reached through the same holder as warnings: its two stubs are made together on one
// channel, so only the getter and the method change.
Counted ServiceOperations::QueryRule(const Context& ctx, const std::string& projectId, const In& query, Out result) {
  return Query(ctx, projectId, On(*WarningClient, &warning::Client::GetRuleServiceClient, &::warning::RuleService::StubInterface::Query), Style::kB, query, result);
}

Error ServiceOperations::BatchCreateRule(const Context& ctx, const std::string& projectId, const In& createData, Out result) {
  return Create(ctx, projectId, On(*WarningClient, &warning::Client::GetRuleServiceClient, &::warning::RuleService::StubInterface::BatchCreate), Style::kB, createData, result);
}

Error ServiceOperations::DeleteRule(const Context& ctx, const std::string& projectId, const std::string& id, Out result) {
  return Delete(ctx, projectId, On(*WarningClient, &warning::Client::GetRuleServiceClient, &::warning::RuleService::StubInterface::Delete), Style::kA, id, result);
}

// Update and Replace of a rule pass the same arguments through one helper; the stub method decides
// which of the two the service runs.
Error ServiceOperations::UpdateRule(const Context& ctx, const std::string& projectId, const std::string& id, const In& updateData, Out result) {
  return Update(ctx, projectId, On(*WarningClient, &warning::Client::GetRuleServiceClient, &::warning::RuleService::StubInterface::Update), Style::kA, id, updateData, result);
}

Error ServiceOperations::ReplaceRule(const Context& ctx, const std::string& projectId, const std::string& id, const In& updateData, Out result) {
  return Update(ctx, projectId, On(*WarningClient, &warning::Client::GetRuleServiceClient, &::warning::RuleService::StubInterface::Replace), Style::kA, id, updateData, result);
}

}  // namespace velqor::apiclient::svcops
