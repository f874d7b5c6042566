#pragma once
// The system's own services as the development host (the devhost) uses
// them: the real service manager and ICMP facility, and the machine secrets
// from where tests put them.
#include <memory>

#include "common/error.h"
#include "platform/icmp.h"
#include "platform/secrets_store.h"
#include "platform/service_manager.h"

namespace velkor::platform {

struct DevelopmentServices {
  std::shared_ptr<SecretsStore> secrets;
  std::shared_ptr<ServiceManager> serviceManager;
  std::shared_ptr<IcmpProber> icmp;
};

// Secrets: on Linux the folder VELKOR_SECRETS_DIR, on Windows the registry key
// VELKOR_SECRETS_KEY ("HKCU\Software\..."), else the product's own. An error
// when the variable names no usable place.
Result<DevelopmentServices> makeDevelopmentServices();

}  // namespace velkor::platform
