// The libcurl client against real servers on loopback: limits and deadlines,
// failure classes, bodies, redirects, header checks, connection reuse and
// proxies.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "account/loopback_server.h"
#include "platform/linux/curl_http_client.h"
#include "support/test_support.h"
#include "support/tls_cert.h"

namespace velkor {
namespace {

using namespace std::chrono_literals;
using test::LoopbackServer;
using Clock = std::chrono::steady_clock;

// Drives the curl client through real sockets on loopback and judges it from both ends: by the
// result it returns and by what the scripted servers recorded. A result has two places for
// failure: the call's own error when no usable answer came, and bodyError when the status arrived
// but the body did not complete. Most tests fill a table of cases, send one request per row and
// compare counts taken before and after, since the servers' records grow over the whole test. The
// last test sends nothing and checks the proxy choice alone.
HttpClientOptions opts(std::chrono::milliseconds timeout, bool reuse = true) {
  HttpClientOptions o;
  o.timeout = timeout;
  o.reuseConnections = reuse;
  return o;
}

HttpRequest get(const std::string& url) {
  HttpRequest r;
  r.url = url;
  return r;
}

// A socket that listens but never accepts: the kernel completes the
// handshake and nothing ever answers.
class SilentListener {
 public:
  // The port in the address stays 0, so the kernel picks a free one at bind, and getsockname then
  // reads back which. No accept follows: a client's connect succeeds from the backlog and its
  // request waits until the client itself gives up.
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A port on which nothing listens.
int closedPort() {
  // Binds to port 0 to have the kernel name a free port, then closes the socket without ever
  // listening. A connect to that number is refused at once, unlike one to SilentListener, which
  // hangs.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Two limits can end a request, the client's own and the context's deadline, and both have to
// surface as the same timeout error. Each is tried against a server that hangs, a socket nobody
// accepts on and a body that never ends.
TEST(CurlHttpClient, LimitsAndDeadlinesEndAsTimeouts) {
  LoopbackServer server;
  server.on("/hang", test::hang());
  server.on("/trickle", test::trickle());
  SilentListener silent;

  struct Case {
    const char* name;
    std::string url;
    std::chrono::milliseconds clientLimit;
    // When set, it is far below the row's client limit (300 ms against 10000 ms), so a prompt end
    // can only come from the context.
    std::optional<std::chrono::milliseconds> deadline;
    bool headersArrive;  // then the failure is the body's
  };
  const Case cases[] = {
      {"client limit, server hangs", server.url("/hang"), 400ms, std::nullopt, false},
      {"context deadline, server hangs", server.url("/hang"), 10000ms, 300ms, false},
      {"client limit, nobody accepts", silent.url(), 400ms, std::nullopt, false},
      {"context deadline, nobody accepts", silent.url(), 10000ms, 300ms, false},
      {"client limit, body never ends", server.url("/trickle"), 400ms, std::nullopt, true},
      {"context deadline, body never ends", server.url("/trickle"), 10000ms, 300ms, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = platform::makeCurlHttpClient(opts(c.clientLimit));
    Context ctx = c.deadline ? Context::background().withTimeout(*c.deadline) : Context::background();
    const auto start = Clock::now();
    auto r = client->send(ctx, get(c.url));
    const auto took = Clock::now() - start;
    const auto bound = c.deadline ? *c.deadline : c.clientLimit;
    // For a 300 ms deadline the call must take at least 280 ms and less than 1800 ms. The lower
    // bound catches a request that fails early for another reason; the 20 ms allow for timer
    // rounding and the 1500 ms for a busy machine.
    EXPECT_GE(took, bound - 20ms);
    EXPECT_LT(took, bound + 1500ms);
    if (c.headersArrive) {
      // Once the headers are in, the call itself succeeds and keeps the status; the timeout is
      // reported beside it in bodyError.
      ASSERT_TRUE(r.ok()) << r.err.message();
      EXPECT_EQ(r.value.status, 200);
      EXPECT_TRUE(r.value.bodyError.is(errHttpTimeout())) << r.value.bodyError.message();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(r.err.is(errHttpTimeout())) << r.err.message();
    }
  }
}

// Callers tell a cancelled request, a timeout and a refused connection apart, so the error of one
// must not also match the timeout class.
TEST(CurlHttpClient, CancelIsNotATimeoutAndRefusedIsItsOwnClass) {
  LoopbackServer server;
  server.on("/hang", test::hang());
  auto client = platform::makeCurlHttpClient(opts(10000ms));

  Context ctx = Context::background().withCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(150ms);
    ctx.cancel();
  });
  const auto start = Clock::now();
  auto cancelled = client->send(ctx, get(server.url("/hang")));
  // Joined before any ASSERT can return from the test: destroying a joinable thread would
  // terminate the process, and the thread holds a reference to ctx.
  canceller.join();
  // Far below the 10000 ms client limit, so the end must come from the cancel at 150 ms.
  EXPECT_LT(Clock::now() - start, 2500ms);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(cancelled.err.is(errCanceled())) << cancelled.err.message();
  EXPECT_FALSE(cancelled.err.is(errHttpTimeout()));

  auto refused = client->send(Context::background(), get("http://127.0.0.1:" + std::to_string(closedPort()) + "/"));
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.err.is(errConnectionRefused())) << refused.err.message();
  EXPECT_FALSE(refused.err.is(errHttpTimeout()));
}

// The server offers 3 MiB against a cap of 1 MiB. Going over the cap leaves the status readable
// and sets bodyError, and what is kept of the body may not exceed the cap.
TEST(CurlHttpClient, BodyOverTheCapIsABodyErrorAndStaysBounded) {
  LoopbackServer server;
  server.on("/huge", test::answer(200, std::string(3 * 1024 * 1024, 'a'), "text/plain"));
  auto o = opts(5000ms);
  o.maxBodyBytes = 1024 * 1024;
  auto r = platform::makeCurlHttpClient(o)->send(Context::background(), get(server.url("/huge")));
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(r.value.status, 200);
  EXPECT_TRUE(r.value.bodyError);
  EXPECT_LE(r.value.body.size(), o.maxBodyBytes);
}

// A TLS server on loopback that answers with redirects, for the scheme rule.
class TlsRedirector {
 public:
  // The port is bound before the thread starts, so url() is valid as soon as the constructor
  // returns. The wait for is_running() matters for the destructor: a stop() issued before the
  // accept loop runs has no effect, and the join would then never return.
  TlsRedirector(const test::SelfSignedCert& cert, std::string plainTarget) : srv_(cert.cert(), cert.key()) {
    srv_.Get("/to-http", [plainTarget](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(plainTarget, 302);
    });
    srv_.Get("/same", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/landing", 302); });
    srv_.Get("/landing",
             [](const httplib::Request&, httplib::Response& res) { res.set_content("tls landing", "text/plain"); });
    srv_.set_keep_alive_timeout(1);
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~TlsRedirector() {
    // Must come before the join, because listen_after_bind() returns only once the server is
    // stopped.
    srv_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  httplib::SSLServer srv_;
  std::thread thread_;
  int port_ = 0;
};

// An origin is scheme, host and port together; the rows change one of them at a time. A refused
// redirect has to fail without a request to its target, which the landing server's count shows.
TEST(CurlHttpClient, RedirectsStayWithinTheOrigin) {
  test::TempDir dir;
  test::SelfSignedCert cert(dir.file("ca.pem"));
  LoopbackServer a, b;
  TlsRedirector tls(cert, a.url("/landing"));
  a.on("/old", test::redirect(302, "/new"));
  // A 500 at the end of the redirect tells the final status apart from the 302 that led there.
  a.on("/new", test::answer(500, "final"));
  a.on("/to-b", test::redirect(302, b.url("/landing")));
  // Reaches the same server and port under another name, so only the host text differs.
  a.on("/to-localhost", test::redirect(302, "http://localhost:" + std::to_string(a.port()) + "/new"));
  a.on("/post303", test::redirect(303, "/new"));
  a.on("/post307", test::redirect(307, "/echo"));
  a.on("/echo", test::answer(200, "echo"));
  a.on("/loop", test::redirect(302, "/loop"));
  a.on("/landing", test::answer(200, "landing"));
  b.on("/landing", test::answer(200, "other origin"));

  struct Case {
    const char* name;
    std::string method;
    std::string url;
    Redirects policy;
    int wantStatus;          // 0: an error is wanted
    const char* wantInText;  // in the body, or in the error
    LoopbackServer* landing;
    const char* landingPath;
    // The loop row wants 11: the first request plus the 10 redirects followed before the client
    // stops.
    size_t landingHits;      // requests that reached landingPath
    const char* landingMethod;
  };
  const Case cases[] = {
      {"same origin, relative: followed; the final status decides", "GET", a.url("/old"), Redirects::SameOrigin, 500,
       "final", &a, "/new", 1, "GET"},
      {"another port", "GET", a.url("/to-b"), Redirects::SameOrigin, 0, "refused a redirect to another origin", &b,
       "/landing", 0, nullptr},
      {"another host name, same port", "GET", a.url("/to-localhost"), Redirects::SameOrigin, 0,
       "refused a redirect to another origin", &a, "/new", 0, nullptr},
      {"https to http", "GET", tls.url("/to-http"), Redirects::SameOrigin, 0, "refused a redirect to another origin",
       &a, "/landing", 0, nullptr},
      {"https, same origin", "GET", tls.url("/same"), Redirects::SameOrigin, 200, "tls landing", nullptr, nullptr, 0,
       nullptr},
      {"none: the redirect is the answer", "GET", a.url("/old"), Redirects::None, 302, "", &a, "/new", 0, nullptr},
      {"303 after a POST goes on as GET", "POST", a.url("/post303"), Redirects::SameOrigin, 500, "final", &a, "/new",
       1, "GET"},
      {"307 keeps the POST", "POST", a.url("/post307"), Redirects::SameOrigin, 200, "echo", &a, "/echo", 1, "POST"},
      {"a loop ends", "GET", a.url("/loop"), Redirects::SameOrigin, 0, "stopped after 10 redirects", &a, "/loop", 11,
       "GET"},
  };
  HttpClientOptions o = opts(5000ms);
  // The certificate is self-signed, so the client needs it as its CA file for the https rows to
  // get past verification.
  o.caFile = cert.pemPath();
  auto client = platform::makeCurlHttpClient(o);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Several rows land on /new, so only the growth during this row counts.
    const size_t before = c.landing ? c.landing->count(c.landingPath) : 0;
    HttpRequest req = get(c.url);
    req.method = c.method;
    req.redirects = c.policy;
    if (c.method == "POST") {
      req.hasBody = true;
      req.body = R"({"password":"secret"})";
    }
    auto r = client->send(Context::background(), req);
    if (c.wantStatus == 0) {
      ASSERT_FALSE(r.ok()) << r.value.status;
      EXPECT_NE(r.err.message().find(c.wantInText), std::string::npos) << r.err.message();
    } else {
      ASSERT_TRUE(r.ok()) << r.err.message();
      EXPECT_EQ(r.value.status, c.wantStatus);
      // An empty wantInText is found at position 0 of whatever body came, so the row without
      // redirects is decided by its status.
      EXPECT_NE(r.value.body.find(c.wantInText), std::string::npos) << r.value.body;
    }
    // TlsRedirector keeps no record of requests, so its same-origin row ends here.
    if (!c.landing) continue;
    EXPECT_EQ(c.landing->count(c.landingPath) - before, c.landingHits);
    if (c.landingHits > 0) {
      const auto seen = c.landing->requests().back();
      EXPECT_EQ(seen.method, c.landingMethod);
      // After a 303 the GET must carry no body, while after a 307 the POST must deliver the same
      // body again. The std::string makes this a comparison of text instead of pointers.
      EXPECT_EQ(seen.body, c.landingMethod == std::string("POST") ? req.body : "");
    }
  }
}

// A CR, LF or NUL in a value, or a space, colon or line break in a name, must stop the request
// before it is sent. A tab inside a value is legal and has to arrive unchanged.
TEST(CurlHttpClient, HeadersThatWouldSplitTheRequestAreRefusedBeforeSending) {
  LoopbackServer server;
  server.on("/x", test::answer(200, "{}"));
  auto client = platform::makeCurlHttpClient(opts(5000ms));
  struct Case {
    std::string name, value;
    const char* wantErr;  // nullptr: sent as given
  };
  // The NUL row passes its length, 3 + 1 + 9 = 13, because a string built from the bare literal
  // would end at the NUL and hold just "tok".
  const Case cases[] = {
      {"X-App-Session-Token", std::string("tok\r\nX-Evil: 1"), "invalid value for HTTP header X-App-Session-Token"},
      {"X-App-Session-Token", std::string("tok\nX-Evil: 1"), "invalid value for HTTP header X-App-Session-Token"},
      {"X-Auth-Token", std::string("tok\rX-Evil: 1"), "invalid value for HTTP header X-Auth-Token"},
      {"X-Auth-Token", std::string("tok\0X-Evil: 1", 13), "invalid value for HTTP header X-Auth-Token"},
      {"X-Evil: 1\r\nX", "v", "invalid HTTP header name"},
      {"X Evil", "v", "invalid HTTP header name"},
      {"X-App-Session-Token", "tok\tpart two", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " = " + c.value);
    const size_t before = server.requests().size();
    HttpRequest req = get(server.url("/x"));
    req.headers.emplace_back(c.name, c.value);
    auto r = client->send(Context::background(), req);
    if (c.wantErr) {
      ASSERT_FALSE(r.ok());
      EXPECT_NE(r.err.message().find(c.wantErr), std::string::npos) << r.err.message();
      // The search is case-sensitive, so the "Token" in the header's name, which the error does
      // quote, does not match.
      EXPECT_EQ(r.err.message().find("tok"), std::string::npos) << "the value leaked into the error";
      EXPECT_EQ(server.requests().size(), before) << "a refused request reached the server";
    } else {
      ASSERT_TRUE(r.ok()) << r.err.message();
      // Also guards the back() calls below, which would otherwise read an earlier row's request.
      ASSERT_EQ(server.requests().size(), before + 1);
      EXPECT_EQ(server.requests().back().header(c.name), c.value);
      EXPECT_EQ(server.requests().back().header("X-Evil"), "");
    }
  }
}

// The client's source port identifies the connection: two requests from one port shared it, two
// ports mean a new one was opened.
TEST(CurlHttpClient, ReusesConnectionsOnlyWhenAskedTo) {
  LoopbackServer server;
  server.on("/x", test::answer(200, "{}"));
  for (bool reuse : {true, false}) {
    SCOPED_TRACE(reuse ? "reuse" : "fresh connections");
    // A new client per round, so the second round cannot pick up a connection left by the first.
    auto client = platform::makeCurlHttpClient(opts(5000ms, reuse));
    const size_t before = server.requests().size();
    ASSERT_TRUE(client->send(Context::background(), get(server.url("/x"))).ok());
    ASSERT_TRUE(client->send(Context::background(), get(server.url("/x"))).ok());
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), before + 2);
    EXPECT_EQ(reqs[before].remotePort == reqs[before + 1].remotePort, reuse);
  }
}

TEST(CurlHttpClient, EnvironmentProxyServesTheAccountServiceButNeverLoopback) {
  // The "proxy" is a loopback server that records absolute-form requests and
  // answers them itself, so nothing leaves the machine.
  LoopbackServer proxy;
  // A proxied request records a whole URL as its path, so the catch-all entry answers it.
  proxy.on("*", test::answer(200, R"({"via":"proxy"})"));
  LoopbackServer direct;
  direct.on("/api/app/settings", test::answer(200, R"({"via":"direct"})"));
  const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy.port());

