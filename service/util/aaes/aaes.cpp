/*
 * Turns an enciphered configuration text back into plain text and fetches the key for doing so.
 * Decrypt decodes the Base64, picks the AES variant by key length, lets OpenSSL decipher with its
 * own padding check switched off, and then checks and strips the padding itself. GetPKey is
 * separate: a caller gets the key there and passes it in. Nothing is kept between calls, and
 * failures come back in the Result.
 */
#include "service/util/aaes/aaes.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include <openssl/evp.h>

#include "errors/format.h"

namespace velqor::service::aaes {

namespace {

// Gives the 6-bit value of a symbol, or -1. The pad sign also gives -1, so the decoder has to
// handle '=' before it asks.
int Base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

Error IllegalAt(size_t i) { return errors::Errorf("illegal base64 data at input byte %d", i); }

// A bad length, an OpenSSL failure and bad padding all end in this one error, so the caller can't
// tell them apart.
Error BadCipherText() { return errors::New400Response(errors::kCodeBadCipherPadding, kErrBadCipherText); }

}  // namespace

// Gathers four symbols, then writes three bytes, or fewer when padded. For "QQ==", both Q are 16:
// 16 << 18 | 16 << 12 is 0x410000, whose top byte 0x41 is the single output "A".
Result<std::string> DecodeBase64(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  int quantum[4];
  size_t have = 0;
  size_t pads = 0;
  size_t i = 0;
  for (; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\r' || c == '\n') continue;
    // Reached only when the first pad was the third symbol; a pad in fourth place completes the
    // quantum and returns below.
    if (pads > 0) {
      // Only the second pad may follow the first one, and nothing follows the quantum.
      if (c != '=' || have != 3) return IllegalAt(i);
      ++pads;
      ++have;
    } else if (c == '=') {
      // One symbol carries 6 bits, less than a byte, so a pad can't come before the third place.
      if (have < 2) return IllegalAt(i);
      pads = 1;
      ++have;
    } else {
      int v = Base64Value(c);
      if (v < 0) return IllegalAt(i);
      quantum[have++] = v;
    }
    if (have == 4) {
      uint32_t bits = (quantum[0] << 18) | (quantum[1] << 12);
      out += static_cast<char>(bits >> 16);
      if (pads < 2) {
        bits |= quantum[2] << 6;
        out += static_cast<char>((bits >> 8) & 0xff);
      }
      if (pads < 1) {
        bits |= quantum[3];
        out += static_cast<char>(bits & 0xff);
      }
      have = 0;
      if (pads > 0) {
        // Padding ends the data: only line breaks may come after it.
        for (size_t k = i + 1; k < text.size(); ++k) {
          if (text[k] != '\r' && text[k] != '\n') return IllegalAt(k);
        }
        return out;
      }
    }
  }
  // A text that stops inside a quantum is reported at its length, one past the last byte.
  if (have != 0) return IllegalAt(text.size());
  return out;
}

Result<std::string> Decrypt(std::string_view base64_text, std::string_view key) {
  auto raw = DecodeBase64(base64_text);
  VELQOR_RETURN_IF_ERROR(raw);
  const EVP_CIPHER* cipher = nullptr;
  switch (key.size()) {
    case 16: cipher = EVP_aes_128_cbc(); break;
    case 24: cipher = EVP_aes_192_cbc(); break;
    case 32: cipher = EVP_aes_256_cbc(); break;
    default: return errors::Errorf("crypto/aes: invalid key size %d", key.size());
  }
  const std::string& ct = *raw;
  // Besides being required by CBC without padding, this guarantees that there is a last byte to
  // read as the pad length.
  if (ct.empty() || ct.size() % 16 != 0) return BadCipherText();

  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
  // The spare block is there because EVP_DecryptUpdate may need room for one block beyond the
  // input.
  std::string plain(ct.size() + 16, '\0');
  int n1 = 0, n2 = 0;
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  // The second k is the IV; OpenSSL reads 16 bytes from it, which even the shortest accepted key
  // has. Padding is switched off after the init call, which sets up the context.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, k, k) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &n1,
                        reinterpret_cast<const unsigned char*>(ct.data()),
                        static_cast<int>(ct.size())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + n1, &n2) != 1) {
    return BadCipherText();
  }
  plain.resize(static_cast<size_t>(n1 + n2));

  // Whole PKCS#7 padding only: a wrong key yields random bytes that rarely pass this check,
  // while trusting the last byte alone would hand back garbage as a password.
  unsigned char pad = static_cast<unsigned char>(plain.back());
  // A 14-byte text ends in two bytes of value 2, and a 16-byte text gets a whole extra block of
  // value 16.
  if (pad == 0 || pad > 16 || pad > plain.size()) return BadCipherText();
  for (size_t i = plain.size() - pad; i < plain.size(); ++i) {
    if (static_cast<unsigned char>(plain[i]) != pad) return BadCipherText();
  }
  plain.resize(plain.size() - pad);
  return plain;
}

// A non-empty variable wins and the file is then not looked at; an empty variable counts as unset.
Result<std::string> GetPKey() {
  std::string key;
  if (const char* v = ::getenv(kKeyEnv); v && *v) {
    key = v;
  } else if (const char* path = ::getenv(kKeyFileEnv); path && *path) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errors::Errorf("无法读取配置密钥文件 %s", path);
    struct stat st;
    // Checks the opened descriptor, not the path, so the file examined is the one that is read.
    // Mode 0600 passes; 0644 leaves 044 under the mask and is refused.
    if (::fstat(fd, &st) != 0 || (st.st_mode & 077) != 0) {
      ::close(fd);
      return errors::Errorf("配置密钥文件 %s 只能由属主读取", path);
    }
    // Reading stops once 4096 bytes are held, so a huge file can't fill memory. Line breaks at the
    // end are then dropped, since editors tend to add one.
    char buf[256];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0 && key.size() < 4096) key.append(buf, n);
    ::close(fd);
    while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
  } else {
    return errors::Errorf("未设置配置值密钥: 环境变量 %s 或 %s", kKeyEnv, kKeyFileEnv);
  }
  // A key from the variable gets here untrimmed, so a stray line break there counts as a byte. The
  // error gives sizes, not the key's text.
  if (key.size() != kKeySize) {
    return errors::Errorf("配置值密钥须为%d字节, 实为%d字节", kKeySize, key.size());
  }
  return key;
}

}  // namespace velqor::service::aaes
