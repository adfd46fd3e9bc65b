// Token signing and parsing with a manual clock; revocation is tested with Redis in auther.
#include "service/pkg/auth/jwtauth/jwtauth.h"

#include <gtest/gtest.h>

#include <atomic>

#include "errors/format.h"

namespace velqor::service::auth::jwtauth {
namespace {

using namespace std::chrono_literals;

const std::string kKey = "test-signing-key-0123456789";

// Builds a token by hand, so a test can choose a header and claims that GenerateToken would not
// make. The MAC is computed with `m` whatever "alg" the header names: a header that says RS256
// still gets an HS512 signature unless `m` is given.
std::string Forge(const std::string& header, const std::string& claims, const std::string& key,
                  SigningMethod m = SigningMethod::kHS512) {
  std::string input = EncodeSegment(header) + "." + EncodeSegment(claims);
  return input + "." + EncodeSegment(Sign(m, key, input));
}

class JWTAuthTest : public ::testing::Test {
 protected:
  // The clock has to exist before Make runs, because Make hands it to the JWTAuth it creates.
  void SetUp() override {
    clock_ = std::make_shared<ManualClock>();
    auth_ = Make(kKey, SigningMethod::kHS512, 3600);
  }
  // The instances made here share clock_, so one Advance moves the time for each of them. They
  // have no store. The check is an EXPECT because gtest's ASSERT macros return without a value and
  // so do not compile in a function that returns one.
  std::shared_ptr<JWTAuth> Make(const std::string& key, SigningMethod m, int64_t expired) {
    auto a = JWTAuth::New(nullptr, {SetSigningKey(key), SetSigningMethod(m), SetExpired(expired),
                                    SetClock(clock_)});
    EXPECT_TRUE(a.ok());
    return a.ok() ? *a : nullptr;
  }
  std::string Mint(const std::shared_ptr<JWTAuth>& a, const std::string& type = "project") {
    auto info = a->GenerateToken(ctx_, Custom{type}, "p1", "u1");
    EXPECT_TRUE(info.ok());
    return info.ok() ? (*info)->GetAccessToken() : "";
  }
  // Whole seconds, the unit of "exp", "iat" and "nbf"; the part below a second is dropped.
  int64_t Now() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock_->Now().time_since_epoch()).count();
  }
  // The refusal's code, after checking that it is a 401 and does not show the token.
  int64_t CodeOf(const Error& err, const std::string& token) {
    const errors::ResponseError* re = errors::AsResponse(err);
    if (!re) {
      ADD_FAILURE() << "not a ResponseError: " << err.Text();
      return 0;
    }
    EXPECT_EQ(re->StatusCode, 401);
    // The length guard keeps the empty token out: searching for an empty string succeeds at
    // position 0, which would look like a leak.
    if (token.size() > 8) {
      EXPECT_EQ(err.Text().find(token), std::string::npos);
      // Without a dot, rfind gives npos and npos + 1 wraps to 0, so the whole token counts as the
      // signature. A token that ends in a dot, as in the "alg none" row, leaves an empty one,
      // which is skipped below for the same reason as the empty token.
      const std::string signature = token.substr(token.rfind('.') + 1);
      if (!signature.empty()) {
        // The signature is looked for in the "%+v" text as well, since that is another form in
        // which an error can end up in a log.
        EXPECT_EQ(Sprintf("%+v", err).find(signature), std::string::npos);
      }
    }
    return re->Code;
  }

  Context ctx_;
  std::shared_ptr<ManualClock> clock_;
  std::shared_ptr<JWTAuth> auth_;
};

// Compares the response, the header and the claims as exact text, so a change in member order or
// spacing fails here even when the JSON means the same.
TEST_F(JWTAuthTest, TokenCarriesItsClaims) {
  auto info = auth_->GenerateToken(ctx_, Custom{"spm"}, "p1", "u1");
  ASSERT_TRUE(info.ok()) << info.error().Text();
  const std::string token = (*info)->GetAccessToken();
  const int64_t now = Now();
  EXPECT_EQ((*info)->GetExpiresAt(), now + 3600);
  EXPECT_EQ((*info)->GetTokenType(), "Bearer");
  EXPECT_EQ(*(*info)->EncodeToJSON(), Sprintf(R"({"access_token":"%s","token_type":"Bearer","expires_at":%d})",
                                              token, now + 3600));

  std::string header, claims;
  ASSERT_TRUE(DecodeSegment(token.substr(0, token.find('.')), header));
  EXPECT_EQ(header, R"({"alg":"HS512","typ":"JWT"})");
  // The claims lie between the first and the last dot; `a` points just past the first one.
  size_t a = token.find('.') + 1;
  ASSERT_TRUE(DecodeSegment(token.substr(a, token.rfind('.') - a), claims));
  EXPECT_EQ(claims, Sprintf(R"({"exp":%d,"iat":%d,"nbf":%d,"sub":"u1","projectId":"p1","custom":{"tokenType":"spm"}})",
                            now + 3600, now, now));

  auto parsed = auth_->ParseUserID(ctx_, token);
  ASSERT_TRUE(parsed.ok()) << parsed.error().Text();
  EXPECT_EQ(parsed->custom.TokenType, "spm");
  EXPECT_EQ(parsed->project_id, "p1");
  EXPECT_EQ(parsed->user_id, "u1");
}

