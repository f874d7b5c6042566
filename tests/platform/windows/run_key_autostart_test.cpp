// "Start with the system" on Windows: the Run value of the test's prefix,
// under a value name of the test's own, written, read back and removed.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "platform/windows/run_key_autostart.h"

namespace velkor {
namespace {

const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

struct RawValue {
  LSTATUS status = ERROR_SUCCESS;
  DWORD type = 0;
  std::wstring text;
};

RawValue readRaw(const std::wstring& name) {
  RawValue v;
  wchar_t buf[1024] = {};
  DWORD size = sizeof buf;
  v.status = RegGetValueW(HKEY_CURRENT_USER, kRunKey, name.c_str(), RRF_RT_ANY | RRF_NOEXPAND, &v.type, buf, &size);
  if (v.status == ERROR_SUCCESS) v.text = buf;
  return v;
}

TEST(RunKeyAutostart, WritesReadsBackAndRemovesTheRunValue) {
  const std::wstring name = L"VelkorTest-" + std::to_wstring(GetCurrentProcessId());
  const std::wstring exe = L"C:\\Program Files\\Velkor VPN\\velkor-vpn.exe";
  platform::RunKeyAutostart autostart(name, exe);

  auto before = autostart.isEnabled();
  ASSERT_TRUE(before.ok()) << before.err.message();
  EXPECT_FALSE(before.value);

  ASSERT_FALSE(autostart.enable());
  RawValue raw = readRaw(name);
  ASSERT_EQ(raw.status, ERROR_SUCCESS);
  EXPECT_EQ(raw.type, static_cast<DWORD>(REG_SZ));
  // Quoted: the folder's blank must not split the command.
  EXPECT_EQ(raw.text, L"\"C:\\Program Files\\Velkor VPN\\velkor-vpn.exe\" --start-hidden");
  EXPECT_TRUE(autostart.isEnabled().value);

  ASSERT_FALSE(autostart.disable());
  EXPECT_EQ(readRaw(name).status, ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(autostart.isEnabled().value);
  EXPECT_FALSE(autostart.disable()) << "removing what is not there is no error";
}

TEST(RunKeyAutostart, ShowsAValueSetOutsideTheClient) {
  const std::wstring name = L"VelkorTestOutside-" + std::to_wstring(GetCurrentProcessId());
  const std::wstring data = L"C:\\elsewhere\\velkor-vpn.exe";
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(key, name.c_str(), 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                           static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
  RegCloseKey(key);
  platform::RunKeyAutostart autostart(name, L"C:\\x.exe");
  EXPECT_TRUE(autostart.isEnabled().value);
  ASSERT_FALSE(autostart.disable());
  EXPECT_EQ(readRaw(name).status, ERROR_FILE_NOT_FOUND);
}

TEST(RunKeyAutostart, NamesTheRunningExecutable) {
  const std::wstring path = platform::currentExecutablePath();
  ASSERT_GT(path.size(), 4u);
  EXPECT_EQ(path.substr(path.size() - 4), L".exe");
  EXPECT_NE(GetFileAttributesW(path.c_str()), INVALID_FILE_ATTRIBUTES);
}

}  // namespace
}  // namespace velkor
