#include "platform/linux/linux_system_events.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "common/log.h"

namespace velkor::platform {
namespace {

using Clock = std::chrono::steady_clock;

std::string errnoText(int e) { return std::strerror(e); }

// A default route in the main table, IPv4 or IPv6, asked over `fd` (a
// NETLINK_ROUTE socket of its own, so the dump's answer is not mixed with the
// group messages).
std::optional<bool> hasDefaultRoute(int fd) {
  for (unsigned char family : {AF_INET, AF_INET6}) {
    struct {
      nlmsghdr h;
      rtmsg r;
    } req{};
    req.h.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    req.h.nlmsg_type = RTM_GETROUTE;
    req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.r.rtm_family = family;
    if (::send(fd, &req, req.h.nlmsg_len, 0) < 0) return std::nullopt;
    bool found = false;
    for (bool done = false; !done;) {
      alignas(nlmsghdr) char buf[16384];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::nullopt;
      }
      auto left = static_cast<unsigned int>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_type == NLMSG_DONE) {
          done = true;
          break;
        }
        if (h->nlmsg_type == NLMSG_ERROR) return std::nullopt;
        if (h->nlmsg_type != RTM_NEWROUTE) continue;
        const auto* r = static_cast<const rtmsg*>(NLMSG_DATA(h));
        if (r->rtm_dst_len == 0 && r->rtm_table == RT_TABLE_MAIN && r->rtm_type == RTN_UNICAST) found = true;
      }
    }
    if (found) return true;
  }
  return false;
}

class LinuxSystemEvents final : public SystemEvents {
 public:
  LinuxSystemEvents(std::string busAddress, std::chrono::milliseconds coalesce)
      : busAddress_(std::move(busAddress)), coalesce_(coalesce) {}
  ~LinuxSystemEvents() override { stop(); }

