#include "platform/windows/run_key_autostart.h"

#include <windows.h>

#include "platform/windows/win_error.h"

namespace velkor::platform {

RunKeyAutostart::RunKeyAutostart(std::wstring valueName, std::wstring exePath, std::wstring keyPath)
    : valueName_(std::move(valueName)), exePath_(std::move(exePath)), keyPath_(std::move(keyPath)) {}

std::wstring RunKeyAutostart::command() const {
  return L"\"" + exePath_ + L"\" " + win::widen(kStartHiddenArgument);
}

Result<bool> RunKeyAutostart::isEnabled() {
  Result<bool> r;
  DWORD size = 0;
  // Any string value counts: it is what Windows will run at the next sign-in.
  LSTATUS s = RegGetValueW(HKEY_CURRENT_USER, keyPath_.c_str(), valueName_.c_str(),
                           RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, nullptr, nullptr, &size);
  if (s == ERROR_SUCCESS) {
    r.value = true;
  } else if (s != ERROR_FILE_NOT_FOUND) {
    r.err = Error::Wrap("failed to read the Run value: %w", win::fromCode(static_cast<unsigned long>(s)));
  }
  return r;
}

Error RunKeyAutostart::enable() {
  if (exePath_.empty()) return Error::New("cannot start with the system: the program's path is unknown");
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
  return Error();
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
