#include "platform/instance_lock.h"

#include <windows.h>

#include "common/log.h"
#include "platform/folders.h"
#include "platform/windows/win_error.h"

namespace velkor::platform {
namespace {

// The lock is the open handle: it lets others read and write the file but not
// delete it, so a second start's delete fails while this process lives, and
// nothing blocks once it has ended.
class FileInstanceLock : public InstanceLock {
 public:
  FileInstanceLock(HANDLE h, std::wstring path) : h_(h), path_(std::move(path)) {}
  ~FileInstanceLock() override { release(); }

  void release() override {
    if (h_ == INVALID_HANDLE_VALUE) return;
    if (!CloseHandle(h_)) log::linef("failed to close instance lock file: %s", win::lastError().message().c_str());
    h_ = INVALID_HANDLE_VALUE;
    if (!DeleteFileW(path_.c_str())) {
      log::linef("failed to remove instance lock file: %s", win::lastError().message().c_str());
    }
  }

 private:
  HANDLE h_;
  std::wstring path_;
};

bool missing(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

}  // namespace

LockAttempt acquireInstanceLock(const std::string& folder, const std::string& name) {
  LockAttempt out;
  const std::string path = folder + "\\" + name + ".lock";
  const std::wstring wide = win::widen(path);
  if (!DeleteFileW(wide.c_str()) && !missing(GetLastError())) {
    out.heldElsewhere = true;
    return out;
  }
  HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    // Another start created it between our delete and our create.
    if (code == ERROR_FILE_EXISTS || code == ERROR_SHARING_VIOLATION) {
      out.heldElsewhere = true;
      return out;
    }
    out.err = win::fromCode(code, "open " + path);
    return out;
  }
  out.lock = std::make_unique<FileInstanceLock>(h, wide);
  return out;
}

// The user's temporary folder is the user's own on Windows: the plain lock
// name serves.
LockAttempt acquireUserInstanceLock() { return acquireInstanceLock(Folders::userRuntimeDir()); }

}  // namespace velkor::platform
