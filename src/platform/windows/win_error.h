#pragma once
// Text conversion and error values for the Win32 calls.
#include <string>
#include <string_view>

#include "common/error.h"

namespace velkor::platform::win {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// The system's own text for a Windows error code, without the line end.
std::string systemMessage(unsigned long code);
// An error carrying `code` as its number, so callers can ask for it; a missing
// file or folder carries ENOENT instead, so isNotExist() holds as on Linux.
// The text is "<what>: <system text>", or the system text alone when `what`
// is empty.
Error fromCode(unsigned long code, const std::string& what = {});
// The same for GetLastError().
Error lastError(const std::string& what = {});

}  // namespace velkor::platform::win
