// Location probes fan out: a call costs about one probe however long the list.
// Everything runs in network namespaces of the benchmark's own, with the
// probes on unprivileged echo sockets (ping_group_range opened there).
//   BENCH probe_fanout_rtt     every target answers after its own delay of
//                              20-150 ms (a user-space responder; the kernel's
//                              echo replies are off); N=1000 against N=1. The
//                              first location, the only one at N=1, is the
//                              slowest (150 ms), so both wait for the same
//                              slowest answer and the ratio is the fan-out's cost.
//   BENCH probe_fanout_silent  no location answers; N=1000 against N=1.
//   BENCH probe_vs_fping       GetLocationsWithPing over 1000 loopback targets
//                              against `fping -c1 -t1000 -i0 -q` on the same ones.
// A run of the fan-out figures is one GetLocationsWithPing followed by one
// FindFastestLocation. The program fails when an answer is wrong (an entry
// missing, a silent target with a time, an answering one without), not for
// a missed target; `--quick` runs each case once or twice, N=1 and N=1000 only.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/icmp.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <queue>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "common/log.h"
#include "platform/linux/icmp_prober.h"
#include "probes/ping_netns.h"
#include "util.h"

extern char** environ;

using namespace velkor;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

std::string address(int i) {
  return "127." + std::to_string(i / 62500 % 256) + "." + std::to_string(i / 250 % 250) + "." +
         std::to_string(i % 250 + 1);
}

std::vector<LocationInfo> locations(int n) {
  std::vector<LocationInfo> out;
  for (int i = 0; i < n; ++i) {
    LocationInfo l;
    l.Name = "loc-" + std::to_string(i);
    l.IPAddress = address(i);
    out.push_back(std::move(l));
  }
  return out;
}

// The answer delay of a target: 150 ms for 127.0.0.1 (the first location),
// else spread over 20-150 ms by a hash of the address.
milliseconds delayOf(uint32_t addrHostOrder) {
  if (addrHostOrder == 0x7f000001) return milliseconds(150);
  uint32_t h = addrHostOrder * 2654435761u;
  h ^= h >> 15;
  return milliseconds(20 + h % 131);
}

