#include "platform/linux/folder_secrets_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "build_config.h"

namespace velkor::platform {
namespace {

// Reads a value file; nullopt-like (errnum ENOENT) when it does not exist.
Result<std::string> readValueFile(int dirFd, const std::string& dir, const std::string& file) {
  Result<std::string> r;
  int fd = ::openat(dirFd, file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    const int e = errno;
    r.err = Error::FromErrno(e, "open " + dir + "/" + file + ": " + std::strerror(e));
    return r;
  }
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      r.err = Error::FromErrno(e, "read " + dir + "/" + file + ": " + std::strerror(e));
      break;
    }
    if (n == 0) break;
    r.value.append(buf, static_cast<size_t>(n));
    if (r.value.size() > (1u << 20)) {
      r.err = Error::New("value " + file + " is too large");
      break;
    }
  }
  ::close(fd);
  return r;
}

class FolderKey final : public SecretsKey {
 public:
  FolderKey(int fd, std::string dir) : fd_(fd), dir_(std::move(dir)) {}
  ~FolderKey() override { ::close(fd_); }

  Result<std::string> readString(const std::string& name) override {
    for (const char* ext : {".sz", ".expand_sz"}) {
      auto r = readValueFile(fd_, dir_, name + ext);
      // A value written with `echo` ends in one newline that is not part of it.
      if (r.ok() && !r.value.empty() && r.value.back() == '\n') r.value.pop_back();
      if (r.ok() || r.err.errnum() != ENOENT) return r;
    }
    return missingOrWrongType(name, {".bin"}, "string");
  }

  Result<std::string> readBinary(const std::string& name) override {
    auto r = readValueFile(fd_, dir_, name + ".bin");
    if (r.ok() || r.err.errnum() != ENOENT) return r;
    return missingOrWrongType(name, {".sz", ".expand_sz"}, "binary");
  }

 private:
  Result<std::string> missingOrWrongType(const std::string& name, std::initializer_list<const char*> others,
                                         const char* wanted) {
    Result<std::string> r;
    for (const char* ext : others) {
      if (::faccessat(fd_, (name + ext).c_str(), F_OK, AT_SYMLINK_NOFOLLOW) == 0) {
        r.err = Error::New(strformat("value %s is not of %s type", name.c_str(), wanted));
        return r;
      }
    }
    r.err = Error::FromErrno(ENOENT, strformat("value %s not found in %s", name.c_str(), dir_.c_str()));
    return r;
  }

  int fd_;
  std::string dir_;
};

class FolderStore final : public SecretsStore {
 public:
  explicit FolderStore(std::string folder) : folder_(std::move(folder)) {}
  Result<std::unique_ptr<SecretsKey>> open() override {
    Result<std::unique_ptr<SecretsKey>> r;
    int fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      const int e = errno;
      r.err = Error::FromErrno(e, "open " + folder_ + ": " + std::strerror(e));
      return r;
    }
    r.value = std::make_unique<FolderKey>(fd, folder_);
    return r;
  }

 private:
  std::string folder_;
};

}  // namespace

std::shared_ptr<SecretsStore> makeFolderSecretsStore(std::string folder) {
  return std::make_shared<FolderStore>(std::move(folder));
}

std::string defaultSecretsFolder() {
  if (const char* v = std::getenv("VELKOR_SECRETS_DIR"); v && *v) return v;
  return build::kSecretsDir;
}

}  // namespace velkor::platform
