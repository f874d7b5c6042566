#include "storage/files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velkor::storage {
namespace {

Error sysError(const char* op, const std::string& path, int e) {
  return Error::FromErrno(e, std::string(op) + " " + path + ": " + std::strerror(e));
}

std::string dirOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Fills the staging file in place and syncs it.
Error fillStaging(const std::string& staging, const std::string& data) {
  int fd = ::open(staging.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return sysError("open", staging, errno);
  auto fail = [&](const char* op) {
    const int e = errno;
    ::close(fd);
    return sysError(op, staging, e);
  };
  if (::fchmod(fd, 0600) != 0) return fail("chmod");
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::pwrite(fd, data.data() + off, data.size() - off, static_cast<off_t>(off));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    off += static_cast<size_t>(n);
  }
  if (::ftruncate(fd, static_cast<off_t>(data.size())) != 0) return fail("truncate");
  if (::fdatasync(fd) != 0) return fail("sync");
  if (::close(fd) != 0) return sysError("close", staging, errno);
  return Error();
}

}  // namespace

Result<std::string> readFile(const std::string& path) {
  Result<std::string> r;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    r.err = sysError("open", path, errno);
    return r;
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      r.err = sysError("read", path, errno);
      ::close(fd);
      return r;
    }
    if (n == 0) break;
    r.value.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return r;
}

Error mkdirAll(const std::string& path) {
  if (path.empty()) return Error::FromErrno(ENOENT, "mkdir : " + std::string(std::strerror(ENOENT)));
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return sysError("mkdir", path, ENOTDIR);
  }
  const std::string parent = dirOf(path);
  if (parent != path && parent != "." && parent != "/") {
    if (auto e = mkdirAll(parent)) return e;
  }
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return sysError("mkdir", path, errno);
  return Error();
}

Error replaceFile(const std::string& path, const std::string& staging, const std::string& data) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return sysError("rename", path, EISDIR);
  if (auto e = fillStaging(staging, data)) {
    ::unlink(staging.c_str());
    return e;
  }
  // Swapping the two names keeps both inodes: the next write refills the old
  // one in place instead of creating and freeing a file every time.
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) != 0) {
    const int e = errno;
    if (e != ENOENT && e != EINVAL && e != ENOSYS) return sysError("rename", path, e);
    if (::rename(staging.c_str(), path.c_str()) != 0) return sysError("rename", path, errno);
  }
  return Error();
}

Error removePath(const std::string& path) {
  if (::remove(path.c_str()) != 0) return sysError("remove", path, errno);
  return Error();
}

}  // namespace velkor::storage
