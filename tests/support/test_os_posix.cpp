/*
 * Serves the shared fixtures on Linux: temporary folders and environment variables through libc,
 * and the secrets store over the folder MachineSecrets wrote.
 */
#include <stdlib.h>

#include <stdexcept>

#include "platform/linux/folder_secrets_store.h"
#include "support/test_os.h"
#include "support/test_support.h"

namespace velkor::test {
namespace os {

std::string makeTempDir() {
  std::string tmpl = "/tmp/velkor-test-XXXXXX";
  // mkdtemp overwrites the X's in tmpl's own buffer, so tmpl holds the real name afterwards.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

void setEnv(const char* name, const char* value) {
  if (value) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
}

}  // namespace os

std::shared_ptr<platform::SecretsStore> secretsStoreFor(const MachineSecrets& secrets) {
  return platform::makeFolderSecretsStore(secrets.dir);
}

}  // namespace velkor::test
