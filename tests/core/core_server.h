#pragma once
// A stand-in core service on 127.0.0.1: answers /start, /stop and /status
// as told and records what it was sent.
#include <httplib.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velkor::test {

// A loopback port nothing listens on (bound and released at once). The
// socket calls are the ones cpp-httplib brings in on each system.
inline int freeLoopbackPort() {
  const socket_t s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  httplib::detail::close_socket(s);
  return ntohs(a.sin_port);
}

class CoreServer {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    std::chrono::milliseconds delay{0};
  };
  struct Seen {
    std::string method;
    std::string path;
    bool hasToken = false;
    std::string token;
  };

  explicit CoreServer(int port = freeLoopbackPort()) : port_(port) {
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      Answer a;
      {
        std::lock_guard<std::mutex> lock(mu_);
        seen_.push_back({req.method, req.path, req.has_header("X-Auth-Token"), req.get_header_value("X-Auth-Token")});
        auto it = answers_.find(req.path);
        a = it != answers_.end() ? it->second : Answer{404, "404 page not found", {}};
      }
      if (a.delay.count() > 0) std::this_thread::sleep_for(a.delay);
      res.status = a.status;
      res.set_content(a.body, "text/plain");
    };
    // One request per connection, so stop() never waits out an idle keep-alive.
    svr_.set_keep_alive_max_count(1);
    svr_.Post("/start", handle);
    svr_.Post("/stop", handle);
    svr_.Get("/status", handle);
  }
  ~CoreServer() { stop(); }

  // Starts listening; a second call does nothing.
  bool start() {
    std::lock_guard<std::mutex> lock(mu_);
    if (thread_.joinable()) return true;
    if (!svr_.bind_to_port("127.0.0.1", port_)) return false;
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
    return true;
  }
  void stop() {
    // stop() only reaches a server that has begun listening.
    for (int i = 0; i < 2000 && thread_.joinable() && !svr_.is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    svr_.stop();
    if (thread_.joinable()) thread_.join();
  }

  void answer(const std::string& path, Answer a) {
    std::lock_guard<std::mutex> lock(mu_);
    answers_[path] = std::move(a);
  }
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }
  int port() const { return port_; }
  std::string url() const { return "http://localhost:" + std::to_string(port_); }

 private:
  int port_;
  httplib::Server svr_;
  std::mutex mu_;
  std::map<std::string, Answer> answers_;
  std::vector<Seen> seen_;
  std::thread thread_;
};

}  // namespace velkor::test
