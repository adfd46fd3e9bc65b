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

web::Handler TokenMiddleware(std::shared_ptr<service::auth::Auther> auther, std::string root_user,
                             std::vector<SkipperFunc> skippers = {});

// Refuses requests whose project id is not of that form (400) before anything reads it.
web::Handler ProjectIDGuard();

}  // namespace velqor::middleware::http
