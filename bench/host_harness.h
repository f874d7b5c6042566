#pragma once
// What the desktop host's benchmarks share: a private network namespace and
// session bus, an X server with a window manager, window programs started
// with throw-away folders, and the memory of a whole process tree.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/x_desktop.h"

namespace velkor::bench::host {

using Env = std::map<std::string, std::string>;

// Runs this program again inside `unshare -nm` + dbus-run-session, so that
// nothing the client sends can leave loopback and its tray has a bus.
// Returns the exit status to end with, or nullopt when already inside.
std::optional<int> runSandboxed(int argc, char** argv);

// Xvfb (+ openbox) for this process; DISPLAY is set while it lives.
class Desktop {
 public:
  Desktop();
  bool ok() const { return ok_; }

 private:
  test::XDesktop x_;
  bool ok_ = false;
};

// A fresh set of folders for one start: machine secrets (the storage key,
// no service token), ProgramData, AppData, a private runtime folder and the
// XDG folders, all removed afterwards.
class Scratch {
 public:
  Scratch();
  ~Scratch();
  Env env() const;
  const std::string& path() const { return root_; }

 private:
  std::string root_;
};

// A started program; its stderr is read line by line on a thread so that it
// never blocks, and the time of its first "page loaded" line is kept.
class Window {
 public:
  Window(const std::vector<std::string>& argv, const Env& env);
  ~Window();  // stop()
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  pid_t pid() const { return pid_; }
  // Milliseconds from exec to "page loaded", or nullopt after `limit`.
  std::optional<double> waitLoaded(std::chrono::milliseconds limit);
  // SIGTERM, then SIGKILL after a grace period; every process of the tree is
  // gone when this returns.
  void stop();
  std::string log();

 private:
  pid_t pid_ = -1;
  int err_ = -1;
  std::chrono::steady_clock::time_point started_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::chrono::steady_clock::time_point> loadedAt_;
  std::string log_;
};

struct TreeMemory {
  long rssKiB = 0;  // sum of VmRSS
  long pssKiB = 0;  // sum of Pss (smaps_rollup)
  int processes = 0;
};
std::vector<pid_t> processTree(pid_t root);
TreeMemory treeMemory(pid_t root);

// This machine's load averages, for the report.
std::string loadAverage();

}  // namespace velkor::bench::host
