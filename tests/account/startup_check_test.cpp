// The start-up check against a scripted account service: its five outcomes,
// the merge and the write of the refreshed record, and the version rule.
#include <gtest/gtest.h>

#include "account/app_fixture.h"
#include "account/version.h"
#include "common/json.h"

namespace velkor {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Exercises the start-up check, which loads the stored record and token, asks four account
// endpoints and an IP service, and decides whether the user is still signed in. The record here
// differs from the scripted answers, so an assertion can tell stale data from refreshed data. A
// typical test stores record and token, scripts four good answers and then replaces one to bring
// about a single outcome. The outcome is read from the returned data, the app's memory, the files
// on disk and the log. The version rule is tested by itself, without a server.
const char kStored[] =
    R"({"protocol":"trojan","sessionName":"Stale","latestAppVersion":"0.1.50","user_uuid":"u-old","enableTor":true})";

class StartupCheckTest : public test::AppFixture {
 protected:
  // Call this before scripting a special case, because it would replace an answer set earlier for
  // the same path. The version is padded with spaces and an escaped newline, so the tests that use
  // it also cover the trimming.
  void answerAll() {
    account.on("/api/app/settings", test::answer(200, R"({"latest_app_version":"  0.1.42 \n"})"));
    account.on("/api/app/sessions/current", test::answer(200, R"({"session_name":"Desk"})"));
    account.on("/api/app/account_info", test::answer(200, R"({"status":"ok","user":{"username":"alice","plan":3}})"));
    account.on("/api/app/locations",
               test::answer(200, R"({"user_uuid":"u-new","locations":[{"name":"Frankfurt","ip_address":"127.0.0.2",)"
                                 R"("vless_port":443,"vless_xtls_tor_port":9443}]})"));
  }
  size_t accountRequests() const { return account.requests().size(); }
};

TEST_F(StartupCheckTest, WithoutATokenNothingIsAsked) {
  storeAppData(kStored);
  const StartupData d = app->StartupCheck();
  EXPECT_FALSE(d.IsLoggedIn);
  EXPECT_FALSE(d.IsUpdateAvailable);  // even though the stored version differs
  EXPECT_EQ(d.AppVersion, "Beta 0.1.41");
  EXPECT_EQ(accountRequests(), 0u);
  EXPECT_EQ(d.IPInfo_.Query, "198.51.100.7");
  EXPECT_EQ(d.IPInfo_.CountryCode, "DE");
  EXPECT_EQ(d.InitialAppData.Protocol, "trojan");
  EXPECT_EQ(d.InitialAppData.SelectedLocationName, "Fastest server");  // default under the stored text
  // The stored record is loaded into memory even when nobody is signed in, so the settings are
  // there before the next sign-in.
  EXPECT_EQ(app->appData.SessionName, "Stale");

  const auto j = toJson(d);
  // These names are what the page receives and differ from the members: IPInfo_ goes out as
  // ipInfo.
  for (const char* key : {"isLoggedIn", "initialAppData", "appVersion", "isUpdateAvailable", "ipInfo"}) {
    EXPECT_TRUE(j.contains(key)) << key;
  }
}

TEST_F(StartupCheckTest, AnUnreadableTokenSignsOut) {
  test::LogCapture logs;
  ASSERT_TRUE(platform::mkdirAll(tmp.path() + "/Velkor VPN").ok());
  test::writeFile(dataPath("token.bin"), std::string(40, 'z'));
  const StartupData d = app->StartupCheck();
  EXPECT_FALSE(d.IsLoggedIn);
  EXPECT_TRUE(logs.contains("Error reading token on startup: failed to decrypt token: "));
  // The unreadable file is removed, so the next start finds no token instead of failing in the
  // same way again.
  EXPECT_FALSE(test::fileExists(dataPath("token.bin")));
  EXPECT_EQ(accountRequests(), 0u);
}

TEST_F(StartupCheckTest, AnUnauthorizedAnswerWinsOverATimeout) {
  test::LogCapture logs;
  storeAppData(kStored);
  storeToken("tok-S");
  answerAll();
  account.on("/api/app/account_info", test::answer(403, "{}"));
  // The 403 comes at once while this request hangs until the deadline, so both kinds of failure
  // are present when the results are weighed.
  account.on("/api/app/settings", test::hang());
  app->ctx = Context::background().withTimeout(1500ms);  // the 15 s deadline derives from it

  const StartupData d = app->StartupCheck();
  app->drainBackground();
  EXPECT_FALSE(d.IsLoggedIn);
  EXPECT_FALSE(d.IsUpdateAvailable);
  // The returned data still holds the record as loaded, although the app's own copy and the file
  // are wiped, as the checks below show.
  EXPECT_EQ(d.InitialAppData.SessionName, "Stale");
  EXPECT_TRUE(logs.contains("StartupCheck: Unauthorized API access, logging out."));
  EXPECT_FALSE(logs.contains("StartupCheck: API error"));
  EXPECT_FALSE(test::fileExists(dataPath("token.bin")));
  EXPECT_FALSE(test::fileExists(dataPath("app_data.bin")));
  // Signing out here includes the remote logout. It runs in the background, which is why the test
  // drains before it counts.
  EXPECT_EQ(account.count("/api/app/logout"), 1u);
  EXPECT_EQ(app->appData.Protocol, "");
}

TEST_F(StartupCheckTest, OneFailureKeepsTheStaleRecordAndWritesNothing) {
  test::LogCapture logs;
  storeAppData(kStored);
  const std::string before = test::readFileOrEmpty(dataPath("app_data.bin"));
  storeToken("tok-S");
  answerAll();
  // The other three requests succeed, yet their results are dropped too: the session name stays
  // "Stale" and does not become "Desk". The refresh is taken over as a whole or not at all.
  account.on("/api/app/locations", test::hang());
  app->ctx = Context::background().withTimeout(1500ms);

  const StartupData d = app->StartupCheck();
  EXPECT_TRUE(d.IsLoggedIn);
  EXPECT_TRUE(d.IsUpdateAvailable);  // stored 0.1.50
  EXPECT_EQ(d.InitialAppData.SessionName, "Stale");
  EXPECT_EQ(app->appData.SessionName, "Stale");
  EXPECT_EQ(app->appData.LatestAppVersion, "0.1.50");
  EXPECT_EQ(test::readFileOrEmpty(dataPath("app_data.bin")), before);
  size_t apiErrors = 0;
  // Each comparison adds 1 for a line that begins with the prefix and 0 otherwise. The total must
  // be 1, since one request failed.
  for (const auto& l : logs.lines()) apiErrors += l.rfind("StartupCheck: API error: ", 0) == 0;
  EXPECT_EQ(apiErrors, 1u) << logs.joined();
  EXPECT_TRUE(logs.contains("StartupCheck: API error: API request timeout for /app/locations: "));
  EXPECT_TRUE(logs.contains("StartupCheck: Network errors during API calls, using potentially stale local data."));
}

TEST_F(StartupCheckTest, AllFourSucceedAndTheRefreshedRecordIsWritten) {
  test::LogCapture logs;
  storeAppData(kStored);
  storeToken("tok-S");
  answerAll();
  account.on("/api/app/settings", test::delayed(400ms, 200, R"({"latest_app_version":"  0.1.42 \n"})"));
  account.on("/api/app/sessions/current", test::delayed(400ms, 200, R"({"session_name":"Desk"})"));

  const auto start = Clock::now();
  const StartupData d = app->StartupCheck();
  EXPECT_LT(Clock::now() - start, 1200ms) << "the four requests must run at once";
  EXPECT_TRUE(d.IsLoggedIn);
  EXPECT_TRUE(d.IsUpdateAvailable);
  // The record in memory serves as the common reference: the returned data and the file on disk
  // must both equal it.
  const auto want = toJson(app->appData);
  EXPECT_EQ(toJson(d.InitialAppData), want);
  EXPECT_EQ(want["sessionName"], "Desk");
  EXPECT_EQ(want["latestAppVersion"], "0.1.42");
  EXPECT_EQ(want["user_uuid"], "u-new");
  EXPECT_EQ(want["userData"]["username"], "alice");
  EXPECT_EQ(want["locations"][0]["vless_xtls_tor_port"], 9443);
  EXPECT_EQ(want["protocol"], "trojan");  // settings survive the refresh
  EXPECT_EQ(want["enableTor"], true);
  auto file = unsealed("app_data.bin");
  ASSERT_TRUE(file);
  EXPECT_EQ(json::parse(*file).value, want);
  for (const auto& r : account.requests()) EXPECT_EQ(r.header("X-App-Session-Token"), "tok-S");
  EXPECT_EQ(logs.joined().find("tok-S"), std::string::npos);

  // A 200 that is not JSON empties the fields it feeds, and that is written.
  account.on("/api/app/locations", test::answer(200, "<html>", "text/html"));
  // An answer with status 200 counts as a success even if it cannot be decoded, so it overwrites
  // old values with empty ones. A timeout, in contrast, keeps them. The session name survives
  // because its own endpoint still answers properly.
  const StartupData again = app->StartupCheck();
  EXPECT_TRUE(again.IsLoggedIn);
  EXPECT_TRUE(again.InitialAppData.Locations.empty());
  EXPECT_EQ(again.InitialAppData.UserUUID, "");
  EXPECT_EQ(again.InitialAppData.SessionName, "Desk");
  auto emptied = json::parse(*unsealed("app_data.bin")).value;
  EXPECT_EQ(emptied["user_uuid"], "");
  EXPECT_TRUE(emptied["locations"].empty());
}

TEST_F(StartupCheckTest, DamagedStoredTextFallsBackToDefaultsAndGoesOn) {
  test::LogCapture logs;
  // The text breaks off after a complete member. That member is not kept either: the protocol ends
  // up as the default "vless-xtls", not "trojan".
  storeAppData(R"({"protocol":"trojan",)");
  storeToken("tok-S");
  answerAll();
  const StartupData d = app->StartupCheck();
  EXPECT_TRUE(logs.contains("Warning: Could not unmarshal saved app data, using defaults. Error: "));
  EXPECT_TRUE(d.IsLoggedIn);
  EXPECT_EQ(d.InitialAppData.Protocol, "vless-xtls");
  EXPECT_EQ(d.InitialAppData.SessionName, "Desk");
}

TEST_F(StartupCheckTest, HangingServiceIsCutByTheClientLimit) {
  test::LogCapture logs;
  storeToken("tok-S");
  account.on("*", test::hang());
  const auto start = Clock::now();
  const StartupData d = app->StartupCheck();
  const auto took = Clock::now() - start;
  // The account client's 10 s limit ends each request before the 15 s deadline.
  EXPECT_GE(took, 9500ms);
  // The four requests wait at the same time and so end together after about 10 s. One after
  // another they would run into the 15 s deadline.
  EXPECT_LT(took, 12s);
  // Silence from the service is no verdict on the token, so the user remains signed in.
  EXPECT_TRUE(d.IsLoggedIn);
  size_t timeouts = 0;
  for (const auto& l : logs.lines()) timeouts += l.find("StartupCheck: API error: API request timeout for ") == 0;
  EXPECT_EQ(timeouts, 4u) << logs.joined();
}

TEST(VersionRule, ComparesTheTrimmedLatestWithTheRunningVersionWithoutItsPrefix) {
  struct Case {
    const char* latest;
    bool update;
  };
  // The rule tests for a difference, not for a higher number: 0.1.40 is older and still counts as
  // an update. The prefix is taken off the running version alone, so "Beta 0.1.41" differs from
  // "0.1.41". Blank text means no update. The no-break space is written as a separate literal
  // because a hex escape would swallow the digit after it.
  const Case cases[] = {
      {"  0.1.41 \t", false}, {"0.1.42", true},       {"0.1.40", true},       {"", false},
      {" \n ", false},        {"Beta 0.1.41", true},  {"\xC2\xA0" "0.1.41", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isUpdateAvailable(kAppVersion, c.latest), c.update) << '"' << c.latest << '"';
  EXPECT_FALSE(isUpdateAvailable("0.2.0", "0.2.0"));  // no prefix to remove
  // An em space in front and an ideographic space at the end are trimmed along with the plain one,
  // while the tab inside stays.
  EXPECT_EQ(trimSpace("\xE2\x80\x83" "Beta\tx \xE3\x80\x80"), "Beta\tx");
}

}  // namespace
}  // namespace velkor

namespace velkor {
namespace {

TEST_F(StartupCheckTest, AFailedWriteIsLoggedAndTheCheckGoesOn) {
  test::LogCapture logs;
  storeToken("tok-S");
  answerAll();
  // A folder of that name makes the write fail without any change of permissions.
  ASSERT_TRUE(platform::mkdirAll(dataPath("app_data.bin")).ok());  // a folder where the file should be
  const StartupData d = app->StartupCheck();
  EXPECT_TRUE(d.IsLoggedIn);
  // The refreshed data is returned although it could not be saved, so a full or broken disk costs
  // the user nothing in this session.
  EXPECT_EQ(d.InitialAppData.SessionName, "Desk");
  EXPECT_TRUE(logs.contains("Error writing updated app data: ")) << logs.joined();
}

}  // namespace
}  // namespace velkor
