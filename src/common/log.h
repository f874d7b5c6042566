#pragma once
// The one process-wide logger: each message is a line on standard error,
// prefixed with the local date and time ("2006/01/02 15:04:05 ").
// Never pass it a secret (token, password, key bytes).
#include <functional>
#include <string>
#include <string_view>

namespace velkor::log {

void line(std::string_view message);
void linef(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Tests observe the logger by installing a sink that receives each message
// (without the time prefix) in addition to standard error. Returns the
// previous sink.
using Sink = std::function<void(const std::string&)>;
Sink setSink(Sink sink);

}  // namespace velkor::log
