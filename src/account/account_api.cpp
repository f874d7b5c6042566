#include "account/account_api.h"

#include "common/excerpt.h"

namespace velkor {

const Error& errUnauthorized() {
  static const Error e = Error::New("unauthorized");
  return e;
}

HttpRequest accountRequest(const std::string& method, const std::string& url) {
  HttpRequest req;
  req.method = method;
  req.url = url;
  req.headers.emplace_back("Content-Type", "application/json");
  // Every account request carries the session token or the password.
  req.redirects = Redirects::SameOrigin;
  return req;
}

bool isTimeout(const Error& err) { return err.is(errHttpTimeout()) || err.is(errDeadlineExceeded()); }

Result<std::string> getAuthenticatedDataWithContext(HttpClient& client, const std::string& baseUrl,
                                                    const Context& ctx, const std::string& token,
                                                    const std::string& path) {
  Result<std::string> r;
  HttpRequest req = accountRequest("GET", baseUrl + path);
  req.headers.emplace_back("X-App-Session-Token", token);
  auto resp = client.send(ctx, req);
  if (!resp.ok()) {
    r.err = isTimeout(resp.err) ? Error::Wrap("API request timeout for " + path + ": %w", resp.err)
                                : Error::Wrap("HTTP request failed for " + path + ": %w", resp.err);
    return r;
  }
  const int status = resp.value.status;
  // A rejected token is told apart from every other failure; its body is not read.
  if (status == 401 || status == 403) {
    r.err = errUnauthorized();
    return r;
  }
  if (resp.value.bodyError) {
    r.err = Error::Wrap("failed to read response body for " + path + ": %w", resp.value.bodyError);
    return r;
  }
  if (status != 200) {
    r.err = Error::New("API for " + path + " returned status " + std::to_string(status) + ": " +
                       bodyExcerpt(resp.value.body));
    return r;
  }
  r.value = std::move(resp.value.body);
  return r;
}

}  // namespace velkor
