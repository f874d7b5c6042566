#include "platform/http_client.h"

#include "platform/linux/curl_http_client.h"

namespace velkor::platform {

std::unique_ptr<HttpClient> makeHttpClient(const HttpClientOptions& options) { return makeCurlHttpClient(options); }

}  // namespace velkor::platform
