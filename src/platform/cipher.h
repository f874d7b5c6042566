#pragma once
// The system's AES-256-GCM (12-byte nonce, 16-byte tag, no additional data)
// and its cryptographically secure random source.
#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.h"

namespace velkor::platform {

Error secureRandom(unsigned char* out, size_t n);
// Writes the ciphertext followed by the tag (plaintext.size() + 16 bytes) to `out`.
Error gcmSeal(std::string_view key, const unsigned char* nonce, std::string_view plaintext, unsigned char* out);
// Opens ciphertext followed by tag into `out`; false when it does not
// authenticate or the cipher fails.
bool gcmOpen(std::string_view key, const unsigned char* nonce, std::string_view sealed, std::string& out);

}  // namespace velkor::platform
