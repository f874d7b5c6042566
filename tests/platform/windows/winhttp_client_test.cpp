// The WinHTTP client against loopback servers in the same process.
#include <winsock2.h>

#include <httplib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "common/context.h"
#include "platform/http_client.h"
#include "platform/windows/winhttp_client.h"

namespace {
std::atomic<long> threadsStarted{0};
void NTAPI onThread(PVOID, DWORD reason, PVOID) {
  if (reason == DLL_THREAD_ATTACH) threadsStarted.fetch_add(1);
}
}  // namespace

// The loader calls it for every thread the process starts, whoever starts it.
extern "C" __attribute__((section(".CRT$XLF"), used)) const PIMAGE_TLS_CALLBACK velkorTestOnThread = onThread;

namespace velkor {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// An httplib server on 127.0.0.1 that records what reached it.
class Server {
 public:
  struct Seen {
    std::string method, path;
    int remotePort;
  };
  Server() {
    // Stopping waits for idle kept-alive connections: keep that wait short.
    srv_.set_keep_alive_timeout(1);
    srv_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard<std::mutex> lock(mu_);
      seen_.push_back({req.method, req.path, req.remote_port});
      return httplib::Server::HandlerResponse::Unhandled;
    });
  }
  ~Server() {
    srv_.stop();
    if (thread_.joinable()) thread_.join();
  }
  httplib::Server& routes() { return srv_; }
  void start() {
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(1ms);
  }
  int port() const { return port_; }
  std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
    return "http://" + host + ":" + std::to_string(port_) + path;
  }
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

 private:
  httplib::Server srv_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<Seen> seen_;
};

// A port that takes connections into its backlog and never answers.
class SilentPort {
 public:
  SilentPort() {
    s_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    listen(s_, 8);
    int len = sizeof(a);
    getsockname(s_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentPort() { closesocket(s_); }
  int port() const { return port_; }

 protected:
  SOCKET s_;
  int port_ = 0;
};

// A port nothing listens on (bound once, then closed).
int refusedPort() {
  SilentPort p;
  return p.port();
}

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    _putenv_s(name, value ? value : "");
  }
  ~ScopedEnv() { _putenv_s(name_.c_str(), old_.c_str()); }

 private:
  std::string name_, old_;
};

bool underWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

HttpClientOptions opts(std::chrono::milliseconds timeout, bool reuse = true, bool proxy = true) {
  HttpClientOptions o;
  o.timeout = timeout;
  o.reuseConnections = reuse;
  o.proxyFromEnvironment = proxy;
  return o;
}

HttpRequest get(const std::string& url) {
  HttpRequest r;
  r.url = url;
  return r;
}

TEST(WinHttpClient, DeadlinesCancellationAndRefusal) {
  SilentPort silent;
  Server trickle;
  // Headers at once, then a byte every 100 ms for 2 s.
  trickle.routes().Get("/slow", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
      for (int i = 0; i < 20; ++i) {
        if (!sink.write("x", 1)) return false;
        std::this_thread::sleep_for(100ms);
      }
      sink.done();
      return true;
    });
  });
  trickle.start();
  const std::string silentUrl = "http://127.0.0.1:" + std::to_string(silent.port()) + "/";

  struct Case {
    const char* name;
    std::chrono::milliseconds clientLimit;
    std::optional<std::chrono::milliseconds> ctxTimeout, cancelAfter;
    std::string url;
    const Error* want;        // error identity of the request, or of the body
    bool bodyError;           // the status arrived and the body failed
    std::chrono::milliseconds within;
  };
  const Case cases[] = {
      {"context deadline", 10000ms, 300ms, std::nullopt, silentUrl, &errHttpTimeout(), false, 2000ms},
      {"client limit", 300ms, std::nullopt, std::nullopt, silentUrl, &errHttpTimeout(), false, 2000ms},
      {"cancelled", 10000ms, std::nullopt, 300ms, silentUrl, &errCanceled(), false, 2000ms},
      {"limit covers the body", 600ms, std::nullopt, std::nullopt, trickle.url("/slow"), &errHttpTimeout(), true,
       1500ms},
      {"refused", 5000ms, std::nullopt, std::nullopt, "http://127.0.0.1:" + std::to_string(refusedPort()) + "/",
       &errConnectionRefused(), false, 3000ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = platform::makeHttpClient(opts(c.clientLimit));
    Context ctx = c.ctxTimeout ? Context::background().withTimeout(*c.ctxTimeout) : Context::background().withCancel();
    std::thread canceller;
    if (c.cancelAfter) {
      canceller = std::thread([&ctx, d = *c.cancelAfter] {
        std::this_thread::sleep_for(d);
        ctx.cancel();
      });
    }
    const auto start = Clock::now();
    auto r = client->send(ctx, get(c.url));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    if (canceller.joinable()) canceller.join();
    if (c.bodyError) {
      ASSERT_TRUE(r.ok()) << r.err.message();
      EXPECT_EQ(r.value.status, 200);
      EXPECT_TRUE(r.value.bodyError.is(*c.want)) << r.value.bodyError.message();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(r.err.is(*c.want)) << r.err.message();
      if (c.want != &errHttpTimeout()) {
        EXPECT_FALSE(r.err.is(errHttpTimeout())) << r.err.message();
      }
    }
    EXPECT_LT(took, c.within) << "took " << took.count() << " ms";
  }
}

