// The client against the provider simulator: the device limit, the start-up
// check, logout, the core service's token check and settings log, the IP
// answers that follow the tunnel, and scripted failures.
#include "simulator.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "account/app_fixture.h"
#include "common/json.h"
#include "platform/linux/curl_http_client.h"

namespace velkor {
namespace {

using namespace std::chrono_literals;

// Runs the app and a plain HTTP client against an in-process provider simulator, so that sign-in,
// the start-up check, logout and the tunnel's state are exercised over real loopback sockets.
// SetUp starts the simulator first and then points the app's endpoints at the URLs it reports.
// Tests drive the account side through app, and reach the core and control endpoints through post
// and state, which share one client. Effects on the server are read from the simulator's state,
// its answers and the captured log. The last test needs no server and checks the generated
// location list alone.
class ProviderSimTest : public test::AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    sim::SimConfig cfg;
    cfg.users.push_back({"alice", "pa55-Word", "alice@sim.invalid"});
    cfg.latestAppVersion = " 0.1.41 ";
    // The tunnel test sleeps 400 ms after /start before it expects the tunnel's address, so this
    // delay has to stay below that sleep.
    cfg.startDelayMs = 300;
    // The simulator works in the fixture's own secrets directory, which is why its core endpoints
    // accept secrets->serviceToken in the tests below.
    cfg.secretsDir = secrets->dir;
    simulator = std::make_unique<sim::Simulator>(cfg);
    ASSERT_TRUE(simulator->start().ok());
    const auto ips = simulator->ipUrls();
    Endpoints e = app->endpoints();
    e.accountBaseUrl = simulator->accountUrl();
    e.ipUrls = {ips[0], ips[1], ips[2]};
    e.coreUrl = simulator->coreUrl();
    // e began as a copy of the app's endpoints, so fields not set above keep the fixture's values.
    // endpoints() returns a const reference, and the cast writes through it into the app itself.
    const_cast<Endpoints&>(app->endpoints()) = e;
    client = platform::makeCurlHttpClient(HttpClientOptions{});
  }
  // The app goes first, while the servers its endpoints point to still exist.
  void TearDown() override {
    app.reset();
    simulator.reset();
  }
  Result<HttpResponse> post(const std::string& url, const std::string& body,
                            std::vector<std::pair<std::string, std::string>> headers = {}) {
    HttpRequest r;
    r.method = "POST";
    r.url = url;
    // Set even for an empty body: /start and /stop are posted with "" and should still count as
    // requests with a body.
    r.hasBody = true;
    r.body = body;
    r.headers = std::move(headers);
    return client->send(Context::background(), r);
  }
  json::Json state() {
    HttpRequest r;
    r.url = simulator->coreUrl() + "/__sim/state";
    r.headers.emplace_back(sim::kSimTokenHeader, simulator->controlToken());
    return json::parse(client->send(Context::background(), r).value.body).value;
  }

  std::unique_ptr<sim::Simulator> simulator;
  std::unique_ptr<HttpClient> client;
};

TEST_F(ProviderSimTest, DeviceLimitSessionsStartupCheckAndLogout) {
  test::LogCapture logs;
  EXPECT_EQ(app->Login("alice", "wrong").Error, "Invalid username or password");
  // The refused password above takes no slot, so three sign-ins still fit. The fourth is turned
  // away and brings back the three open sessions to choose from.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(app->Login("alice", "pa55-Word").Success);
  const LoginResult limited = app->Login("alice", "pa55-Word");
  EXPECT_FALSE(limited.Success);
  ASSERT_EQ(limited.Sessions.size(), 3u);
  EXPECT_NE(limited.Error.find("Device limit"), std::string::npos);

  // Ending one session leaves 3 - 1 = 2, which makes room for the next sign-in and brings the
  // count back to 3. The state check further down relies on that number.
  const DeleteSessionResult del = app->DeleteSessionWithCredentials("alice", "pa55-Word", limited.Sessions[0].ID);
  EXPECT_TRUE(del.Success);
  EXPECT_EQ(del.Sessions.size(), 2u);
  const LoginResult in = app->Login("alice", "pa55-Word");
  ASSERT_TRUE(in.Success);

  const StartupData d = app->StartupCheck();
  EXPECT_TRUE(d.IsLoggedIn);
  // The simulator offers " 0.1.41 " with spaces around it. Once trimmed it equals the running
  // version without its "Beta " prefix, so there is no update.
  EXPECT_FALSE(d.IsUpdateAvailable);
  EXPECT_EQ(d.InitialAppData.SessionName, in.SessionName);
  EXPECT_EQ(d.InitialAppData.UserData["username"], "alice");
  ASSERT_EQ(d.InitialAppData.Locations.size(), 4u);
  // Searching backwards from position 0 can match at index 0 alone, which makes this a prefix
  // test.
  for (const auto& l : d.InitialAppData.Locations) EXPECT_EQ(l.IPAddress.rfind("127.0.0.", 0), 0u);
  EXPECT_EQ(d.IPInfo_.CountryCode, "DE");
  EXPECT_EQ(app->ValidateSession(), "valid");

  EXPECT_EQ(state()["sessions"]["alice"], 3);
  EXPECT_TRUE(app->LogoutAndForget().ok());
  // The remote logout runs in the background. Without this wait the count below could still read
  // 3.
  app->drainBackground();
  EXPECT_EQ(state()["sessions"]["alice"], 2);  // the remote logout ended it
  EXPECT_EQ(logs.joined().find("pa55-Word"), std::string::npos);
}

