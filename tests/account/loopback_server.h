#pragma once
// A scripted HTTP server on 127.0.0.1 for tests: each path answers what the
// test sets (status, body, delay, a hang, a redirect, a body that never ends)
// and every request is recorded.
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velkor::test {

struct Reply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::chrono::milliseconds delay{0};
  bool hang = false;         // never answer (until the server stops)
  bool endlessBody = false;  // headers, then a body that trickles forever
  std::string location;      // Location header (redirects)
};

inline Reply answer(int status, std::string body, std::string contentType = "application/json") {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.contentType = std::move(contentType);
  return r;
}
inline Reply delayed(std::chrono::milliseconds d, int status, std::string body) {
  Reply r = answer(status, std::move(body));
  r.delay = d;
  return r;
}
inline Reply hang() {
  Reply r;
  r.hang = true;
  return r;
}
inline Reply trickle() {
  Reply r;
  r.endlessBody = true;
  r.contentType = "text/plain";
  return r;
}
inline Reply redirect(int status, std::string location) {
  Reply r = answer(status, "");
  r.location = std::move(location);
  return r;
}

struct Recorded {
  std::string method;
  std::string path;  // as sent: absolute-form when it came through a proxy
  std::multimap<std::string, std::string> headers;
  std::string body;
  int remotePort = 0;
  std::string header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
      if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
    }
    return "";
  }
};

class LoopbackServer {
 public:
  LoopbackServer() {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); };
    srv_.Get(".*", handler);
    srv_.Post(".*", handler);
    // Idle kept-alive connections must not hold up the server's stop.
    srv_.set_keep_alive_timeout(1);
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    // stop() is a no-op until the accept loop runs.
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~LoopbackServer() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    srv_.stop();
    thread_.join();
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path = "") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  // Paths are matched without the query; "*" answers every path not set.
  void on(const std::string& path, Reply reply) {
    std::lock_guard<std::mutex> lock(mu_);
    replies_[path] = [reply](const Recorded&) { return reply; };
  }
  void on(const std::string& path, std::function<Reply(const Recorded&)> fn) {
    std::lock_guard<std::mutex> lock(mu_);
    replies_[path] = std::move(fn);
  }

  std::vector<Recorded> requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  size_t count(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mu_);
    size_t n = 0;
    for (const auto& r : requests_) n += r.path == path;
    return n;
  }
  // Waits until `path` has been asked `n` times (background work).
  bool waitFor(const std::string& path, size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> lock(mu_);
    return seen_.wait_for(lock, limit, [&] {
      size_t c = 0;
      for (const auto& r : requests_) c += r.path == path;
      return c >= n;
    });
  }

 private:
  void serve(const httplib::Request& req, httplib::Response& res) {
    Recorded rec{req.method, req.path, {}, req.body, req.remote_port};
    for (const auto& [k, v] : req.headers) rec.headers.emplace(k, v);
    std::function<Reply(const Recorded&)> fn;
    {
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(rec);
      if (auto it = replies_.find(req.path); it != replies_.end()) {
        fn = it->second;
      } else if (auto any = replies_.find("*"); any != replies_.end()) {
        fn = any->second;
      }
    }
    seen_.notify_all();
    Reply reply = fn ? fn(rec) : answer(404, "not found", "text/plain");
    if (reply.hang) {
      waitUntilStopped(std::chrono::hours(1));
      return;
    }
    if (reply.delay.count() > 0 && !waitUntilStopped(reply.delay)) return;
    res.status = reply.status;
    if (!reply.location.empty()) res.set_header("Location", reply.location);
    if (reply.endlessBody) {
      res.set_chunked_content_provider(reply.contentType, [this](size_t, httplib::DataSink& sink) {
        sink.write("x", 1);
        return waitUntilStopped(std::chrono::milliseconds(50));
      });
      return;
    }
    res.set_content(reply.body, reply.contentType);
  }

  // Sleeps for `d`; false when the server began to stop meanwhile.
  bool waitUntilStopped(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> lock(mu_);
    return !cv_.wait_for(lock, d, [this] { return stopping_; });
  }

  httplib::Server srv_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  mutable std::condition_variable seen_;
  bool stopping_ = false;
  std::map<std::string, std::function<Reply(const Recorded&)>> replies_;
  std::vector<Recorded> requests_;
};

}  // namespace velkor::test