// Expiry is judged in whole seconds: a token is good while now <= exp. The 999ms step relies on
// the manual clock standing at the start of a second.
TEST_F(JWTAuthTest, ValidThroughItsExpirySecond) {
  const std::string token = Mint(auth_);
  clock_->Advance(3600s);  // "exp" == now
  EXPECT_TRUE(auth_->ParseUserID(ctx_, token).ok());
  clock_->Advance(999ms);  // still the same second
  EXPECT_TRUE(auth_->ParseUserID(ctx_, token).ok());
  clock_->Advance(1ms);
  auto late = auth_->ParseUserID(ctx_, token);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(CodeOf(late.error(), token), errors::kCodeTokenExpired);
  EXPECT_EQ(late.error().Text(), "token is expired by 1s");
  // The token is already 1s late, so another 3599s makes 3600s, written as "1h0m0s".
  clock_->Advance(3599s);
  EXPECT_EQ(auth_->ParseUserID(ctx_, token).error().Text(), "token is expired by 1h0m0s");

  // A lifetime of 0 gives a token that lives for the second it was made in.
  auto brief = Make(kKey, SigningMethod::kHS512, 0);
  // Here "exp" equals the second of issue, so the token passes now and fails one second later.
  const std::string now_token = Mint(brief);
  EXPECT_TRUE(brief->ParseUserID(ctx_, now_token).ok());
  clock_->Advance(1s);
  EXPECT_EQ(CodeOf(brief->ParseUserID(ctx_, now_token).error(), now_token), errors::kCodeTokenExpired);
}

