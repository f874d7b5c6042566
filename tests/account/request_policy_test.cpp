// Where each of App's requests may be sent on: redirects, proxies and header
// values, through App's own clients against servers on loopback.
#include <gtest/gtest.h>

#include "account/app_fixture.h"

namespace velkor {
namespace {

using test::LoopbackServer;

class RequestPolicyTest : public test::AppFixture {
 protected:
  // The core's address in a form that no host-name rule takes for loopback,
  // so only the request's own setting keeps it off a proxy.
  RequestPolicyTest() { coreUrl = "http://[::ffff:127.0.0.1]:" + std::to_string(core.port()); }
  LoopbackServer core;
  LoopbackServer elsewhere;  // another origin
};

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
