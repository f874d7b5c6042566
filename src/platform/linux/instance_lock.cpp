#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/log.h"
#include "platform/folders.h"
#include "platform/instance_lock.h"

namespace velkor::platform {
namespace {

class FlockInstanceLock : public InstanceLock {
 public:
  FlockInstanceLock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~FlockInstanceLock() override { release(); }

  void release() override {
    if (fd_ < 0) return;
    // Unlink while still holding the lock so no other process can lock the
    // doomed file and believe it is the only instance.
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
      log::linef("failed to remove instance lock file: %s", Error::FromErrno(errno, "unlink").message().c_str());
    }
    if (::close(fd_) != 0) {
      log::linef("failed to close instance lock file: %s", Error::FromErrno(errno, "close").message().c_str());
    }
    fd_ = -1;
  }

 private:
  int fd_;
  std::string path_;
};

}  // namespace

LockAttempt acquireInstanceLock(const std::string& folder, const std::string& name) {
  LockAttempt out;
  const std::string path = folder + "/" + name + ".lock";
  // A holder may unlink the file between our open and our flock; then we hold
  // a lock on a dead file and must try again with the new one.
  for (int attempt = 0; attempt < 100; ++attempt) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      out.err = Error::FromErrno(errno, "open " + path);
      return out;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      int e = errno;
      ::close(fd);
      if (e == EWOULDBLOCK) {
        out.heldElsewhere = true;
        return out;
      }
      out.err = Error::FromErrno(e, "flock " + path);
      return out;
    }
    struct stat held {}, named {};
    if (::fstat(fd, &held) != 0) {
      out.err = Error::FromErrno(errno, "stat " + path);
      ::close(fd);
      return out;
    }
    if (::lstat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
      if (!S_ISREG(held.st_mode)) {
        ::close(fd);
        out.err = Error::New("open " + path + ": not a regular file");
        return out;
      }
      // In a shared folder another user may have planted the file first.
      if (held.st_uid != ::geteuid()) {
        ::close(fd);
        out.err = Error::New("open " + path + ": owned by another user");
        return out;
      }
      out.lock = std::make_unique<FlockInstanceLock>(fd, path);
      return out;
    }
    ::close(fd);
  }
  out.err = Error::New("open " + path + ": lock file keeps changing");
  return out;
}

LockAttempt acquireUserInstanceLock() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime) return acquireInstanceLock(runtime);
  return acquireInstanceLock(Folders::userRuntimeDir(),
                             std::string(kInstanceLockName) + "-" + std::to_string(::geteuid()));
}

}  // namespace velkor::platform
