#pragma once
#include <memory>

#include "common/http.h"

namespace velkor::platform {

// libcurl behind the HttpClient seam. With reuseConnections the client keeps
// a small pool of easy handles, one checked out per request, each with its
// own connections, sharing DNS answers and TLS sessions; without it, every
// request opens a new connection.
std::unique_ptr<HttpClient> makeCurlHttpClient(const HttpClientOptions& options);

// The proxy for `url` under the environment (HTTP_PROXY/HTTPS_PROXY/NO_PROXY in
// either letter case), or "" for a direct connection. Loopback hosts are
// always direct. Requests marked `direct` never ask.
std::string proxyForUrl(const std::string& url);

}  // namespace velkor::platform
