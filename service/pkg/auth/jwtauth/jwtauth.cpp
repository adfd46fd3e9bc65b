#include "service/pkg/auth/jwtauth/jwtauth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>

#include "errors/format.h"
#include "json/json.h"

namespace velqor::service::auth::jwtauth {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<int8_t, 256> MakeDecodeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kDecode = MakeDecodeTable();

const EVP_MD* Digest(SigningMethod m) {
  switch (m) {
    case SigningMethod::kHS256: return EVP_sha256();
    case SigningMethod::kHS384: return EVP_sha384();
    case SigningMethod::kHS512: return EVP_sha512();
  }
  return EVP_sha512();
}

bool MethodFromName(std::string_view name, SigningMethod& m) {
  if (name == "HS256") {
    m = SigningMethod::kHS256;
  } else if (name == "HS384") {
    m = SigningMethod::kHS384;
  } else if (name == "HS512") {
    m = SigningMethod::kHS512;
  } else {
    return false;
  }
  return true;
}

// Algorithms that exist but that this service never accepts: unsigned tokens and public-key
// signatures, whose acceptance with an HMAC key is a known forgery path.
bool IsRefusedMethod(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  if (lower == "none") return true;
  static constexpr std::string_view kOthers[] = {"RS256", "RS384", "RS512", "PS256", "PS384",
                                                 "PS512", "ES256", "ES384", "ES512", "EdDSA"};
  return std::find(std::begin(kOthers), std::end(kOthers), name) != std::end(kOthers);
}

// Token times are caller numbers: sums and differences of them stop at the int64 bounds.
int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
  return r;
}
int64_t SaturatingSub(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? INT64_MAX : INT64_MIN;
  return r;
}

// Refusals carry fixed texts only: nothing taken from the token goes into them.
Error ParseFailure(std::string_view text) {
  return errors::NewResponse(401, errors::kCodeTokenParse, nullptr, "%s", text);
}

}  // namespace

std::string_view MethodName(SigningMethod m) {
  switch (m) {
    case SigningMethod::kHS256: return "HS256";
    case SigningMethod::kHS384: return "HS384";
    case SigningMethod::kHS512: return "HS512";
  }
  return "HS512";
}

std::string EncodeSegment(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  uint32_t buf = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    buf = (buf << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(buf >> bits) & 63]);
    }
    buf &= (1u << bits) - 1;
  }
  if (bits > 0) out.push_back(kAlphabet[(buf << (6 - bits)) & 63]);
  return out;
}

bool DecodeSegment(std::string_view text, std::string& out) {
  out.clear();
  out.reserve(text.size() * 3 / 4);
  uint32_t buf = 0;
  int bits = 0;
  for (unsigned char c : text) {
    int v = kDecode[c];
    if (v < 0) return false;  // also refuses padding
    buf = (buf << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buf >> bits) & 0xff));
    }
    buf &= (1u << bits) - 1;
  }
  // A lone last character cannot encode a byte, and unused low bits must be zero: otherwise
  // several texts would decode to the same bytes.
  return bits < 6 && buf == 0;
}

std::string Sign(SigningMethod m, std::string_view key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(Digest(m), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &len) == nullptr) {
    return {};
  }
  return std::string(reinterpret_cast<char*>(mac), len);
}

std::string DurationText(int64_t seconds) {
  int64_t h = seconds / 3600, m = seconds % 3600 / 60, s = seconds % 60;
  if (h > 0) return Sprintf("%dh%dm%ds", h, m, s);
  if (m > 0) return Sprintf("%dm%ds", m, s);
  return Sprintf("%ds", s);
}

Option SetSigningMethod(SigningMethod m) {
  return [m](options& o) { o.signingMethod = m; };
}
Option SetSigningKey(std::string key) {
  return [key = std::move(key)](options& o) { o.signingKey = key; };
}
Option SetKeyfunc(Keyfunc f) {
  return [f = std::move(f)](options& o) { o.keyfunc = f; };
}
Option SetExpired(int64_t seconds) {
  return [seconds](options& o) { o.expired = seconds; };
}
Option SetClock(std::shared_ptr<Clock> clock) {
  return [clock = std::move(clock)](options& o) { o.clock = clock; };
}

Result<std::string> tokenInfo::EncodeToJSON() const { return json::Marshal(*this); }

Result<std::shared_ptr<JWTAuth>> JWTAuth::New(std::shared_ptr<Storer> store,
                                              const std::vector<Option>& opts) {
  options o;
  for (const Option& f : opts) f(o);
  if (o.signingKey.empty()) {
    return errors::New("access tokens: the signing key is empty; set JWTAuth.SigningKey");
  }
  if (!o.clock) o.clock = Clock::Real();
  return std::shared_ptr<JWTAuth>(new JWTAuth(std::move(o), std::move(store)));
}

