#include "app/endpoints.h"

#include "build_config.h"

namespace velkor {

Endpoints Endpoints::fromBuildSettings() {
  Endpoints e;
  e.accountBaseUrl = build::kAccountUrl;
  e.ipUrls = {build::kIpUrl1, build::kIpUrl2, build::kIpUrl3};
  e.coreUrl = build::kCoreUrl;
  return e;
}

}  // namespace velkor
