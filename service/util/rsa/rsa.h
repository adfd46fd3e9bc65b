// RSA signatures of the service's requests to the operation service: PKCS#1 v1.5 over a
// SHA-512 digest, with a private key given as the PEM text of a PKCS#1 RSA key
// ("RSA PRIVATE KEY"). The first PEM block of the text is used; any other block type (a
// PKCS#8 "PRIVATE KEY" among them) and encrypted blocks are refused. Key texts are secrets:
// no error here ever quotes them.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "errors/error.h"

namespace velqor::service::rsa {

inline constexpr std::string_view kNoPEM = "rsa: 私钥不是PEM格式";
inline constexpr std::string_view kNotPKCS1 = "rsa: 私钥不是PKCS#1格式的RSA私钥(%s)";
inline constexpr std::string_view kEncrypted = "rsa: 不支持加密的私钥";
inline constexpr std::string_view kBadKey = "rsa: 私钥解析失败";
inline constexpr std::string_view kSignFailed = "rsa: 签名失败";
inline constexpr std::string_view kNoPublicPEM = "rsa: 公钥不是PEM格式";
inline constexpr std::string_view kBadPublicKey = "rsa: 公钥解析失败";

// A parsed private key; copies share it. Thread-safe for signing.
class PrivateKey {
 public:
  // Reads the first PEM block of pem as a PKCS#1 RSA private key.
  static Result<PrivateKey> Parse(std::string_view pem);
  int Bits() const;
  // The signature of the SHA-512 digest of text.
  Result<std::string> Sign(std::string_view text) const;

 private:
  std::shared_ptr<void> key_;  // EVP_PKEY
};

// Parses the key and signs text in one step.
Result<std::string> SignatureRSA(std::string_view text, std::string_view pem);

// Whether sig is a valid signature of text for the public key (PEM "PUBLIC KEY" or
// "RSA PUBLIC KEY"). The error is for a key that cannot be read.
Result<bool> VerifyRSA(std::string_view text, std::string_view sig, std::string_view public_pem);

}  // namespace velqor::service::rsa
