// The authenticated read against a scripted account service.
#include "account/account_api.h"

#include <gtest/gtest.h>

#include "account/loopback_server.h"
#include "platform/http_client.h"

namespace velkor {
namespace {

using namespace std::chrono_literals;

// Runs one authenticated GET per scripted path and checks how each outcome reaches the caller: a
// body on success, the bare unauthorized error for 401 and 403, path and status in the text for
// 500 and 502, and a timeout when the answer or its body stalls. The server records the requests
// as they arrive, so the loop after the cases can check the headers of them all, the hop after the
// redirect included. The last call meets a refused connection.
TEST(AuthenticatedRead, StatusClassesAndErrorTexts) {
  test::LoopbackServer server;
  server.on("/api/ok", test::answer(200, R"({"latest_app_version":"0.1.41"})"));
  server.on("/api/e401", test::answer(401, R"({"error":"expired"})"));
  server.on("/api/e403", test::answer(403, "forbidden"));
  server.on("/api/e500", test::answer(500, "boom", "text/plain"));
  // The raw body is 3 + 2 + 7 + 500 = 512 bytes. The message keeps the first 200 of them, 12 plus
  // 188 x, and the escaped CR and LF do not count toward that cut.
  server.on("/api/e502", test::answer(502, "bad\r\ngateway" + std::string(500, 'x'), "text/plain"));
  server.on("/api/moved", test::redirect(302, "/api/ok"));
  server.on("/api/hang", test::hang());
  server.on("/api/trickle", test::trickle());
  auto client = platform::makeHttpClient(HttpClientOptions{});
  const std::string base = server.url("/api");

  struct Case {
    const char* path;
    std::string wantBody;
    std::string wantError;  // prefix of the message
    bool unauthorized = false;
    bool timeout = false;
  };
  const Case cases[] = {
      {"/ok", R"({"latest_app_version":"0.1.41"})", ""},
      {"/moved", R"({"latest_app_version":"0.1.41"})", ""},
      {"/e401", "", "unauthorized", true},
      {"/e403", "", "unauthorized", true},
      {"/e500", "", "API for /e500 returned status 500: boom"},
      {"/e502", "", "API for /e502 returned status 502: bad\\r\\ngateway" + std::string(188, 'x') + "... (512 bytes)"},
      {"/hang", "", "API request timeout for /hang: ", false, true},
      {"/trickle", "", "failed to read response body for /trickle: ", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Each case gets its own 400 ms; a shared deadline would be spent by /hang before /trickle
    // starts.
    auto r = getAuthenticatedDataWithContext(*client, base, Context::background().withTimeout(400ms), "tok-A", c.path);
    if (c.wantError.empty()) {
      ASSERT_TRUE(r.ok()) << r.err.message();
      EXPECT_EQ(r.value, c.wantBody);
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.err.message().rfind(c.wantError, 0), 0u) << r.err.message();
    // Callers test the rejected token by identity: it must not be wrapped.
    EXPECT_EQ(r.err == errUnauthorized(), c.unauthorized);
    EXPECT_EQ(isTimeout(r.err), c.timeout);
  }
  for (const auto& req : server.requests()) {
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.header("X-App-Session-Token"), "tok-A");
    EXPECT_EQ(req.header("Content-Type"), "application/json");
  }

  auto refused = getAuthenticatedDataWithContext(*client, "http://127.0.0.1:1/api", Context::background(), "t",
                                                 "/app/settings");
  EXPECT_EQ(refused.err.message().rfind("HTTP request failed for /app/settings: ", 0), 0u) << refused.err.message();
  // The path prefix wraps the cause, so this needs is() and not the == used for the rejected
  // token.
  EXPECT_TRUE(refused.err.is(errConnectionRefused()));
}

}  // namespace
}  // namespace velkor
