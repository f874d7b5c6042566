#pragma once
// The messages the page posts to the window shell, read without trusting
// them: any text gives a message, a malformed one says why.
#include <string>
#include <string_view>

#include "common/json.h"

namespace velkor {

struct ShellMessage {
  enum class Kind {
    Call,       // op, args (as sent; null when absent)
    Emit,       // name, args (the data array; empty when absent or not an array)
    Window,     // op ("minimise", "hide", or another the shell ignores)
    Drag,       // x, y: finite, within the drag range
    Other,      // a kind this shell does not know: ignored
    Malformed,  // error says what is wrong
  };
  Kind kind = Kind::Malformed;
  std::string op;
  std::string name;
  json::Json args;
  double x = 0, y = 0;
  std::string error;
};

// Pointer offsets beyond this are clamped: far larger than any screen, far
// inside an int.
inline constexpr double kDragRange = 1e6;

ShellMessage parseShellMessage(std::string_view text);

}  // namespace velkor
