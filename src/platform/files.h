#pragma once
// File primitives with errors as values (the system's error number kept for
// isNotExist). Each system implements them in src/platform/<os>/files.cpp.
#include <string>

#include "common/error.h"

namespace velkor::platform {

Result<std::string> readFile(const std::string& path);
// Reads a regular file of at most `maxBytes`; anything else (a FIFO, a
// device, a folder, a larger file) is refused without blocking.
Result<std::string> readRegularFile(const std::string& path, size_t maxBytes);
// Creates the folder and any missing parents with mode 0755.
Error mkdirAll(const std::string& path);
// Removes a file or an empty folder.
Error removePath(const std::string& path);

}  // namespace velkor::platform
