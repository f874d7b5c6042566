#include "storage/secrets.h"

#include "platform/folders.h"
#include "storage/crypto.h"

namespace velkor::storage {

Result<std::string> getEncryptionKey(platform::SecretsStore& store) {
  Result<std::string> r;
  auto key = store.open();
  if (!key.ok()) {
    r.err = Error::Wrap("failed to open registry key (is the service installed?): %w", key.err);
    return r;
  }
  auto secret = key.value->readBinary("AppSecret");
  if (!secret.ok()) {
    r.err = Error::Wrap("failed to read app secret from registry: %w", secret.err);
    return r;
  }
  if (secret.value.size() != kKeySize) {
    r.err = Error::New("invalid secret key length in registry");
    return r;
  }
  r.value = std::move(secret.value);
  return r;
}

Result<std::string> readServiceToken(platform::SecretsStore& store) {
  Result<std::string> r;
  auto key = store.open();
  if (!key.ok()) {
    r.err = key.err;
    return r;
  }
  return key.value->readString("ServiceToken");
}

std::string sharedDataFolder() {
  std::string base = platform::Folders::programDataBase();
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base + "/Velkor VPN";
}

}  // namespace velkor::storage
