/*
 * Windows fixtures that each own something of the system for a scope: a folder, a registry key, a
 * process handle or a patched import slot. ShutdownBlockRecorder is built on two ImportHooks: this
 * program's calls land in static functions, which reach the live recorder through one file-wide
 * pointer and add to its list under a lock. As there is one pointer, only one recorder may live at
 * a time.
 */
#include "support/win_test_support.h"

#include <cstring>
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
  // Two digits a byte, with the leading zero kept: 6 bytes give 12 characters.
  for (unsigned char c : raw) hex += strformat("%02x", c);
  return hex;
}

bool pathExists(const std::string& path) { return GetFileAttributesW(widen(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

WinTempDir::WinTempDir() {
  wchar_t buf[MAX_PATH + 1];
  const DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  // GetTempPathW ends the path with a backslash, so the name follows directly.
  path_ = narrow(std::wstring(buf, n)) + "velkor-test-" + randomHex(6);
  if (!CreateDirectoryW(widen(path_).c_str(), nullptr)) throw std::runtime_error("cannot create " + path_);
}

WinTempDir::~WinTempDir() {
  std::error_code ec;
  std::filesystem::remove_all(widen(path_), ec);
}

TestRegistryKey::TestRegistryKey() : path_(L"Software\\VelkorTest\\" + widen(randomHex(6))) {
  HKEY h = nullptr;
  // Missing parent keys are created too, so Software\VelkorTest need not exist beforehand.
  if (RegCreateKeyExW(HKEY_CURRENT_USER, path_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr) !=
      ERROR_SUCCESS) {
    throw std::runtime_error("cannot create the test registry key");
  }
  RegCloseKey(h);
}

// Removes the random key and what is below it; the VelkorTest parent stays, as other tests may
// have keys there.
TestRegistryKey::~TestRegistryKey() { RegDeleteTreeW(HKEY_CURRENT_USER, path_.c_str()); }

std::string TestRegistryKey::name() const { return "HKCU\\" + narrow(path_); }

void TestRegistryKey::set(const std::string& value, DWORD type, const std::string& bytes) {
  if (RegSetKeyValueW(HKEY_CURRENT_USER, path_.c_str(), widen(value).c_str(), type, bytes.data(),
                      static_cast<DWORD>(bytes.size())) != ERROR_SUCCESS) {
    throw std::runtime_error("cannot set registry value " + value);
  }
}

void TestRegistryKey::setString(const std::string& value, const std::string& text, DWORD type) {
  // Registry strings are counted in bytes with their final zero: "abc" is 4 wide characters, 8
  // bytes.
  std::wstring w = widen(text);
  set(value, type, std::string(reinterpret_cast<const char*>(w.c_str()), (w.size() + 1) * sizeof(wchar_t)));
}

ChildProcess::ChildProcess(const std::string& commandLine) {
  // CreateProcessW may write into the command line, so it gets a buffer of its own.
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
  // A wait of 0 only asks whether the child still runs; one that does is ended with exit code 99.
  if (WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) TerminateProcess(process_, 99);
  CloseHandle(process_);
}

long ChildProcess::wait(DWORD ms) {
  // -1 also stands for a child that never started.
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

ImportHook::ImportHook(const char* dll, const char* name, void* hook) {
  // The module of the program itself: calls made from inside other DLLs go through their own
  // tables and are not redirected.
  auto* base = reinterpret_cast<BYTE*>(GetModuleHandleW(nullptr));
  auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + reinterpret_cast<IMAGE_DOS_HEADER*>(base)->e_lfanew);
  const auto& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  // The list ends at a descriptor whose Name is zero; the search goes on past a matching DLL until
  // a slot is found.
  for (auto* d = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress); d->Name && !slot_; ++d) {
    if (_stricmp(reinterpret_cast<char*>(base + d->Name), dll) != 0) continue;
    // Two parallel arrays: the first keeps the imported names, the second the addresses the loader
    // filled in, so both advance together.
    auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->OriginalFirstThunk);
    auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->FirstThunk);
    for (; names->u1.AddressOfData; ++names, ++slots) {
      // An import by ordinal has no name to compare.
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      auto* byName = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
      if (std::strcmp(reinterpret_cast<char*>(byName->Name), name) == 0) {
        slot_ = reinterpret_cast<ULONG_PTR*>(&slots->u1.Function);
        break;
      }
    }
  }
  // When the import is not found nothing is patched, and installed() stays false.
  if (slot_) {
    original_ = reinterpret_cast<void*>(*slot_);
    write(hook);
  }
}

ImportHook::~ImportHook() {
  if (slot_) write(original_);
}

void ImportHook::write(void* fn) {
  DWORD old = 0;
  // The table may be read-only once loaded, so the page is opened for this one write and then gets
  // its old protection back.
  VirtualProtect(slot_, sizeof *slot_, PAGE_READWRITE, &old);
  *slot_ = reinterpret_cast<ULONG_PTR>(fn);
  VirtualProtect(slot_, sizeof *slot_, old, &old);
}

namespace {
// The hooked functions have no parameter for a context, so the static hooks find their recorder
// here.
ShutdownBlockRecorder* activeRecorder = nullptr;
}

ShutdownBlockRecorder::ShutdownBlockRecorder(std::function<int()> sample)
    : sample_(std::move(sample)),
      create_("user32.dll", "ShutdownBlockReasonCreate", reinterpret_cast<void*>(&onCreate)),
      destroy_("user32.dll", "ShutdownBlockReasonDestroy", reinterpret_cast<void*>(&onDestroy)) {
  activeRecorder = this;
}

// Runs before the hooks are taken out: a call in between is still answered, but not recorded.
ShutdownBlockRecorder::~ShutdownBlockRecorder() { activeRecorder = nullptr; }

std::vector<ShutdownBlockRecorder::Call> ShutdownBlockRecorder::calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

void ShutdownBlockRecorder::record(Call c) {
  c.thread = GetCurrentThreadId();
  // Sampled before the lock is taken, so sample_ may itself call calls().
  c.sample = sample_ ? sample_() : 0;
  std::lock_guard<std::mutex> lock(mu_);
  calls_.push_back(std::move(c));
}

// Answered as the system does when it takes the reason.
BOOL WINAPI ShutdownBlockRecorder::onCreate(HWND hwnd, LPCWSTR reason) {
  if (activeRecorder) activeRecorder->record({true, hwnd, reason ? reason : L"", 0, 0});
  return TRUE;
}

BOOL WINAPI ShutdownBlockRecorder::onDestroy(HWND hwnd) {
  if (activeRecorder) activeRecorder->record({false, hwnd, L"", 0, 0});
  return TRUE;
}

}  // namespace velkor::test
