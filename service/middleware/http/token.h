// The HTTP token check: a token, when given, must be valid; a platform token (type "spm") is
// exchanged for a project token of the root user, so handlers only meet project tokens. The
// token's project must be the request's project. A token of any other type (an empty one
// included) is refused with ErrInvalidToken (401, 100010002), as the gRPC check refuses it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "service/middleware/http/middleware.h"
#include "service/pkg/auth/auth.h"

namespace velqor::middleware::http {

// A request whose token the middleware accepted carries this per-request value: the token's
// claims (after an exchange, those of the project token it was exchanged for).
inline constexpr const char* kVerifiedTokenKey = "service/verified-token";
// Set (true) by OfferRevocationCheck: the rate check behind can check the token's revocation.
inline constexpr const char* kRevocationOfferedKey = "service/revocation-offered";
// Set by TokenMiddleware when it left the revocation check to the rate check: the mark's key.
// It also leaves the check itself under this key (web::Ctx::LeaveCheck): the rate check takes
// it, and when nothing does, the check is made on its own before the route runs.
inline constexpr const char* kPendingRevocationKey = "service/pending-revocation";

web::Handler TokenMiddleware(std::shared_ptr<service::auth::Auther> auther, std::string root_user,
                             std::vector<SkipperFunc> skippers = {});

// Refuses (ErrInvalidToken: 401, 100010002) a request for which TokenMiddleware accepted no
// token, a request without any token included. Routes behind it never run without a valid
// token, also when the token middleware is missing from the chain.
web::Handler RequireToken();

// Refuses requests whose project id is not of that form (400) before anything reads it.
web::Handler ProjectIDGuard();

}  // namespace velqor::middleware::http
