#pragma once
// Xvfb on a display it picks itself, managed by openbox: the real window's
// tests and the host benchmarks run the client there.
#include <sys/types.h>

#include <chrono>
#include <string>

namespace velkor::test {

class XDesktop {
 public:
  XDesktop() = default;
  ~XDesktop() { stop(); }
  XDesktop(const XDesktop&) = delete;
  XDesktop& operator=(const XDesktop&) = delete;

  // Starts the X server and openbox, sets DISPLAY, and returns once openbox
  // manages the screen. An empty string, or what went wrong.
  std::string start(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Ends openbox, then the X server.
  void stop();

 private:
  pid_t xvfb_ = -1, wm_ = -1;
};

}  // namespace velkor::test
