// Tokens whose time claims sit at the 64-bit edges: refused or taken without any claim being
// computed with before the signature is verified, and without arithmetic that wraps (the
// sanitizer build stops at the first overflow).
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "errors/format.h"
#include "service/pkg/auth/jwtauth/jwtauth.h"

namespace velqor::service::auth::jwtauth {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
const std::string kKey = "edge-signing-key-0123456789";

std::string Signed(const std::string& claims, const std::string& key) {
  std::string input = EncodeSegment(R"({"alg":"HS512","typ":"JWT"})") + "." + EncodeSegment(claims);
  return input + "." + EncodeSegment(Sign(SigningMethod::kHS512, key, input));
}

// Remembers the lifetime of each mark it is asked to set.
class MarkStore final : public Storer {
 public:
  Result<bool> Check(const Context&, const std::string&) override { return false; }
  Error Set(const Context&, const std::string&, std::chrono::milliseconds expiration) override {
    kept.push_back(expiration);
    return {};
  }
  std::vector<std::chrono::milliseconds> kept;
};

class EdgeClaimsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = std::make_shared<ManualClock>();
    store_ = std::make_shared<MarkStore>();
    auto a = JWTAuth::New(store_, {SetSigningKey(kKey), SetClock(clock_)});
    ASSERT_TRUE(a.ok());
    auth_ = *a;
  }
  std::shared_ptr<ManualClock> clock_;
  std::shared_ptr<MarkStore> store_;
  std::shared_ptr<JWTAuth> auth_;
};

TEST_F(EdgeClaimsTest, TimeClaimsAtTheEdgesAreJudgedWithoutWrapping) {
  struct Case {
    const char* claim;
    int64_t value;
    int64_t code;  // with a valid signature; 0: accepted
    const char* text;
  } cases[] = {
      {"exp", kMin, errors::kCodeTokenExpired, "token is expired by 2562047788015215h30m7s"},
      {"exp", kMax, 0, ""},
      {"iat", kMin, 0, ""},
      {"iat", kMax, errors::kCodeTokenParse, "Token used before issued"},
      {"nbf", kMin, 0, ""},
      {"nbf", kMax, errors::kCodeTokenParse, "token is not valid yet"},
  };
  for (const auto& c : cases) {
    const std::string claims = Sprintf(R"({"%s":%d,"sub":"u1","projectId":"p1","custom":{"tokenType":"project"}})",
                                       c.claim, c.value);
    SCOPED_TRACE(claims);
    // Whatever the claims say, a junk signature is all that is judged.
    const std::string junk_mac = EncodeSegment(R"({"alg":"HS512"})") + "." + EncodeSegment(claims) + ".AAAA";
    for (const std::string& junk : {Signed(claims, "not-the-key"), junk_mac}) {
      auto r = auth_->ParseUserID(Context(), junk);
      ASSERT_FALSE(r.ok());
      const auto* re = errors::AsResponse(r.error());
      ASSERT_TRUE(re);
      EXPECT_EQ(re->StatusCode, 401);
      EXPECT_EQ(re->Code, errors::kCodeTokenParse);
      EXPECT_EQ(r.error().Text(), "signature is invalid");
      EXPECT_TRUE(auth_->DestroyToken(Context(), junk)) << "refused";
    }
    auto r = auth_->ParseUserID(Context(), Signed(claims, kKey));
    if (c.code == 0) {
      ASSERT_TRUE(r.ok()) << r.error().Text();
      EXPECT_EQ(r->user_id, "u1");
    } else {
      ASSERT_FALSE(r.ok());
      const auto* re = errors::AsResponse(r.error());
      ASSERT_TRUE(re);
      EXPECT_EQ(re->StatusCode, 401);
      EXPECT_EQ(re->Code, c.code);
      EXPECT_EQ(r.error().Text(), c.text);
    }
  }
}

// Revoking a valid token keeps its mark as long as the token lives; one that lives past what
// milliseconds can count is revoked for good, and a lifetime setting at the edge gives a
// token that expires at the last second there is.
TEST_F(EdgeClaimsTest, RevocationAndIssueSaturate) {
  const int64_t now = std::chrono::floor<std::chrono::seconds>(clock_->Now().time_since_epoch()).count();
  ASSERT_FALSE(auth_->DestroyToken(Context(), Signed(Sprintf(R"({"exp":%d})", kMax), kKey)));
  ASSERT_FALSE(auth_->DestroyToken(Context(), Signed(Sprintf(R"({"exp":%d})", kMax / 1000), kKey)));
  ASSERT_FALSE(auth_->DestroyToken(Context(), Signed(Sprintf(R"({"exp":%d})", now + 60), kKey)));
  ASSERT_EQ(store_->kept.size(), 3u);
  EXPECT_EQ(store_->kept[0], 0ms) << "for good";
  EXPECT_EQ(store_->kept[1].count(), kMax / 1000 * 1000 - now * 1000);
  EXPECT_EQ(store_->kept[2], 60s);

  auto lasting = JWTAuth::New(nullptr, {SetSigningKey(kKey), SetClock(clock_), SetExpired(kMax)});
  ASSERT_TRUE(lasting.ok());
  auto info = (*lasting)->GenerateToken(Context(), Custom{"project"}, "p1", "u1");
  ASSERT_TRUE(info.ok()) << info.error().Text();
  EXPECT_EQ((*info)->GetExpiresAt(), kMax);
  EXPECT_TRUE(auth_->ParseUserID(Context(), (*info)->GetAccessToken()).ok());
}

}  // namespace
}  // namespace velqor::service::auth::jwtauth
