// The configuration-value cipher: settings written as "AES(" + Base64 + ")" are deciphered
// with AES-CBC under the deployment's key, whose first 16 bytes are also the IV.
//
// The key never lives in the settings files. It reaches the process through the environment:
// kKeyEnv holds the 32 key bytes themselves, or kKeyFileEnv names a file that holds them and
// that only its owner may read. Nothing here prints or logs the key.
#pragma once

#include <string>
#include <string_view>

#include "errors/error.h"

namespace velqor::service::aaes {

inline constexpr char kKeyEnv[] = "VELQOR_CONFIG_KEY";
inline constexpr char kKeyFileEnv[] = "VELQOR_CONFIG_KEY_FILE";
inline constexpr size_t kKeySize = 32;

// The message of every cipher text that does not decipher to whole PKCS#7-padded blocks.
inline constexpr char kErrBadCipherText[] = "加密字符串错误！";

// Deciphers base64_text (standard Base64 with padding) with key (16, 24 or 32 bytes: AES-128,
// -192 or -256) in CBC mode, the first 16 key bytes being the IV, and strips the PKCS#7
// padding. A text that is not whole blocks, deciphers to nothing, or whose padding is not N
// bytes of value N (1 <= N <= 16) fails with code 100050041, status 400 and kErrBadCipherText.
Result<std::string> Decrypt(std::string_view base64_text, std::string_view key);

// The configuration-value cipher key (kKeySize bytes), from kKeyEnv or the file kKeyFileEnv
// names. Fails when neither is set, the file is readable by others, or the size is wrong.
Result<std::string> GetPKey();

// Standard Base64 with padding (line breaks are skipped). The error names the offending byte
// as "illegal base64 data at input byte N".
Result<std::string> DecodeBase64(std::string_view text);

}  // namespace velqor::service::aaes
