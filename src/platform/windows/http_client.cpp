#include "platform/http_client.h"

#include "platform/windows/winhttp_client.h"

namespace velkor::platform {

std::unique_ptr<HttpClient> makeHttpClient(const HttpClientOptions& options) { return makeWinHttpClient(options); }

}  // namespace velkor::platform
