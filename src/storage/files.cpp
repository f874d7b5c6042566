#include "storage/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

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

Error removePath(const std::string& path) {
  if (::remove(path.c_str()) != 0) return sysError("remove", path, errno);
  return Error();
}

Result<StagedFile> StagedFile::create(const std::string& path, const std::string& data) {
  Result<StagedFile> r;
  std::string tmpl = path + ".tmp-XXXXXX";
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) {
    r.err = sysError("open", path, errno);
    return r;
  }
  auto fail = [&](const char* op, int e) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    r.err = sysError(op, path, e);
    return std::move(r);
  };
  if (::fchmod(fd, 0600) != 0) return fail("chmod", errno);  // whatever the umask
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    off += static_cast<size_t>(n);
  }
  // fdatasync also writes the size and the blocks a reader needs; the
  // rename that follows is what makes the new file visible.
  if (::fdatasync(fd) != 0) return fail("sync", errno);
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmpl.c_str());
    r.err = sysError("close", path, e);
    return r;
  }
  r.value.path_ = path;
  r.value.temp_ = std::move(tmpl);
  return r;
}

StagedFile::StagedFile(StagedFile&& o) noexcept : path_(std::move(o.path_)), temp_(std::move(o.temp_)) {
  o.temp_.clear();
}

StagedFile& StagedFile::operator=(StagedFile&& o) noexcept {
  if (this != &o) {
    discard();
    path_ = std::move(o.path_);
    temp_ = std::move(o.temp_);
    o.temp_.clear();
  }
  return *this;
}

StagedFile::~StagedFile() { discard(); }

Error StagedFile::commit() {
  if (temp_.empty()) return Error::New("nothing staged for " + path_);
  if (::rename(temp_.c_str(), path_.c_str()) != 0) {
    int e = errno;
    discard();
    return sysError("rename", path_, e);
  }
  temp_.clear();
  // The data was synced before the rename; the rename itself reaches the disk
  // with the next journal commit. Old or new content, never a torn file.
  return Error();
}

void StagedFile::discard() {
  if (!temp_.empty()) {
    ::unlink(temp_.c_str());
    temp_.clear();
  }
}

void removeStaged(const std::string& dir, const std::string& name) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  const std::string prefix = name + ".tmp-";
  while (dirent* e = ::readdir(d)) {
    if (std::string_view(e->d_name).rfind(prefix, 0) == 0) ::unlinkat(::dirfd(d), e->d_name, 0);
  }
  ::closedir(d);
}

Error writeFileAtomic(const std::string& path, const std::string& data) {
  auto staged = StagedFile::create(path, data);
  if (!staged.ok()) return staged.err;
  return staged.value.commit();
}

}  // namespace velkor::storage