uint16_t checksum(const uint8_t* data, size_t len) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < len; i += 2) sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
  if (len & 1) sum += static_cast<uint32_t>(data[len - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// Answers IPv4 echo requests of the namespace it was started in, each after
// the delay of the address it was sent to, from that address.
class DelayedEchoResponder {
 public:
  // Call inside the namespace: the socket belongs to it, the thread need not.
  std::string start() {
    fd_ = ::socket(AF_INET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd_ < 0) return std::string("raw ICMP socket for the responder: ") + std::strerror(errno);
    icmp_filter filter{};
    filter.data = ~(1u << ICMP_ECHO);
    ::setsockopt(fd_, SOL_RAW, ICMP_FILTER, &filter, sizeof(filter));
    const int buf = 4 * 1024 * 1024;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof(buf));
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUFFORCE, &buf, sizeof(buf));
    stop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] { loop(); });
    return "";
  }

  ~DelayedEchoResponder() {
    if (thread_.joinable()) {
      const uint64_t one = 1;
      (void)!::write(stop_, &one, sizeof(one));
      thread_.join();
    }
    if (stop_ >= 0) ::close(stop_);
    if (fd_ >= 0) ::close(fd_);
  }

  uint64_t answered() const { return answered_; }

 private:
  struct Pending {
    Clock::time_point due;
    in_addr to;    // the prober
    in_addr from;  // the target
    std::vector<uint8_t> icmp;
    bool operator>(const Pending& o) const { return due > o.due; }
  };

  void loop() {
    for (;;) {
      int waitMs = -1;
      if (!queue_.empty()) {
        const auto left = std::chrono::ceil<milliseconds>(queue_.top().due - Clock::now());
        waitMs = static_cast<int>(std::max<int64_t>(0, left.count()));
      }
      pollfd pfds[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (::poll(pfds, 2, waitMs) < 0 && errno != EINTR) return;
      if (pfds[1].revents) return;
      if (pfds[0].revents & POLLIN) takeRequests();
      sendDue();
    }
  }

  void takeRequests() {
    constexpr size_t kBatch = 64;
    uint8_t bufs[kBatch][256];
    for (;;) {
      iovec iov[kBatch];
      mmsghdr msgs[kBatch] = {};
      for (size_t k = 0; k < kBatch; ++k) {
        iov[k] = {bufs[k], sizeof(bufs[k])};
        msgs[k].msg_hdr.msg_iov = &iov[k];
        msgs[k].msg_hdr.msg_iovlen = 1;
      }
      const int got = ::recvmmsg(fd_, msgs, kBatch, MSG_DONTWAIT, nullptr);
      if (got <= 0) return;
      const auto now = Clock::now();
      for (int k = 0; k < got; ++k) {
        const uint8_t* ip = bufs[k];
        const size_t n = msgs[k].msg_len;
        if (n < 20) continue;
        const size_t ihl = static_cast<size_t>(ip[0] & 0x0f) * 4;
        if (n < ihl + 8 || ip[ihl] != ICMP_ECHO || ip[ihl + 1] != 0) continue;
        Pending p;
        std::memcpy(&p.to, ip + 12, 4);
        std::memcpy(&p.from, ip + 16, 4);
        p.icmp.assign(ip + ihl, ip + n);
        p.icmp[0] = ICMP_ECHOREPLY;
        p.icmp[2] = p.icmp[3] = 0;
        const uint16_t sum = checksum(p.icmp.data(), p.icmp.size());
        p.icmp[2] = static_cast<uint8_t>(sum >> 8);
        p.icmp[3] = static_cast<uint8_t>(sum);
        p.due = now + delayOf(ntohl(p.from.s_addr));
        queue_.push(std::move(p));
      }
      if (static_cast<size_t>(got) < kBatch) return;
    }
  }

  void sendDue() {
    const auto now = Clock::now();
    while (!queue_.empty() && queue_.top().due <= now) {
      const Pending& p = queue_.top();
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr = p.to;
      // The reply leaves from the target's address, as a real host's would.
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
      iovec iov{const_cast<uint8_t*>(p.icmp.data()), p.icmp.size()};
      msghdr msg{};
      msg.msg_name = &to;
      msg.msg_namelen = sizeof(to);
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof(control);
      cmsghdr* c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = IPPROTO_IP;
      c->cmsg_type = IP_PKTINFO;
      c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
      in_pktinfo info{};
      info.ipi_spec_dst = p.from;
      std::memcpy(CMSG_DATA(c), &info, sizeof(info));
      if (::sendmsg(fd_, &msg, 0) >= 0) ++answered_;
      queue_.pop();
    }
  }

  int fd_ = -1;
  int stop_ = -1;
  std::thread thread_;
  std::priority_queue<Pending, std::vector<Pending>, std::greater<>> queue_;
  std::atomic<uint64_t> answered_{0};
};

struct Sample {
  std::vector<double> pair;  // whole run, microseconds
  std::vector<double> ping;
  std::vector<double> fastest;
  int64_t answered = 0;  // entries with a time, over all runs
  bool complete = true;  // every call gave one entry per location
};

Sample measure(App& app, int runs) {
  Sample s;
  for (int r = 0; r < runs; ++r) {
    double ping = 0, fastest = 0;
    s.pair.push_back(bench::timeRuns(1, [&] {
      ping = bench::timeRuns(1, [&] {
        auto res = app.GetLocationsWithPing();
        s.complete = s.complete && res.ok() && res.value.size() == app.appData.Locations.size();
        for (const auto& p : res.value) s.answered += p.RttMillis >= 0;
      })[0];
      fastest = bench::timeRuns(1, [&] { (void)app.FindFastestLocation(); })[0];
    })[0]);
    s.ping.push_back(ping);
    s.fastest.push_back(fastest);
  }
  return s;
}

std::unique_ptr<App> appWith(int n) {
  PlatformServices p;
  p.icmp = platform::makeIcmpProber();
  auto app = std::make_unique<App>(Endpoints{}, p);
  app->appData.Locations = locations(n);
  return app;
}

