// App's public IP lookup.
#include "app/app.h"
#include "probes/ip_lookup.h"

namespace velkor {

IPInfo App::GetMyIP() { return lookupPublicIP(*ipClient, ctx, endpoints().ipUrls); }

}  // namespace velkor