int64_t JWTAuth::NowSeconds() const {
  return std::chrono::floor<std::chrono::seconds>(opts_.clock->Now().time_since_epoch()).count();
}

Result<std::shared_ptr<TokenInfo>> JWTAuth::GenerateToken(const Context&, const auth::Custom& custom,
                                                          const std::string& project_id,
                                                          const std::string& user_id) {
  const int64_t now = NowSeconds();
  CustomClaims claims;
  claims.ExpiresAt = SaturatingAdd(now, opts_.expired);
  claims.IssuedAt = now;
  claims.NotBefore = now;
  claims.Subject = user_id;
  claims.ProjectId = project_id;
  claims.Custom = custom;
  auto payload = json::Marshal(claims);
  if (!payload.ok()) {
    return errors::NewResponse(401, errors::kCodeTokenSign, nullptr, "%s", payload.error().Text());
  }
  const std::string header =
      Sprintf("{\"alg\":\"%s\",\"typ\":\"JWT\"}", MethodName(opts_.signingMethod));
  std::string signing_input = EncodeSegment(header) + "." + EncodeSegment(*payload);
  std::string mac = Sign(opts_.signingMethod, opts_.signingKey, signing_input);
  if (mac.empty()) {
    return errors::NewResponse(401, errors::kCodeTokenSign, nullptr, "%s", "token signing failed");
  }
  std::string token = std::move(signing_input) + "." + EncodeSegment(mac);
  return std::shared_ptr<TokenInfo>(
      std::make_shared<tokenInfo>(std::move(token), opts_.tokenType, claims.ExpiresAt));
}

Error JWTAuth::Verify(const std::string& token, CustomClaims& c) const {
  const size_t dot1 = token.find('.');
  const size_t dot2 = dot1 == std::string::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string::npos || token.find('.', dot2 + 1) != std::string::npos) {
    return ParseFailure("token contains an invalid number of segments");
  }
  const std::string_view text(token);
  std::string header_json, claims_json, signature;
  if (!DecodeSegment(text.substr(0, dot1), header_json)) {
    return ParseFailure("token is malformed: the header is not base64url");
  }
  Token parsed;
  parsed.header = nlohmann::json::parse(header_json, nullptr, false);
  if (parsed.header.is_discarded() || !parsed.header.is_object()) {
    return ParseFailure("token is malformed: the header is not a JSON object");
  }

  auto alg = parsed.header.find("alg");
  if (alg == parsed.header.end() || !alg->is_string()) {
    return ParseFailure("signing method (alg) is unavailable.");
  }
  const std::string alg_name = alg->get<std::string>();
  if (!MethodFromName(alg_name, parsed.method)) {
    if (IsRefusedMethod(alg_name)) return auth::ErrInvalidToken();
    return ParseFailure("signing method (alg) is unavailable.");
  }

  std::string key = opts_.signingKey;
  if (opts_.keyfunc) {
    auto k = opts_.keyfunc(parsed);
    if (!k.ok()) return ParseFailure(k.error().Text());
    key = std::move(k.value());
    if (key.empty()) return ParseFailure("the key to verify the token with is empty");
  }

  // The claims are anyone's text until the signature says otherwise: nothing of them is
  // decoded, let alone computed with, before it is verified.
  std::string want = Sign(parsed.method, key, text.substr(0, dot2));
  if (!DecodeSegment(text.substr(dot2 + 1), signature) || want.empty() ||
      signature.size() != want.size() ||
      CRYPTO_memcmp(signature.data(), want.data(), want.size()) != 0) {
    return ParseFailure("signature is invalid");
  }
  if (!DecodeSegment(text.substr(dot1 + 1, dot2 - dot1 - 1), claims_json)) {
    return ParseFailure("token is malformed: the claims are not base64url");
  }
  if (claims_json.empty() || claims_json.front() != '{' || json::Unmarshal(claims_json, c)) {
    return ParseFailure("token is malformed: the claims are not a valid JSON object");
  }
  return {};
}

// Tokens whose signature has been verified, by their text: a caller sends the same token with
// every request, and its signature and claims are the same each time, so a token seen again
// costs a look-up rather than an HMAC and two JSON decodes. Its times are checked on every use
// all the same. Only a verified token is kept, in a slot its text picks; a token that comes
// later takes the slot over, so what this holds is bounded whatever callers send. Texts are
// compared in constant time: how long a compare takes says nothing of a kept token.
class JWTAuth::Verified {
 public:
  bool Find(const std::string& token, CustomClaims& out) {
    Slot& s = SlotOf(token);
    // Every request of a caller reads the same slot: readers do not wait for one another.
    std::shared_lock lk(s.mu);
    if (s.token.size() != token.size() || s.token.empty() ||
        CRYPTO_memcmp(s.token.data(), token.data(), token.size()) != 0) {
      return false;
    }
    out = s.claims;
    return true;
  }
  // A token larger than kLargest is not kept: it is verified every time.
  void Keep(const std::string& token, const CustomClaims& claims) {
    if (token.size() > kLargest) return;
    Slot& s = SlotOf(token);
    std::unique_lock lk(s.mu);
    s.token = token;
    s.claims = claims;
  }

