#pragma once
#include <cstddef>
#include <memory>

#include "common/http.h"

namespace velkor::platform {

// WinHTTP behind the HttpClient seam. A client owns its sessions (one for
// direct connections, one per proxy the environment names), so clients never
// share connections. With reuseConnections a session keeps its connections
// alive between requests; without it, each request closes its connection.
// Requests run in WinHTTP's asynchronous mode: the caller's thread waits for
// each step, no thread is started per request.
std::unique_ptr<HttpClient> makeWinHttpClient(const HttpClientOptions& options);

// Requests whose handle WinHTTP has not let go of yet (a request stopped
// early is let go of once WinHTTP has torn it down). For tests.
size_t winHttpExchangesAlive();

}  // namespace velkor::platform
