// Many threads on one reusing client against a TLS server on loopback that
// drops connections at random: every answer reaches the request that asked
// for it, and only the injected failures fail.
#include <httplib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "platform/linux/curl_http_client.h"
#include "support/test_support.h"
#include "support/tls_cert.h"

namespace velkor {
namespace {

using namespace std::chrono_literals;

#if defined(__SANITIZE_THREAD__)
constexpr int kPerThread = 25;  // TSan: a short run that still overlaps every path
#elif defined(__SANITIZE_ADDRESS__)
constexpr int kPerThread = 100;
#else
constexpr int kPerThread = 300;
#endif
constexpr int kThreads = 16;
constexpr auto kBudget = 90s;

// What the server does with a request, chosen by the client through the path.
enum class Fate {
  Ok,     // answers and keeps the connection
  Close,  // answers with "Connection: close"
  Drop,   // answers in full, then closes without saying so
  Abort,  // closes halfway through the body: the injected failure
};

const char* pathOf(Fate f) {
  switch (f) {
    case Fate::Ok: return "/ok";
    case Fate::Close: return "/close";
    case Fate::Drop: return "/drop";
    case Fate::Abort: return "/abort";
  }
  return "/";
}

class TlsEchoServer {
 public:
  explicit TlsEchoServer(const test::SelfSignedCert& cert) : srv_(cert.cert(), cert.key()) {
    // A worker per live connection: 16 clients keep theirs open.
    srv_.new_task_queue = [] { return new httplib::ThreadPool(40); };
    srv_.set_keep_alive_max_count(1000);
    srv_.set_keep_alive_timeout(2);
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); };
    srv_.Get(".*", handler);
    srv_.Post(".*", handler);
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~TlsEchoServer() {
    srv_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
  size_t connections() const {
    std::lock_guard<std::mutex> lock(mu_);
    return peers_.size();
  }

 private:
  void serve(const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      peers_.insert(req.remote_port);
    }
    // The answer names its request, so a reply handed to the wrong caller shows.
    auto body = std::make_shared<std::string>(req.method == "POST" ? req.body : req.get_param_value("id"));
    body->append(std::string(req.get_param_value("pad").empty() ? 0 : std::stoul(req.get_param_value("pad")), '.'));
    if (req.path == "/close") {
      res.set_header("Connection", "close");
      res.set_content(*body, "text/plain");
    } else if (req.path == "/drop" || req.path == "/abort") {
      const bool abort = req.path == "/abort";
      res.set_content_provider(body->size(), "text/plain",
                               [body, abort](size_t offset, size_t, httplib::DataSink& sink) {
                                 const size_t upTo = abort ? body->size() / 2 : body->size();
                                 if (offset < upTo) sink.write(body->data() + offset, upTo - offset);
                                 return false;  // ends the connection after what was written
                               });
    } else {
      res.set_content(*body, "text/plain");
    }
  }

  httplib::SSLServer srv_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::set<int> peers_;
};

TEST(HttpConcurrency, SixteenThreadsOverTlsFailOnlyWhereInjectedAndReuseConnections) {
  test::TempDir dir;
  test::SelfSignedCert cert(dir.file("ca.pem"));
  TlsEchoServer server(cert);
  HttpClientOptions o;
  o.timeout = 10s;
  o.reuseConnections = true;
  o.caFile = cert.pemPath();
  auto client = platform::makeCurlHttpClient(o);  // destroyed before the server: its connections close first

  std::atomic<int> done{0}, injected{0}, injectedSeen{0}, failures{0};
  std::mutex failMu;
  std::vector<std::string> firstFailures;
  const auto start = std::chrono::steady_clock::now();
  auto fail = [&](const std::string& what) {
    ++failures;
    std::lock_guard<std::mutex> lock(failMu);
    if (firstFailures.size() < 5) firstFailures.push_back(what);
  };

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(1234 + t);
      for (int k = 0; k < kPerThread && std::chrono::steady_clock::now() - start < kBudget; ++k) {
        const int roll = static_cast<int>(rng() % 100);
        const Fate fate = roll < 84 ? Fate::Ok : roll < 90 ? Fate::Close : roll < 96 ? Fate::Drop : Fate::Abort;
        const std::string id = std::to_string(t) + "-" + std::to_string(k);
        const size_t pad = rng() % 3000;
        HttpRequest req;
        if (rng() % 5 == 0) {
          req.method = "POST";
          req.hasBody = true;
          req.body = id;
          req.url = server.url(std::string(pathOf(fate)) + "?pad=" + std::to_string(pad));
        } else {
          req.url = server.url(std::string(pathOf(fate)) + "?id=" + id + "&pad=" + std::to_string(pad));
        }
        auto r = client->send(Context::background(), req);
        ++done;
        const bool failed = !r.ok() || r.value.bodyError;
        if (fate == Fate::Abort) {
          ++injected;
          if (failed) {
            ++injectedSeen;
          } else {
            fail(id + ": a cut body was taken as whole");
          }
          continue;
        }
        if (failed) {
          fail(id + " " + pathOf(fate) + ": " + (r.ok() ? r.value.bodyError.message() : r.err.message()));
        } else if (r.value.status != 200 || r.value.body != id + std::string(pad, '.')) {
          fail(id + " " + pathOf(fate) + ": wrong answer, status " + std::to_string(r.value.status));
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  const auto tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  client.reset();
  const size_t connections = server.connections();
  std::printf("[stress] threads=%d requests=%d injected=%d failures=%d connections=%zu time_ms=%lld\n", kThreads,
              done.load(), injected.load(), failures.load(), connections, static_cast<long long>(tookMs.count()));

  EXPECT_EQ(failures.load(), 0) << (firstFailures.empty() ? "" : firstFailures[0]);
  EXPECT_EQ(injectedSeen.load(), injected.load());
  EXPECT_GT(injected.load(), 0);
  // A run cut short by the time budget still has to have done real work.
  EXPECT_GE(done.load(), kThreads * kPerThread / 4);
  // Connections are reused: far fewer than requests, though every injected close costs one.
  EXPECT_LT(connections, static_cast<size_t>(done.load()) / 3);
}

}  // namespace
}  // namespace velkor
