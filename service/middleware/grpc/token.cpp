/*
 * Checks the token of a unary call before its method runs and passes the verified claims on in the
 * context. TokenMiddleware reads the call's metadata, has a TokenAuther parse the token, and then
 * either exchanges a platform token for a project token or compares the projects. CallUser later
 * reads the claims left there, so a checked call is not parsed again. AutherAdapter fits the full
 * token service to the narrow interface the check uses.
 */
#include "service/middleware/grpc/token.h"

#include "errors/format.h"
#include "logger/logger.h"
#include "service/middleware/grpc/transport.h"

namespace velqor::middleware::grpc {

// The text goes in as an argument of "%s", so a percent sign in it is not read as a format.
Error Unauthenticated(std::string_view text) {
  return errors::NewResponse(401, errors::kCodeTokenInvalid, nlohmann::json::object(), "%s",
                             std::string(text));
}

UnaryMiddleware TokenMiddleware(std::shared_ptr<TokenAuther> auther, std::string root_user,
                                std::vector<SkipperFunc> skippers) {
  return [auther = std::move(auther), root_user = std::move(root_user),
          skippers = std::move(skippers)](UnaryHandler next) -> UnaryHandler {
    return [auther, root_user, skippers, next = std::move(next)](const Context& ctx,
                                                                 UnaryCall& call) -> Error {
      // A skipped call goes on without verified claims, which is why CallUser has to be able to
      // parse a token itself.
      if (SkipHandler(ctx, skippers)) return next(ctx, call);
      Result<MetaData> md = GetMetaData(ctx);
      VELQOR_RETURN_IF_ERROR(md);
      if (md->Token.empty()) return Unauthenticated(kNoTokenText);
      // The token itself never goes to a log.
      logger::WithContext(ctx).Debugf("Token认证: peerAddr=%s,method=%s,projectId=%s",
                                      GetPeerAddr(ctx), GetMethod(ctx), md->ProjectId);
      // Stays empty when the revocation check was already made during parsing; otherwise it
      // receives the key of the mark still to be looked up. It is filled only when the rate check
      // made its offer in the context.
      std::string pending;
      Result<TokenClaims> claims = ctx.ValueAs<bool>(kRevocationOfferedKey)
                                       ? auther->ParseUserIDUnchecked(ctx, md->Token, pending)
                                       : auther->ParseUserID(ctx, md->Token);
      VELQOR_RETURN_IF_ERROR(claims);
      // The rate check behind refuses the token when its mark exists; a chain without one
      // still makes the check, on its own, before the method.
      const Context checked =
          pending.empty()
              ? ctx
              : LeaveCheck(ctx.WithValue(kPendingRevocationKey, std::move(pending)), kPendingRevocationKey,
                           [auther, token = md->Token](const Context& c) {
                             // The deferred check parses the caller's original token in full. It
                             // needs its own copy, because the exchange below replaces the
                             // metadata that carried it.
                             return auther->ParseUserID(c, token).error();
                           });
      if (claims->TokenType == kTokenTypeSpm) {
        Result<std::string> token =
            auther->GenerateToken(ctx, kTokenTypeProject, md->ProjectId, root_user);
        VELQOR_RETURN_IF_ERROR(token);
        // The incoming set is replaced, not extended: other entries, such as "lang", are from here
        // on found only in the Transport's request_header.
        Metadata only{{kMetaProject, md->ProjectId}, {kMetaAuthorization, *token}};
        // The claims describe the new token, so CallUser answers root_user, while `checked` still
        // carries any pending revocation check of the platform token.
        return next(checked.WithIncomingMetadata(std::move(only))
                        .WithValue(kVerifiedClaimsKey, TokenClaims{kTokenTypeProject, md->ProjectId, root_user}),
                    call);
      }
      if (claims->TokenType == kTokenTypeProject) {
        // Tested before the comparison, so that a call without a project gets its own text, and so
        // that an empty project never equals an empty one in the claims.
        if (md->ProjectId.empty()) return Unauthenticated(kNoProjectText);
        if (md->ProjectId != claims->ProjectId) return Unauthenticated(kProjectMismatchText);
        return next(checked.WithValue(kVerifiedClaimsKey, *claims), call);
      }
      return Unauthenticated(kUnknownTokenTypeText);
    };
  };
}

Result<std::string> CallUser(const Context& ctx, service::auth::Auther& auther, const std::string& token) {
  // The check has verified this token (its revocation included): no second store round trip.
  if (const auto* verified = ctx.ValueAs<TokenClaims>(kVerifiedClaimsKey)) return verified->UserId;
  VELQOR_ASSIGN_OR_RETURN(service::auth::ParsedToken parsed, auther.ParseUserID(ctx, token));
  return std::move(parsed.user_id);
}

namespace {

// Overrides ParseUserIDUnchecked as well: the base version always clears the key and checks at
// once, so the offer of the rate check would never be taken.
class AutherAdapter final : public TokenAuther {
 public:
  explicit AutherAdapter(std::shared_ptr<service::auth::Auther> a) : a_(std::move(a)) {}
  Result<TokenClaims> ParseUserID(const Context& ctx, const std::string& token) override {
    auto r = a_->ParseUserID(ctx, token);
    VELQOR_RETURN_IF_ERROR(r);
    return TokenClaims{r->custom.TokenType, r->project_id, r->user_id};
  }
  Result<TokenClaims> ParseUserIDUnchecked(const Context& ctx, const std::string& token,
                                           std::string& revocation_key) override {
    auto r = a_->ParseUserIDUnchecked(ctx, token, revocation_key);
    VELQOR_RETURN_IF_ERROR(r);
    return TokenClaims{r->custom.TokenType, r->project_id, r->user_id};
  }
  Result<std::string> GenerateToken(const Context& ctx, const std::string& token_type,
                                    const std::string& project_id, const std::string& user_id) override {
    auto r = a_->GenerateToken(ctx, service::auth::Custom{token_type}, project_id, user_id);
    VELQOR_RETURN_IF_ERROR(r);
    // The result holds a pointer-like token object, hence the double dereference; only its text
    // leaves the adapter.
    return (*r)->GetAccessToken();
  }

 private:
  std::shared_ptr<service::auth::Auther> a_;
};

}  // namespace

std::shared_ptr<TokenAuther> FromAuther(std::shared_ptr<service::auth::Auther> auther) {
  return std::make_shared<AutherAdapter>(std::move(auther));
}

}  // namespace velqor::middleware::grpc
