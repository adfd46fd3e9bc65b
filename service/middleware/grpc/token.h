// The token check of unary calls. A call with a platform token (type "spm") reaches its method
// with a project token of the root user instead, so methods only ever meet project tokens.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "service/middleware/grpc/chain.h"
#include "service/pkg/auth/auth.h"

namespace velqor::middleware::grpc {

inline constexpr char kTokenTypeSpm[] = "spm";
inline constexpr char kTokenTypeProject[] = "project";

inline constexpr char kNoTokenText[] = "元数据中无Token认证信息";
inline constexpr char kNoProjectText[] = "元数据中无项目id信息";
inline constexpr char kProjectMismatchText[] = "元数据中项目id与认证中项目id不一致";
inline constexpr char kUnknownTokenTypeText[] = "未知token类型";

// A call whose credentials do not open its project (no token, no project, a token of another
// project or of no known type): refused as the HTTP side refuses it (401, 100010002, so
// UNAUTHENTICATED), with the text of the case.
Error Unauthenticated(std::string_view text);

// What a token says.
struct TokenClaims {
  std::string TokenType;  // the "custom" claim's type
  std::string ProjectId;
  std::string UserId;
};

// The two operations of the token service that the check needs.
class TokenAuther {
 public:
  virtual ~TokenAuther() = default;
  virtual Result<TokenClaims> ParseUserID(const Context& ctx, const std::string& token) = 0;
  // As ParseUserID, but the revocation check may be left to the caller: `revocation_key` gets
  // the Redis key whose existence means the token is revoked; empty: checked here already.
  virtual Result<TokenClaims> ParseUserIDUnchecked(const Context& ctx, const std::string& token,
                                                   std::string& revocation_key) {
    revocation_key.clear();
    return ParseUserID(ctx, token);
  }
  // A new signed token; only its access-token text is needed here.
  virtual Result<std::string> GenerateToken(const Context& ctx, const std::string& token_type,
                                            const std::string& project_id,
                                            const std::string& user_id) = 0;
};

// The service's token service seen through the two operations the check needs.
std::shared_ptr<TokenAuther> FromAuther(std::shared_ptr<service::auth::Auther> auther);

// Context values of a call (keyed by their address) by which the token check can leave the
// revocation check to the rate check (middlewares.h, OfferRevocationCheck): set (true) when
// the rate check offers it; set to the mark's key when the token check took the offer, which
// then also leaves the check itself under that key (LeaveCheck, chain.h) for the rate check
// to take, or for the chain to make before the method.
inline constexpr char kRevocationOfferedKey[] = "grpc/revocation-offered";
inline constexpr char kPendingRevocationKey[] = "grpc/pending-revocation";
// Set by the token check on the calls it lets through: the TokenClaims of the token the method
// meets (after an exchange, those of the project token it was exchanged for).
inline constexpr char kVerifiedClaimsKey[] = "grpc/verified-claims";
// The user of a call's token: from the token check's claims, or, on a call it did not check
// (a skipped method), the token parsed by `auther`, whose errors are returned.
Result<std::string> CallUser(const Context& ctx, service::auth::Auther& auther, const std::string& token);

// Unless a skipper matches, a call needs a valid token in "authorization":
//   "spm": exchanged for a "project" token of root_user for the metadata's project; the method
//          sees only "x-request-project" and "authorization" (the new token) as metadata;
//   "project": the metadata's "x-request-project" must equal the token's project;
//   any other type fails. A missing token or project and the failures of the last two end the
//   call with Unauthenticated (texts above); the token service's own errors pass unchanged.
UnaryMiddleware TokenMiddleware(std::shared_ptr<TokenAuther> auther, std::string root_user,
                                std::vector<SkipperFunc> skippers = {});

}  // namespace velqor::middleware::grpc
