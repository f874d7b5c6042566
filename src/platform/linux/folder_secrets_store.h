#pragma once
// The machine secrets on Linux: a root-owned folder stands for the key; each
// value is a file named after it with its type as extension (.sz string,
// .expand_sz string read without expansion, .bin binary).
#include <memory>
#include <string>

#include "platform/secrets_store.h"

namespace velkor::platform {

std::shared_ptr<SecretsStore> makeFolderSecretsStore(std::string folder);
// VELKOR_SECRETS_DIR when set (devhost, tests), else the build-time folder.
std::string defaultSecretsFolder();

}  // namespace velkor::platform
