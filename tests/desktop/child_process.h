#pragma once
// A child process for the host tests: started with its own environment,
// stdout read line by line, exit status awaited with a limit.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velkor::test {

class ChildProcess {
 public:
  // `env` is added to (and overrides) the test's own environment; a value of
  // "\x01unset" removes the variable.
  ChildProcess(std::vector<std::string> argv, std::map<std::string, std::string> env = {},
               const std::string& stderrFile = "");
  ~ChildProcess();  // kills a child still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The next line of stdout without its line end (LF or CR LF), or nullopt on
  // timeout or end of output.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout);
  // Exit status (or 128 + signal), or nullopt when still running after `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  bool running();
  void signal(int sig);

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
  std::optional<int> status_;
};

inline constexpr const char* kUnset = "\x01unset";

}  // namespace velkor::test
