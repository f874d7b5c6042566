#include "storage/crypto.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

namespace velkor::storage {
namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

Error opensslError(const char* what) {
  const unsigned long code = ERR_get_error();
  char buf[256] = {0};
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return Error::New(std::string(what) + (buf[0] ? std::string(": ") + buf : std::string()));
}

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
  if (RAND_bytes(bytes, kNonceSize) != 1) {
    r.err = opensslError("random source failed");
    return r;
  }
  CipherCtx c(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int len = 0;
  if (!c || EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_EncryptInit_ex(c.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()), bytes) != 1) {
    r.err = opensslError("cipher set-up failed");
    return r;
  }
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(c.get(), bytes + kNonceSize, &len, reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1) {
    r.err = opensslError("encryption failed");
    return r;
  }
  int fin = 0;
  if (EVP_EncryptFinal_ex(c.get(), bytes + kNonceSize + plaintext.size(), &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, bytes + kNonceSize + plaintext.size()) != 1) {
    r.err = opensslError("encryption failed");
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
  if (blob.size() < kNonceSize + kTagSize) {
    r.err = errAuthFailed();
    return r;
  }
  const auto* in = reinterpret_cast<const unsigned char*>(blob.data());
  const size_t n = blob.size() - kNonceSize - kTagSize;
  std::string out(n, '\0');
  CipherCtx c(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int len = 0;
  if (!c || EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_DecryptInit_ex(c.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()), in) != 1) {
    r.err = opensslError("cipher set-up failed");
    return r;
  }
  if (n > 0 && EVP_DecryptUpdate(c.get(), reinterpret_cast<unsigned char*>(out.data()), &len, in + kNonceSize,
                                 static_cast<int>(n)) != 1) {
    ERR_clear_error();
    r.err = errAuthFailed();
    return r;
  }
  std::string tag(blob.substr(kNonceSize + n, kTagSize));
  int fin = 0;
  if (EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(c.get(), reinterpret_cast<unsigned char*>(out.data()) + len, &fin) != 1) {
    ERR_clear_error();
    r.err = errAuthFailed();
    return r;
  }
  r.value = std::move(out);
  return r;
}

}  // namespace velkor::storage
