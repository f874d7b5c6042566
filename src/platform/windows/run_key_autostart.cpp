#include "platform/windows/run_key_autostart.h"

#include <windows.h>

#include "platform/windows/win_error.h"

namespace velkor::platform {
namespace {

// Where Task Manager's startup page keeps its switch for each Run value: the
// first byte odd means the user turned the entry off there.
const wchar_t* kApprovedKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";
// Longer Run values are not started at sign-in.
constexpr size_t kMaxCommand = 260;

// The program a command starts: its first word, quotes taken off.
std::wstring programOf(const std::wstring& command) {
  if (!command.empty() && command.front() == L'"') {
    const auto end = command.find(L'"', 1);
    return end == std::wstring::npos ? std::wstring() : command.substr(1, end - 1);
  }
  return command.substr(0, command.find(L' '));
}

// The value's text, or the error's code. RRF_RT_REG_SZ takes REG_EXPAND_SZ
// too, its references expanded.
LSTATUS readCommand(const std::wstring& keyPath, const std::wstring& name, std::wstring& out) {
  DWORD size = 0;
  LSTATUS s = RegGetValueW(HKEY_CURRENT_USER, keyPath.c_str(), name.c_str(), RRF_RT_REG_SZ,
                           nullptr, nullptr, &size);
  if (s != ERROR_SUCCESS) return s;
  std::wstring buf(size / sizeof(wchar_t) + 1, L'\0');
  size = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
  s = RegGetValueW(HKEY_CURRENT_USER, keyPath.c_str(), name.c_str(), RRF_RT_REG_SZ, nullptr,
                   buf.data(), &size);
  if (s != ERROR_SUCCESS) return s;
  buf.resize(wcsnlen(buf.c_str(), buf.size()));
  out = buf;
  return ERROR_SUCCESS;
}

bool turnedOffInTaskManager(const std::wstring& name) {
  BYTE data[12] = {};
  DWORD size = sizeof data;
  const LSTATUS s = RegGetValueW(HKEY_CURRENT_USER, kApprovedKey, name.c_str(), RRF_RT_REG_BINARY, nullptr, data, &size);
  return s == ERROR_SUCCESS && size >= 1 && (data[0] & 1) != 0;
}

}  // namespace

RunKeyAutostart::RunKeyAutostart(std::wstring valueName, std::wstring exePath, std::wstring keyPath)
    : valueName_(std::move(valueName)), exePath_(std::move(exePath)), keyPath_(std::move(keyPath)) {}

std::wstring RunKeyAutostart::command() const {
  return L"\"" + exePath_ + L"\" " + win::widen(kStartHiddenArgument);
}

Result<bool> RunKeyAutostart::isEnabled() {
  Result<bool> r;
  std::wstring text;
  const LSTATUS s = readCommand(keyPath_, valueName_, text);
  if (s != ERROR_SUCCESS) {
    if (s != ERROR_FILE_NOT_FOUND) {
      r.err = Error::Wrap("failed to read the Run value: %w", win::fromCode(static_cast<unsigned long>(s)));
    }
    return r;
  }
  // Only a value that starts this program counts (not a development build's, nor another
  // program's), and only while Task Manager has not turned it off.
  r.value = !exePath_.empty() && CompareStringOrdinal(programOf(text).c_str(), -1, exePath_.c_str(), -1, TRUE) == CSTR_EQUAL &&
            !turnedOffInTaskManager(valueName_);
  return r;
}

Error RunKeyAutostart::enable() {
  if (exePath_.empty()) return Error::New("cannot start with the system: the program's path is unknown");
  if (command().size() > kMaxCommand) {
    return Error::New("cannot start with the system: the program's path is too long for the Run key");
  }
  HKEY key = nullptr;
  LSTATUS s = RegCreateKeyExW(HKEY_CURRENT_USER, keyPath_.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE,
                              nullptr, &key, nullptr);
  if (s != ERROR_SUCCESS) {
    return Error::Wrap("cannot start with the system: %w",
                       win::fromCode(static_cast<unsigned long>(s), "failed to open the Run key"));
  }
  const std::wstring data = command();
  s = RegSetValueExW(key, valueName_.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                     static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
  if (s != ERROR_SUCCESS) {
    return Error::Wrap("cannot start with the system: %w",
                       win::fromCode(static_cast<unsigned long>(s), "failed to write the Run value"));
  }
  // The user asked for it here: an earlier "off" in Task Manager no longer holds.
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kApprovedKey, 0, KEY_SET_VALUE, &key) == ERROR_SUCCESS) {
    RegDeleteValueW(key, valueName_.c_str());
    RegCloseKey(key);
  }
  return Error();
}

Error RunKeyAutostart::refresh() {
  Result<bool> on = isEnabled();
  if (!on.ok() || !on.value) return Error();
  std::wstring text;
  if (readCommand(keyPath_, valueName_, text) != ERROR_SUCCESS || text == command()) return Error();
  return enable();
}

Error RunKeyAutostart::disable() {
  HKEY key = nullptr;
  LSTATUS s = RegOpenKeyExW(HKEY_CURRENT_USER, keyPath_.c_str(), 0, KEY_SET_VALUE, &key);
  if (s == ERROR_FILE_NOT_FOUND) return Error();
  if (s == ERROR_SUCCESS) {
    s = RegDeleteValueW(key, valueName_.c_str());
    RegCloseKey(key);
  }
  if (s != ERROR_SUCCESS && s != ERROR_FILE_NOT_FOUND) {
    return Error::Wrap("failed to remove the Run value: %w", win::fromCode(static_cast<unsigned long>(s)));
  }
  return Error();
}

std::wstring currentExecutablePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    // Truncated: a longer path than the buffer.
    if (path.size() >= 32768) return {};
    path.resize(path.size() * 2);
  }
}

std::unique_ptr<Autostart> makeAutostart() {
  return std::make_unique<RunKeyAutostart>(L"Velkor VPN", currentExecutablePath());
}

}  // namespace velkor::platform