TEST_F(JWTAuthTest, RefusalsAndTheirClasses) {
  const int64_t now = Now();
  const std::string claims =
      Sprintf(R"({"exp":%d,"iat":%d,"nbf":%d,"sub":"u1","projectId":"p1","custom":{"tokenType":"project"}})",
              now + 60, now, now);
  // A valid token from which the rows with a damaged signature, segment count or header are cut.
  const std::string good = Mint(auth_);
  std::string flipped = good;
  // Changes the third character of the signature, which carries six full bits, so the decoded
  // bytes differ for certain. The last character would not do, as some of its bits are unused.
  // Choosing 'B' when an 'A' stands there ensures that the text really changes.
  flipped[flipped.rfind('.') + 3] = flipped[flipped.rfind('.') + 3] == 'A' ? 'B' : 'A';
  // Without "iat" and "nbf", expiry is the one fault these claims can have.
  const std::string expired_claims = Sprintf(R"({"exp":%d,"sub":"u1"})", now - 10);

  struct Case {
    const char* name;
    std::string token;
    int64_t code;
    std::string text;  // empty: not checked
  };
  // Rows forged with kKey carry a correct HS512 MAC over their own header and claims, so their
  // refusal has to come from the header or the claims and not from the signature. A new row should
  // keep to one fault, unless it tests which of two faults wins, as the last but one does.
  const Case cases[] = {
      {"wrong key", Mint(Make("another-key", SigningMethod::kHS512, 3600)), errors::kCodeTokenParse,
       "signature is invalid"},
      {"bad signature", flipped, errors::kCodeTokenParse, "signature is invalid"},
      {"alg none", EncodeSegment(R"({"alg":"none","typ":"JWT"})") + "." + EncodeSegment(claims) + ".",
       errors::kCodeTokenInvalid, "无效令牌或者签名方法"},
      {"alg None signed", Forge(R"({"alg":"None"})", claims, kKey), errors::kCodeTokenInvalid, ""},
      // An RS256 header over an HMAC made with the service's key: the classic key-confusion forgery.
      {"RS256", Forge(R"({"alg":"RS256","typ":"JWT"})", claims, kKey), errors::kCodeTokenInvalid,
       "无效令牌或者签名方法"},
      {"unknown alg", Forge(R"({"alg":"HS999"})", claims, kKey), errors::kCodeTokenParse,
       "signing method (alg) is unavailable."},
      {"no alg", Forge(R"({"typ":"JWT"})", claims, kKey), errors::kCodeTokenParse,
       "signing method (alg) is unavailable."},
      {"two segments", good.substr(0, good.rfind('.')), errors::kCodeTokenParse,
       "token contains an invalid number of segments"},
      {"four segments", good + ".x", errors::kCodeTokenParse, "token contains an invalid number of segments"},
      {"padded header", EncodeSegment(R"({"alg":"HS512"})") + "==" + good.substr(good.find('.')),
       errors::kCodeTokenParse, ""},
      {"claims not JSON", Forge(R"({"alg":"HS512"})", "not json", kKey), errors::kCodeTokenParse, ""},
      {"claims a list", Forge(R"({"alg":"HS512"})", "[1]", kKey), errors::kCodeTokenParse, ""},
      {"exp not a number", Forge(R"({"alg":"HS512"})", R"({"exp":"soon"})", kKey), errors::kCodeTokenParse, ""},
      {"not yet valid", Forge(R"({"alg":"HS512"})", Sprintf(R"({"nbf":%d})", now + 5), kKey),
       errors::kCodeTokenParse, "token is not valid yet"},
      {"issued later", Forge(R"({"alg":"HS512"})", Sprintf(R"({"iat":%d})", now + 5), kKey),
       errors::kCodeTokenParse, "Token used before issued"},
      {"expired", Forge(R"({"alg":"HS512"})", expired_claims, kKey), errors::kCodeTokenExpired,
       "token is expired by 10s"},
      // Expiry is its own class only when it is the one fault.
      {"expired and badly signed", Forge(R"({"alg":"HS512"})", expired_claims, "another-key"),
       errors::kCodeTokenParse, "signature is invalid"},
      {"empty", "", errors::kCodeTokenInvalid, "无效令牌或者签名方法"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = auth_->ParseUserID(ctx_, c.token);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(CodeOf(r.error(), c.token), c.code) << r.error().Text();
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().Text(), c.text);
    }
    // DestroyToken must refuse the same token; only the failure is asked for, not its code.
    EXPECT_FALSE(auth_->DestroyToken(ctx_, c.token).ok());
  }
  // Callers may test for the error value instead of the code, so the empty token must also match
  // ErrInvalidToken().
  EXPECT_TRUE(auth_->ParseUserID(ctx_, "").error().Is(auth::ErrInvalidToken()));
}

TEST_F(JWTAuthTest, SignatureHasOneSpelling) {
  // The last character of a signature carries unused low bits; a variant that differs only
  // there decodes to the same bytes and must not pass as another valid token.
  const std::string good = Mint(auth_);
  ASSERT_TRUE(auth_->ParseUserID(ctx_, good).ok());
  std::string variant = good;
  // A reference into `variant`, so the assignment below edits the string in place.
  char& last = variant.back();
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  // An HS512 MAC has 512 bits and its 86 characters hold 516, so the low four bits of the last one
  // are zero. Its index is thus 0, 16, 32 or 48, and setting bit 0 gives a different character:
  // 'Q' (16) becomes 'R' (17).
  last = alphabet[alphabet.find(last) | 1];  // set the lowest (unused) bit
  ASSERT_NE(variant, good);
  EXPECT_EQ(CodeOf(auth_->ParseUserID(ctx_, variant).error(), variant), errors::kCodeTokenParse);
  EXPECT_FALSE(auth_->ParseUserID(ctx_, good + "=").ok());
}

// The verifier follows the HMAC variant named in the token's header, not the one it signs with
// itself, so tokens stay good when the configured method changes and the key does not.
TEST_F(JWTAuthTest, AnyHMACVariantVerifiesWithTheSameKey) {
  auto hs256 = Make(kKey, SigningMethod::kHS256, 60);
  auto hs384 = Make(kKey, SigningMethod::kHS384, 60);
  for (const auto& maker : {hs256, hs384}) {
    const std::string token = Mint(maker);
    std::string header;
    ASSERT_TRUE(DecodeSegment(token.substr(0, token.find('.')), header));
    // Makes sure the maker really used its own method; if it had signed with HS512, the parse
    // below would pass without proving anything.
    EXPECT_NE(header.find(MethodName(maker == hs256 ? SigningMethod::kHS256 : SigningMethod::kHS384)),
              std::string::npos);
    EXPECT_TRUE(auth_->ParseUserID(ctx_, token).ok()) << header;  // auth_ signs with HS512
  }
}

