/*
 * Starts a program with fork and execve, reads its stdout through a pipe and collects its exit
 * status without blocking past a limit. The constructor builds the environment and the pipe;
 * readLine then takes lines from buffer_, refilling it from the pipe. The running, signal and
 * destructor paths all go through wait, which reaps the child and keeps its status.
 */
#include "desktop/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace velkor::test {

ChildProcess::ChildProcess(std::vector<std::string> argv, std::map<std::string, std::string> env,
                           const std::string& stderrFile) {
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    // Splits at the first '=', so "A=b=c" gives the name A and the value "b=c".
    auto eq = kv.find('=');
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (auto& [k, v] : env) {
    if (v == kUnset) {
      merged.erase(k);
    } else {
      merged[k] = v;
    }
  }
  std::vector<std::string> envStrings;
  for (auto& [k, v] : merged) envStrings.push_back(k + "=" + v);

  int pipefd[2];
  // Close-on-exec keeps the pipe's original descriptors out of the started program; the dup2 onto
  // 1 does not carry the flag.
  if (::pipe2(pipefd, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::dup2(pipefd[1], 1);
    // Appending lets several children share one log. If the file cannot be opened, the child keeps
    // the test's stderr.
    if (!stderrFile.empty()) {
      int fd = ::open(stderrFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (fd >= 0) ::dup2(fd, 2);
    }
    // execve does not search PATH, so argv[0] must be a path. If it fails, the child leaves with
    // 127, which wait() reports as the exit status.
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : envStrings) e.push_back(s.data());
    e.push_back(nullptr);
    ::execve(a[0], a.data(), e.data());
    ::_exit(127);
  }
  ::close(pipefd[1]);
  out_ = pipefd[0];
}

ChildProcess::~ChildProcess() {
  if (running()) {
    ::kill(pid_, SIGKILL);
    wait(std::chrono::seconds(5));
  }
  if (out_ >= 0) ::close(out_);
}

// One read may bring several lines: after "a\r\nb\n" the first call returns "a" and the next finds
// "b" in buffer_ without reading.
std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();  // a Windows program's line end
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    // A timeout or an interrupted poll goes round again, and the check above ends the loop once
    // the time is up.
    if (::poll(&p, 1, int(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    buffer_.append(buf, size_t(n));
  }
}

// Checks the child before the deadline, so a timeout of 0 still makes one check. The status is
// kept because a reaped child cannot be waited for again.
std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // An exit with 1 gives 1, and a death by SIGKILL (9) gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool ChildProcess::running() { return pid_ > 0 && !wait(std::chrono::milliseconds(0)); }

// Asking running() first avoids signalling a pid that was already reaped and may belong to another
// process.
void ChildProcess::signal(int sig) {
  if (running()) ::kill(pid_, sig);
}

}  // namespace velkor::test
