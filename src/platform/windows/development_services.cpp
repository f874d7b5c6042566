#include "platform/development_services.h"

#include <cstdlib>

#include "platform/windows/icmp_echo_prober.h"
#include "platform/windows/registry_secrets_store.h"
#include "platform/windows/scm_service_manager.h"

namespace velkor::platform {

Result<DevelopmentServices> makeDevelopmentServices() {
  Result<DevelopmentServices> r;
  if (const char* key = std::getenv("VELKOR_SECRETS_KEY"); key && *key) {
    auto store = makeRegistrySecretsStore(key);
    if (!store.ok()) {
      r.err = Error::Wrap("VELKOR_SECRETS_KEY: %w", store.err);
      return r;
    }
    r.value.secrets = store.value;
  } else {
    r.value.secrets = makeRegistrySecretsStore();
  }
  r.value.serviceManager = makeScmServiceManager();
  r.value.icmp = makeIcmpEchoProber();
  return r;
}

}  // namespace velkor::platform
