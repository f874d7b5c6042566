#pragma once
// Crash-safe, ordered writes of one sealed file. The new content is written
// and synced into a staging file beside it ("<name>.next"), then the two names
// are swapped atomically: a reader sees the old or the new file, never a torn
// one, and a crash leaves one of them whole. Writers take a ticket at the
// moment their content is decided (under dataLock where there is one);
// whatever order they finish in, only a newer ticket replaces or removes the
// file, so it always ends holding the newest content.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "common/error.h"

namespace velkor::storage {

class OrderedFile {
 public:
  uint64_t ticket() { return ++issued_; }
  // Atomically replaces `path` with `data` unless a newer ticket already
  // wrote or removed it (then it is a no-op that reports success). Writers
  // of one file take turns.
  Error write(uint64_t ticket, const std::string& path, const std::string& data);
  // Removes `path` unless a newer ticket already wrote it. A missing file is
  // reported as the removal's error (callers decide whether that matters).
  Error remove(uint64_t ticket, const std::string& path);
  static std::string stagingPath(const std::string& path);

 private:
  std::atomic<uint64_t> issued_{0};
  std::mutex mu_;
  uint64_t done_ = 0;
};

// The outcome of persisting the in-memory record, naming the failed step.
struct PersistResult {
  enum class Step { None, Encode, Path, Seal, Write };
  Step step = Step::None;
  Error err;
  bool ok() const { return step == Step::None; }
};

}  // namespace velkor::storage
