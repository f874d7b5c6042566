// Stands in for the WebView2 bootstrapper in the client's tests: writes its
// command line to the file VELKOR_TEST_INSTALLER_ARGS names, then waits for
// the named event VELKOR_TEST_INSTALLER_EVENT (at most a minute) and exits 0.
// It installs nothing, so the client finds the runtime still missing.
#include <windows.h>

#include <string>

namespace {
std::wstring env(const wchar_t* name) {
  wchar_t buf[1024];
  DWORD n = GetEnvironmentVariableW(name, buf, 1024);
  return n && n < 1024 ? std::wstring(buf, n) : L"";
}
}  // namespace

int wmain() {
  std::wstring argsFile = env(L"VELKOR_TEST_INSTALLER_ARGS");
  if (!argsFile.empty()) {
    HANDLE f = CreateFileW(argsFile.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f != INVALID_HANDLE_VALUE) {
      const wchar_t* line = GetCommandLineW();
      DWORD wrote = 0;
      WriteFile(f, line, DWORD(wcslen(line) * sizeof(wchar_t)), &wrote, nullptr);
      CloseHandle(f);
    }
  }
  std::wstring event = env(L"VELKOR_TEST_INSTALLER_EVENT");
  if (!event.empty()) {
    if (HANDLE e = OpenEventW(SYNCHRONIZE, FALSE, event.c_str())) {
      WaitForSingleObject(e, 60000);
      CloseHandle(e);
    }
  }
  return 0;
}
