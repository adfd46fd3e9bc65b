/*
 * Holds the steps that core service operations share around a call. Before it, the arguments are
 * checked, query and data become text, and the project and token become the call's metadata. After
 * it, the reply readers pass on a failed call's error before they touch the reply, then decode or
 * return its result text. The Shape of an operation selects the wording, and in places the type,
 * of its errors.
 */
#include "apiclient/coreops/call.h"

#include "errors/format.h"
#include "service/entitys/catalog/secrets.h"

namespace velqor::apiclient::coreops {

Error Out::Decode(std::string_view text) const {
  if (!dec_) return errors::New(kErrNoHolder);
  return dec_(p_, text);
}

// The first failed check in order gives the error. An entry with a null text ends the list, so
// entries behind it are not looked at.
Error RunChecks(std::span<const Check> checks) {
  for (const Check& c : checks) {
    if (!c.text) break;
    if (c.failed) return errors::NewMessage(c.text);
  }
  return {};
}

// A null query is encoded as a default In, so it takes the same path as a given one.
Result<std::string> EncodeQuery(const In* query) {
  static const In kAbsent;
  auto text = (query ? *query : kAbsent).Encode();
  if (!text.ok()) return api::NewMsg(kErrQueryEncode, text.error().Text());
  return text;
}

Result<std::string> EncodeData(const In* data, const char* error, bool with_cause) {
  static const In kAbsent;
  auto text = (data ? *data : kAbsent).Encode();
  if (!text.ok()) return with_cause ? api::NewMsg(error, text.error().Text()) : errors::NewMessage(error);
  return text;
}

Error StubError(const Plan& p, const Error& cause) {
  return api::NewMsg(p.shape == Shape::kCommon ? kErrStub : kErrStubV, cause.Text());
}

std::map<std::string, std::string> CallMetadata(const std::string& projectId) {
  return {{api::kProjectKey, projectId.empty() ? std::string(kDefaultProject) : projectId}};
}

// A null token adds no key, while an empty one still adds the key with an empty value.
Context CallContext(const Context& ctx, const std::string& projectId, const std::string* token) {
  auto md = CallMetadata(projectId);
  // A call that already carries an authorization gets no service token from the credentials.
  if (token) md["Authorization"] = *token;
  return api::GetGrpcContext(ctx, md);
}

Error CallError(const Plan& p, const Error& cause) {
  if (p.shape == Shape::kCommon) return api::NewMsg(kErrCall, cause.Text());
  auto e = std::make_shared<errors::ResponseError>();
  e->ERR = errors::WithStack(cause);
  return Error(std::move(e));
}

Error ReplyError(const ::api::Response& r, Shape shape) {
  auto e = std::make_shared<errors::ResponseError>();
  // The core service's own texts are arguments, never formats: a "%" in them stays.
  e->Message = r.info();
  e->ERR = api::NewMsg(shape == Shape::kDevicesA ? kErrReplyA : kErrReply, r.detail());
  return Error(std::move(e));
}

namespace {

Error DecodeInto(const ::api::Response& r, const Out& out, Shape shape) {
  if (Error e = out.Decode(r.result())) {
    return api::NewMsg(shape == Shape::kCommon ? kErrDecode : kErrDecodeV, e.Text());
  }
  return {};
}

}  // namespace

Error Plain(const Result<::api::Response>& r, const Out& out, Shape shape) {
  VELQOR_RETURN_IF_ERROR(r);
  return DecodeInto(*r, out, shape);
}

// Unlike CountKeep, this gives up the count when decoding fails: a count of 7 with an undecodable
// result becomes 0 and the error, where CountKeep returns 7 and the error.
Counted Count(const Result<::api::Response>& r, const Out& out) {
  if (!r.ok()) return {0, r.error()};
  if (Error e = DecodeInto(*r, out, Shape::kCommon)) return {0, e};
  return {r->count(), {}};
}

Counted CountKeep(const Result<::api::Response>& r, const Out& out) {
  if (!r.ok()) return {0, r.error()};
  // An empty result is no error here, and the holder is left untouched.
  if (r->result().empty()) return {r->count(), {}};
  return {r->count(), DecodeInto(*r, out, Shape::kCommon)};
}

Result<std::string> Raw(const Result<::api::Response>& r, const Out& out) {
  VELQOR_RETURN_IF_ERROR(r);
  if (out.present()) VELQOR_RETURN_IF_ERROR(DecodeInto(*r, out, Shape::kCommon));
  return r->result();
}

Result<std::string> Text(const Result<::api::Response>& r) {
  VELQOR_RETURN_IF_ERROR(r);
  return r->result();
}

// Changes r in place, so it has to run before a reader such as Plain or Raw takes the result. The
// text is edited in a copy and stored only when the stripper returns true.
void StripUserSecrets(Result<::api::Response>& r, service::entitys::UserHolder holder) {
  if (!r.ok()) return;
  std::string text = r->result();
  if (service::entitys::StripUserSecretsText(text, holder)) r->set_result(std::move(text));
}

}  // namespace velqor::apiclient::coreops
