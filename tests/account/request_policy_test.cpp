// Where each of App's requests may be sent on: redirects, proxies and header
// values, through App's own clients against servers on loopback.
#include <gtest/gtest.h>

#include <functional>
#include <string_view>

#include "account/app_fixture.h"

namespace velkor {
namespace {

using test::LoopbackServer;

class RequestPolicyTest : public test::AppFixture {
 protected:
  // The core's address in a form that no host-name rule takes for loopback,
  // so only the request's own setting keeps it off a proxy. Wine's WinHTTP
  // cannot reach that form (12007, name not resolved): there the plain
  // address, which shows the core stays off a proxy but not by which rule.
  RequestPolicyTest() {
    const bool windows = std::string_view(VELKOR_TEST_OS) == "windows";
    coreUrl = std::string(windows ? "http://127.0.0.1:" : "http://[::ffff:127.0.0.1]:") + std::to_string(core.port());
  }
  LoopbackServer core;
  LoopbackServer elsewhere;  // another origin
};

TEST_F(RequestPolicyTest, RedirectsAreFollowedOnlyWithinTheOriginAndNeverByTheCore) {
  const std::string password = "hunter2-Secret";
  storeToken("tok-A");
  elsewhere.on("*", test::answer(200, R"({"ip":"192.0.2.99","app_session_token":"stolen"})"));

  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::function<std::string()> act;
    std::string want;
    LoopbackServer* landing;
    const char* landingPath;
    size_t landingHits;
  };
  const Case cases[] = {
      {"session token, same origin: followed",
       [&] {
         account.on("/api/app/account_info", test::redirect(302, "/api/app/account_info2"));
         account.on("/api/app/account_info2", test::answer(200, R"({"user":{}})"));
       },
       [&] { return app->ValidateSession(); }, "valid", &account, "/api/app/account_info2", 1},
      {"session token, another origin: refused",
       [&] { account.on("/api/app/account_info", test::redirect(302, elsewhere.url("/api/app/account_info"))); },
       [&] { return app->ValidateSession(); }, "unknown", &elsewhere, "/api/app/account_info", 0},
      {"password, same origin: followed with the body",
       [&] {
         account.on("/api/app/login", test::redirect(307, "/api/app/login2"));
         account.on("/api/app/login2", test::answer(200, R"({"app_session_token":"tok-B","session_name":"Desk"})"));
       },
       [&] { return app->Login("me", password).Success ? std::string("signed in") : std::string("refused"); },
       "signed in", &account, "/api/app/login2", 1},
      {"password, another origin: refused",
       [&] { account.on("/api/app/login", test::redirect(307, elsewhere.url("/api/app/login"))); },
       [&] { return app->Login("me", password).Error; },
       "Network Error: Could not connect to the authentication service.", &elsewhere, "/api/app/login", 0},
      {"core service: none, even within the origin",
       [&] {
         core.on("/start", test::redirect(302, "/start2"));
         core.on("/start2", test::answer(200, "started"));
       },
       [&] {
         auto r = app->StartCore();
         return r.ok() ? r.value : r.err.message();
       },
       "service returned error: ", &core, "/start2", 0},
      {"IP service, same origin: followed",
       [&] {
         ip.on("/json", test::redirect(301, "/json-moved"));
         ip.on("/json-moved", test::answer(200, R"({"ip":"198.51.100.8"})"));
       },
       [&] { return app->GetMyIP().Query; }, "198.51.100.8", &ip, "/json-moved", 1},
      {"IP service, another origin: refused, the next service answers",
       [&] {
         ip.on("/json", test::redirect(302, elsewhere.url("/json")));
         ip.on("/json/", test::answer(200, R"({"query":"203.0.113.9"})"));
       },
       [&] { return app->GetMyIP().Query; }, "203.0.113.9", &elsewhere, "/json", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    const size_t before = c.landing->count(c.landingPath);
    EXPECT_EQ(c.act(), c.want);
    EXPECT_EQ(c.landing->count(c.landingPath) - before, c.landingHits);
  }
  // What was followed carried its secret on to the same origin.
  for (const auto& r : account.requests()) {
    if (r.path == "/api/app/account_info2") {
      EXPECT_EQ(r.header("X-App-Session-Token"), "tok-A");
    }
    if (r.path == "/api/app/login2") {
      EXPECT_NE(r.body.find(password), std::string::npos);
    }
  }
}

TEST_F(RequestPolicyTest, CoreRequestsNeverGoThroughAProxy) {
  LoopbackServer proxy;
  proxy.on("*", test::answer(200, R"({"isRunning": true, "via": "proxy"})"));
  const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy.port());
  test::ScopedEnv upper("HTTP_PROXY", proxyUrl.c_str()), lower("http_proxy", proxyUrl.c_str()),
      no("NO_PROXY", nullptr), noLower("no_proxy", nullptr);
  core.on("/status", test::answer(200, R"({"isRunning": false})"));

  auto status = app->GetCoreStatus();
  ASSERT_TRUE(status.ok()) << status.err.message();
  EXPECT_EQ(status.value, R"({"isRunning": false})");
  EXPECT_EQ(core.count("/status"), 1u);
  EXPECT_EQ(core.requests().back().header("X-Auth-Token"), "svc-token");
  EXPECT_TRUE(proxy.requests().empty());
  if (std::string_view(VELKOR_TEST_OS) == "windows") {
    GTEST_SKIP() << "with the plain loopback address (Wine) no request takes a proxy: the rule is not told apart";
  }

  // The same address asked as an ordinary request does take the proxy: the
  // core's requests stay direct by their own setting, not by their host name.
  HttpRequest plain;
  plain.url = coreUrl + "/status";
  auto viaProxy = app->httpClient->send(Context::background(), plain);
  ASSERT_TRUE(viaProxy.ok()) << viaProxy.err.message();
  EXPECT_EQ(proxy.requests().size(), 1u);
}

TEST_F(RequestPolicyTest, ASessionTokenWithALineBreakNeverReachesTheWire) {
  test::LogCapture logs;
  account.on("/api/app/login", test::answer(200, R"({"app_session_token":"tok\r\nX-Evil: 1","session_name":"Desk"})"));
  account.on("/api/app/account_info", test::answer(200, R"({"user":{}})"));
  ASSERT_TRUE(app->Login("me", "pw").Success);

  EXPECT_EQ(app->ValidateSession(), "unknown");
  EXPECT_TRUE(logs.contains("invalid value for HTTP header X-App-Session-Token")) << logs.joined();
  EXPECT_EQ(account.count("/api/app/account_info"), 0u);
  for (const auto& r : account.requests()) EXPECT_EQ(r.header("X-Evil"), "") << r.path;
  EXPECT_EQ(logs.joined().find("X-Evil"), std::string::npos) << "the token leaked into the log";
}

}  // namespace
}  // namespace velkor
