// The machine secrets read from a registry key of the test's own.
#include <gtest/gtest.h>

#include "platform/windows/registry_secrets_store.h"
#include "platform/windows/win_error.h"
#include "storage/secrets.h"
#include "support/win_test_support.h"

namespace velkor::test {
namespace {

std::shared_ptr<platform::SecretsStore> storeFor(const TestRegistryKey& key) {
  auto store = platform::makeRegistrySecretsStore(key.name());
  if (!store.ok()) throw std::runtime_error(store.err.message());
  return store.value;
}

TEST(RegistrySecrets, StorageKeyByTypeAndLength) {
  struct Case {
    const char* name;
    DWORD type;
    std::string bytes;
    const char* error;  // nullptr: taken
    long code;          // the registry's error inside it
  };
  const Case cases[] = {
      {"32 bytes", REG_BINARY, std::string(32, '\x07'), nullptr, 0},
      {"31 bytes", REG_BINARY, std::string(31, '\x07'), "invalid secret key length in registry", 0},
      {"33 bytes", REG_BINARY, std::string(33, '\x07'), "invalid secret key length in registry", 0},
      {"string value", REG_SZ, std::string(64, 'a'),
       "failed to read app secret from registry: ", ERROR_UNSUPPORTED_TYPE},
      {"dword value", REG_DWORD, std::string(4, '\x01'),
       "failed to read app secret from registry: ", ERROR_UNSUPPORTED_TYPE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestRegistryKey key;
    key.set("AppSecret", c.type, c.bytes);
    auto got = storage::getEncryptionKey(*storeFor(key));
    if (!c.error) {
      ASSERT_TRUE(got.ok()) << got.err.message();
      EXPECT_EQ(got.value, c.bytes);
      continue;
    }
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.err.message().rfind(c.error, 0), 0u) << got.err.message();
    if (c.code) {
      EXPECT_EQ(got.err.errnum(), c.code);
    }
  }
}

TEST(RegistrySecrets, MissingKeyOrValue) {
  TestRegistryKey key;
  auto noValue = storage::getEncryptionKey(*storeFor(key));
  EXPECT_TRUE(isNotExist(noValue.err)) << noValue.err.message();
  EXPECT_EQ(noValue.err.message().rfind("failed to read app secret from registry: ", 0), 0u);

  auto gone = platform::makeRegistrySecretsStore(key.name() + "\\missing");
  ASSERT_TRUE(gone.ok());
  auto noKey = storage::getEncryptionKey(*gone.value);
  EXPECT_TRUE(isNotExist(noKey.err));
  EXPECT_EQ(noKey.err.message().rfind("failed to open registry key (is the service installed?): ", 0), 0u);

  // The token's error is the registry's own text, unwrapped.
  auto token = storage::readServiceToken(*gone.value);
  EXPECT_TRUE(isNotExist(token.err));
  EXPECT_EQ(token.err.message(), platform::win::systemMessage(ERROR_FILE_NOT_FOUND));
}

TEST(RegistrySecrets, ServiceTokenAsStoredText) {
  struct Case {
    DWORD type;
    std::string text;
  };
  const Case cases[] = {
      {REG_SZ, "svc-token-\xc3\xa9\xe2\x9c\x93"},  // non-ASCII survives the round trip through UTF-16
      {REG_EXPAND_SZ, "%SystemRoot%\\not-expanded"},
      {REG_SZ, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TestRegistryKey key;
    key.setString("ServiceToken", c.text, c.type);
    auto got = storage::readServiceToken(*storeFor(key));
    ASSERT_TRUE(got.ok()) << got.err.message();
    EXPECT_EQ(got.value, c.text);
  }
  TestRegistryKey binary;
  binary.set("ServiceToken", REG_BINARY, "tok");
  auto refused = storage::readServiceToken(*storeFor(binary));
  EXPECT_EQ(refused.err.errnum(), ERROR_UNSUPPORTED_TYPE);
}

TEST(RegistrySecrets, KeyNamesOutsideTheKnownHivesAreRefused) {
  EXPECT_FALSE(platform::makeRegistrySecretsStore("HKCR\\Software\\x").ok());
  EXPECT_FALSE(platform::makeRegistrySecretsStore("Software\\x").ok());
  EXPECT_TRUE(platform::makeRegistrySecretsStore("HKEY_LOCAL_MACHINE\\SOFTWARE\\Velkor VPN").ok());
}

}  // namespace
}  // namespace velkor::test
