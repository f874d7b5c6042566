#pragma once
// File primitives with errors as values (the system's error number kept for
// isNotExist). Each system implements them in src/platform/<os>/files.cpp.
#include <string>

#include "common/error.h"

namespace velkor::storage {

Result<std::string> readFile(const std::string& path);
// Creates the folder and any missing parents with mode 0755.
Error mkdirAll(const std::string& path);
// Replaces `path` with `data`, durably and atomically, readable by its owner
// only: the data is written and synced into `staging` (a file beside it),
// which then takes the place of `path`. A reader sees the old or the new
// content whole, and a crash leaves one of them.
Error replaceFile(const std::string& path, const std::string& staging, const std::string& data);
// Removes a file or an empty folder.
Error removePath(const std::string& path);

}  // namespace velkor::storage
