#include <cstdlib>

#include "platform/languages.h"

namespace velkor::platform {

std::vector<std::string> preferredLanguages() {
  return languagesFromEnvironment([](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v ? v : "");
  });
}

}  // namespace velkor::platform
