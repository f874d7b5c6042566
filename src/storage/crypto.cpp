#include "storage/crypto.h"

#include "platform/cipher.h"

namespace velkor::storage {
namespace {

Error keyError(std::string_view key) {
  if (key.size() != kKeySize) return Error::New(strformat("crypto/aes: invalid key size %zu", key.size()));
  return Error();
}

}  // namespace

const Error& errAuthFailed() {
  static const Error e = Error::New("cipher: message authentication failed");
  return e;
}

Result<std::string> Encrypt(std::string_view plaintext, std::string_view key) {
  Result<std::string> r;
  if (auto e = keyError(key)) {
    r.err = e;
    return r;
  }
  std::string out(kNonceSize + plaintext.size() + kTagSize, '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  if (auto e = platform::secureRandom(bytes, kNonceSize)) {
    r.err = e;
    return r;
  }
  if (auto e = platform::gcmSeal(key, bytes, plaintext, bytes + kNonceSize)) {
    r.err = e;
    return r;
  }
  r.value = std::move(out);
  return r;
}

Result<std::string> Decrypt(std::string_view blob, std::string_view key) {
  Result<std::string> r;
  if (blob.size() < kNonceSize) {
    r.err = Error::New("ciphertext too short");
    return r;
  }
  if (auto e = keyError(key)) {
    r.err = e;
    return r;
  }
  if (blob.size() < kNonceSize + kTagSize ||
      !platform::gcmOpen(key, reinterpret_cast<const unsigned char*>(blob.data()), blob.substr(kNonceSize),
                         r.value)) {
    r.value.clear();
    r.err = errAuthFailed();
  }
  return r;
}

}  // namespace velkor::storage
