#pragma once
#include <string>

#include "common/error.h"
#include "platform/secrets_store.h"

namespace velkor::storage {

// The 32-byte storage key (value "AppSecret", binary).
Result<std::string> getEncryptionKey(platform::SecretsStore& store);
// The core service's token (value "ServiceToken", string); errors unwrapped.
Result<std::string> readServiceToken(platform::SecretsStore& store);

// The shared data folder: the program data base joined with "Velkor VPN".
std::string sharedDataFolder();

}  // namespace velkor::storage
