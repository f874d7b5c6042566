#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include "platform/cipher.h"

namespace velkor::platform {
namespace {

constexpr int kNonceBytes = 12;
constexpr int kTagBytes = 16;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

Error opensslError(const char* what) {
  const unsigned long code = ERR_get_error();
  char buf[256] = {0};
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return Error::New(std::string(what) + (buf[0] ? std::string(": ") + buf : std::string()));
}

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

Error secureRandom(unsigned char* out, size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) != 1) return opensslError("random source failed");
  return Error();
}

Error gcmSeal(std::string_view key, const unsigned char* nonce, std::string_view plaintext, unsigned char* out) {
  CipherCtx c(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int len = 0;
  if (!c || EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) != 1 ||
      EVP_EncryptInit_ex(c.get(), nullptr, nullptr, bytes(key), nonce) != 1) {
    return opensslError("cipher set-up failed");
  }
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(c.get(), out, &len, bytes(plaintext), static_cast<int>(plaintext.size())) != 1) {
    return opensslError("encryption failed");
  }
  int fin = 0;
  if (EVP_EncryptFinal_ex(c.get(), out + plaintext.size(), &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, out + plaintext.size()) != 1) {
    return opensslError("encryption failed");
  }
  return Error();
}

bool gcmOpen(std::string_view key, const unsigned char* nonce, std::string_view sealed, std::string& out) {
  if (sealed.size() < static_cast<size_t>(kTagBytes)) return false;
  const size_t n = sealed.size() - kTagBytes;
  out.assign(n, '\0');
  CipherCtx c(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int len = 0;
  bool ok = c && EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) == 1 &&
            EVP_DecryptInit_ex(c.get(), nullptr, nullptr, bytes(key), nonce) == 1;
  if (ok && n > 0) {
    ok = EVP_DecryptUpdate(c.get(), reinterpret_cast<unsigned char*>(out.data()), &len, bytes(sealed),
                           static_cast<int>(n)) == 1;
  }
  std::string tag(sealed.substr(n));
  int fin = 0;
  ok = ok && EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) == 1 &&
       EVP_DecryptFinal_ex(c.get(), reinterpret_cast<unsigned char*>(out.data()) + len, &fin) == 1;
  if (!ok) {
    ERR_clear_error();
    out.clear();
  }
  return ok;
}

}  // namespace velkor::platform
