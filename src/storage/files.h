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

}  // namespace velkor::storage