// Requests stopped at random points (before the headers, inside the body) by a
// cancel or a deadline, many at once over shared kept-alive connections: the
// client must not crash, and every answer must be its own request's.
TEST(WinHttpClient, StoppedRequestsUnderLoad) {
  Server trickle;
  // "<id>:" then the id's digits again, a byte every 5 ms after a random pause.
  trickle.routes().Get("/t", [](const httplib::Request& req, httplib::Response& res) {
    const std::string id = req.get_param_value("id");
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(id) % 7 * 10));
    const std::string body = id + ":" + id + id + id;
    res.set_chunked_content_provider("text/plain", [body](size_t, httplib::DataSink& sink) {
      for (char c : body) {
        if (!sink.write(&c, 1)) return false;
        std::this_thread::sleep_for(5ms);
      }
      sink.done();
      return true;
    });
  });
  trickle.start();

  auto client = platform::makeHttpClient(opts(5000ms));
  std::atomic<int> answered{0}, stopped{0}, wrong{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 8; ++t) {
    callers.emplace_back([&, t] {
      std::mt19937 rng(t);
      for (int i = 0; i < 12; ++i) {
        const std::string id = std::to_string(t * 100 + i);
        // A quarter run to the end, even on a loaded machine; the rest stop by a
        // deadline or a cancel anywhere from before the connect to inside the body.
        const int how = rng() % 4;
        const auto stopAfter = std::chrono::milliseconds(rng() % 120);
        Context ctx = how == 0   ? Context::background()
                      : how == 1 ? Context::background().withTimeout(stopAfter)
                                 : Context::background().withCancel();
        std::thread canceller;
        if (how >= 2) {
          canceller = std::thread([&ctx, stopAfter] {
            std::this_thread::sleep_for(stopAfter);
            ctx.cancel();
          });
        }
        auto r = client->send(ctx, get(trickle.url("/t?id=" + id)));
        if (canceller.joinable()) canceller.join();
        if (!r.ok() || r.value.bodyError) {
          const Error& e = r.ok() ? r.value.bodyError : r.err;
          if (e.is(errHttpTimeout()) || e.is(errCanceled())) {
            ++stopped;
          } else {
            ADD_FAILURE() << id << ": " << e.message();
          }
          continue;
        }
        ++answered;
        if (r.value.status != 200 || r.value.body != id + ":" + id + id + id) {
          ++wrong;
          ADD_FAILURE() << id << " got " << r.value.status << " " << r.value.body;
        }
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(wrong.load(), 0);
  // Both ends of the range happened: some stopped, some answered in time.
  EXPECT_GT(stopped.load(), 0);
  EXPECT_GT(answered.load(), 0);
  // The client still works after all that.
  auto after = client->send(Context::background(), get(trickle.url("/t?id=7")));
  ASSERT_TRUE(after.ok()) << after.err.message();
  EXPECT_EQ(after.value.body, "7:777");
  // WinHTTP lets go of every request, a stopped one once it has torn it down
  // (its bodies end within a second here); nothing is freed before that.
  for (int i = 0; i < 200 && platform::winHttpExchangesAlive() > 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(platform::winHttpExchangesAlive(), 0u);
}

// The caller's thread waits for its request and the client starts none of
// its own: a burst from a few callers starts about as many threads as there
// are callers (and the few WinHTTP keeps for itself), not one per request.
TEST(WinHttpClient, ABurstOfRequestsStartsNoThreadPerRequest) {
  Server srv;
  srv.routes().Get("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  srv.start();
  auto client = platform::makeHttpClient(opts(5000ms));
  ASSERT_TRUE(client->send(Context::background(), get(srv.url("/x"))).ok());
  constexpr int kCallers = 4, kEach = 25;
  std::atomic<int> answered{0};
  const long before = threadsStarted.load();
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        auto r = client->send(Context::background(), get(srv.url("/x")));
        if (r.ok() && r.value.body == "ok") ++answered;
      }
    });
  }
  for (auto& c : callers) c.join();
  const long started = threadsStarted.load() - before;
  EXPECT_EQ(answered.load(), kCallers * kEach);
  // The callers, WinHTTP's own pool (under Wine about one per request in
  // flight, reused), and room for the test server's threads still starting.
  EXPECT_LE(started, 2 * kCallers + 16) << started << " threads started for " << kCallers * kEach << " requests";
  std::printf("%ld threads started for %d requests from %d callers\n", started, kCallers * kEach, kCallers);
}

TEST(WinHttpClient, BodyCap) {
  Server srv;
  srv.routes().Get("/big", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(5000, 'b'), "text/plain");
  });
  srv.start();
  for (size_t cap : {5000u, 4999u}) {
    HttpClientOptions o = opts(5000ms);
    o.maxBodyBytes = cap;
    auto r = platform::makeHttpClient(o)->send(Context::background(), get(srv.url("/big")));
    ASSERT_TRUE(r.ok()) << r.err.message();
    EXPECT_EQ(r.value.status, 200);
    if (cap == 5000) {
      EXPECT_FALSE(r.value.bodyError) << r.value.bodyError.message();
      EXPECT_EQ(r.value.body.size(), 5000u);
    } else {
      EXPECT_NE(r.value.bodyError.message().find("too large"), std::string::npos) << r.value.bodyError.message();
    }
  }
}