  for (const char* var : {"HTTP_PROXY", "http_proxy"}) {
    SCOPED_TRACE(var);
    // All four variables are overridden first, so the proxy settings of the machine running the
    // test cannot decide the result.
    test::ScopedEnv upper("HTTP_PROXY", nullptr), lower("http_proxy", nullptr), no("NO_PROXY", nullptr),
        noLower("no_proxy", nullptr);
    // Has to follow the guards above, which also cover this variable and would otherwise undo it.
    test::ScopedEnv set(var, proxyUrl.c_str());
    auto client = platform::makeCurlHttpClient(opts(5000ms));

    const size_t before = proxy.requests().size();
    // The host is under the reserved .test domain and resolves nowhere, so an answer proves that
    // the proxy was used.
    auto viaProxy = client->send(Context::background(), get("http://account.test/api/app/settings"));
    ASSERT_TRUE(viaProxy.ok()) << viaProxy.err.message();
    EXPECT_EQ(viaProxy.value.body, R"({"via":"proxy"})");
    ASSERT_EQ(proxy.requests().size(), before + 1);
    EXPECT_EQ(proxy.requests().back().path, "http://account.test/api/app/settings");

    // No NO_PROXY is in force here, so the bypass for both spellings of loopback is the client's
    // own rule.
    for (const std::string host : {"127.0.0.1", "localhost"}) {
      auto r = client->send(Context::background(),
                            get("http://" + host + ":" + std::to_string(direct.port()) + "/api/app/settings"));
      ASSERT_TRUE(r.ok()) << host << ": " << r.err.message();
      EXPECT_EQ(r.value.body, R"({"via":"direct"})") << host;
    }
    EXPECT_EQ(proxy.requests().size(), before + 1) << "a loopback request went to the proxy";

  }
}

TEST(CurlHttpClient, ProxyChoiceFollowsTheEnvironment) {
  // One variable is upper case and the other lower case, so both spellings are read. The NO_PROXY
  // list also has a space after its comma and an entry with a port.
  test::ScopedEnv a("HTTP_PROXY", "http://p1:3128"), b("http_proxy", nullptr), c("HTTPS_PROXY", nullptr),
      d("https_proxy", "http://p2:3128"), e("NO_PROXY", "skip.test, .corp.test:8080"), f("no_proxy", nullptr);
  struct Case {
    const char* url;
    const char* want;
  };
  // An entry covers its domain and the names below it, but only at a dot: a.skip.test goes direct,
  // noskip.test does not. The port in an entry is not compared: x.corp.test on 443 matches
  // .corp.test:8080. An empty result means no proxy, as for localhost, [::1] and 127.9.9.9.
  const Case cases[] = {
      {"http://account.test/api", "http://p1:3128"},
      {"https://account.test/api", "http://p2:3128"},
      {"https://skip.test/api", ""},
      {"https://a.skip.test/api", ""},
      {"https://noskip.test/api", "http://p2:3128"},
      {"https://x.corp.test/api", ""},
      {"http://127.0.0.1:43789/start", ""},
      {"http://127.9.9.9/", ""},
      {"http://localhost:43789/status", ""},
      {"http://[::1]:8080/", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(proxyForUrl(c.url), c.want) << c.url;
}

}  // namespace
}  // namespace velkor
