#pragma once
// Small fixtures shared by the C++ tests.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/log.h"
#include "platform/secrets_store.h"

namespace velkor::test {

// A fresh private folder under the system's temporary folder (/tmp on
// Linux), removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Sets (or unsets, with nullptr) an environment variable for a scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

// Collects the logger's messages for a scope.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> lines() const;
  bool contains(const std::string& text) const;
  std::string joined() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  log::Sink previous_;
};

void writeFile(const std::string& path, const std::string& data);
std::string readFileOrEmpty(const std::string& path);
bool fileExists(const std::string& path);

// A machine-secrets folder with a 32-byte AppSecret and a ServiceToken.
struct MachineSecrets {
  explicit MachineSecrets(const std::string& dir, std::string key = std::string(32, '\x2a'),
                          std::string serviceToken = "svc-token");
  std::string dir;
  std::string key;
  std::string serviceToken;
};

// The system's own secrets store holding the same two values: the folder on
// Linux; on Windows a registry key under HKEY_CURRENT_USER of the store's own,
// deleted when the store goes.
std::shared_ptr<platform::SecretsStore> secretsStoreFor(const MachineSecrets& secrets);

}  // namespace velkor::test
