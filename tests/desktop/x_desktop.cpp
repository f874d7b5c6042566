#include "desktop/x_desktop.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace velkor::test {
namespace {

pid_t spawnQuiet(const char* const* argv) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    ::execvp(argv[0], const_cast<char* const*>(argv));
    ::_exit(127);
  }
  return pid;
}

// openbox manages the screen once its check window is named on the root
// window and _NET_SUPPORTED lists _NET_ACTIVE_WINDOW: before that a window
// cannot be activated, and on a busy machine that can take seconds.
bool windowManagerReady() {
  FILE* p = ::popen("xprop -root -notype _NET_SUPPORTING_WM_CHECK _NET_SUPPORTED 2>/dev/null", "r");
  if (!p) return false;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out.find("_NET_SUPPORTING_WM_CHECK: window id") != std::string::npos &&
         out.find("_NET_ACTIVE_WINDOW") != std::string::npos;
}

}  // namespace

std::string XDesktop::start(std::chrono::milliseconds limit) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const std::string fd = std::to_string(fds[1]);
  const char* xvfb[] = {"Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x800x24", "-nolisten", "tcp", nullptr};
  xvfb_ = spawnQuiet(xvfb);
  ::close(fds[1]);
  // Xvfb writes the number and the newline separately; closing early kills it.
  std::string number;
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  ::close(fds[0]);
  if (number.empty()) return "Xvfb did not start";
  ::setenv("DISPLAY", (":" + number).c_str(), 1);

  const char* openbox[] = {"openbox", "--sm-disable", nullptr};
  wm_ = spawnQuiet(openbox);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!windowManagerReady()) {
    int status = 0;
    if (::waitpid(wm_, &status, WNOHANG) == wm_) {
      wm_ = -1;
      return "openbox ended before it managed the screen";
    }
    if (std::chrono::steady_clock::now() > deadline) return "openbox did not manage the screen in time";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return "";
}

void XDesktop::stop() {
  for (pid_t* p : {&wm_, &xvfb_}) {
    if (*p > 0) {
      ::kill(*p, SIGTERM);
      ::waitpid(*p, nullptr, 0);
      *p = -1;
    }
  }
}

}  // namespace velkor::test