TEST_F(JWTAuthTest, KeyIsRequiredAndKeyfuncMayRefuse) {
  auto none = JWTAuth::New(nullptr, {SetExpired(60)});
  ASSERT_FALSE(none.ok());
  EXPECT_NE(none.error().Text().find("signing key is empty"), std::string::npos);

  auto refusing = JWTAuth::New(nullptr, {SetSigningKey(kKey), SetClock(clock_), SetKeyfunc([](const Token& t) -> Result<std::string> {
                                           // A header without "kid" reads as an empty string and
                                           // gets the usual key.
                                           if (t.header.value("kid", "") == "k1") return errors::New("key k1 is withdrawn");
                                           return kKey;
                                         })});
  ASSERT_TRUE(refusing.ok());
  const int64_t now = Now();
  // Signed correctly and not expired, so the key function is the one thing that can refuse it.
  const std::string token = Forge(R"({"alg":"HS512","kid":"k1"})",
                                  Sprintf(R"({"exp":%d,"projectId":"p1"})", now + 60), kKey);
  auto r = (*refusing)->ParseUserID(ctx_, token);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(CodeOf(r.error(), token), errors::kCodeTokenParse);
  // The key function's own text reaches the caller, under the parse code checked above.
  EXPECT_EQ(r.error().Text(), "key k1 is withdrawn");

  // A key function is asked on every use: a token it took once is refused once its key goes.
  auto withdrawn = std::make_shared<std::atomic<bool>>(false);
  // The flag is captured as a shared pointer, so a copy of the lambda held by the JWTAuth still
  // sees the store(true) made further down.
  auto keyfunc = [withdrawn](const Token&) -> Result<std::string> {
    if (withdrawn->load()) return errors::New("key k2 is withdrawn");
    return kKey;
  };
  auto rotating = JWTAuth::New(nullptr, {SetSigningKey(kKey), SetClock(clock_), SetKeyfunc(keyfunc)});
  ASSERT_TRUE(rotating.ok());
  const std::string k2 = Forge(R"({"alg":"HS512","kid":"k2"})",
                               Sprintf(R"({"exp":%d,"projectId":"p1"})", now + 60), kKey);
  // Parsed twice before the key goes, so that a result remembered from an earlier success would
  // show up as a wrong acceptance after the withdrawal.
  EXPECT_TRUE((*rotating)->ParseUserID(ctx_, k2).ok());
  EXPECT_TRUE((*rotating)->ParseUserID(ctx_, k2).ok());
  withdrawn->store(true);
  auto after = (*rotating)->ParseUserID(ctx_, k2);
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().Text(), "key k2 is withdrawn");
}

TEST(Segments, CanonicalBase64URL) {
  struct Case {
    std::string bytes, text;
  };
  // "-__-" covers the two characters in which the URL alphabet differs from plain base64: fb ff fe
  // splits into the six-bit values 62, 63, 63, 62. The last row gives its length because a C
  // string would end at the leading zero byte.
  const Case cases[] = {{"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"foob", "Zm9vYg"},
                        {"\xfb\xff\xfe", "-__-"}, {std::string("\0\x01", 2), "AAE"}};
  for (const Case& c : cases) {
    EXPECT_EQ(EncodeSegment(c.bytes), c.text);
    std::string back;
    ASSERT_TRUE(DecodeSegment(c.text, back)) << c.text;
    EXPECT_EQ(back, c.bytes);
  }
  std::string out;
  // Refused in turn for padding, for unused bits that are not zero ("Zg" is the one spelling of
  // "f"), for a lone character that holds only six bits, for '+' and '/' from the plain alphabet,
  // and for a space.
  for (const char* bad : {"Zg==", "Zh", "Z", "Zm9v+", "Zm/v", "Zm9 v"}) {
    EXPECT_FALSE(DecodeSegment(bad, out)) << bad;
  }
  // Leading units that are zero are left out, but those after the first one shown are kept: 7205
  // is 2 * 3600 + 5, hence "2h0m5s".
  EXPECT_EQ(DurationText(0), "0s");
  EXPECT_EQ(DurationText(59), "59s");
  EXPECT_EQ(DurationText(61), "1m1s");
  EXPECT_EQ(DurationText(7205), "2h0m5s");
}

}  // namespace
}  // namespace velqor::service::auth::jwtauth
