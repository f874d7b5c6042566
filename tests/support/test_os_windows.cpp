/*
 * Backs the shared fixtures with Windows calls. The secrets store given to a test sits on a
 * registry key filled from the fields of MachineSecrets, not from the files that struct writes.
 * Key and store live in one object, so the key goes when the last shared_ptr does.
 */
#include <stdlib.h>
#include <windows.h>

#include <filesystem>
#include <stdexcept>

#include "platform/windows/registry_secrets_store.h"
#include "support/test_os.h"
#include "support/test_support.h"
#include "support/win_test_support.h"

namespace velkor::test {
namespace os {

std::string makeTempDir() {
  // The user's own temporary folder: other users cannot enter it.
  const std::filesystem::path base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::filesystem::path p = base / ("velkor-test-" + randomHex(6));
    std::error_code ec;
    // create_directory returns false without an error when the folder already exists, so a taken
    // name just leads to another attempt.
    if (std::filesystem::create_directory(p, ec)) return p.string();
  }
  throw std::runtime_error("cannot make a temporary folder");
}

// _putenv_s removes a variable given an empty value, so here null and "" do the same.
void setEnv(const char* name, const char* value) { _putenv_s(name, value ? value : ""); }

}  // namespace os

namespace {

// The registry store over a key that lives as long as the store.
class TestKeyStore : public platform::SecretsStore {
 public:
  explicit TestKeyStore(const MachineSecrets& s) {
    key_.set("AppSecret", REG_BINARY, s.key);
    if (!s.serviceToken.empty()) key_.setString("ServiceToken", s.serviceToken);
    auto store = platform::makeRegistrySecretsStore(key_.name());
    if (!store.ok()) throw std::runtime_error(store.err.message());
    store_ = store.value;
  }
  Result<std::unique_ptr<platform::SecretsKey>> open() override { return store_->open(); }

 private:
  // Declared before store_, so the key is deleted only after store_ has been released.
  TestRegistryKey key_;
  std::shared_ptr<platform::SecretsStore> store_;
};

}  // namespace

std::shared_ptr<platform::SecretsStore> secretsStoreFor(const MachineSecrets& secrets) {
  return std::make_shared<TestKeyStore>(secrets);
}

}  // namespace velkor::test
