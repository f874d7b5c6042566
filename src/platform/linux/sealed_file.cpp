#include "storage/sealed_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "storage/files.h"

namespace velkor::storage {
namespace {

// A temporary file older than this cannot belong to a live save, which holds
// it for milliseconds: it is removed even if its process id was reused.
constexpr time_t kStaleAfterSeconds = 600;

Error sysError(const char* op, const std::string& path, int e) {
  return Error::FromErrno(e, std::string(op) + " " + path + ": " + std::strerror(e));
}

struct PathParts {
  std::string dir, base;
};

PathParts splitPath(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return PathParts{std::string("."), path};
  return PathParts{slash == 0 ? std::string("/") : path.substr(0, slash), path.substr(slash + 1)};
}

std::string tempName(const std::string& base) {
  uint64_t r = 0;
  if (::getrandom(&r, sizeof r, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof r)) {
    static std::atomic<uint64_t> seq{0};
    r = (static_cast<uint64_t>(::time(nullptr)) << 20) ^ ++seq;  // O_EXCL still guards uniqueness
  }
  return strformat(".%s.%ld-%016llx.tmp", base.c_str(), static_cast<long>(::getpid()),
                   static_cast<unsigned long long>(r));
}

bool processGone(long pid) { return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    const int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_;
};

// Writes all of `data` into a fresh file in the folder and syncs it; the
// file's name goes to `name`.
Error writeFresh(int dirFd, const std::string& dir, const std::string& base, const std::string& data,
                 std::string& name) {
  int raw = -1;
  for (int tries = 0; raw < 0; ++tries) {
    name = tempName(base);
    raw = ::openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (raw < 0 && (errno != EEXIST || tries > 8)) {
      const int e = errno;
      name.clear();
      return sysError("open", dir + "/" + base, e);
    }
  }
  Fd fd(raw);
  auto fail = [&](const char* op) {
    const int e = errno;
    return sysError(op, dir + "/" + name, e);
  };
  // The mode given to open is narrowed by the umask only; 0600 is already the narrowest.
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd.get(), data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    off += static_cast<size_t>(n);
  }
  if (::fdatasync(fd.get()) != 0) return fail("sync");
  if (::close(fd.release()) != 0) return fail("close");
  return Error();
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
  // Older versions refilled "<name>.next" with the earlier record.
  ::unlink((path + ".next").c_str());
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  const long self = static_cast<long>(::getpid());
  const time_t now = ::time(nullptr);
  while (const dirent* ent = ::readdir(d)) {
    long pid = 0;
    if (!isTempOf(path, ent->d_name, &pid)) continue;
    bool stale = all;
    if (!stale && pid != self) {
      struct stat st {};
      stale = processGone(pid) || (::fstatat(::dirfd(d), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                                   now - st.st_mtime > kStaleAfterSeconds);
    }
    if (stale) ::unlinkat(::dirfd(d), ent->d_name, 0);
  }
  ::closedir(d);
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
  Fd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.get() < 0) return sysError("open", dir, errno);
  std::string name;
  if (auto e = writeFresh(dirFd.get(), dir, base, data, name)) {
    if (!name.empty()) ::unlinkat(dirFd.get(), name.c_str(), 0);
    return e;
  }
  if (::renameat(dirFd.get(), name.c_str(), dirFd.get(), base.c_str()) != 0) {
    const int e = errno;
    ::unlinkat(dirFd.get(), name.c_str(), 0);
    return sysError("rename", path, e);
  }
  // The name now points at the new content, whatever the folder sync says.
  done_ = ticket;
  if (::fsync(dirFd.get()) != 0) return sysError("sync", dir, errno);
  return Error();
}

Error OrderedFile::remove(uint64_t ticket, const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  if (ticket < done_) return Error();
  done_ = ticket;
  // Leftovers of ours may hold an earlier record: they go too.
  sweepLocked(path, true);
  if (auto e = removePath(path)) return e;
  // A removal lost to a power cut would bring the token back after a logout.
  const auto [dir, base] = splitPath(path);
  Fd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.get() >= 0) (void)::fsync(dirFd.get());
  return Error();
}

}  // namespace velkor::storage