TEST(WinHttpClient, ConnectionsAreReusedOnlyWhenAsked) {
  Server srv;
  srv.routes().Get("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  srv.start();
  for (bool reuse : {true, false}) {
    SCOPED_TRACE(reuse ? "reuse" : "no reuse");
    auto client = platform::makeHttpClient(opts(5000ms, reuse, !reuse));
    const size_t before = srv.seen().size();
    for (int i = 0; i < 3; ++i) {
      auto r = client->send(Context::background(), get(srv.url("/x")));
      ASSERT_TRUE(r.ok()) << r.err.message();
      EXPECT_EQ(r.value.body, "ok");
    }
    auto seen = srv.seen();
    std::set<int> ports;
    for (size_t i = before; i < seen.size(); ++i) ports.insert(seen[i].remotePort);
    EXPECT_EQ(ports.size(), reuse ? 1u : 3u);
  }
}

TEST(WinHttpClient, EnvironmentProxyNeverServesLoopbackOrDirectRequests) {
  // The "proxy" is a loopback server that answers absolute-form requests itself.
  Server proxy;
  proxy.routes().Get(".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("via proxy", "text/plain");
  });
  proxy.start();
  Server direct;
  direct.routes().Get("/x", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("direct", "text/plain");
  });
  direct.start();
  const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy.port());
  // Windows names variables without regard to case: http_proxy is HTTP_PROXY.
  ScopedEnv a("HTTP_PROXY", proxyUrl.c_str()), c("NO_PROXY", "skip.test");

  ASSERT_EQ(proxyForUrl("http://account.test/api/x"), proxyUrl);
  auto client = platform::makeHttpClient(opts(1500ms));
  auto viaProxy = client->send(Context::background(), get("http://account.test/api/x?q=1"));
  ASSERT_TRUE(viaProxy.ok()) << viaProxy.err.message();
  EXPECT_EQ(viaProxy.value.body, "via proxy");
  ASSERT_EQ(proxy.seen().size(), 1u);
  // The absolute form, with the port written out by WinHTTP.
  const std::string path = proxy.seen()[0].path;
  EXPECT_TRUE(path == "http://account.test/api/x" || path == "http://account.test:80/api/x") << path;

  for (const std::string host : {"127.0.0.1", "localhost"}) {
    auto r = client->send(Context::background(), get(direct.url("/x", host)));
    ASSERT_TRUE(r.ok()) << host << ": " << r.err.message();
    EXPECT_EQ(r.value.body, "direct") << host;
  }
  // These go straight to hosts that do not resolve here: they fail, and never
  // by way of the proxy.
  HttpRequest marked = get("http://account.test/api/x");
  marked.direct = true;
  EXPECT_FALSE(client->send(Context::background(), marked).ok());
  EXPECT_FALSE(client->send(Context::background(), get("http://api.skip.test/x")).ok());
  EXPECT_FALSE(platform::makeHttpClient(opts(1500ms, false, false))
                   ->send(Context::background(), get("http://account.test/api/x"))
                   .ok());
  EXPECT_EQ(proxy.seen().size(), 1u) << "a request that must go direct reached the proxy";
}

