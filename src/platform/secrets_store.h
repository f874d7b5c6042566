#pragma once
// The machine secrets: a read-only key holding typed values (the registry key
// on Windows, a root-owned folder on Linux).
#include <memory>
#include <string>

#include "common/error.h"

namespace velkor::platform {

class SecretsKey {
 public:
  virtual ~SecretsKey() = default;  // closing the key
  // A string value (REG_SZ, or REG_EXPAND_SZ read without expansion).
  virtual Result<std::string> readString(const std::string& name) = 0;
  // A binary value (REG_BINARY); a value of another type is an error.
  virtual Result<std::string> readBinary(const std::string& name) = 0;
};

class SecretsStore {
 public:
  virtual ~SecretsStore() = default;
  // Opens the key read-only.
  virtual Result<std::unique_ptr<SecretsKey>> open() = 0;
};

}  // namespace velkor::platform
