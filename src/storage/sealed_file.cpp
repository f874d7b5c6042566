#include "storage/sealed_file.h"

#include "storage/files.h"

namespace velkor::storage {

Error OrderedFile::write(uint64_t ticket, const std::string& path, const std::string& data) {
  auto staged = StagedFile::create(path, data);
  if (!staged.ok()) return staged.err;
  std::lock_guard<std::mutex> lock(mu_);
  if (ticket < done_) return Error();  // superseded by newer content
  if (auto e = staged.value.commit()) return e;
  done_ = ticket;
  return Error();
}

Error OrderedFile::remove(uint64_t ticket, const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  if (ticket < done_) return Error();
  done_ = ticket;
  return removePath(path);
}

}  // namespace velkor::storage
