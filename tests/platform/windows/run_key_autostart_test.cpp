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

const wchar_t* kApprovedKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";

void setValue(const wchar_t* keyPath, const std::wstring& name, DWORD type, const void* data, DWORD size) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, keyPath, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(key, name.c_str(), 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
  RegCloseKey(key);
}

void setText(const std::wstring& name, DWORD type, const std::wstring& text) {
  setValue(kRunKey, name, type, text.c_str(), static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
}

void removeValue(const wchar_t* keyPath, const std::wstring& name) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, keyPath, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) return;
  RegDeleteValueW(key, name.c_str());
  RegCloseKey(key);
}

// What the system really has: only a value that starts this program counts,
// and only while Task Manager's startup page has not turned it off.
TEST(RunKeyAutostart, OnlyAValueThatStartsThisProgramAndIsNotTurnedOffCounts) {
  const std::wstring name = L"VelkorTestOutside-" + std::to_wstring(GetCurrentProcessId());
  const std::wstring exe = L"C:\\Program Files\\Velkor VPN\\velkor-vpn.exe";
  SetEnvironmentVariableW(L"VELKOR_TEST_PROGRAMS", L"C:\\Program Files");
  struct Case {
    const char* name;
    DWORD type;
    std::wstring text;
    int approved;  // Task Manager's first byte; -1: no value there
    bool enabled;
  };
  const Case cases[] = {
      {"as the client writes it", REG_SZ, L"\"" + exe + L"\" --start-hidden", -1, true},
      {"another case of the same path", REG_SZ, L"\"C:\\PROGRAM FILES\\Velkor VPN\\VELKOR-VPN.EXE\"", -1, true},
      {"through an environment reference", REG_EXPAND_SZ, L"\"%VELKOR_TEST_PROGRAMS%\\Velkor VPN\\velkor-vpn.exe\"", -1, true},
      {"a development build", REG_SZ, L"\"C:\\src\\velkor\\build\\velkor-vpn.exe\" --start-hidden", -1, false},
      {"another program", REG_SZ, L"C:\\elsewhere\\tool.exe", -1, false},
      {"turned off in Task Manager", REG_SZ, L"\"" + exe + L"\" --start-hidden", 0x03, false},
      {"turned on again there", REG_SZ, L"\"" + exe + L"\" --start-hidden", 0x02, true},
  };
  platform::RunKeyAutostart autostart(name, exe);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setText(name, c.type, c.text);
    removeValue(kApprovedKey, name);
    if (c.approved >= 0) {
      BYTE data[12] = {static_cast<BYTE>(c.approved)};
      setValue(kApprovedKey, name, REG_BINARY, data, sizeof data);
    }
    auto r = autostart.isEnabled();
    ASSERT_TRUE(r.ok()) << r.err.message();
    EXPECT_EQ(r.value, c.enabled);
  }
  // Turned on in the client after Task Manager turned it off: on again.
  BYTE off[12] = {0x03};
  setValue(kApprovedKey, name, REG_BINARY, off, sizeof off);
  ASSERT_FALSE(autostart.isEnabled().value);
  ASSERT_FALSE(autostart.enable());
  EXPECT_TRUE(autostart.isEnabled().value);
  ASSERT_FALSE(autostart.disable());
  EXPECT_EQ(readRaw(name).status, ERROR_FILE_NOT_FOUND);
}

TEST(RunKeyAutostart, RefreshRewritesOnlyAnOlderValueOfOursAndLongPathsAreRefused) {
  const std::wstring name = L"VelkorTestRefresh-" + std::to_wstring(GetCurrentProcessId());
  const std::wstring exe = L"C:\\Program Files\\Velkor VPN\\velkor-vpn.exe";
  platform::RunKeyAutostart autostart(name, exe);
  setText(name, REG_SZ, L"\"" + exe + L"\"");  // an older client's, without the argument
  ASSERT_FALSE(autostart.refresh());
  EXPECT_EQ(readRaw(name).text, autostart.command());
  setText(name, REG_SZ, L"C:\\elsewhere\\tool.exe");
  ASSERT_FALSE(autostart.refresh());
  EXPECT_EQ(readRaw(name).text, L"C:\\elsewhere\\tool.exe");
  ASSERT_FALSE(autostart.disable());

  platform::RunKeyAutostart deep(name, L"C:\\" + std::wstring(250, L'd') + L"\\velkor-vpn.exe");
  Error e = deep.enable();
  ASSERT_TRUE(e);
  EXPECT_NE(e.message().find("too long"), std::string::npos) << e.message();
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