TEST_F(ProviderSimTest, CoreChecksItsTokenLogsTheSettingsAndTheIpFollowsTheTunnel) {
  test::LogCapture logs;
  // The /start request further down has an empty body, so the settings in the simulator's log line
  // come from what is saved here. The custom link holds a marker text that the test later searches
  // the log for.
  ASSERT_TRUE(app->SaveAppData(R"({"protocol":"trojan","selectedLocationName":"Helsinki","enableTor":true,)"
                               R"("useCustomLink":true,"customV2rayLink":"vless://c0ffee-secret@host:443",)"
                               R"("splitTunnelEnabled":true,"splitTunnelMode":"tunnel","splitTunnelDomains":"a.test"})")
                  .ok());
  EXPECT_EQ(post(simulator->coreUrl() + "/start", "", {{"X-Auth-Token", "nope"}}).value.status, 401);
  EXPECT_EQ(post(simulator->coreUrl() + "/start", "").value.status, 401);
  // With a valid token the answer is 404 instead of 401: the token was accepted, but nothing is
  // running, since both starts above were refused.
  EXPECT_EQ(post(simulator->coreUrl() + "/stop", "", {{"X-Auth-Token", secrets->serviceToken}}).value.status, 404);
  EXPECT_EQ(app->GetMyIP().Query, "198.51.100.23");

  auto started = post(simulator->coreUrl() + "/start", "", {{"X-Auth-Token", secrets->serviceToken}});
  ASSERT_TRUE(started.ok());
  EXPECT_EQ(started.value.status, 200);
  EXPECT_TRUE(logs.contains(
      R"(provider-sim: start with protocol=trojan location="Helsinki" splitTunnel=on mode=tunnel domains="a.test" tor=on)"))
      << logs.joined();
  EXPECT_EQ(logs.joined().find("c0ffee-secret"), std::string::npos);
  EXPECT_EQ(logs.joined().find(secrets->serviceToken), std::string::npos);

  std::this_thread::sleep_for(400ms);
  const IPInfo up = app->GetMyIP();
  EXPECT_EQ(up.Query, "203.0.113.45");
  EXPECT_EQ(up.CountryCode, "NL");
}

TEST_F(ProviderSimTest, InjectedFailuresAndDelaysApplyPerPath) {
  test::LogCapture logs;
  ASSERT_TRUE(app->Login("alice", "pa55-Word").Success);
  const std::string inject = simulator->coreUrl() + "/__sim/inject";
  const std::pair<std::string, std::string> token{sim::kSimTokenHeader, simulator->controlToken()};
  // The control endpoints need the simulator's token.
  EXPECT_EQ(post(inject, R"({"path":"/json","hang":true})").value.status, 403);
  EXPECT_EQ(post(inject, R"({"path":"/json","hang":true})", {{sim::kSimTokenHeader, "x"}}).value.status, 403);
  // A rule names the path as it is on the wire, with /api in front, while the app's log line below
  // calls the same request /app/settings.
  ASSERT_EQ(post(inject, R"({"path":"/api/app/settings","status":500,"body":"down"})", {token}).value.status, 200);
  // One rule covers two things: the delay shows in the elapsed time, and the 502 makes the app
  // move on to its next IP service.
  ASSERT_EQ(post(inject, R"({"path":"/json","delayMs":200,"status":502})", {token}).value.status, 200);
  const auto start = std::chrono::steady_clock::now();
  const StartupData d = app->StartupCheck();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  // A 500 is a failed call but no verdict on the token, so the user stays signed in.
  EXPECT_TRUE(d.IsLoggedIn);
  EXPECT_EQ(d.IPInfo_.Country, "Germany");  // the second service answered
  EXPECT_TRUE(logs.contains("StartupCheck: API error: API for /app/settings returned status 500: down"));
}

