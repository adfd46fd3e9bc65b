/*
 * Answers the gRPC calls that list, read, create, change and delete driver instances. Each public
 * method passes a handler to Unary, which gives it a Context, and the matching Do method does the
 * work. That method takes the project from the call metadata, hands the request to instances_ and
 * fills the response through Ok as its last step, so a failure returns an Error with the response
 * still unset. Records travel as JSON text in both directions. Update and Replace share one body
 * and differ only in a flag.
 */
#include "internal/grpc/provider/driver_instance_provider.h"

#include "apiclient/metadata/metadata.h"
#include "errors/format.h"
#include "json/json.h"
#include "service/middleware/grpc/token.h"

namespace velqor::provider {

namespace {

// Marks the response as successful. It cannot report a failure, so callers encode their result
// first and call this once nothing else can go wrong.
void Ok(::api::Response& resp, std::string result) {
  resp.set_status(true);
  resp.set_code(200);
  resp.set_info("ok");
  resp.set_result(std::move(result));
}

// Fixed answer for delete, update and replace, which send no record back.
constexpr std::string_view kStatusOK = R"({"status":"ok"})";

}  // namespace

// The query is decoded before the metadata is read, so a malformed query is reported ahead of a
// missing token or project.
Error DriverInstanceProvider::DoQuery(const Context& ctx, const ::api::QueryRequest& req,
                                      ::api::Response& resp) {
  service::reldb::QueryOption query;
  // An empty string is not valid JSON, so it is not parsed; the default QueryOption is used as it
  // stands.
  if (!req.query().empty()) {
    if (Error e = json::Unmarshal(req.query(), query)) return errors::Errorf(kBadQuery, e.Text());
  }
  VELQOR_ASSIGN_OR_RETURN(auto md, apiclient::metadata::GetMetaData(ctx));
  if (md.Token.empty()) return middleware::grpc::Unauthenticated(kNoToken);
  if (md.ProjectId.empty()) return middleware::grpc::Unauthenticated(kNoProject);
  // The project comes from the metadata and is passed beside the query, not taken from the query
  // text.
  VELQOR_ASSIGN_OR_RETURN(auto list, instances_->Query(ctx, md.ProjectId, std::move(query)));
  // Only the items are encoded; whatever else the list result holds is not sent.
  auto text = json::Marshal(list.items);
  if (!text.ok()) return errors::Errorf(kEncodeFailed, text.error().Text());
  Ok(resp, std::move(text).value());
  return {};
}

// The id comes from the request and the project from the metadata, so the lookup is made within
// the caller's stated project. The record found is returned as JSON.
Error DriverInstanceProvider::DoGet(const Context& ctx, const ::api::GetOrDeleteRequest& req,
                                    ::api::Response& resp) {
  VELQOR_ASSIGN_OR_RETURN(auto md, apiclient::metadata::GetMetaData(ctx));
  if (md.Token.empty()) return middleware::grpc::Unauthenticated(kNoToken);
  if (md.ProjectId.empty()) return middleware::grpc::Unauthenticated(kNoProject);
  VELQOR_ASSIGN_OR_RETURN(auto inst, instances_->Get(ctx, md.ProjectId, req.id()));
  auto text = json::Marshal(inst);
  if (!text.ok()) return errors::Errorf(kEncodeFailed, text.error().Text());
  Ok(resp, std::move(text).value());
  return {};
}

Error DriverInstanceProvider::DoDelete(const Context& ctx, const ::api::GetOrDeleteRequest& req,
                                       ::api::Response& resp) {
  VELQOR_ASSIGN_OR_RETURN(auto md, apiclient::metadata::GetMetaData(ctx));
  if (md.ProjectId.empty()) return middleware::grpc::Unauthenticated(kNoProject);
  // An error from Delete returns here, so the fixed success answer is sent only after the deletion
  // went through.
  VELQOR_RETURN_IF_ERROR(instances_->Delete(ctx, md.ProjectId, req.id()));
  Ok(resp, std::string(kStatusOK));
  return {};
}

// Serves both Update and Replace: decoding, project check and answer are the same, and `replace`
// only picks the method of instances_ that is called.
Error DriverInstanceProvider::DoUpdate(const Context& ctx, const ::api::UpdateRequest& req,
                                       ::api::Response& resp, bool replace) {
  entity::DriverInstanceSchema inst;
  // Decoding errors go back unchanged, whereas DoQuery puts its own under kBadQuery.
  VELQOR_RETURN_IF_ERROR(json::Unmarshal(req.data(), inst));
  VELQOR_ASSIGN_OR_RETURN(auto md, apiclient::metadata::GetMetaData(ctx));
  if (md.ProjectId.empty()) return middleware::grpc::Unauthenticated(kNoProject);
  if (replace) {
    // The target is the id of the request, passed separately from the decoded body. The body is
    // moved away in either branch, so `inst` must not be used after this.
    VELQOR_RETURN_IF_ERROR(instances_->Replace(ctx, md.ProjectId, req.id(), std::move(inst)));
  } else {
    VELQOR_RETURN_IF_ERROR(instances_->Update(ctx, md.ProjectId, req.id(), std::move(inst)));
  }
  Ok(resp, std::string(kStatusOK));
  return {};
}

// Decodes first, then checks project and token in that order: a call lacking both is told about
// the project, while DoQuery and DoGet would name the token.
Error DriverInstanceProvider::DoCreate(const Context& ctx, const ::api::CreateRequest& req,
                                       ::api::Response& resp) {
  entity::DriverInstanceSchema inst;
  VELQOR_RETURN_IF_ERROR(json::Unmarshal(req.data(), inst));
  VELQOR_ASSIGN_OR_RETURN(auto md, apiclient::metadata::GetMetaData(ctx));
  if (md.ProjectId.empty()) return middleware::grpc::Unauthenticated(kNoProject);
  if (md.Token.empty()) return middleware::grpc::Unauthenticated(kNoToken);
  // Create needs a user, so the token is resolved here, and a failure ends the call before
  // anything is created.
  VELQOR_ASSIGN_OR_RETURN(std::string user, middleware::grpc::CallUser(ctx, *auth_, md.Token));
  // Not moved, unlike in DoUpdate, because the same object is encoded below as the answer.
  VELQOR_RETURN_IF_ERROR(instances_->Create(ctx, md.ProjectId, user, inst));
  auto text = json::Marshal(inst);
  if (!text.ok()) return errors::Errorf(kEncodeFailed, text.error().Text());
  Ok(resp, std::move(text).value());
  return {};
}

::grpc::ServerUnaryReactor* DriverInstanceProvider::Query(::grpc::CallbackServerContext* c,
                                                          const ::api::QueryRequest* req,
                                                          ::api::Response* resp) {
  // The handler captures `this`, so the provider must outlive its calls; the same holds for the
  // methods below.
  return Unary(c, req, resp, [this](const Context& ctx, const ::api::QueryRequest& q,
                                    ::api::Response& r) { return DoQuery(ctx, q, r); });
}

::grpc::ServerUnaryReactor* DriverInstanceProvider::Get(::grpc::CallbackServerContext* c,
                                                        const ::api::GetOrDeleteRequest* req,
                                                        ::api::Response* resp) {
  return Unary(c, req, resp, [this](const Context& ctx, const ::api::GetOrDeleteRequest& q,
                                    ::api::Response& r) { return DoGet(ctx, q, r); });
}

::grpc::ServerUnaryReactor* DriverInstanceProvider::Delete(::grpc::CallbackServerContext* c,
                                                           const ::api::GetOrDeleteRequest* req,
                                                           ::api::Response* resp) {
  return Unary(c, req, resp, [this](const Context& ctx, const ::api::GetOrDeleteRequest& q,
                                    ::api::Response& r) { return DoDelete(ctx, q, r); });
}

::grpc::ServerUnaryReactor* DriverInstanceProvider::Update(::grpc::CallbackServerContext* c,
                                                           const ::api::UpdateRequest* req,
                                                           ::api::Response* resp) {
  // false selects instances_->Update in DoUpdate.
  return Unary(c, req, resp, [this](const Context& ctx, const ::api::UpdateRequest& q,
                                    ::api::Response& r) { return DoUpdate(ctx, q, r, false); });
}

::grpc::ServerUnaryReactor* DriverInstanceProvider::Replace(::grpc::CallbackServerContext* c,
                                                            const ::api::UpdateRequest* req,
                                                            ::api::Response* resp) {
  // true selects instances_->Replace; the request type is the same as for Update.
  return Unary(c, req, resp, [this](const Context& ctx, const ::api::UpdateRequest& q,
                                    ::api::Response& r) { return DoUpdate(ctx, q, r, true); });
}

::grpc::ServerUnaryReactor* DriverInstanceProvider::Create(::grpc::CallbackServerContext* c,
                                                           const ::api::CreateRequest* req,
                                                           ::api::Response* resp) {
  return Unary(c, req, resp, [this](const Context& ctx, const ::api::CreateRequest& q,
                                    ::api::Response& r) { return DoCreate(ctx, q, r); });
}

}  // namespace velqor::provider
