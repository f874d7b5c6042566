// The window shell's reading of a message from the page.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/shell_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using velkor::bridge::ShellMessage;
  auto m = velkor::bridge::parseShellMessage(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!m.ok()) {
    if (m.err.message().empty()) std::abort();
    return 0;
  }
  const ShellMessage& msg = m.value;
  if (msg.kind == ShellMessage::Kind::Emit && !msg.data.is_array()) std::abort();
  if (msg.x < -velkor::bridge::kMaxCoordinate || msg.x > velkor::bridge::kMaxCoordinate ||
      msg.y < -velkor::bridge::kMaxCoordinate || msg.y > velkor::bridge::kMaxCoordinate)
    std::abort();
  return 0;
}
