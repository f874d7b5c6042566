#include "support/win_test_support.h"

#include <filesystem>
#include <stdexcept>

#include "platform/cipher.h"
#include "platform/windows/win_error.h"

namespace velkor::test {

using platform::win::narrow;
using platform::win::widen;

std::string randomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  if (platform::secureRandom(reinterpret_cast<unsigned char*>(raw.data()), bytes)) {
    throw std::runtime_error("random source failed");
  }
  std::string hex;
  for (unsigned char c : raw) hex += strformat("%02x", c);
  return hex;
}

WinTempDir::WinTempDir() {
  wchar_t buf[MAX_PATH + 1];
  const DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  path_ = narrow(std::wstring(buf, n)) + "velkor-test-" + randomHex(6);
  if (!CreateDirectoryW(widen(path_).c_str(), nullptr)) throw std::runtime_error("cannot create " + path_);
}

WinTempDir::~WinTempDir() {
  std::error_code ec;
  std::filesystem::remove_all(widen(path_), ec);
}

TestRegistryKey::TestRegistryKey() : path_(L"Software\\VelkorTest\\" + widen(randomHex(6))) {
  HKEY h = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, path_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr) !=
      ERROR_SUCCESS) {
    throw std::runtime_error("cannot create the test registry key");
  }
  RegCloseKey(h);
}

TestRegistryKey::~TestRegistryKey() { RegDeleteTreeW(HKEY_CURRENT_USER, path_.c_str()); }

std::string TestRegistryKey::name() const { return "HKCU\\" + narrow(path_); }

void TestRegistryKey::set(const std::string& value, DWORD type, const std::string& bytes) {
  if (RegSetKeyValueW(HKEY_CURRENT_USER, path_.c_str(), widen(value).c_str(), type, bytes.data(),
                      static_cast<DWORD>(bytes.size())) != ERROR_SUCCESS) {
    throw std::runtime_error("cannot set registry value " + value);
  }
}

void TestRegistryKey::setString(const std::string& value, const std::string& text, DWORD type) {
  std::wstring w = widen(text);
  set(value, type, std::string(reinterpret_cast<const char*>(w.c_str()), (w.size() + 1) * sizeof(wchar_t)));
}

ChildProcess::ChildProcess(const std::string& commandLine) {
  std::wstring cmd = widen(commandLine);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    CloseHandle(pi.hThread);
    process_ = pi.hProcess;
  }
}

ChildProcess::~ChildProcess() {
  if (!process_) return;
  if (WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) TerminateProcess(process_, 99);
  CloseHandle(process_);
}

long ChildProcess::wait(DWORD ms) {
  if (!process_ || WaitForSingleObject(process_, ms) != WAIT_OBJECT_0) return -1;
  DWORD code = 0;
  GetExitCodeProcess(process_, &code);
  return static_cast<long>(code);
}

std::string programFolder() {
  wchar_t buf[MAX_PATH + 1];
  const DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH + 1);
  std::string path = narrow(std::wstring(buf, n));
  return path.substr(0, path.find_last_of("\\/"));
}

}  // namespace velkor::test
