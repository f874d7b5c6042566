#include "common/constant_time.h"

namespace velkor {

bool constantTimeEqual(std::string_view given, std::string_view secret) {
  // Every byte of the secret is visited; a length mismatch is folded into the
  // same result rather than returned early.
  volatile unsigned char diff = given.size() == secret.size() ? 0 : 1;
  for (size_t i = 0; i < secret.size(); ++i) {
    const unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    diff = diff | static_cast<unsigned char>(g ^ static_cast<unsigned char>(secret[i]));
  }
  return diff == 0;
}

}  // namespace velkor
