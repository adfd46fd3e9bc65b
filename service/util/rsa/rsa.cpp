#include "service/util/rsa/rsa.h"

#include <openssl/bio.h>
#include <openssl/decoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <vector>

#include "errors/format.h"

namespace velqor::service::rsa {

namespace {

struct Block {
  std::string type;
  std::string der;
  bool has_headers = false;
};

// The first "-----BEGIN <type>-----" ... "-----END <type>-----" block; false when there is
// none or its body is not base64.
bool FirstBlock(std::string_view text, Block& out) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kDashes = "-----";
  size_t b = text.find(kBegin);
  if (b == std::string_view::npos) return false;
  size_t type_at = b + kBegin.size();
  size_t type_end = text.find(kDashes, type_at);
  if (type_end == std::string_view::npos) return false;
  std::string type(text.substr(type_at, type_end - type_at));
  size_t body_at = text.find('\n', type_end);
  if (body_at == std::string_view::npos) return false;
  std::string end_line = "-----END " + type + "-----";
  size_t e = text.find(end_line, body_at);
  if (e == std::string_view::npos) return false;
  std::string_view body = text.substr(body_at + 1, e - body_at - 1);
  if (body.find(':') != std::string_view::npos) out.has_headers = true;
  std::string b64;
  for (char c : body) {
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') b64 += c;
  }
  if (b64.empty() || b64.size() % 4 != 0) return out.has_headers;
  std::vector<unsigned char> buf(b64.size() / 4 * 3 + 1);
  int n = EVP_DecodeBlock(buf.data(), reinterpret_cast<const unsigned char*>(b64.data()),
                          static_cast<int>(b64.size()));
  if (n < 0) return out.has_headers;
  size_t pad = 0;
  if (b64.back() == '=') ++pad;
  if (b64.size() > 1 && b64[b64.size() - 2] == '=') ++pad;
  out.type = std::move(type);
  out.der.assign(reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(n) - pad);
  return true;
}

EVP_PKEY* Decode(const std::string& der, const char* structure, int selection) {
  EVP_PKEY* pkey = nullptr;
  OSSL_DECODER_CTX* dctx =
      OSSL_DECODER_CTX_new_for_pkey(&pkey, "DER", structure, "RSA", selection, nullptr, nullptr);
  if (!dctx) return nullptr;
  const auto* data = reinterpret_cast<const unsigned char*>(der.data());
  size_t len = der.size();
  if (OSSL_DECODER_from_data(dctx, &data, &len) != 1 || len != 0) {
    EVP_PKEY_free(pkey);
    pkey = nullptr;
  }
  OSSL_DECODER_CTX_free(dctx);
  return pkey;
}

std::shared_ptr<void> Own(EVP_PKEY* k) {
  return std::shared_ptr<void>(k, [](void* p) { EVP_PKEY_free(static_cast<EVP_PKEY*>(p)); });
}

}  // namespace

Result<PrivateKey> PrivateKey::Parse(std::string_view pem) {
  Block block;
  if (!FirstBlock(pem, block)) return errors::New(std::string(kNoPEM));
  if (block.has_headers) return errors::New(std::string(kEncrypted));
  if (block.type != "RSA PRIVATE KEY") return errors::Errorf(kNotPKCS1, block.type);
  EVP_PKEY* k = Decode(block.der, "type-specific", EVP_PKEY_KEYPAIR);
  if (!k) return errors::New(std::string(kBadKey));
  PrivateKey key;
  key.key_ = Own(k);
  return key;
}

int PrivateKey::Bits() const { return EVP_PKEY_get_bits(static_cast<EVP_PKEY*>(key_.get())); }

Result<std::string> PrivateKey::Sign(std::string_view text) const {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  if (!md) return errors::New(std::string(kSignFailed));
  std::string sig;
  size_t len = 0;
  bool ok = EVP_DigestSignInit(md, nullptr, EVP_sha512(), nullptr,
                               static_cast<EVP_PKEY*>(key_.get())) == 1 &&
            EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(text.data()),
                           text.size()) == 1;
  if (ok) {
    sig.resize(len);
    ok = EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                        reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1;
    sig.resize(len);
  }
  EVP_MD_CTX_free(md);
  if (!ok) return errors::New(std::string(kSignFailed));
  return sig;
}

Result<std::string> SignatureRSA(std::string_view text, std::string_view pem) {
  VELQOR_ASSIGN_OR_RETURN(PrivateKey key, PrivateKey::Parse(pem));
  return key.Sign(text);
}

Result<bool> VerifyRSA(std::string_view text, std::string_view sig, std::string_view public_pem) {
  Block block;
  if (!FirstBlock(public_pem, block)) return errors::New(std::string(kNoPublicPEM));
  EVP_PKEY* k = nullptr;
  if (block.type == "PUBLIC KEY") {
    k = Decode(block.der, "SubjectPublicKeyInfo", EVP_PKEY_PUBLIC_KEY);
  } else if (block.type == "RSA PUBLIC KEY") {
    k = Decode(block.der, "type-specific", EVP_PKEY_PUBLIC_KEY);
  }
  if (!k) return errors::New(std::string(kBadPublicKey));
  auto key = Own(k);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  if (!md) return errors::New(std::string(kBadPublicKey));
  bool valid = EVP_DigestVerifyInit(md, nullptr, EVP_sha512(), nullptr, k) == 1 &&
               EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                text.size()) == 1;
  EVP_MD_CTX_free(md);
  return valid;
}

}  // namespace velqor::service::rsa
