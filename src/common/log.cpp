#include "common/log.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace velkor::log {
namespace {
std::mutex& mu() {
  static std::mutex m;
  return m;
}
Sink& sink() {
  static Sink s;
  return s;
}
}  // namespace

void line(std::string_view message) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string text(stamp);
  text.append(message);
  if (text.empty() || text.back() != '\n') text.push_back('\n');
  std::lock_guard<std::mutex> lock(mu());
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  if (sink()) sink()(std::string(message));
}

void linef(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  va_copy(ap2, ap);
  const int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string out;
  if (n > 0) {
    out.resize(static_cast<size_t>(n));
    std::vsnprintf(out.data(), out.size() + 1, fmt, ap2);
  }
  va_end(ap2);
  line(out);
}

Sink setSink(Sink s) {
  std::lock_guard<std::mutex> lock(mu());
  Sink old = std::move(sink());
  sink() = std::move(s);
  return old;
}

}  // namespace velkor::log
