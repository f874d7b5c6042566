#include "storage/sealed_file.h"

#include <cerrno>
#include <cstdlib>

#include "storage/files.h"
#include "storage/sealed_file_io.h"

namespace velkor::storage {

bool OrderedFile::isTempOf(const std::string& path, const std::string& entry, long* pid) {
  const std::string base = io::splitPath(path).base;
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

void OrderedFile::sweepLocked(const std::string& path, bool all) { io::sweepTemps(path, all); }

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
  io::Replaced r = io::replaceDurably(path, data);
  // Once the name points at the new content, older tickets may not undo it,
  // whatever a later step (the folder's sync) says.
  if (r.replaced) done_ = ticket;
  return r.err;
}

Error OrderedFile::remove(uint64_t ticket, const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  if (ticket < done_) return Error();
  done_ = ticket;
  // Leftovers of ours may hold an earlier record: they go too.
  sweepLocked(path, true);
  if (auto e = removePath(path)) return e;
  // A removal lost to a power cut would bring the token back after a logout.
  io::syncFolderOf(path);
  return Error();
}

}  // namespace velkor::storage
