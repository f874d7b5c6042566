#pragma once
// What the shared test support needs from the system, one file per system
// (test_os_posix.cpp, test_os_windows.cpp).
#include <string>

namespace velkor::test::os {

// A fresh folder only this user may enter.
std::string makeTempDir();
// Sets an environment variable of this process; null removes it.
void setEnv(const char* name, const char* value);

}  // namespace velkor::test::os
