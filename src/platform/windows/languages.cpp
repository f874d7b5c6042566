#include <windows.h>

#include "platform/languages.h"
#include "platform/windows/win_error.h"

namespace velkor::platform {

// The user's display languages in order ("fa-IR", "en-US"), a list of
// NUL-ended names ending in an empty one.
std::vector<std::string> preferredLanguages() {
  ULONG count = 0;
  ULONG size = 0;
  if (!GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, nullptr, &size) || size == 0) return {};
  std::wstring buffer(size, L'\0');
  if (!GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, buffer.data(), &size)) return {};
  std::vector<std::string> out;
  for (size_t at = 0; at < buffer.size() && buffer[at] != L'\0';) {
    const size_t end = buffer.find(L'\0', at);
    out.push_back(win::narrow(std::wstring_view(buffer).substr(at, end - at)));
    at = end + 1;
  }
  return out;
}

}  // namespace velkor::platform
