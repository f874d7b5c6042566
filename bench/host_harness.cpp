/*
 * Starts desktop programs in a closed-off environment, times how soon they report a loaded page
 * and measures the memory of their process tree. runSandboxed belongs first in a program, since it
 * replaces the process with a new run of itself. Window then forks a program and reads its stderr
 * on a thread, which shares the log and load time with callers under mu_. Window::stop and
 * treeMemory both find their processes through processTree.
 */
#include "host_harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

extern char** environ;

namespace velkor::bench::host {

using namespace std::chrono_literals;

namespace {

std::string selfPath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

void writeFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary);
  f << data;
}

// argv/envp for execve, built before fork.
struct ExecArgs {
  // argv and envp point into these strings, so the object has to stay alive and uncopied until
  // execve.
  std::vector<std::string> strings;
  std::vector<char*> argv, envp;
  ExecArgs(const std::vector<std::string>& args, const Env& extra) {
    Env env;
    for (char** e = environ; e && *e; ++e) {
      std::string kv = *e;
      size_t eq = kv.find('=');
      if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : extra) env[k] = v;
    strings.reserve(args.size() + env.size());
    for (const auto& a : args) strings.push_back(a);
    for (const auto& [k, v] : env) strings.push_back(k + "=" + v);
    // Pointers are taken only once strings is full, because growth could move the characters they
    // point at.
    for (size_t i = 0; i < args.size(); ++i) argv.push_back(strings[i].data());
    argv.push_back(nullptr);
    for (size_t i = args.size(); i < strings.size(); ++i) envp.push_back(strings[i].data());
    envp.push_back(nullptr);
  }
};

bool exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// Reaps `pid` if it is ours (directly or through the subreaper); true once gone.
bool gone(pid_t pid) {
  int st = 0;
  // waitpid gives 0 while a child still runs and -1 when the pid is not our child or was reaped
  // earlier; only in the second case does the signal probe decide.
  pid_t r = ::waitpid(pid, &st, WNOHANG);
  if (r == pid) return true;
  return r < 0 && !exists(pid);
}

bool waitGone(const std::vector<pid_t>& pids, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    bool all = true;
    // gone comes before the && so that each pid can be reaped in this pass, even after another was
    // found alive.
    for (pid_t p : pids) all = gone(p) && all;
    if (all) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
}

long statusField(pid_t pid, const char* file, const char* key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  size_t n = std::strlen(key);
  while (std::getline(f, line)) {
    if (line.compare(0, n, key) == 0) return std::atol(line.c_str() + n);
  }
  return 0;
}

}  // namespace

std::optional<int> runSandboxed(int argc, char** argv) {
  // The variable set below marks the inner run; without this test the program would start itself
  // again without end.
  if (std::getenv("VELKOR_BENCH_SANDBOXED")) return std::nullopt;
  if (std::system("unshare -nm true 2>/dev/null") != 0) {
    std::fprintf(stderr, "%s: skipped: network namespaces are not available here\n", argv[0]);
    return 0;
  }
  ::setenv("VELKOR_BENCH_SANDBOXED", "1", 1);
  // Private X sockets too: other X servers on this machine cannot collide.
  std::vector<std::string> args = {"unshare",
                                   "-nm",
                                   "sh",
                                   "-c",
                                   "ip link set lo up && mkdir -p /tmp/.X11-unix && "
                                   "mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix && "
                                   "exec dbus-run-session -- \"$@\"",
                                   "sh",
                                   selfPath()};
  // The second sh only fills $0 of the script, so "$@" expands to this program's path followed by
  // these arguments.
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  std::vector<char*> raw;
  for (auto& a : args) raw.push_back(a.data());
  raw.push_back(nullptr);
  // A successful exec discards the stdio buffers, so pending output has to leave first.
  std::fflush(stdout);
  ::execvp("unshare", raw.data());
  std::perror("unshare");
  return 1;
}

Desktop::Desktop() {
  // WebKit's processes outlive their parent for a moment: adopt them so that
  // stop() can wait for every one.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  ok_ = x_.start().empty();
}

Scratch::Scratch() {
  char tmpl[] = "/tmp/velkor-bench-XXXXXX";
  if (::mkdtemp(tmpl)) root_ = tmpl;
  namespace fs = std::filesystem;
  for (const char* d : {"secrets", "programdata", "appdata", "run", "home", "config", "cache", "data"}) {
    fs::create_directories(root_ + "/" + d);
  }
  ::chmod((root_ + "/run").c_str(), 0700);
  // The storage key only: with no service token the client asks no core
  // service anything on its own.
  std::string key(32, '\0');
  for (size_t i = 0; i < key.size(); ++i) key[i] = char(i * 7 + 3);
  writeFile(root_ + "/secrets/AppSecret.bin", key);
}

