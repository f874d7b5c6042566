#include "storage/sealed_file.h"

#include "storage/files.h"

namespace velkor::storage {

std::string OrderedFile::stagingPath(const std::string& path) { return path + ".next"; }

Error OrderedFile::write(uint64_t ticket, const std::string& path, const std::string& data) {
  std::lock_guard<std::mutex> lock(mu_);
  if (ticket < done_) return Error();  // superseded by newer content
  if (auto e = replaceFile(path, stagingPath(path), data)) return e;
  done_ = ticket;
  return Error();
}

Error OrderedFile::remove(uint64_t ticket, const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  if (ticket < done_) return Error();
  done_ = ticket;
  // The staging file holds an earlier record: it goes too.
  removePath(stagingPath(path));
  return removePath(path);
}

}  // namespace velkor::storage
