#pragma once
// The sealed blob: 12-byte fresh nonce, AES-256-GCM ciphertext, 16-byte tag,
// no additional data.
#include <string>
#include <string_view>

#include "common/error.h"

namespace velkor::storage {

inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kKeySize = 32;

Result<std::string> Encrypt(std::string_view plaintext, std::string_view key);
Result<std::string> Decrypt(std::string_view blob, std::string_view key);

// Identity of the cipher's authentication failure.
const Error& errAuthFailed();

}  // namespace velkor::storage