TEST(WinHttpClient, RedirectPolicy) {
  Server srv;
  auto& r = srv.routes();
  r.Get("/final", [](const httplib::Request& req, httplib::Response& res) {
    const std::string pad = req.get_param_value("pad");
    res.set_content("final " + req.method + (pad.empty() ? "" : " pad " + std::to_string(pad.size())), "text/plain");
  });
  r.Get("/rel", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("final", 302); });
  r.Post("/see-other", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/final", 303); });
  // "://" in a relative Location's query, and a Location longer than any fixed buffer.
  r.Get("/rel-with-url", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/final?next=http://elsewhere.test/x", 302);
  });
  r.Get("/long", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/final?pad=" + std::string(3000, 'a'), 302);
  });
  r.Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop", 302); });
  r.Get("/away", [&srv](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(srv.url("/final", "localhost"), 302);
  });
  srv.start();

  struct Case {
    const char* method;
    const char* path;
    Redirects policy;
    int wantStatus;  // 0: an error
    const char* wantBody;
    const char* wantError;
    // Wine's WinHTTP cuts a long header line before we see it.
    bool beyondWine = false;
  };
  const Case cases[] = {
      {"GET", "/rel", Redirects::SameOrigin, 200, "final GET", nullptr},
      {"GET", "/rel", Redirects::None, 302, nullptr, nullptr},
      {"POST", "/see-other", Redirects::SameOrigin, 200, "final GET", nullptr},
      {"GET", "/rel-with-url", Redirects::SameOrigin, 200, "final GET", nullptr},
      {"GET", "/long", Redirects::SameOrigin, 200, "final GET pad 3000", nullptr, true},
      {"GET", "/away", Redirects::SameOrigin, 0, nullptr, "another origin"},
      {"GET", "/loop", Redirects::SameOrigin, 0, nullptr, "stopped after"},
  };
  auto client = platform::makeHttpClient(opts(5000ms));
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    if (c.beyondWine && underWine()) {
      std::printf("skipped %s: Wine truncates long header lines\n", c.path);
      continue;
    }
    HttpRequest req = get(srv.url(c.path));
    req.method = c.method;
    req.redirects = c.policy;
    if (req.method == "POST") {
      req.hasBody = true;
      req.body = "{}";
    }
    auto res = client->send(Context::background(), req);
    if (c.wantStatus == 0) {
      EXPECT_FALSE(res.ok());
      EXPECT_NE(res.err.message().find(c.wantError), std::string::npos) << res.err.message();
      continue;
    }
    if (!res.ok()) {
      ADD_FAILURE() << res.err.message();
      continue;
    }
    EXPECT_EQ(res.value.status, c.wantStatus);
    if (c.wantBody) {
      EXPECT_EQ(res.value.body, c.wantBody);
    }
  }
}

}  // namespace
}  // namespace velkor
