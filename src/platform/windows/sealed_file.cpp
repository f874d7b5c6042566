#include "storage/sealed_file.h"

#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "platform/cipher.h"
#include "platform/windows/owner_only_acl.h"
#include "platform/windows/win_error.h"
#include "storage/files.h"

namespace velkor::storage {
namespace {

using platform::win::lastError;
using platform::win::widen;

// A temporary file older than this cannot belong to a live save.
constexpr ULONGLONG kStaleAfter100ns = 600ull * 10000000ull;

struct PathParts {
  std::string dir, base;
};

PathParts splitPath(const std::string& path) {
  const auto slash = path.find_last_of("/\\");
  if (slash == std::string::npos) return PathParts{std::string("."), path};
  return PathParts{path.substr(0, slash), path.substr(slash + 1)};
}

std::string tempName(const std::string& base) {
  unsigned long long r = 0;
  if (platform::secureRandom(reinterpret_cast<unsigned char*>(&r), sizeof r)) r = GetTickCount64();
  return strformat(".%s.%lu-%016llx.tmp", base.c_str(), static_cast<unsigned long>(GetCurrentProcessId()), r);
}

bool processGone(long pid) {
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (!h) return GetLastError() == ERROR_INVALID_PARAMETER;
  const bool ended = WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
  CloseHandle(h);
  return ended;
}

// Writes `data` into the fresh file `temp`, created with the owner-only
// access list, and flushes it to the disk.
Error writeFresh(const std::string& temp, const std::string& data) {
  auto acl = platform::win::ownerOnlySecurity();
  if (!acl.ok()) return acl.err;
  SECURITY_ATTRIBUTES sa{sizeof sa, acl.value.get(), FALSE};
  HANDLE h = CreateFileW(widen(temp).c_str(), GENERIC_WRITE, 0, &sa, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return lastError("open " + temp);
  Error e;
  size_t off = 0;
  while (!e && off < data.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - off, 1u << 30));
    DWORD wrote = 0;
    if (!WriteFile(h, data.data() + off, chunk, &wrote, nullptr)) e = lastError("write " + temp);
    off += wrote;
  }
  if (!e && !FlushFileBuffers(h)) e = lastError("sync " + temp);
  CloseHandle(h);
  return e;
}

}  // namespace

bool OrderedFile::isTempOf(const std::string& path, const std::string& entry, long* pid) {
  const auto [dir, base] = splitPath(path);
  const std::string head = "." + base + ".";
  const std::string tail = ".tmp";
  if (entry.size() <= head.size() + tail.size() || entry.compare(0, head.size(), head) != 0 ||
      entry.compare(entry.size() - tail.size(), tail.size(), tail) != 0) {
    return false;
  }
  const std::string mid = entry.substr(head.size(), entry.size() - head.size() - tail.size());
  const auto dash = mid.find('-');
  if (dash == std::string::npos || dash == 0 || mid.size() - dash - 1 != 16) return false;
  char* end = nullptr;
  errno = 0;
  const long p = std::strtol(mid.c_str(), &end, 10);
  if (errno != 0 || end != mid.c_str() + dash || p <= 0) return false;
  if (mid.find_first_not_of("0123456789abcdef", dash + 1) != std::string::npos) return false;
  if (pid) *pid = p;
  return true;
}

void OrderedFile::sweepLocked(const std::string& path, bool all) {
  const auto [dir, base] = splitPath(path);
  DeleteFileW(widen(path + ".next").c_str());
  WIN32_FIND_DATAW found{};
  HANDLE find = FindFirstFileW(widen(dir + "\\." + base + ".*.tmp").c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return;
  const long self = static_cast<long>(GetCurrentProcessId());
  FILETIME nowFt{};
  GetSystemTimeAsFileTime(&nowFt);
  const ULONGLONG now = (static_cast<ULONGLONG>(nowFt.dwHighDateTime) << 32) | nowFt.dwLowDateTime;
  do {
    const std::string name = platform::win::narrow(found.cFileName);
    long pid = 0;
    if (!isTempOf(path, name, &pid)) continue;
    const ULONGLONG written =
        (static_cast<ULONGLONG>(found.ftLastWriteTime.dwHighDateTime) << 32) | found.ftLastWriteTime.dwLowDateTime;
    const bool stale = all || (pid != self && (processGone(pid) || now - written > kStaleAfter100ns));
    if (stale) DeleteFileW(widen(dir + "\\" + name).c_str());
  } while (FindNextFileW(find, &found));
  FindClose(find);
}

void OrderedFile::sweep(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  sweepLocked(path, false);
  swept_ = path;
}

Error OrderedFile::write(uint64_t ticket, const std::string& path, const std::string& data) {
  std::lock_guard<std::mutex> lock(mu_);
  if (ticket < done_) return Error();  // superseded by newer content
  if (swept_ != path) {
    sweepLocked(path, false);
    swept_ = path;
  }
  const auto [dir, base] = splitPath(path);
  const DWORD attrs = GetFileAttributesW(widen(path).c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) {
    return platform::win::fromCode(ERROR_ACCESS_DENIED, "rename " + path);
  }
  const std::string temp = dir + "\\" + tempName(base);
  if (auto e = writeFresh(temp, data)) {
    DeleteFileW(widen(temp).c_str());
    return e;
  }
  if (!MoveFileExW(widen(temp).c_str(), widen(path).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    Error e = lastError("rename " + path);
    DeleteFileW(widen(temp).c_str());
    return e;
  }
  done_ = ticket;
  return Error();
}

Error OrderedFile::remove(uint64_t ticket, const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  if (ticket < done_) return Error();
  done_ = ticket;
  // Leftovers of ours may hold an earlier record: they go too.
  sweepLocked(path, true);
  return removePath(path);
}

}  // namespace velkor::storage
