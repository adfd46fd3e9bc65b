/*
 * Checks the request's project id and token and records the accepted claims for the handlers
 * behind. TokenMiddleware stores those claims under kVerifiedTokenKey only after its checks pass,
 * and RequireToken looks at nothing but that value, so it must stand later in the chain. A request
 * without a token passes the first and is stopped by the second.
 */
#include "service/middleware/http/token.h"

#include "service/httpx/httpx.h"

namespace velqor::middleware::http {

web::Handler ProjectIDGuard() {
  return [](web::Ctx& c) {
    if (!service::auth::ValidProjectID(httpx::GetProjectID(c))) {
      httpx::ResError(c, errors::NewResponse(400, 400, nlohmann::json::object(), service::auth::kBadProjectMessage));
      return;
    }
    c.Next();
  };
}

web::Handler TokenMiddleware(std::shared_ptr<service::auth::Auther> auther, std::string root_user,
                             std::vector<SkipperFunc> skippers) {
  return [auther = std::move(auther), root_user = std::move(root_user),
          skippers = std::move(skippers)](web::Ctx& c) {
    if (SkipHandler(c, skippers)) {
      c.Next();
      return;
    }
    std::string project = httpx::GetProjectID(c);
    std::string token = httpx::GetToken(c);
    if (token.empty()) {
      c.Next();
      return;
    }
    // Stays empty unless the unchecked parse puts the key of an outstanding revocation check here.
    std::string pending;
    auto parsed = c.GetAs<bool>(kRevocationOfferedKey)
                      ? auther->ParseUserIDUnchecked(c.context(), token, pending)
                      : auther->ParseUserID(c.context(), token);
    if (!parsed.ok()) {
      httpx::ResError(c, parsed.error());
      return;
    }
    if (!pending.empty()) {
      c.Set(kPendingRevocationKey, std::move(pending));
      // Left for the rate check; a chain without one still refuses a revoked token.
      c.LeaveCheck(kPendingRevocationKey, [auther, token](web::Ctx& c) {
        // Runs the full check on the original token, even if the header was exchanged since. On
        // success it writes nothing, and the route goes on.
        auto checked = auther->ParseUserID(c.context(), token);
        if (!checked.ok()) httpx::ResError(c, checked.error());
      });
    }
    if (parsed->custom.TokenType == service::auth::kTokenTypeSpm) {
      auto fresh = auther->GenerateToken(c.context(), {service::auth::kTokenTypeProject}, project, root_user);
      if (!fresh.ok()) {
        httpx::ResError(c, fresh.error());
        return;
      }
      auto& h = c.mutable_request().headers;
      // Erased first because emplace does not overwrite an existing entry, and the old token would
      // remain.
      h.erase("Authorization");
      h.emplace("Authorization", (*fresh)->GetTokenType() + " " + (*fresh)->GetAccessToken());
      // Built from the values just passed to GenerateToken, so the new token need not be parsed.
      c.Set(kVerifiedTokenKey, service::auth::ParsedToken{{service::auth::kTokenTypeProject}, project, root_user});
      c.Next();
      return;
    }
    if (parsed->custom.TokenType == service::auth::kTokenTypeProject) {
      // A project token opens its own project only, as on the gRPC side.
      if (parsed->project_id != project) {
        httpx::ResError(c, service::auth::ErrInvalidToken());
        return;
      }
    } else {
      // A type the service does not know (an empty one too) opens nothing, as on the gRPC side.
      httpx::ResError(c, service::auth::ErrInvalidToken());
      return;
    }
    // Set last, after the type and project checks, because its mere presence counts as acceptance.
    c.Set(kVerifiedTokenKey, *parsed);
    c.Next();
  };
}

web::Handler RequireToken() {
  return [](web::Ctx& c) {
    if (!c.GetAs<service::auth::ParsedToken>(kVerifiedTokenKey)) {
      httpx::ResError(c, service::auth::ErrInvalidToken());
      return;
    }
    c.Next();
  };
}

}  // namespace velqor::middleware::http
