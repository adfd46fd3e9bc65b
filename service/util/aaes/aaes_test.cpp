/*
 * Checks deciphering against texts made by the openssl tool, and the key lookup against real
 * environment variables and a real file. The cipher rows run through one loop that compares either
 * the plain text or the error text. The key test changes the process environment step by step, so
 * its steps depend on their order, and its fixture clears both variables before and after.
 */
#include "service/util/aaes/aaes.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "errors/format.h"

namespace velqor::service::aaes {
namespace {

// Cipher texts below were made with
//   openssl enc -aes-256-cbc -K <hex of kKey> -iv <hex of its first 16 bytes> -base64 -A
// (-nopad for the hand-padded ones, -aes-128-cbc with the first 16 bytes for the short key).
constexpr char kKey[] = "tEst-K3y_0nly.for/unit+tests!!32";

// For a failing row, want holds the error text, so a row also fixes which check rejects the input.
TEST(Decrypt, OpensslCipherTexts) {
  const std::string key = kKey;
  struct Row {
    const char* name;
    std::string text;
    std::string key;
    bool ok;
    std::string want;  // plain text, or the error text
  };
  // The "not whole blocks" text is valid Base64 of 20 symbols, hence 15 bytes, and fails at the
  // block check. The reported positions count from 0: the "*" is byte 6, and the 23-byte text that
  // is cut short is reported at 23.
  const std::vector<Row> rows = {
      {"password", "0L64JdzTcF5Ed08VFAalkj==", key, true, "redis-pa$$word"},
      {"empty plain text is a full pad block", "DRuUervQCtAPSLghr1/L3A==", key, true, ""},
      {"16 bytes get a whole block of padding", "ZRrLnEYQjNz7NxbfJpPBxA9CX7S5EiWK10dLI2K3huU=", key,
       true, "exactly-16-bytes"},
      {"UTF-8", "ifUWFM7bF2Z1bFsMJp5b9Q==", key, true, "数据库密码"},
      {"line breaks inside the Base64 are skipped",
       "QT0rtNtosgQhmCcWfhVptAjxrLcH5YzKW/UbmwkWgGOY\nBK5nMXtOqYOc6JFkJYSH", key, true,
       std::string(40, 'x')},
      {"AES-128 with a 16-byte key", "gHc4oGjELV0HH1NpoyuizQ==", key.substr(0, 16), true, "short-key"},
      {"wrong key", "EiBCu+9AO2O3G0T27WmXpg==", key, false, kErrBadCipherText},
      {"pad byte 5 over bytes that are not 5", "umQUSevBZRRKQ8ptWVlVjg==", key, false, kErrBadCipherText},
      {"pad byte larger than a block", "oaVvfRVUw0sJtmeczwFkcg==", key, false, kErrBadCipherText},
      {"pad byte 0", "PVIJC2y1TClEWLTvs6noVw==", key, false, kErrBadCipherText},
      {"not whole blocks", "0L90NwcRoF5Bs06IBAjj", key, false, kErrBadCipherText},
      {"nothing to decipher", "", key, false, kErrBadCipherText},
      {"bad Base64 character", "0L90Nw*RoF5Bs06IBAjjew==", key, false,
       "illegal base64 data at input byte 6"},
      {"Base64 cut short", "0L90NwcRoF5Bs06IBAjjew=", key, false, "illegal base64 data at input byte 23"},
      {"data after the padding", "QQ==QQ==", key, false, "illegal base64 data at input byte 4"},
      {"bad key size", "0L64JdzTcF5Ed08VFAalkj==", key.substr(0, 20), false,
       "crypto/aes: invalid key size 20"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto got = Decrypt(r.text, r.key);
    // Has to stop the test on a mismatch, because the lines below read the value or the error
    // depending on r.ok.
    ASSERT_EQ(got.ok(), r.ok) << (got.ok() ? *got : got.error().Text());
    if (r.ok) {
      EXPECT_EQ(*got, r.want);
      continue;
    }
    EXPECT_EQ(got.error().Text(), r.want);
    // The cipher text error is also a response with a code and an HTTP status; the Base64 and key
    // size rows are compared by text alone.
    if (r.want == kErrBadCipherText) {
      const auto* re = errors::AsResponse(got.error());
      ASSERT_NE(re, nullptr);
      EXPECT_EQ(re->Code, 100050041);
      EXPECT_EQ(re->StatusCode, 400);
    }
  }
}

// Clearing before the test keeps a key set in the developer's own shell from changing the result.
class KeyEnv : public testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv(kKeyEnv);
    ::unsetenv(kKeyFileEnv);
  }
  void TearDown() override { SetUp(); }
};

TEST_F(KeyEnv, KeyComesFromTheVariableOrAnOwnerOnlyFile) {
  auto none = GetPKey();
  ASSERT_FALSE(none.ok());
  // The message must name the variable, so that an operator learns what to set.
  EXPECT_NE(none.error().Text().find(kKeyEnv), std::string::npos);

  ::setenv(kKeyEnv, kKey, 1);
  ASSERT_TRUE(GetPKey().ok());
  EXPECT_EQ(*GetPKey(), kKey);

  ::setenv(kKeyEnv, "too-short", 1);
  // These 9 bytes fail the 32-byte check, and the message may report the length but not the text.
  auto shortk = GetPKey();
  ASSERT_FALSE(shortk.ok());
  EXPECT_EQ(shortk.error().Text().find("too-short"), std::string::npos) << "key text leaked";
  ::unsetenv(kKeyEnv);

  // The process ID keeps test runs at the same time from sharing a file.
  std::string path = testing::TempDir() + "aaes_key_" + std::to_string(::getpid());
  // The temporary stream closes at the end of this statement, so the file is complete before it is
  // read. It holds 33 bytes, and the lookup must drop the line break to get 32.
  std::ofstream(path) << kKey << "\n";
  ::chmod(path.c_str(), 0600);
  ::setenv(kKeyFileEnv, path.c_str(), 1);
  auto fromfile = GetPKey();
  ASSERT_TRUE(fromfile.ok()) << fromfile.error().Text();
  EXPECT_EQ(*fromfile, kKey);

  ::chmod(path.c_str(), 0644);
  // Only the mode has changed since the successful read, so the refusal comes from the permission
  // check.
  auto open = GetPKey();
  ASSERT_FALSE(open.ok());
  EXPECT_EQ(open.error().Text().find(kKey), std::string::npos) << "key text leaked";
  ::unlink(path.c_str());
}

}  // namespace
}  // namespace velqor::service::aaes
