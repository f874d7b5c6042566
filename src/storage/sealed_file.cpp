#include "storage/sealed_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "storage/files.h"

namespace velkor::storage {
namespace {

Error sysError(const char* op, const std::string& path, int e) {
  return Error::FromErrno(e, std::string(op) + " " + path + ": " + std::strerror(e));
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

std::string OrderedFile::stagingPath(const std::string& path) { return path + ".next"; }

Error OrderedFile::write(uint64_t ticket, const std::string& path, const std::string& data) {
  std::lock_guard<std::mutex> lock(mu_);
  if (ticket < done_) return Error();  // superseded by newer content
  const std::string staging = stagingPath(path);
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
  done_ = ticket;
  return Error();
}

Error OrderedFile::remove(uint64_t ticket, const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  if (ticket < done_) return Error();
  done_ = ticket;
  // The staging file holds an earlier record: it goes too.
  ::unlink(stagingPath(path).c_str());
  return removePath(path);
}

}  // namespace velkor::storage
