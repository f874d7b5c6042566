#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "build_config.h"
#include "platform/folders.h"

namespace velkor::platform {
namespace {
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}
}  // namespace

std::string Folders::programDataBase() {
  std::string v = env("ProgramData");
  return v.empty() ? std::string(build::kProgramDataDefault) : v;
}

std::string Folders::userConfigBase() {
  if (auto v = env("AppData"); !v.empty()) return v;
  if (auto v = env("XDG_CONFIG_HOME"); !v.empty()) return v;
  std::string home = env("HOME");
  if (home.empty()) {
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) home = pw->pw_dir;
  }
  return home.empty() ? std::string() : home + "/.config";
}

std::string Folders::userRuntimeDir() {
  if (auto v = env("XDG_RUNTIME_DIR"); !v.empty()) return v;
  if (auto v = env("TMPDIR"); !v.empty()) return v;
  return "/tmp";
}

}  // namespace velkor::platform
