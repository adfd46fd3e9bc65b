// Reports and report copies on the report service.
#include "apiclient/svcops/operations.h"

namespace velqor::apiclient::svcops {

// The work is left to Query; On ties the holder to the getter of the stub and to the stub method
// to call. *ReportClient is dereferenced while the arguments are built, so the holder must be set
// before this is called, whatever the query holds.
Counted ServiceOperations::QueryReport(const Context& ctx, const std::string& projectId, const In& query, Out result) {
  return Query(ctx, projectId, On(*ReportClient, &report::Client::GetReportServiceClient, &::report::ReportService::StubInterface::Query), Style::kB, query, result);
}

// Gives back a string or an error, where QueryReport gives a Counted. The id is handed on as it
// came: an empty one is not stopped here.
Result<std::string> ServiceOperations::GetReport(const Context& ctx, const std::string& projectId, const std::string& id, Out result) {
  return Get(ctx, projectId, On(*ReportClient, &report::Client::GetReportServiceClient, &::report::ReportService::StubInterface::Get), Style::kB, id, result);
}

// Goes through the same Create helper as CreateReport. The stub method alone makes it a batch, and
// the shape of createData is not checked here.
Error ServiceOperations::BatchCreateReport(const Context& ctx, const std::string& projectId, const In& createData, Out result) {
  return Create(ctx, projectId, On(*ReportClient, &report::Client::GetReportServiceClient, &::report::ReportService::StubInterface::BatchCreate), Style::kB, createData, result);
}

// Passes Style::kA, as the updates and replaces do, while the queries, the get and the creates
// pass kB. A call copied from a neighbour must bring the right style with it.
Error ServiceOperations::DeleteReport(const Context& ctx, const std::string& projectId, const std::string& id, Out result) {
  return Delete(ctx, projectId, On(*ReportClient, &report::Client::GetReportServiceClient, &::report::ReportService::StubInterface::Delete), Style::kA, id, result);
}

// The id travels beside updateData as an argument of its own; it is not compared here with an id
// the data may carry.
Error ServiceOperations::UpdateReport(const Context& ctx, const std::string& projectId, const std::string& id, const In& updateData, Out result) {
  return Update(ctx, projectId, On(*ReportClient, &report::Client::GetReportServiceClient, &::report::ReportService::StubInterface::Update), Style::kA, id, updateData, result);
}

// Uses the Update helper with the arguments of UpdateReport. Only the stub method, Replace, sets
// the two apart.
Error ServiceOperations::ReplaceReport(const Context& ctx, const std::string& projectId, const std::string& id, const In& updateData, Out result) {
  return Update(ctx, projectId, On(*ReportClient, &report::Client::GetReportServiceClient, &::report::ReportService::StubInterface::Replace), Style::kA, id, updateData, result);
}

Error ServiceOperations::CreateReport(const Context& ctx, const std::string& projectId, const In& createData, Out result) {
  return Create(ctx, projectId, On(*ReportClient, &report::Client::GetReportServiceClient, &::report::ReportService::StubInterface::Create), Style::kB, createData, result);
}

// Copies share ReportClient with the reports but use another stub. Getter and method change as a
// pair, since a method of the ReportCopyService interface needs a stub of that service.
Counted ServiceOperations::QueryReportCopy(const Context& ctx, const std::string& projectId, const In& query, Out result) {
  return Query(ctx, projectId, On(*ReportClient, &report::Client::GetReportCopyServiceClient, &::report::ReportCopyService::StubInterface::Query), Style::kB, query, result);
}

Error ServiceOperations::BatchCreateReportCopy(const Context& ctx, const std::string& projectId, const In& createData, Out result) {
  return Create(ctx, projectId, On(*ReportClient, &report::Client::GetReportCopyServiceClient, &::report::ReportCopyService::StubInterface::BatchCreate), Style::kB, createData, result);
}

Error ServiceOperations::DeleteReportCopy(const Context& ctx, const std::string& projectId, const std::string& id, Out result) {
  return Delete(ctx, projectId, On(*ReportClient, &report::Client::GetReportCopyServiceClient, &::report::ReportCopyService::StubInterface::Delete), Style::kA, id, result);
}

// Differs from ReplaceReportCopy in the stub method alone, so a change to the other arguments
// belongs in both.
Error ServiceOperations::UpdateReportCopy(const Context& ctx, const std::string& projectId, const std::string& id, const In& updateData, Out result) {
  return Update(ctx, projectId, On(*ReportClient, &report::Client::GetReportCopyServiceClient, &::report::ReportCopyService::StubInterface::Update), Style::kA, id, updateData, result);
}

Error ServiceOperations::ReplaceReportCopy(const Context& ctx, const std::string& projectId, const std::string& id, const In& updateData, Out result) {
  return Update(ctx, projectId, On(*ReportClient, &report::Client::GetReportCopyServiceClient, &::report::ReportCopyService::StubInterface::Replace), Style::kA, id, updateData, result);
}

}  // namespace velqor::apiclient::svcops
