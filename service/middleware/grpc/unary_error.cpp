/*
 * Runs the method and, when it fails, writes the error into the reply and reports success. The
 * error is reduced to a code, data and message, logged, and put into words from the bundle of the
 * caller's language. PutResponse then fits the result into whatever reply type the method has. The
 * bundles are loaded once and shared read-only by all calls.
 */
#include "service/middleware/grpc/unary_error.h"

#include "api/api.pb.h"
#include "service/answer/answer.h"
#include "service/middleware/grpc/transport.h"
#include "service/util/formatx/formatx.h"

namespace velqor::middleware::grpc {
namespace {

std::string CallLanguage(const Context& ctx) {
  // From the metadata as it arrived: the token check may have replaced the incoming set.
  if (const Transport* t = TransportFrom(ctx)) {
    auto it = t->request_header.find(kMetaLang);
    // An empty value counts as absent. Another value is returned as sent, so it must equal a
    // bundle's key exactly to be found.
    if (it != t->request_header.end() && !it->second.empty()) return it->second;
  }
  return "zh";
}

using velqor::service::util::formatx::ReplaceAll;

// Puts r into the declared reply: the same bytes on the wire whatever that type is.
bool PutResponse(const api::Response& r, google::protobuf::Message& reply) {
  // A generated message type has a single descriptor, so comparing pointers identifies the type
  // and allows a direct copy.
  if (reply.GetDescriptor() == api::Response::descriptor()) {
    static_cast<api::Response&>(reply) = r;
    return true;
  }
  reply.Clear();
  // Fields are matched by number and wire type, not by name. False means the bytes do not parse as
  // the declared type.
  return reply.ParseFromString(r.SerializeAsString());
}

}  // namespace

Result<UnaryMiddleware> UnaryError(const std::string& locale_dir) {
  Result<Bundles> bundles = i18n::LoadEachFile(locale_dir);
  VELQOR_RETURN_IF_ERROR(bundles);
  return UnaryErrorWith(std::make_shared<const Bundles>(std::move(*bundles)));
}

UnaryMiddleware UnaryErrorWith(std::shared_ptr<const Bundles> bundles) {
  return [bundles = std::move(bundles)](UnaryHandler next) -> UnaryHandler {
    return [bundles, next = std::move(next)](const Context& ctx, UnaryCall& call) -> Error {
      Error err = next(ctx, call);
      if (!err) {
        google::protobuf::Message& reply = call.Reply();
        if (reply.GetDescriptor() == api::Response::descriptor()) {
          auto& r = static_cast<api::Response&>(reply);
          // Turns "itu+0027s" into "it's". The test for empty avoids touching a result that has
          // nothing to replace.
          if (!r.result().empty()) ReplaceAll(*r.mutable_result(), "u+0027", "'");
        }
        return {};
      }
      errors::ResponseError ae = service::answer::Choose(err);
      // Logged here because the layers outside receive a success once the reply is filled.
      service::answer::Log(ctx, ae);
      api::Response r;
      auto it = bundles->find(CallLanguage(ctx));
      if (it != bundles->end()) {
        r.set_code(static_cast<int32_t>(ae.Code));
        // The message id is the code in decimal, for example "100010002"; a bundle that yields no
        // text leaves the error's own message.
        std::string info = it->second.Localize(std::to_string(ae.Code), ae.Data);
        r.set_info(info.empty() ? ae.Message : info);
      } else {
        // A language without a bundle does not fall back to "zh": the reply gets this fixed code
        // and the untranslated message, and the specific code is left out.
        r.set_code(400);
        r.set_info(ae.Message);
      }
      r.set_detail(err.Text());
      // When the reply type cannot take the fields, the original error goes outward instead of a
      // false success.
      if (!PutResponse(r, call.Reply())) return err;
      return {};
    };
  };
}

}  // namespace velqor::middleware::grpc
