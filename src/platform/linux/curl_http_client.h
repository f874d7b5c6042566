#pragma once
#include <memory>

#include "common/http.h"

namespace velkor::platform {

// libcurl behind the HttpClient seam. With reuseConnections the client keeps
// a small pool of easy handles, one checked out per request, each with its
// own connections, sharing DNS answers and TLS sessions; without it, every
// request opens a new connection.
std::unique_ptr<HttpClient> makeCurlHttpClient(const HttpClientOptions& options);

}  // namespace velkor::platform
