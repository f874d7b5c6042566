// Sign-in, ending a device session, validation and logout through App with
// the product's HTTP clients against a scripted account service.
#include <gtest/gtest.h>

#include "account/app_fixture.h"
#include "common/json.h"

namespace velkor {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Drives sign-in, session removal, token validation and logout through the app while a scripted
// account service plays one reply per case. Results are mostly compared as the JSON text handed to
// the page, so omitted members matter as well as values. The tests also look behind the result: at
// the sealed token and record on disk, the requests the server received, and the log, which is
// searched for passwords and tokens. Sign-in leaves part of its work in the background, so the
// tests drain it before they read its files.
const char kPassword[] = "hunter2-Secret";

class SignInTest : public test::AppFixture {};

TEST_F(SignInTest, LoginDecodesBeforeItLooksAtTheStatus) {
  test::LogCapture logs;
  struct Case {
    const char* name;
    test::Reply reply;
    const char* wantResult;
    // nullopt means there is no token to unseal, while "" means one was saved with empty text. A
    // 200 without a token does the latter and still counts as signed in.
    std::optional<std::string> wantToken;  // plaintext of token.bin afterwards
  };
  // The last id is 2^53 + 1, the first whole number a double cannot hold. Passing through a double
  // would turn it into 9007199254740992, so the case shows that ids stay integers from reply to
  // result.
  const std::string threeSessions =
      R"({"error":"Device limit reached","sessions":[{"id":1,"name":"Laptop"},{"id":2,"name":"Phone"},{"id":9007199254740993,"name":"Tablet"}]})";
  // A body that is not JSON gives the parse error for 200 and 409, but for 503 the message carries
  // the status and the text. The j delimiter is needed where the text has a closing parenthesis
  // right before a quote, which would end a plain raw string.
  const Case cases[] = {
      {"signed in", test::answer(200, R"({"app_session_token":"tok-NEW","session_name":"Desk","status":"ok"})"),
       R"({"success":true,"sessionName":"Desk"})", "tok-NEW"},
      {"200 without a token", test::answer(200, R"({"session_name":""})"), R"({"success":true})", ""},
      {"200 not JSON", test::answer(200, "<html>ok</html>", "text/html"),
       R"({"success":false,"error":"Failed to parse server response."})", std::nullopt},
      {"200 with a wrong-typed member", test::answer(200, R"({"app_session_token":17})"),
       R"({"success":false,"error":"Failed to parse server response."})", std::nullopt},
      {"device limit", test::answer(409, threeSessions),
       R"({"success":false,"error":"Device limit reached","sessions":[{"id":1,"name":"Laptop"},{"id":2,"name":"Phone"},{"id":9007199254740993,"name":"Tablet"}]})",
       std::nullopt},
      {"device limit, not JSON", test::answer(409, "busy", "text/plain"),
       R"({"success":false,"error":"Failed to parse server response."})", std::nullopt},
      {"503 plain text", test::answer(503, "upstream down", "text/plain"),
       R"({"success":false,"error":"Server error 503: upstream down"})", std::nullopt},
      {"401 with a reason", test::answer(401, R"({"error":"Invalid credentials"})"),
       R"({"success":false,"error":"Invalid credentials"})", std::nullopt},
      {"401 without a reason", test::answer(401, R"({"error":""})"),
       R"j({"success":false,"error":"Authentication failed (Status 401)"})j", std::nullopt},
  };
  for (const auto& c : cases) {
    // The token is deleted before the case runs, or "tok-NEW" from the first case would still be
    // found where a later one expects none.
    SCOPED_TRACE(c.name);
    (void)app->deleteToken();
    account.on("/api/app/login", c.reply);
    const LoginResult r = app->Login("alice", kPassword);
    app->drainBackground();
    EXPECT_EQ(json::dump(toJson(r)), c.wantResult);
    EXPECT_EQ(unsealed("token.bin"), c.wantToken);
  }
  const auto req = account.requests().front();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/api/app/login");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(req.header("X-App-Session-Token"), "");
  // Both sides are parsed first, so the order of the members in the request does not matter.
  EXPECT_EQ(json::parse(req.body).value, json::parse(R"({"username":"alice","password":"hunter2-Secret"})").value);
  EXPECT_EQ(logs.joined().find(kPassword), std::string::npos);
  EXPECT_EQ(logs.joined().find("tok-NEW"), std::string::npos);
}

TEST_F(SignInTest, LoginSetsTheSessionNameAndPersistsTheRecordInTheBackground) {
  // The saved record has one field the sign-in replaces and one it must leave alone, so the test
  // can tell an update from an overwrite.
  ASSERT_TRUE(app->SaveAppData(R"({"protocol":"trojan","sessionName":"Old"})").ok());
  account.on("/api/app/login", test::answer(200, R"({"app_session_token":"tok-1","session_name":"Laptop"})"));
  const LoginResult r = app->Login("alice", kPassword);
  ASSERT_TRUE(r.Success);
  app->drainBackground();
  auto text = unsealed("app_data.bin");
  ASSERT_TRUE(text);
  auto stored = json::parse(*text).value;
  // The back end's own encoding of the whole record, not the page's text.
  EXPECT_EQ(stored["sessionName"], "Laptop");
  EXPECT_EQ(stored["protocol"], "trojan");
  // This member was not in the text saved above, so its presence shows that the record was encoded
  // anew with its defaults filled in.
  EXPECT_TRUE(stored.contains("splitTunnelMode"));
}

TEST_F(SignInTest, LoginWithoutAStorageKeyReportsTheLocalFailure) {
  test::LogCapture logs;
  // Without the key the token cannot be sealed, so the failure comes after the server has already
  // accepted the sign-in.
  app->encryptionKey.clear();
  account.on("/api/app/login", test::answer(200, R"({"app_session_token":"tok-1","session_name":"Laptop"})"));
  const LoginResult r = app->Login("alice", kPassword);
  EXPECT_EQ(json::dump(toJson(r)), R"({"success":false,"error":"Login successful, but could not save session locally."})");
  EXPECT_TRUE(logs.contains("CRITICAL: Login succeeded but failed to save token: "));
  // The session name from the reply is not taken over, so the record in memory does not claim a
  // session whose token was lost.
  EXPECT_EQ(app->appData.SessionName, "");
}

TEST_F(SignInTest, DeleteSessionResults) {
  struct Case {
    const char* name;
    test::Reply reply;
    const char* want;
  };
  // An empty session list is left out of the result altogether. Unlike sign-in, a 409 that is not
  // JSON is reported here with its status and text, not as a parse error.
  const Case cases[] = {
      {"ended, none left", test::answer(200, R"({"sessions":[]})"), R"({"success":true})"},
      {"ended, one left", test::answer(200, R"({"sessions":[{"id":2,"name":"Phone"}]})"),
       R"({"success":true,"sessions":[{"id":2,"name":"Phone"}]})"},
      {"200 not JSON", test::answer(200, "ok", "text/plain"),
       R"({"success":false,"error":"Failed to parse server response."})"},
      {"409 not JSON", test::answer(409, "conflict", "text/plain"),
       R"({"success":false,"error":"Server error 409: conflict"})"},
      {"refused with a reason", test::answer(403, R"({"error":"Wrong password"})"),
       R"({"success":false,"error":"Wrong password"})"},
      {"refused without a reason", test::answer(404, "{}"),
       R"j({"success":false,"error":"Failed to terminate session (Status 404)"})j"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    account.on("/api/app/delete-session", c.reply);
    EXPECT_EQ(json::dump(toJson(app->DeleteSessionWithCredentials("alice", kPassword, 9007199254740993))), c.want);
  }
  const auto req = account.requests().front();
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  auto body = json::parse(req.body).value;
  // The type is checked as well as the value: an id sent as a floating-point number would have
  // lost its last digit.
  EXPECT_TRUE(body["session_id_to_delete"].is_number_integer());
  EXPECT_EQ(body["session_id_to_delete"].get<int64_t>(), 9007199254740993);
  EXPECT_EQ(body["username"], "alice");
  // Ending another device's session with credentials does not sign this device in, so no token is
  // stored.
  EXPECT_FALSE(test::fileExists(dataPath("token.bin")));
}

TEST_F(SignInTest, TransportFailuresBecomeSentences) {
  account.on("/api/app/login", test::hang());
  account.on("/api/app/delete-session", test::hang());
  // The operations' deadlines derive from the application context.
  app->ctx = Context::background().withTimeout(300ms);
  EXPECT_EQ(app->Login("a", "b").Error, "Login request timed out.");
  // Both calls run under the context set above, whose 300 ms the hanging sign-in has used up by
  // now. The deletion still reports the timeout in its own words.
  EXPECT_EQ(app->DeleteSessionWithCredentials("a", "b", 1).Error, "Delete session request timed out.");

  // The first app's context has run out, so the refused connection is tried with a fresh app and a
  // context without a deadline. Otherwise the timeout sentences would come back.
  auto refusing = makeApp();
  ASSERT_TRUE(refusing->Startup(Context::background()).ok());
  // Nothing normally listens on port 1, so the connection is refused at once instead of timing
  // out.
  const_cast<Endpoints&>(refusing->endpoints()).accountBaseUrl = "http://127.0.0.1:1/api";
  EXPECT_EQ(refusing->Login("a", "b").Error, "Network Error: Could not connect to the authentication service.");
  EXPECT_EQ(refusing->DeleteSessionWithCredentials("a", "b", 1).Error, "Connection to authentication service failed.");
}

TEST_F(SignInTest, ValidateSessionAnswers) {
  test::LogCapture logs;
  EXPECT_EQ(app->ValidateSession(), "invalid");  // no token: nothing asked
  EXPECT_EQ(account.requests().size(), 0u);

  storeToken("tok-V");
  struct Case {
    test::Reply reply;
    const char* want;
    const char* logLine;
  };
  // For a 200 the body plays no part. Only 401 and 403 condemn the token in these cases; a server
  // error gives "unknown", so a fault on the service's side is not taken for a sign-out.
  const Case cases[] = {
      {test::answer(200, "not even json", "text/plain"), "valid", nullptr},
      {test::answer(401, R"({"error":"expired"})"), "invalid", "ValidateSession: Token is invalid (Unauthorized)."},
      {test::answer(403, ""), "invalid", "ValidateSession: Token is invalid (Unauthorized)."},
      {test::answer(500, "oops", "text/plain"), "unknown",
       "ValidateSession: Error during validation call: API for /app/account_info returned status 500: oops"},
  };
  for (const auto& c : cases) {
    account.on("/api/app/account_info", c.reply);
    EXPECT_EQ(app->ValidateSession(), c.want) << c.want;
    if (c.logLine) {
      EXPECT_TRUE(logs.contains(c.logLine)) << logs.joined();
    }
  }
  EXPECT_EQ(account.requests().back().header("X-App-Session-Token"), "tok-V");

  // A service that never answers: "unknown" once the 5 s deadline passes.
  account.on("/api/app/account_info", test::hang());
  const auto start = Clock::now();
  EXPECT_EQ(app->ValidateSession(), "unknown");
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 4900ms);
  // The upper bound lies well below the account client's own 10 s limit, so it is the deadline of
  // this call that ended the request.
  EXPECT_LT(took, 6500ms);
  EXPECT_TRUE(logs.contains("ValidateSession: Error during validation call: API request timeout for /app/account_info"));

  // A token file that no longer unseals.
  test::writeFile(dataPath("token.bin"), "short");
  // A token that cannot be read gets the same answer as no token at all, but the reason goes to
  // the log.
  EXPECT_EQ(app->ValidateSession(), "invalid");
  EXPECT_TRUE(logs.contains("ValidateSession: Error reading token: failed to decrypt token: ciphertext too short"));
  EXPECT_EQ(logs.joined().find("tok-V"), std::string::npos);
}

TEST_F(SignInTest, LogoutForgetsLocallyAndLogsOutRemotelyOnItsOwnDeadline) {
  storeToken("tok-L");
  ASSERT_TRUE(app->SaveAppData(R"({"protocol":"trojan","sessionName":"Laptop"})").ok());
  account.on("/api/app/logout", test::hang());
  // The remote logout must not depend on the application context.
  app->ctx = Context::background().withCancel();
  app->ctx.cancel();

  auto start = Clock::now();
  EXPECT_TRUE(app->LogoutAndForget().ok());
  // The service hangs, so a quick return shows that the caller does not wait for the remote
  // logout.
  EXPECT_LT(Clock::now() - start, 500ms);
  EXPECT_FALSE(test::fileExists(dataPath("token.bin")));
  EXPECT_FALSE(test::fileExists(dataPath("app_data.bin")));
  // The record falls back to a zero AppData, not to AppData::defaults(), which would fill in
  // settings such as the protocol.
  EXPECT_EQ(json::dump(toJson(app->appData)), json::dump(toJson(AppData{})));

  // The request is sent in the background and may not have arrived when LogoutAndForget returns,
  // so wait for it before reading the list.
  ASSERT_TRUE(account.waitFor("/api/app/logout", 1, 3s));
  const auto req = account.requests().back();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.header("X-App-Session-Token"), "tok-L");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(req.body, "");
  // The clock starts again after the request has arrived, so what is measured is at most the rest
  // of the 5 s, with a second to spare.
  start = Clock::now();
  app->drainBackground();  // the hanging logout ends at its own 5 s deadline
  EXPECT_LT(Clock::now() - start, 6s);
}