Scratch::~Scratch() {
  // With an error_code a failed removal is not thrown out of the destructor.
  std::error_code ec;
  if (!root_.empty()) std::filesystem::remove_all(root_, ec);
}

Env Scratch::env() const {
  return {{"VELKOR_SECRETS_DIR", root_ + "/secrets"},
          {"ProgramData", root_ + "/programdata"},
          {"AppData", root_ + "/appdata"},
          {"XDG_RUNTIME_DIR", root_ + "/run"},
          {"HOME", root_ + "/home"},
          {"XDG_CONFIG_HOME", root_ + "/config"},
          {"XDG_CACHE_HOME", root_ + "/cache"},
          {"XDG_DATA_HOME", root_ + "/data"},
          {"VELKOR_REPORT_LOAD", "1"}};
}

Window::Window(const std::vector<std::string>& argv, const Env& env) {
  // The strings are built here because another thread may hold the heap lock at the moment of
  // fork, and an allocation in the child could then hang.
  ExecArgs exec(argv, env);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  started_ = std::chrono::steady_clock::now();
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(fds[1], 2);
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::execve(exec.argv[0], exec.argv.data(), exec.envp.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  // With the parent's write end closed, read returns 0 once the last process holding the pipe has
  // ended, which finishes the thread.
  err_ = fds[0];
  reader_ = std::thread([this] {
    std::string pending;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(err_, buf, sizeof buf)) > 0) {
      auto now = std::chrono::steady_clock::now();
      // One read may bring half a line or several; the unfinished rest waits in pending for the
      // next read.
      pending.append(buf, size_t(n));
      size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        std::lock_guard<std::mutex> lock(mu_);
        // The size is tested before appending, so the last line may cross the limit. Later lines
        // are dropped from the log but still checked for the load message.
        if (log_.size() < 64 * 1024) log_ += line + "\n";
        if (!loadedAt_ && line.size() >= 11 && line.compare(line.size() - 11, 11, "page loaded") == 0) {
          loadedAt_ = now;
          cv_.notify_all();
        }
      }
    }
  });
}

Window::~Window() { stop(); }

std::optional<double> Window::waitLoaded(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mu_);
  // The predicate also covers a page that loaded before this call, when no further notification
  // comes.
  if (!cv_.wait_for(lock, limit, [&] { return loadedAt_.has_value(); })) return std::nullopt;
  return std::chrono::duration<double, std::milli>(*loadedAt_ - started_).count();
}

void Window::stop() {
  if (pid_ <= 0) return;
  // The tree is recorded while the root lives: once it exits, its children get another parent and
  // cannot be found from pid_.
  std::vector<pid_t> tree = processTree(pid_);
  ::kill(pid_, SIGTERM);
  if (!waitGone({pid_}, 15s)) {
    for (pid_t p : tree) ::kill(p, SIGKILL);
  }
  // The WebKit processes follow their parent; a stuck one is killed.
  if (!waitGone(tree, 5s)) {
    for (pid_t p : tree) ::kill(p, SIGKILL);
    waitGone(tree, 5s);
  }
  pid_ = -1;
  // The reader ends only at end of file, so it is joined after the processes are gone, and the
  // descriptor is closed only when nobody reads it.
  if (reader_.joinable()) reader_.join();
  if (err_ >= 0) ::close(err_);
  err_ = -1;
}

std::string Window::log() {
  std::lock_guard<std::mutex> lock(mu_);
  return log_;
}

std::vector<pid_t> processTree(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      pid_t pid = std::atoi(e->d_name);
      if (pid <= 0) continue;
      std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
      std::string stat;
      std::getline(f, stat);
      // The program name stands in parentheses and may itself contain spaces or ')', so parsing
      // starts after the last one: "42 (a) b) S 7" yields state S and parent 7.
      size_t close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 2));
      char state;
      pid_t ppid = 0;
      rest >> state >> ppid;
      children.emplace(ppid, pid);
    }
    ::closedir(d);
  }
  std::vector<pid_t> out = {root};
  // The list grows while it is walked, so children, then grandchildren, are appended until no
  // entry adds more; an index survives the reallocation.
  for (size_t i = 0; i < out.size(); ++i) {
    auto [b, e] = children.equal_range(out[i]);
    for (auto it = b; it != e; ++it) out.push_back(it->second);
  }
  return out;
}

TreeMemory treeMemory(pid_t root) {
  TreeMemory m;
  for (pid_t p : processTree(root)) {
    long rss = statusField(p, "status", "VmRSS:");
    // A process that has exited since the listing, or a zombie, has no VmRSS and is not counted.
    if (rss <= 0) continue;
    m.rssKiB += rss;
    m.pssKiB += statusField(p, "smaps_rollup", "Pss:");
    ++m.processes;
  }
  return m;
}

std::string loadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

}  // namespace velkor::bench::host
