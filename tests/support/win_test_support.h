#pragma once
// Fixtures of the Windows tests: a private temporary folder, a registry key
// of their own under HKEY_CURRENT_USER, child processes.
#include <windows.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace velkor::test {

// Whether a file or folder is there.
bool pathExists(const std::string& path);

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

// Points this program's import of `dll`!`name` (as the linker named them) at
// `hook` while it lives: our code's calls into the system go through the
// import table, so a test sees what they pass (and forwards to original()).
class ImportHook {
 public:
  ImportHook(const char* dll, const char* name, void* hook);
  ~ImportHook();
  ImportHook(const ImportHook&) = delete;
  ImportHook& operator=(const ImportHook&) = delete;
  bool installed() const { return slot_ != nullptr; }
  void* original() const { return original_; }

 private:
  void write(void* fn);
  ULONG_PTR* slot_ = nullptr;
  void* original_ = nullptr;
};

// The shutdown block reasons our code sets and clears while it lives (through
// ImportHooks on ShutdownBlockReasonCreate and ...Destroy, which Wine only
// stubs), each with the thread that called and `sample()` at that moment.
class ShutdownBlockRecorder {
 public:
  struct Call {
    bool create;  // else destroy
    HWND hwnd;
    std::wstring reason;
    DWORD thread;
    int sample;
  };
  explicit ShutdownBlockRecorder(std::function<int()> sample);
  ~ShutdownBlockRecorder();
  bool installed() const { return create_.installed() && destroy_.installed(); }
  std::vector<Call> calls() const;

 private:
  static BOOL WINAPI onCreate(HWND hwnd, LPCWSTR reason);
  static BOOL WINAPI onDestroy(HWND hwnd);
  void record(Call c);
  std::function<int()> sample_;
  mutable std::mutex mu_;
  std::vector<Call> calls_;
  ImportHook create_, destroy_;
};

// The folder of the running test program (helpers are built beside it).
std::string programFolder();
std::string randomHex(size_t bytes);

}  // namespace velkor::test
