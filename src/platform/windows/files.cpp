#include "storage/files.h"

#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "platform/windows/owner_only_acl.h"
#include "platform/windows/win_error.h"

namespace velkor::storage {
namespace {

using platform::win::lastError;
using platform::win::widen;

struct HandleCloser {
  void operator()(HANDLE h) const { CloseHandle(h); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

bool isSeparator(char c) { return c == '/' || c == '\\'; }

// The parent folder, or "" when `path` is a root ("C:\", "\\server\share", "/").
std::string parentOf(const std::string& path) {
  size_t end = path.size();
  while (end > 0 && isSeparator(path[end - 1])) --end;
  while (end > 0 && !isSeparator(path[end - 1])) --end;
  if (end == 0) return {};
  std::string parent = path.substr(0, end);
  while (parent.size() > 1 && isSeparator(parent.back()) && parent[parent.size() - 2] != ':') parent.pop_back();
  return parent;
}

Error writeAll(HANDLE h, const std::string& data, const std::string& path) {
  size_t off = 0;
  while (off < data.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - off, 1u << 30));
    DWORD wrote = 0;
    if (!WriteFile(h, data.data() + off, chunk, &wrote, nullptr)) return lastError("write " + path);
    off += wrote;
  }
  return Error();
}

}  // namespace

Result<std::string> readFile(const std::string& path) {
  Result<std::string> r;
  Handle h(CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (h.get() == INVALID_HANDLE_VALUE) {
    h.release();
    r.err = lastError("open " + path);
    return r;
  }
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) {
      r.err = lastError("read " + path);
      r.value.clear();
      return r;
    }
    if (n == 0) break;
    r.value.append(buf, n);
  }
  return r;
}

Error mkdirAll(const std::string& path) {
  if (path.empty()) return Error::FromErrno(ENOENT, "mkdir : The system cannot find the path specified.");
  const std::wstring wide = widen(path);
  const DWORD attrs = GetFileAttributesW(wide.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return Error();
    return platform::win::fromCode(ERROR_DIRECTORY, "mkdir " + path);
  }
  const std::string parent = parentOf(path);
  if (!parent.empty() && parent != path) {
    if (auto e = mkdirAll(parent)) return e;
  }
  if (!CreateDirectoryW(wide.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    return lastError("mkdir " + path);
  }
  return Error();
}

Error replaceFile(const std::string& path, const std::string& staging, const std::string& data) {
  const std::wstring target = widen(path);
  const std::wstring next = widen(staging);
  const DWORD attrs = GetFileAttributesW(target.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) {
    return platform::win::fromCode(ERROR_ACCESS_DENIED, "rename " + path);
  }
  // A fresh file every time, so it carries the access list given here and
  // nothing a leftover staging file had.
  DeleteFileW(next.c_str());
  auto acl = platform::win::ownerOnlySecurity();
  if (!acl.ok()) return acl.err;
  SECURITY_ATTRIBUTES sa{sizeof sa, acl.value.get(), FALSE};
  Handle h(CreateFileW(next.c_str(), GENERIC_WRITE, 0, &sa, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (h.get() == INVALID_HANDLE_VALUE) {
    h.release();
    return lastError("open " + staging);
  }
  Error e = writeAll(h.get(), data, staging);
  if (!e && !FlushFileBuffers(h.get())) e = lastError("sync " + staging);
  h.reset();
  if (!e && !MoveFileExW(next.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    e = lastError("rename " + path);
  }
  if (e) DeleteFileW(next.c_str());
  return e;
}

Error removePath(const std::string& path) {
  const std::wstring wide = widen(path);
  const DWORD attrs = GetFileAttributesW(wide.c_str());
  const bool folder = attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
  if (!(folder ? RemoveDirectoryW(wide.c_str()) : DeleteFileW(wide.c_str()))) return lastError("remove " + path);
  return Error();
}

}  // namespace velkor::storage