TEST_F(SignInTest, LogoutKeepsOnlyTheLocationListsAndTheLanguage) {
  storeToken("tok-F");
  ASSERT_TRUE(app->SaveAppData(R"({"protocol":"trojan","sessionName":"Laptop","selectedLocationName":"Oslo",)"
                               R"("favouriteLocations":["Zürich","Oslo"],"recentLocations":["Oslo"],"language":"fa"})")
                  .ok());
  EXPECT_TRUE(app->LogoutAndForget().ok());
  app->drainBackground();
  // Everything not set here is expected to be zero. The selected location "Oslo" goes, for
  // example, although the same name stays in both lists.
  AppData want;
  want.FavouriteLocations = {"Zürich", "Oslo"};
  want.RecentLocations = {"Oslo"};
  want.Language = "fa";
  EXPECT_EQ(encodeAppData(app->appData), encodeAppData(want));
  // The token goes in any case, but here the record's file is written again because there is
  // something to keep. In the test above, with no lists and no language, it was removed.
  EXPECT_FALSE(test::fileExists(dataPath("token.bin")));
  // The file holds the zero record with the lists and the language, nothing of the account.
  EXPECT_EQ(app->LoadAppData().value, encodeAppData(want));
}

TEST_F(SignInTest, LogoutWithNothingStoredSendsNothing) {
  test::LogCapture logs;
  // The defaults give the record a protocol, so the empty one checked below shows that memory is
  // cleared even when there is nothing on disk.
  app->appData = AppData::defaults();
  EXPECT_TRUE(app->LogoutAndForget().ok());
  app->drainBackground();
  EXPECT_EQ(account.requests().size(), 0u);
  EXPECT_EQ(app->appData.Protocol, "");
  // Missing files are the normal state of a signed-out device, so they leave no line in the log.
  EXPECT_EQ(logs.lines().size(), 0u) << logs.joined();
}

}  // namespace
}  // namespace velkor
