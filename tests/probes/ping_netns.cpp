/*
 * Gives a thread its own network namespace, prepares it and runs a callback there. Each setup step
 * returns an empty string on success or the failed step with its errno text, and setUp stops at
 * the first reason it gets, so the callback runs only in a fully prepared namespace. The namespace
 * must be entered before the interface and the /proc settings are touched; otherwise the host's
 * own would change.
 */
#include "probes/ping_netns.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace velkor::test {
namespace {

std::string writeProc(const char* path, const char* value) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return std::string(path) + ": " + std::strerror(errno);
  const ssize_t n = ::write(fd, value, std::strlen(value));
  // close may overwrite errno, so the write's value is kept first.
  const int err = errno;
  ::close(fd);
  return n < 0 ? std::string(path) + ": " + std::strerror(err) : "";
}

std::string loopbackUp() {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return std::string("socket: ") + std::strerror(errno);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  std::string err;
  if (::ioctl(s, SIOCGIFFLAGS, &ifr) != 0) {
    err = std::string("SIOCGIFFLAGS: ") + std::strerror(errno);
  } else {
    // SIOCSIFFLAGS replaces the whole flag set, so the bit is added to the flags just read.
    ifr.ifr_flags |= IFF_UP;
    if (::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) err = std::string("SIOCSIFFLAGS: ") + std::strerror(errno);
  }
  ::close(s);
  return err;
}

std::string dropRawCapability() {
  // capset acts on the calling thread only.
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (::syscall(SYS_capget, &hdr, data) != 0) return std::string("capget: ") + std::strerror(errno);
  // Capabilities come as 32-bit words: CAP_NET_RAW is 13, so this clears bit 13 of data[0].
  data[CAP_NET_RAW / 32].effective &= ~(1u << (CAP_NET_RAW % 32));
  data[CAP_NET_RAW / 32].permitted &= ~(1u << (CAP_NET_RAW % 32));
  if (::syscall(SYS_capset, &hdr, data) != 0) return std::string("capset: ") + std::strerror(errno);
  return "";
}

std::string setUp(const ProbeNamespace& opts) {
  // Only this thread moves: the rest of the process keeps the host's network.
  if (::unshare(CLONE_NEWNET) != 0) return std::string("cannot create a network namespace: ") + std::strerror(errno);
  std::string reason = loopbackUp();
  if (reason.empty()) reason = writeProc("/proc/sys/net/ipv4/icmp_echo_ignore_all", opts.ignoreV4 ? "1" : "0");
  if (reason.empty()) reason = writeProc("/proc/sys/net/ipv6/icmp/echo_ignore_all", opts.ignoreV6 ? "1" : "0");
  if (reason.empty()) reason = writeProc("/proc/sys/net/ipv4/ping_group_range", opts.pingGroupRange);
  if (reason.empty() && !opts.keepRawCapability) reason = dropRawCapability();
  return reason;
}

}  // namespace

std::string runInNamespace(const ProbeNamespace& opts, const std::function<void()>& body) {
  std::string reason;
  // reason and body are captured by reference; the join below keeps them alive and orders the
  // write of reason before its read.
  std::thread t([&] {
    reason = setUp(opts);
    if (reason.empty()) body();
  });
  t.join();
  return reason;
}

}  // namespace velkor::test
