#include "platform/development_services.h"

#include "platform/linux/folder_secrets_store.h"
#include "platform/linux/icmp_prober.h"
#include "platform/linux/systemd_service_manager.h"

namespace velkor::platform {

Result<DevelopmentServices> makeDevelopmentServices() {
  Result<DevelopmentServices> r;
  r.value.secrets = makeFolderSecretsStore(defaultSecretsFolder());
  r.value.serviceManager = makeSystemdServiceManager();
  r.value.icmp = makeIcmpProber();
  return r;
}

}  // namespace velkor::platform
