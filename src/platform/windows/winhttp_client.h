#pragma once
#include <memory>

#include "common/http.h"

namespace velkor::platform {

// WinHTTP behind the HttpClient seam. A client owns its sessions (one for
// direct connections, one per proxy the environment names), so clients never
// share connections. With reuseConnections a session keeps its connections
// alive between requests; without it, each request closes its connection.
std::unique_ptr<HttpClient> makeWinHttpClient(const HttpClientOptions& options);

}  // namespace velkor::platform
