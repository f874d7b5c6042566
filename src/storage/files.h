#pragma once
// File primitives with errors as values (errno kept for isNotExist).
#include <string>

#include "common/error.h"

namespace velkor::storage {

Result<std::string> readFile(const std::string& path);
// Creates the folder and any missing parents with mode 0755.
Error mkdirAll(const std::string& path);
// Removes a file or an empty folder.
Error removePath(const std::string& path);

// Writes `data` to a temporary file beside `path` (mode 0600) and syncs it;
// commit() renames it over `path` and syncs the folder, discard() drops it.
// No reader ever sees a half-written file; a crash never leaves a torn one.
class StagedFile {
 public:
  static Result<StagedFile> create(const std::string& path, const std::string& data);
  StagedFile() = default;
  StagedFile(StagedFile&& o) noexcept;
  StagedFile& operator=(StagedFile&& o) noexcept;
  ~StagedFile();
  Error commit();
  void discard();

 private:
  std::string path_;
  std::string temp_;
};

// Removes temporary files that StagedFile left for `name` in `dir`.
void removeStaged(const std::string& dir, const std::string& name);

// create() + commit().
Error writeFileAtomic(const std::string& path, const std::string& data);

}  // namespace velkor::storage
