// Signed JSON Web Tokens (HMAC with SHA-256/384/512) behind auth::Auther.
//
// Only HMAC tokens are accepted; a token that names "none" or any other algorithm is refused
// before a key is looked up. No key is built in: New refuses an empty one. The token text is
// secret: it never appears in an error text (or in anything this module logs).
//
// Time comes from the injected Clock and counts in whole seconds: a token is valid up to and
// including its "exp" second, and from its "iat" and "nbf" seconds on. The claims are decoded
// only after the signature is verified, and any 64-bit value in them is taken: the arithmetic
// on them saturates. A token verified once is kept (a bounded number of them, by their text), so
// that the same token sent again is not verified again; its times are checked every time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "service/pkg/auth/auth.h"

namespace velqor::service::auth::jwtauth {

// The token's payload. Times are whole seconds since the Unix epoch; empty or zero standard
// claims are left out.
struct CustomClaims {
  std::string Audience;
  int64_t ExpiresAt = 0;
  std::string Id;
  int64_t IssuedAt = 0;
  std::string Issuer;
  int64_t NotBefore = 0;
  std::string Subject;
  std::string ProjectId;
  auth::Custom Custom;
  VELQOR_FIELDS(CustomClaims, VELQOR_F(Audience, "aud", json::OmitEmpty),
                VELQOR_F(ExpiresAt, "exp", json::OmitEmpty), VELQOR_F(Id, "jti", json::OmitEmpty),
                VELQOR_F(IssuedAt, "iat", json::OmitEmpty), VELQOR_F(Issuer, "iss", json::OmitEmpty),
                VELQOR_F(NotBefore, "nbf", json::OmitEmpty),
                VELQOR_F(Subject, "sub", json::OmitEmpty), VELQOR_F(ProjectId, "projectId"),
                VELQOR_F(Custom, "custom"))
};

// The HMAC signing methods.
enum class SigningMethod { kHS256, kHS384, kHS512 };
std::string_view MethodName(SigningMethod m);

// A token's header, handed to the key function before the signature is checked. Its claims
// are not part of it: they are decoded only once the signature has been verified.
struct Token {
  nlohmann::json header;
  SigningMethod method = SigningMethod::kHS512;
};

// Gives the key to verify a token with, or the error that refuses it.
using Keyfunc = std::function<Result<std::string>(const Token&)>;

// Revoked tokens.
class Storer {
 public:
  virtual ~Storer() = default;
  virtual Result<bool> Check(const Context& ctx, const std::string& token) = 0;
  virtual Error Set(const Context& ctx, const std::string& token,
                    std::chrono::milliseconds expiration) = 0;
  // The Redis key of the token's mark, for a check made by the caller; empty when the store
  // cannot be checked that way.
  virtual std::string RevocationKey(const std::string& /*token*/) const { return {}; }
};

struct options {
  SigningMethod signingMethod = SigningMethod::kHS512;
  std::string signingKey;  // no default: a key must be given
  Keyfunc keyfunc;         // empty: HMAC tokens only, verified with signingKey
  int64_t expired = 7200;  // token lifetime in seconds
  std::string tokenType = "Bearer";
  std::shared_ptr<Clock> clock;  // empty: the real clock
};

using Option = std::function<void(options&)>;
Option SetSigningMethod(SigningMethod m);
Option SetSigningKey(std::string key);
Option SetKeyfunc(Keyfunc f);
Option SetExpired(int64_t seconds);
Option SetClock(std::shared_ptr<Clock> clock);

// The token info of JWTAuth.
class tokenInfo final : public TokenInfo {
 public:
  tokenInfo(std::string access_token, std::string token_type, int64_t expires_at)
      : AccessToken(std::move(access_token)), TokenType(std::move(token_type)), ExpiresAt(expires_at) {}
  Result<std::string> EncodeToJSON() const override;
  std::string GetAccessToken() const override { return AccessToken; }
  int64_t GetExpiresAt() const override { return ExpiresAt; }
  std::string GetTokenType() const override { return TokenType; }

  std::string AccessToken;
  std::string TokenType;
  int64_t ExpiresAt = 0;
  VELQOR_FIELDS(tokenInfo, VELQOR_F(AccessToken, "access_token"), VELQOR_F(TokenType, "token_type"),
                VELQOR_F(ExpiresAt, "expires_at"))
};

class JWTAuth final : public Auther {
 public:
  // Fails when no signing key is given.
  static Result<std::shared_ptr<JWTAuth>> New(std::shared_ptr<Storer> store,
                                              const std::vector<Option>& opts);

  Error DestroyToken(const Context& ctx, const std::string& token) override;
  Result<std::shared_ptr<TokenInfo>> GenerateToken(const Context& ctx, const auth::Custom& custom,
                                                   const std::string& project_id,
                                                   const std::string& user_id) override;
  Result<ParsedToken> ParseUserID(const Context& ctx, const std::string& token) override;
  Result<ParsedToken> ParseUserIDUnchecked(const Context& ctx, const std::string& token,
                                           std::string& revocation_key) override;

  // Parses and verifies a token: the classes of refusal are those of ParseUserID.
  Result<CustomClaims> Parse(const std::string& token) const;

  ~JWTAuth() override;

 private:
  class Verified;

  JWTAuth(options o, std::shared_ptr<Storer> store);
  int64_t NowSeconds() const;
  // The signature, then the claims it covers; not the times.
  Error Verify(const std::string& token, CustomClaims& c) const;

  options opts_;
  std::shared_ptr<Storer> store_;
  // Tokens verified before (none with a key function). Shared by every caller's thread.
  const std::unique_ptr<Verified> verified_;
};

// base64url without padding, as the token segments are written. Decoding accepts only that
// canonical form, so one token has exactly one spelling (a revoked token cannot come back
// re-spelt).
std::string EncodeSegment(std::string_view bytes);
bool DecodeSegment(std::string_view text, std::string& out);
// The HMAC of `data` under `key` with the method's hash.
std::string Sign(SigningMethod m, std::string_view key, std::string_view data);

// Go's duration text for whole seconds ("1s", "1m0s", "2h0m5s").
std::string DurationText(int64_t seconds);

}  // namespace velqor::service::auth::jwtauth
