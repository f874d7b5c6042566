// The window shell's reading of a message from the page.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/shell_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = velkor::parseShellMessage(std::string_view(reinterpret_cast<const char*>(data), size));
  if (m.kind == velkor::ShellMessage::Kind::Malformed && m.error.empty()) std::abort();
  if (m.kind == velkor::ShellMessage::Kind::Emit && !m.args.is_array()) std::abort();
  if (!(std::fabs(m.x) <= velkor::kDragRange) || !(std::fabs(m.y) <= velkor::kDragRange)) std::abort();
  return 0;
}