// N=1, 100 and 1000 locations inside one namespace, with a delayed responder
// there if asked (then every target answers, else none). False when the
// benchmark could not run or an answer was wrong.
bool fanOut(const std::string& name, int runs, const test::ProbeNamespace& where, bool withResponder,
            const std::vector<int>& sizes) {
  std::map<int, Sample> samples;
  std::string failure;
  const auto reason = test::runInNamespace(where, [&] {
    DelayedEchoResponder responder;
    if (withResponder && !(failure = responder.start()).empty()) return;
    for (int n : sizes) {
      auto app = appWith(n);
      measure(*app, 1);  // warm-up
      samples[n] = measure(*app, runs);
    }
    if (withResponder) {
      std::printf("  %s: the responder answered %llu requests\n", name.c_str(),
                  static_cast<unsigned long long>(responder.answered()));
    }
  });
  if (!reason.empty() || !failure.empty()) {
    std::printf("BENCH %s not measured: %s\n", name.c_str(), (reason + failure).c_str());
    return false;
  }
  bool right = true;
  for (int n : sizes) {
    const Sample& s = samples[n];
    std::printf(
        "  %s N=%d: median call pair %.1f us (GetLocationsWithPing %.1f us, FindFastestLocation %.1f us), "
        "%.1f answers per GetLocationsWithPing\n",
        name.c_str(), n, bench::median(s.pair), bench::median(s.ping), bench::median(s.fastest),
        static_cast<double>(s.answered) / runs);
    if (!s.complete || s.answered != (withResponder ? int64_t(n) * runs : 0)) {
      std::fprintf(stderr, "%s N=%d: wrong answers (%lld times over %d runs, entries %s)\n", name.c_str(), n,
                   static_cast<long long>(s.answered), runs, s.complete ? "complete" : "missing");
      right = false;
    }
  }
  bench::report(name, bench::median(samples[1000].pair), bench::median(samples[1].pair), 1.2, "us", "N=1000", "N=1",
                runs);
  return right;
}

// Runs fping on `targets` and waits for it; its output goes nowhere.
// Returns the exit status, or -1 when it could not run.
int runFping(const std::vector<std::string>& targets) {
  std::vector<std::string> args = {"fping", "-c1", "-t1000", "-i0", "-q"};
  args.insert(args.end(), targets.begin(), targets.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, "fping", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool versusFping(int runs) {
  const std::string name = "probe_vs_fping";
  constexpr int kTargets = 1000;
  std::vector<std::string> targets;
  for (int i = 0; i < kTargets; ++i) targets.push_back(address(i));
  std::vector<double> ours, theirs;
  int64_t answered = 0;
  bool complete = true;
  int fpingFailures = 0;
  const auto reason = test::runInNamespace({}, [&] {
    auto app = appWith(kTargets);
    (void)app->GetLocationsWithPing();  // warm-up
    (void)runFping(targets);
    // Interleaved, so both see the same machine.
    for (int r = 0; r < runs; ++r) {
      ours.push_back(bench::timeRuns(1, [&] {
        auto res = app->GetLocationsWithPing();
        complete = complete && res.ok() && res.value.size() == size_t(kTargets);
        for (const auto& p : res.value) answered += p.RttMillis >= 0;
      })[0]);
      theirs.push_back(bench::timeRuns(1, [&] { fpingFailures += runFping(targets) != 0; })[0]);
    }
  });
  if (!reason.empty()) {
    std::printf("BENCH %s not measured: %s\n", name.c_str(), reason.c_str());
    return false;
  }
  std::printf(
      "  %s: %.1f answers per GetLocationsWithPing; fping exited non-zero (not every target answered, "
      "or it did not run) %d of %d times\n",
      name.c_str(), static_cast<double>(answered) / runs, fpingFailures, runs);
  bench::report(name, bench::median(ours), bench::median(theirs), 0.5, "us", "GetLocationsWithPing", "fping", runs);
  // The kernel answers every target here: a missing time is a wrong answer,
  // and fping failing means the baseline did not run.
  if (!complete || answered != int64_t(kTargets) * runs) {
    std::fprintf(stderr, "%s: wrong answers (%lld times over %d runs)\n", name.c_str(),
                 static_cast<long long>(answered), runs);
    return false;
  }
  return fpingFailures == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = bench::quickMode(argc, argv);
  // Names among the arguments run only those cases (for profiling one).
  std::vector<std::string> only;
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] != '-') only.emplace_back(argv[i]);
  }
  auto wanted = [&](const std::string& name) {
    return only.empty() || std::find(only.begin(), only.end(), name) != only.end();
  };
  const std::vector<int> sizes = quick ? std::vector<int>{1, 1000} : std::vector<int>{1, 100, 1000};
  bool ok = true;
  if (wanted("probe_fanout_rtt")) ok = fanOut("probe_fanout_rtt", quick ? 2 : 11, {.ignoreV4 = true}, true, sizes);
  if (wanted("probe_fanout_silent")) {
    ok = fanOut("probe_fanout_silent", quick ? 1 : 5, {.ignoreV4 = true, .ignoreV6 = true}, false, sizes) && ok;
  }
  if (wanted("probe_vs_fping")) ok = versusFping(quick ? 3 : 21) && ok;
  std::printf("  peak RSS %ld KiB\n", bench::peakRssKiB());
  return ok ? 0 : 1;
}
