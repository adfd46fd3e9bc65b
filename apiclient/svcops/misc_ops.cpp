// Live video, projects and project settings, and algorithms.
#include "apiclient/svcops/operations.h"

#include "logger/logger.h"

namespace velqor::apiclient::svcops {

namespace {
using Project = ::spm::ProjectService::StubInterface;
using Setting = ::spm::SettingService::StubInterface;

// The project operations send the caller's context as it is.
Plan Platform(Plan p) {
  // The operations below pass "" as the project; with this flag off that blank is not written over
  // the metadata already in the caller's context.
  p.project_metadata = false;
  return p;
}

// The stub before the query, with the blank stub text.
Plan ProjectQueryPlan(const In& query, const char* callError) {
  Plan p = QueryPlan(Style::kB, query);
  // Both slots change together, since setting one alone could list a step twice or lose one. With
  // a dead connection and an unencodable query, the connection error is the one reported.
  p.order[0] = Step::kStub;
  p.order[1] = Step::kQuery;
  p.stub_error = kErrStubBlank;
  p.call_error = callError;
  return Platform(p);
}

// A reply record as the log shows it: field names with their values.
std::string ReplyText(const ::api::Response& r) {
  // Status true, code 500, info "i", detail "d", result "{}" and count 0 read "{Status:true
  // Code:500 Info:i Detail:d Result:{} Count:0}".
  return Sprintf("{Status:%t Code:%d Info:%s Detail:%s Result:%s Count:%d}", r.status(), r.code(), r.info(), r.detail(),
                 r.result(), r.count());
}
}  // namespace

// The result bytes are returned undecoded, so a reply holding a JSON string keeps its quotes.
Result<std::string> ServiceOperations::RtspPull(const Context& ctx, const std::string& projectId, const In& createData) {
  return coreops::Text(Exchange(ctx, projectId,
                                On(*LiveClient, &live::Client::GetLiveServiceClient, &::live::LiveService::StubInterface::Create),
                                CreatePlan(Style::kB, createData), FillCreate()));
}

// An absent query is no error here: it goes out as null. A failed call reads ", " and then the
// cause, with no leading words for a caller to match on.
Error ServiceOperations::QueryProject(const Context& ctx, const In& query, Out result) {
  return coreops::Plain(Exchange(ctx, "", On(*SpmClient, &spm::Client::GetProjectServiceClient, &Project::Query),
                                 ProjectQueryPlan(query, kErrCallBare), FillQuery()),
                        result);
}

// With no argument to check or encode, the plan is built from an empty one with the stub as its
// first step, and the filler leaves the request untouched.
Error ServiceOperations::QueryProjectAvailable(const Context& ctx, Out result) {
  Plan p;
  p.order[0] = Step::kStub;
  p.stub_error = kErrStubBlank;
  p.call_error = kErrCallBare;
  return coreops::Plain(Exchange(ctx, "", On(*SpmClient, &spm::Client::GetProjectServiceClient, &Project::QueryAvailable),
                                 Platform(p), [](::api::EmptyRequest&, const Encoded&) {}),
                        result);
}

Error ServiceOperations::QueryPmSetting(const Context& ctx, const In& query, Out result) {
  return coreops::Plain(Exchange(ctx, "", On(*SpmClient, &spm::Client::GetSettingServiceClient, &Setting::Query),
                                 ProjectQueryPlan(query, kErrCall), FillQuery()),
                        result);
}

Result<std::string> ServiceOperations::GetProject(const Context& ctx, const std::string& id, Out result) {
  return coreops::Raw(Exchange(ctx, "", On(*SpmClient, &spm::Client::GetProjectServiceClient, &Project::Get),
                               Platform(IdPlan(Style::kB, id)), FillId(id)),
                      result);
}

Error ServiceOperations::DeleteProject(const Context& ctx, const std::string& id, Out result) {
  return coreops::Plain(Exchange(ctx, "", On(*SpmClient, &spm::Client::GetProjectServiceClient, &Project::Delete),
                                 Platform(IdPlan(Style::kB, id)), FillId(id)),
                        result);
}

Error ServiceOperations::UpdateProject(const Context& ctx, const std::string& id, const In& updateData, Out result) {
  return coreops::Plain(Exchange(ctx, "", On(*SpmClient, &spm::Client::GetProjectServiceClient, &Project::Update),
                                 Platform(UpdatePlan(Style::kB, id, updateData, kErrUpdateEncode)), FillUpdate(id)),
                        result);
}

// Differs from UpdateProject in the stub method alone; a change to the checks or wording of one
// belongs in the other too.
Error ServiceOperations::ReplaceProject(const Context& ctx, const std::string& id, const In& updateData, Out result) {
  return coreops::Plain(Exchange(ctx, "", On(*SpmClient, &spm::Client::GetProjectServiceClient, &Project::Replace),
                                 Platform(UpdatePlan(Style::kB, id, updateData, kErrUpdateEncode)), FillUpdate(id)),
                        result);
}

Error ServiceOperations::CreateProject(const Context& ctx, const In& createData, Out result) {
  return coreops::Plain(Exchange(ctx, "", On(*SpmClient, &spm::Client::GetProjectServiceClient, &Project::Create),
                                 Platform(CreatePlan(Style::kB, createData)), FillCreate()),
                        result);
}

// Goes over HTTP without a Plan or Exchange, so none of the reply styles apply and each failure
// keeps the form its own step gives it.
Error ServiceOperations::RestQueryProject(const Context& ctx, const In& query, Out result) {
  std::string path = kProjectPath;
  if (query.present()) {
    auto text = query.Encode();
    // Encoding comes before the client is fetched, so a bad query costs no connection, the reverse
    // of QueryProject.
    if (!text.ok()) return api::NewMsg(coreops::kErrQueryEncodeV, text.error().Text());
    // Escaping keeps the JSON's quotes, braces and any "&" from breaking the URL; a space becomes
    // "+".
    path += "?query=" + coreops::QueryEscape(*text);
  }
  VELQOR_ASSIGN_OR_RETURN(auto rest, SpmClient->GetRestClient(ctx));
  conn::HttpRequest req;
  req.method = "GET";
  req.path = std::move(path);
  // The query travels in the URL alone; the body is a fixed empty object that matches the content
  // type.
  req.body = "{}";
  req.SetHeader("Content-Type", "application/json");
  VELQOR_ASSIGN_OR_RETURN(auto resp, rest->Do(ctx, std::move(req)));
  // An empty body counts as success and leaves the holder as it was.
  if (!result.present() || resp.body.empty()) return {};
  return result.Decode(resp.body);
}

Result<std::string> ServiceOperations::AlgorithmRunById(const Context& ctx, const std::string& projectId,
                                                        const std::string& id, const In& data) {
  // The text given here covers data that cannot be encoded; checks[0] below gives absent data the
  // same one.
  Plan p = CreatePlan(Style::kB, data, kErrDataEmpty);
  p.order[0] = Step::kStub;  // the stub, then the data
  p.order[1] = Step::kChecks;
  p.checks[0] = coreops::Absent(data, kErrDataEmpty);
  // Send hands back the reply itself, which is needed because success is decided here by the code
  // and not by a style.
  auto reply = Send(ctx, projectId,
                    On(*AlgorithmClient, &algorithm::Client::GetAlgorithmServiceClient,
                       &::algorithm::AlgorithmService::StubInterface::Run),
                    p, [&](::algorithm::ClientRunByIdRequest& r, const Encoded& e) {
                      // The id is sent unchecked, even when empty.
                      r.set_id(id);
                      r.set_data(e.data);
                    });
  VELQOR_RETURN_IF_ERROR(reply);
  // Judged by the code alone.
  if (reply->code() == 200) return reply->result();
  logger::Errorf(kLogAlgorithm, ReplyText(*reply));
  // The reply's code is kept beside the fixed status 400: a reply with status true and code 0
  // still fails, as code 0, status 400.
  return errors::WrapResponseWithField(Error(), 400, "", reply->code(), nullptr, kErrAlgorithm, reply->detail());
}

}  // namespace velqor::apiclient::svcops