// A client that sends a request's body in a packet of its own, after the
// headers (WinHTTP does): an injected answer must not leave the body behind to
// be read as the next request on the same connection.
TEST_F(ProviderSimTest, InjectedAnswerToARequestWithABodyLeavesTheConnectionUsable) {
  const std::pair<std::string, std::string> token{sim::kSimTokenHeader, simulator->controlToken()};
  // The rule names the login path alone, so the second exchange below gets the simulator's real
  // answer.
  ASSERT_EQ(post(simulator->coreUrl() + "/__sim/inject",
                 R"({"path":"/api/app/login","status":409,"body":{"error":"full"},"times":1})", {token})
                .value.status,
            200);
  const std::string account = simulator->accountUrl();
  // stoi stops at the first character that is not a digit, so a path after the port does no harm:
  // ":8080/api" gives 8080.
  const int port = std::stoi(account.substr(account.rfind(':') + 1));
  // A raw socket, because the test has to decide itself how the request is split and that both
  // requests use one connection.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // If an answer is lost, recv fails after 5 s and the comparison of the status line fails,
  // instead of the test hanging.
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  auto exchange = [&](const std::string& path, const std::string& body) {
    const std::string head = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
                             "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    EXPECT_EQ(::send(fd, head.data(), head.size(), 0), ssize_t(head.size()));
    // The pause lets the server see and answer the headers alone. Sent back to back, both parts
    // could arrive in one read and the case would not be tested.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(::send(fd, body.data(), body.size(), 0), ssize_t(body.size()));
    std::string reply;
    char buf[4096];
    // One whole answer: headers, then Content-Length bytes.
    for (;;) {
      const size_t end = reply.find("\r\n\r\n");
      if (end != std::string::npos) {
        const size_t at = reply.find("Content-Length: ");
        // 16 is the length of "Content-Length: ". With the blank line at 120 and a length of 30,
        // the answer is whole at 120 + 4 + 30 = 154 bytes. Without the header it ends at the blank
        // line.
        const size_t length = at == std::string::npos ? 0 : std::stoul(reply.substr(at + 16));
        if (reply.size() >= end + 4 + length) break;
      }
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      reply.append(buf, size_t(n));
    }
    return reply.substr(0, reply.find("\r\n"));
  };
  // The closing brace is left off so that each call can complete the object with its own members.
  const std::string credentials = R"({"username":"alice","password":"pa55-Word")";
  EXPECT_EQ(exchange("/api/app/login", credentials + "}"), "HTTP/1.1 409 Conflict");
  // A 404 for the unknown session 99 is the route's own answer, so the server read this request
  // from its first byte.
  EXPECT_EQ(exchange("/api/app/delete-session", credentials + R"(,"session_id_to_delete":99})"),
            "HTTP/1.1 404 Not Found");
  ::close(fd);
}

// A port another simulator serves is refused, not shared: with a shared port
// the kernel would hand some connections to each.
TEST_F(ProviderSimTest, PortsInUseAreRefused) {
  const auto portOf = [](const std::string& url) {
    const auto colon = url.rfind(':');
    return std::stoi(url.substr(colon + 1, url.find('/', colon) - colon - 1));
  };
  sim::SimConfig cfg;
  cfg.secretsDir = secrets->dir;
  cfg.accountPort = portOf(simulator->accountUrl());
  sim::Simulator second(cfg);
  const Error e = second.start();
  ASSERT_TRUE(e) << "a second simulator started on port " << cfg.accountPort;
  EXPECT_EQ(e.message(), "cannot listen for the account service on 127.0.0.1:" + std::to_string(cfg.accountPort));
  // Every connection still reaches the first one.
  for (int i = 0; i < 20; ++i) {
    HttpRequest req;
    req.url = simulator->accountUrl() + "/app/locations";
    auto r = client->send(Context::background(), req);
    ASSERT_TRUE(r.ok()) << r.err.message();
    // No session token is sent, so 401 is the expected answer of a live account service.
    EXPECT_EQ(r.value.status, 401);
  }
}

// A long demo list: real names, each once, each on its own loopback address.
TEST(ProviderSimLocations, ManyAreNamedOnceAndSpreadOverLoopback) {
  const auto list = sim::manyLocations(1000);
  ASSERT_EQ(list.size(), 1000u);
  EXPECT_EQ(list[0].Name, "Zürich, Switzerland");
  EXPECT_EQ(list[0].IPAddress, "127.0.0.2");
  std::set<std::string> names, addresses;
  for (const auto& l : list) {
    names.insert(l.Name);
    in_addr a{};
    ASSERT_EQ(inet_pton(AF_INET, l.IPAddress.c_str(), &a), 1) << l.IPAddress;
    const uint32_t host = ntohl(a.s_addr);
    EXPECT_EQ(host >> 24, 127u) << l.IPAddress;
    EXPECT_NE(host & 0xffu, 0u) << l.IPAddress;
    EXPECT_NE(host & 0xffu, 0xffu) << l.IPAddress;
    addresses.insert(l.IPAddress);
  }
  EXPECT_EQ(names.size(), 1000u);
  EXPECT_EQ(addresses.size(), 1000u);
  // When a place is used again, the number goes after the city and before the country, which keeps
  // the names distinct.
  EXPECT_TRUE(names.count("Zürich 2, Switzerland"));
}

}  // namespace
}  // namespace velkor