 private:
  static constexpr size_t kSlots = 1024;
  static constexpr size_t kLargest = 4096;
  struct Slot {
    std::shared_mutex mu;
    std::string token;
    CustomClaims claims;
  };
  Slot& SlotOf(const std::string& token) { return slots_[std::hash<std::string>{}(token) % kSlots]; }

  std::array<Slot, kSlots> slots_;
};

JWTAuth::JWTAuth(options o, std::shared_ptr<Storer> store)
    : opts_(std::move(o)), store_(std::move(store)),
      // A key function may give another key for the same token later: nothing is kept then.
      verified_(opts_.keyfunc ? nullptr : std::make_unique<Verified>()) {}

JWTAuth::~JWTAuth() = default;

Result<CustomClaims> JWTAuth::Parse(const std::string& token) const {
  CustomClaims c;
  if (!verified_ || !verified_->Find(token, c)) {
    VELQOR_RETURN_IF_ERROR(Verify(token, c));
    if (verified_) verified_->Keep(token, c);
  }
  // Every time check runs; the text is the last failure's, and only a token whose one fault
  // is its age counts as expired. Signed claims may still hold any 64-bit number: the age
  // saturates rather than wraps.
  const int64_t now = NowSeconds();
  bool expired = false, other = false;
  std::string why;
  if (c.ExpiresAt != 0 && now > c.ExpiresAt) {
    expired = true;
    why = "token is expired by " + DurationText(SaturatingSub(now, c.ExpiresAt));
  }
  if (c.IssuedAt != 0 && now < c.IssuedAt) {
    other = true;
    why = "Token used before issued";
  }
  if (c.NotBefore != 0 && now < c.NotBefore) {
    other = true;
    why = "token is not valid yet";
  }
  if (other) return ParseFailure(why);
  if (expired) return errors::NewResponse(401, errors::kCodeTokenExpired, nullptr, "%s", why);
  return c;
}

Result<ParsedToken> JWTAuth::ParseUserID(const Context& ctx, const std::string& token) {
  if (token.empty()) return auth::ErrInvalidToken();
  auto claims = Parse(token);
  VELQOR_RETURN_IF_ERROR(claims);
  if (store_) {
    auto revoked = store_->Check(ctx, token);
    if (!revoked.ok()) return auth::ErrTokenStore(revoked.error());
    if (*revoked) return auth::ErrInvalidToken();
  }
  return ParsedToken{claims->Custom, claims->ProjectId, claims->Subject};
}

Result<ParsedToken> JWTAuth::ParseUserIDUnchecked(const Context& ctx, const std::string& token,
                                                  std::string& revocation_key) {
  revocation_key = store_ && !token.empty() ? store_->RevocationKey(token) : std::string();
  if (revocation_key.empty()) return ParseUserID(ctx, token);
  auto claims = Parse(token);
  if (!claims.ok()) {
    revocation_key.clear();
    return claims.error();
  }
  return ParsedToken{claims->Custom, claims->ProjectId, claims->Subject};
}

Error JWTAuth::DestroyToken(const Context& ctx, const std::string& token) {
  auto claims = Parse(token);
  VELQOR_RETURN_IF_ERROR(claims);
  if (!store_) return {};
  using std::chrono::milliseconds;
  milliseconds keep{0};  // a token without expiry stays revoked for good
  int64_t exp_ms = 0;
  // An "exp" too far out to count in milliseconds is as good as none.
  if (claims->ExpiresAt != 0 && !__builtin_mul_overflow(claims->ExpiresAt, int64_t{1000}, &exp_ms)) {
    const int64_t now_ms =
        std::chrono::floor<milliseconds>(opts_.clock->Now().time_since_epoch()).count();
    int64_t left = SaturatingSub(exp_ms, now_ms);
    // Within its last second the token is still valid, but no time is left until "exp":
    // keep the mark for the rest of that second rather than for ever.
    if (left <= 0) left = std::max<int64_t>(1, SaturatingSub(SaturatingAdd(exp_ms, 1000), now_ms));
    keep = milliseconds(left);
  }
  return store_->Set(ctx, token, keep);
}

}  // namespace velqor::service::auth::jwtauth
