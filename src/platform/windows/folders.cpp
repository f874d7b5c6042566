#include "platform/folders.h"

#include <windows.h>

#include "platform/windows/win_error.h"

namespace velkor::platform {
namespace {

std::string env(const wchar_t* name) {
  const DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring v(n, L'\0');
  const DWORD got = GetEnvironmentVariableW(name, v.data(), n);
  v.resize(got < n ? got : 0);
  return win::narrow(v);
}

}  // namespace

std::string Folders::programDataBase() {
  std::string v = env(L"ProgramData");
  return v.empty() ? std::string("C:\\ProgramData") : v;
}

std::string Folders::userConfigBase() { return env(L"AppData"); }

std::string Folders::userRuntimeDir() {
  wchar_t buf[MAX_PATH + 1];
  const DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  if (n == 0 || n > MAX_PATH) return "C:\\Windows\\Temp";
  std::wstring path(buf, n);
  while (path.size() > 3 && (path.back() == L'\\' || path.back() == L'/')) path.pop_back();
  return win::narrow(path);
}

}  // namespace velkor::platform
