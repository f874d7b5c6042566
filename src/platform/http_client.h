#pragma once
// The system's own HTTP stack behind the HttpClient seam.
#include <memory>

#include "common/http.h"

namespace velkor::platform {

std::unique_ptr<HttpClient> makeHttpClient(const HttpClientOptions& options);

}  // namespace velkor::platform
