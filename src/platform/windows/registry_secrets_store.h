#pragma once
// The machine secrets in the Windows registry, read only. Each read opens
// the key, reads one value and closes the key again.
#include <memory>
#include <string>

#include "platform/secrets_store.h"

namespace velkor::platform {

// The product's key: HKEY_LOCAL_MACHINE\SOFTWARE\Velkor VPN.
std::shared_ptr<SecretsStore> makeRegistrySecretsStore();
// Another key, written "HKCU\<path>" or "HKLM\<path>" (or with the hives'
// long names), as VELKOR_SECRETS_KEY names it for tests and the devhost.
Result<std::shared_ptr<SecretsStore>> makeRegistrySecretsStore(const std::string& key);

}  // namespace velkor::platform