  Error start(SystemEventSink sink) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (thread_.joinable()) return Error::New("system events: already watching");
    sink_ = std::move(sink);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) return Error::New("system events: eventfd: " + errnoText(errno));
    std::string reasons;
    if (Error e = openNetlink()) reasons = e.message();
    if (Error e = openBus()) reasons += (reasons.empty() ? "" : "; ") + e.message();
    if (groups_ < 0 && !bus_) {
      closeAll();
      return Error::New("system events: nothing to watch: " + reasons);
    }
    if (!reasons.empty()) log::linef("system events: %s", reasons.c_str());
    if (groups_ >= 0) {
      online_ = hasDefaultRoute(query_).value_or(true);
      // The page assumes a network: tell it at once when there is none.
      if (!online_) sink_(SystemEvent::Offline);
    }
    thread_ = std::thread([this] { run(); });
    return {};
  }

  void stop() override {
    std::lock_guard<std::mutex> lock(mu_);
    if (!thread_.joinable()) return;
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    thread_.join();
    closeAll();
  }

 private:
  Error openNetlink() {
    groups_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    query_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    addr.nl_groups = RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (groups_ < 0 || query_ < 0 || ::bind(groups_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      const int e = errno;
      if (groups_ >= 0) ::close(groups_);
      if (query_ >= 0) ::close(query_);
      groups_ = query_ = -1;
      return Error::New("rtnetlink: " + errnoText(e));
    }
    return {};
  }

  Error openBus() {
    int r = 0;
    if (busAddress_.empty()) {
      r = sd_bus_open_system(&bus_);
    } else {
      r = sd_bus_new(&bus_);
      if (r >= 0) r = sd_bus_set_address(bus_, busAddress_.c_str());
      if (r >= 0) r = sd_bus_set_bus_client(bus_, 1);
      if (r >= 0) r = sd_bus_start(bus_);
    }
    if (r >= 0) {
      r = sd_bus_match_signal(bus_, nullptr, "org.freedesktop.login1", "/org/freedesktop/login1",
                              "org.freedesktop.login1.Manager", "PrepareForSleep", &LinuxSystemEvents::onSleep, this);
    }
    if (r < 0) {
      bus_ = sd_bus_flush_close_unref(bus_);
      return Error::New("system bus: " + errnoText(-r));
    }
    return {};
  }

  static int onSleep(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<LinuxSystemEvents*>(userdata);
    int sleeping = 0;
    if (sd_bus_message_read(m, "b", &sleeping) < 0) return 0;
    self->sink_(sleeping ? SystemEvent::Suspending : SystemEvent::Resumed);
    return 0;
  }

  // Reads what is waiting on the group socket; true when any of it was a
  // route or address message.
  bool drainGroups() {
    bool changed = false;
    for (;;) {
      alignas(nlmsghdr) char buf[16384];
      const ssize_t n = ::recv(groups_, buf, sizeof buf, 0);
      if (n < 0) {
        // ENOBUFS: messages were lost; whatever they said, something changed.
        if (errno == ENOBUFS) {
          changed = true;
          continue;
        }
        if (errno == EINTR) continue;
        return changed;
      }
      auto left = static_cast<unsigned int>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        switch (h->nlmsg_type) {
          case RTM_NEWROUTE:
          case RTM_DELROUTE:
          case RTM_NEWADDR:
          case RTM_DELADDR:
            changed = true;
            break;
          default:
            break;
        }
      }
    }
  }

  void tellChange() {
    sink_(SystemEvent::NetworkChanged);
    const std::optional<bool> online = hasDefaultRoute(query_);
    if (!online || *online == online_) return;
    online_ = *online;
    sink_(online_ ? SystemEvent::Online : SystemEvent::Offline);
  }

  void run() {
    std::optional<Clock::time_point> due;  // the end of the burst being gathered
    for (;;) {
      pollfd fds[3] = {{wake_, POLLIN, 0}, {groups_, POLLIN, 0}, {-1, 0, 0}};
      int timeout = -1;
      if (bus_) {
        fds[2].fd = sd_bus_get_fd(bus_);
        fds[2].events = short(sd_bus_get_events(bus_));
        // An absolute CLOCK_MONOTONIC time, as steady_clock counts on Linux.
        uint64_t usec = UINT64_MAX;
        if (sd_bus_get_timeout(bus_, &usec) >= 0 && usec != UINT64_MAX) {
          const auto now = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch());
          const int64_t left = int64_t(usec) - int64_t(now.count());
          timeout = left <= 0 ? 0 : int((left + 999) / 1000);
        }
      }
      if (due) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - Clock::now()).count();
        const int wait = left < 0 ? 0 : int(left);
        timeout = timeout < 0 ? wait : std::min(timeout, wait);
      }
      if (::poll(fds, 3, timeout) < 0 && errno != EINTR) {
        log::linef("system events: poll: %s", errnoText(errno).c_str());
        return;
      }
      if (fds[0].revents) return;
      if (fds[1].revents && drainGroups() && !due) due = Clock::now() + coalesce_;
      if (bus_) {
        while (sd_bus_process(bus_, nullptr) > 0) {
        }
      }
      if (due && Clock::now() >= *due) {
        due.reset();
        tellChange();
      }
    }
  }

  void closeAll() {
    if (groups_ >= 0) ::close(groups_);
    if (query_ >= 0) ::close(query_);
    if (wake_ >= 0) ::close(wake_);
    groups_ = query_ = wake_ = -1;
    bus_ = sd_bus_flush_close_unref(bus_);
  }

  const std::string busAddress_;
  const std::chrono::milliseconds coalesce_;
  std::mutex mu_;
  std::thread thread_;
  SystemEventSink sink_;
  int wake_ = -1, groups_ = -1, query_ = -1;
  sd_bus* bus_ = nullptr;
  bool online_ = true;  // the watcher thread's, after start()
};

}  // namespace

std::unique_ptr<SystemEvents> makeLinuxSystemEvents(std::string busAddress, std::chrono::milliseconds coalesce) {
  return std::make_unique<LinuxSystemEvents>(std::move(busAddress), coalesce);
}

}  // namespace velkor::platform
