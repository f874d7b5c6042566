#include "platform/sealed_file_io.h"

#include <cerrno>
#include <cstdlib>

namespace velkor::platform::sealed_io {

bool isTempOf(const std::string& path, const std::string& entry, long* pid) {
  const std::string base = splitPath(path).base;
  const std::string head = "." + base + ".";
  const std::string tail = ".tmp";
  if (entry.size() <= head.size() + tail.size() || entry.compare(0, head.size(), head) != 0 ||
      entry.compare(entry.size() - tail.size(), tail.size(), tail) != 0) {
    return false;
  }
  const std::string mid = entry.substr(head.size(), entry.size() - head.size() - tail.size());
  const auto dash = mid.find('-');
  if (dash == std::string::npos || dash == 0 || mid.size() - dash - 1 != 16) return false;
  char* end = nullptr;
  errno = 0;
  const long p = std::strtol(mid.c_str(), &end, 10);
  if (errno != 0 || end != mid.c_str() + dash || p <= 0) return false;
  if (mid.find_first_not_of("0123456789abcdef", dash + 1) != std::string::npos) return false;
  if (pid) *pid = p;
  return true;
}

}  // namespace velkor::platform::sealed_io
