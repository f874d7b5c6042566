#pragma once
// Fixtures of the Windows tests: a private temporary folder, a registry key
// of their own under HKEY_CURRENT_USER, child processes.
#include <windows.h>

#include <string>
#include <vector>

namespace velkor::test {

// A fresh folder under the user's temporary path, removed with its content.
class WinTempDir {
 public:
  WinTempDir();
  ~WinTempDir();
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "\\" + name; }

 private:
  std::string path_;
};

// HKCU\Software\VelkorTest\<random>, deleted with its values at the end.
class TestRegistryKey {
 public:
  TestRegistryKey();
  ~TestRegistryKey();
  // "HKCU\Software\VelkorTest\<random>", as VELKOR_SECRETS_KEY names it.
  std::string name() const;
  void set(const std::string& value, DWORD type, const std::string& bytes);
  void setString(const std::string& value, const std::string& text, DWORD type = REG_SZ);

 private:
  std::wstring path_;
};

// A child process started from a command line; the handle is closed at the end.
class ChildProcess {
 public:
  explicit ChildProcess(const std::string& commandLine);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  bool started() const { return process_ != nullptr; }
  // The exit code, or -1 while it still runs after `ms`.
  long wait(DWORD ms);
  HANDLE handle() const { return process_; }

 private:
  HANDLE process_ = nullptr;
};

// The folder of the running test program (helpers are built beside it).
std::string programFolder();
std::string randomHex(size_t bytes);

}  // namespace velkor::test
