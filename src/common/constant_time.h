#pragma once
// Comparison of secrets (tokens) whose time does not depend on where the
// texts first differ.
#include <string_view>

namespace velkor {

// True when `given` equals `secret`. The time depends only on the length of
// `secret`, never on the contents of either.
bool constantTimeEqual(std::string_view given, std::string_view secret);

}  // namespace velkor
