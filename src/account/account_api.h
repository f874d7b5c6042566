#pragma once
// The account service as the client sees it: the one authenticated read and
// the error for a session token the service rejects.
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "common/http.h"

namespace velkor {

// The one error value for a rejected session token ("unauthorized"); callers
// test for it by identity.
const Error& errUnauthorized();

// GET baseUrl+path with the session token, under `ctx`. 200 gives the body;
// 401/403 give errUnauthorized() itself; anything else is an error whose text
// names the path.
Result<std::string> getAuthenticatedDataWithContext(HttpClient& client, const std::string& baseUrl,
                                                    const Context& ctx, const std::string& token,
                                                    const std::string& path);

// An HTTP request to the account service: every request says its body is JSON
// and follows redirects only within the service's origin.
HttpRequest accountRequest(const std::string& method, const std::string& url);

// True when `err` is a passed deadline (the context's or the client's limit).
bool isTimeout(const Error& err);

}  // namespace velkor
