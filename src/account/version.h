#pragma once
// The running client's version and the update rule.
#include <string>
#include <string_view>

namespace velkor {

// The running client's version as shown to the user.
inline constexpr std::string_view kAppVersion = "Beta 0.1.41";

// Leading and trailing white space removed (ASCII and the Unicode spaces).
std::string trimSpace(std::string_view s);

// A newer (or merely different) version exists: the latest version, trimmed,
// is not empty and differs byte for byte from the running one with its
// "Beta " prefix removed.
bool isUpdateAvailable(std::string_view running, std::string_view latest);

}  // namespace velkor
