// Signatures against the openssl command's own, and the key forms that are refused.
#include "service/util/rsa/rsa.h"

#include <gtest/gtest.h>

#include <fstream>

#include "service/util/rsa/test_keys.h"

namespace velqor::service::rsa {
namespace {

class RsaTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { keys_ = new testing::KeyFiles(testing::MakeKeys(2048)); }
  static void TearDownTestSuite() {
    testing::RemoveKeys(*keys_);
    delete keys_;
  }
  void SetUp() override { ASSERT_FALSE(keys_->private_pem.empty()) << "openssl could not make keys"; }
  static testing::KeyFiles* keys_;
};
testing::KeyFiles* RsaTest::keys_ = nullptr;

TEST_F(RsaTest, SignatureEqualsTheOpensslCommands) {
  std::string msg = keys_->dir + "/msg";
  {
    std::ofstream(msg, std::ios::binary) << "plainText";
  }
  std::string sig_path = keys_->dir + "/sig";
  std::string cmd = "openssl dgst -sha512 -sign " + keys_->private_path + " -out " + sig_path +
                    " " + msg;
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto sig = SignatureRSA("plainText", keys_->private_pem);
  ASSERT_TRUE(sig.ok()) << sig.error().Text();
  EXPECT_EQ(sig->size(), 256u);
  EXPECT_EQ(*sig, testing::ReadText(sig_path));

  auto valid = VerifyRSA("plainText", *sig, keys_->public_pem);
  ASSERT_TRUE(valid.ok()) << valid.error().Text();
  EXPECT_TRUE(*valid);
  auto other = VerifyRSA("plainText2", *sig, keys_->public_pem);
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(*other);
}

TEST_F(RsaTest, KeyTextsThatAreRefused) {
  std::string body = keys_->private_pem.substr(keys_->private_pem.find('\n') + 1);
  struct Case {
    std::string name;
    std::string pem;
    std::string text;
  };
  const Case cases[] = {
      {"empty", "", std::string(kNoPEM)},
      {"no PEM block", "not a key", std::string(kNoPEM)},
      {"PKCS#8", keys_->pkcs8_pem, "rsa: 私钥不是PKCS#1格式的RSA私钥(PRIVATE KEY)"},
      {"public key", keys_->public_pem, "rsa: 私钥不是PKCS#1格式的RSA私钥(PUBLIC KEY)"},
      {"encrypted",
       "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00\n\n" + body,
       std::string(kEncrypted)},
      {"garbage body", "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n",
       std::string(kBadKey)},
  };
  for (const auto& c : cases) {
    auto sig = SignatureRSA("plainText", c.pem);
    ASSERT_FALSE(sig.ok()) << c.name;
    EXPECT_EQ(sig.error().Text(), c.text) << c.name;
    EXPECT_EQ(sig.error().Text().find("MII"), std::string::npos) << c.name << ": quotes the key";
  }
}

TEST_F(RsaTest, FirstBlockCountsAndKeySizeIsKnown) {
  auto key = PrivateKey::Parse("leading text\n" + keys_->private_pem + keys_->public_pem);
  ASSERT_TRUE(key.ok()) << key.error().Text();
  EXPECT_EQ(key->Bits(), 2048);
}

}  // namespace
}  // namespace velqor::service::rsa
