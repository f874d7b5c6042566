// Opening a sealed blob: arbitrary bytes never open under the key, and a
// blob sealed from the input opens to it and fails after any one-byte change.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "storage/crypto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string key(32, '\x5a');
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto opened = velkor::storage::Decrypt(bytes, key);
  if (opened.ok()) std::abort();                               // forging a tag by chance would be news
  (void)velkor::storage::Decrypt(bytes, bytes.substr(0, 32));  // any key length

  auto sealed = velkor::storage::Encrypt(bytes, key);
  if (!sealed.ok()) std::abort();
  auto back = velkor::storage::Decrypt(sealed.value, key);
  if (!back.ok() || back.value != bytes) std::abort();
  if (size > 0) {
    std::string damaged = sealed.value;
    damaged[data[0] % damaged.size()] ^= static_cast<char>(1 + data[size - 1] % 255);
    if (velkor::storage::Decrypt(damaged, key).ok()) std::abort();
  }
  return 0;
}
