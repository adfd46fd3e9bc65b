// Access tokens as the rest of the service sees them: who is calling, for which project, and
// with which kind of token. Implemented by jwtauth::JWTAuth; made at start by auther::NewAuth.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/context.h"
#include "errors/error.h"
#include "json/record.h"

namespace velqor::service::auth {

// "spm": a platform-level token; "project": a token for one project.
using TokenType = std::string;
inline constexpr const char* kTokenTypeSpm = "spm";
inline constexpr const char* kTokenTypeProject = "project";

// The refusal of an empty, unsigned, non-HMAC or revoked token: status 401, code 100010002.
// Shared and never changed; recognise it with Is.
const Error& ErrInvalidToken();
inline constexpr const char* kInvalidTokenMessage = "无效令牌或者签名方法";

// The refusal of a token whose revocation could not be checked: status 401, code 100010003,
// "store错误,<cause>".
Error ErrTokenStore(const Error& cause);

// A project id from a request may name a database, a Redis key or a log field: only
// [A-Za-z0-9_-]{1,63} passes.
bool ValidProjectID(const std::string& project);
inline constexpr const char* kBadProjectMessage = "项目标识无效";

// The token's custom claim.
struct Custom {
  auth::TokenType TokenType;
  VELQOR_FIELDS(Custom, VELQOR_F(TokenType, "tokenType"))
};

class TokenInfo {
 public:
  virtual ~TokenInfo() = default;
  // {"access_token": ..., "token_type": ..., "expires_at": ...}
  virtual Result<std::string> EncodeToJSON() const = 0;
  virtual std::string GetAccessToken() const = 0;
  // Expiry in seconds since the Unix epoch.
  virtual int64_t GetExpiresAt() const = 0;
  // The scheme word, "Bearer".
  virtual std::string GetTokenType() const = 0;
};

// What a valid token says.
struct ParsedToken {
  auth::Custom custom;
  std::string project_id;
  std::string user_id;
};

class Auther {
 public:
  virtual ~Auther() = default;
  // Revokes a valid token until it expires.
  virtual Error DestroyToken(const Context& ctx, const std::string& token) = 0;
  virtual Result<std::shared_ptr<TokenInfo>> GenerateToken(const Context& ctx, const Custom& custom,
                                                           const std::string& project_id,
                                                           const std::string& user_id) = 0;
  // The claims of a valid, unrevoked token; every refusal is a 401 ResponseError.
  virtual Result<ParsedToken> ParseUserID(const Context& ctx, const std::string& token) = 0;
  // As ParseUserID, but the revocation check may be left to the caller, who can then make it
  // together with other store commands: `revocation_key` gets the Redis key whose existence
  // means the token is revoked (answer ErrInvalidToken; a failed check: ErrTokenStore). Empty:
  // checked here already.
  virtual Result<ParsedToken> ParseUserIDUnchecked(const Context& ctx, const std::string& token,
                                                   std::string& revocation_key) {
    revocation_key.clear();
    return ParseUserID(ctx, token);
  }
};

}  // namespace velqor::service::auth
