// Flows, flow tasks and trigger records on the flow service.
#include "apiclient/svcops/operations.h"

namespace velqor::apiclient::svcops {

// Like the other methods here, it only chooses the stub getter, the remote method and the style;
// On ties these together and the shared helper does the checks, encoding, call and decoding. Flow
// tasks use style kB to create, get and query, and kA to delete, update and replace.
Error ServiceOperations::CreateFlowTask(const Context& ctx, const std::string& projectId, const In& createData, Out result) {
  return Create(ctx, projectId, On(*FlowClient, &flow::Client::GetFlowTaskServiceClient, &::flow::FlowTaskService::StubInterface::Create), Style::kB, createData, result);
}

// The string returned is the reply's result, so a caller without a holder can still read it.
Result<std::string> ServiceOperations::GetFlowTask(const Context& ctx, const std::string& projectId, const std::string& id, Out result) {
  return Get(ctx, projectId, On(*FlowClient, &flow::Client::GetFlowTaskServiceClient, &::flow::FlowTaskService::StubInterface::Get), Style::kB, id, result);
}

// Returns the whole Counted, so the caller gets the count along with the error, unlike
// QueryDriverInstance.
Counted ServiceOperations::QueryFlowTask(const Context& ctx, const std::string& projectId, const In& query, Out result) {
  return Query(ctx, projectId, On(*FlowClient, &flow::Client::GetFlowTaskServiceClient, &::flow::FlowTaskService::StubInterface::Query), Style::kB, query, result);
}

// A batch goes through the same Create as a single task: the whole list is encoded as one value,
// and only the remote method differs.
Error ServiceOperations::BatchCreateFlowTask(const Context& ctx, const std::string& projectId, const In& createData, Out result) {
  return Create(ctx, projectId, On(*FlowClient, &flow::Client::GetFlowTaskServiceClient, &::flow::FlowTaskService::StubInterface::BatchCreate), Style::kB, createData, result);
}

Error ServiceOperations::DeleteFlowTask(const Context& ctx, const std::string& projectId, const std::string& id, Out result) {
  return Delete(ctx, projectId, On(*FlowClient, &flow::Client::GetFlowTaskServiceClient, &::flow::FlowTaskService::StubInterface::Delete), Style::kA, id, result);
}

Error ServiceOperations::UpdateFlowTask(const Context& ctx, const std::string& projectId, const std::string& id, const In& updateData, Out result) {
  return Update(ctx, projectId, On(*FlowClient, &flow::Client::GetFlowTaskServiceClient, &::flow::FlowTaskService::StubInterface::Update), Style::kA, id, updateData, result);
}

// The tasks to change are chosen by a query instead of an id. There is no holder, so the caller
// learns only whether the call succeeded.
Error ServiceOperations::UpdateFlowTaskFilter(const Context& ctx, const std::string& projectId, const In& query, const In& updateData) {
  return FilterUpdate(ctx, projectId, On(*FlowClient, &flow::Client::GetFlowTaskServiceClient, &::flow::FlowTaskService::StubInterface::UpdateFilter), Style::kA, query, updateData);
}

// Replace takes the same path as Update, with the same checks on id and data; the remote method
// alone makes it a replacement.
Error ServiceOperations::ReplaceFlowTask(const Context& ctx, const std::string& projectId, const std::string& id, const In& updateData, Out result) {
  return Update(ctx, projectId, On(*FlowClient, &flow::Client::GetFlowTaskServiceClient, &::flow::FlowTaskService::StubInterface::Replace), Style::kA, id, updateData, result);
}

// Flows have a stub of their own, but it comes from the same FlowClient and so shares one
// connection with the task and trigger record stubs.
Counted ServiceOperations::QueryFlow(const Context& ctx, const std::string& projectId, const In& query, Out result) {
  return Query(ctx, projectId, On(*FlowClient, &flow::Client::GetFlowServiceClient, &::flow::FlowService::StubInterface::Query), Style::kB, query, result);
}

Result<std::string> ServiceOperations::GetFlow(const Context& ctx, const std::string& projectId, const std::string& id, Out result) {
  return Get(ctx, projectId, On(*FlowClient, &flow::Client::GetFlowServiceClient, &::flow::FlowService::StubInterface::Get), Style::kB, id, result);
}

// Differs from UpdateFlowTask in two ways: style kB, and kErrUpdateEncode as the text when the
// data can't be encoded. Callers that compare error text depend on both.
Error ServiceOperations::UpdateFlow(const Context& ctx, const std::string& projectId, const std::string& id, const In& updateData, Out result) {
  return Update(ctx, projectId, On(*FlowClient, &flow::Client::GetFlowServiceClient, &::flow::FlowService::StubInterface::Update), Style::kB, id, updateData, result, kErrUpdateEncode);
}

Error ServiceOperations::BatchCreateFlow(const Context& ctx, const std::string& projectId, const In& createData, Out result) {
  return Create(ctx, projectId, On(*FlowClient, &flow::Client::GetFlowServiceClient, &::flow::FlowService::StubInterface::BatchCreate), Style::kB, createData, result);
}

// Uses the third stub getter of FlowClient. If no earlier call has connected the holder, this one
// does, so a dial error can surface here.
Error ServiceOperations::CreateFlowTriggerRecord(const Context& ctx, const std::string& projectId, const In& createData, Out result) {
  return Create(ctx, projectId, On(*FlowClient, &flow::Client::GetFlowTriggerRecordServiceClient, &::flow::FlowTriggerRecordService::StubInterface::Create), Style::kB, createData, result);
}

// Style kA here, while getting, querying, updating and batch creating flows use kB.
Error ServiceOperations::DeleteFlow(const Context& ctx, const std::string& projectId, const std::string& id, Out result) {
  return Delete(ctx, projectId, On(*FlowClient, &flow::Client::GetFlowServiceClient, &::flow::FlowService::StubInterface::Delete), Style::kA, id, result);
}

// Goes through Update like UpdateFlow, but with style kA and the helper's default encoding text,
// so the two are not interchangeable where error wording counts.
Error ServiceOperations::ReplaceFlow(const Context& ctx, const std::string& projectId, const std::string& id, const In& updateData, Out result) {
  return Update(ctx, projectId, On(*FlowClient, &flow::Client::GetFlowServiceClient, &::flow::FlowService::StubInterface::Replace), Style::kA, id, updateData, result);
}

}  // namespace velqor::apiclient::svcops
