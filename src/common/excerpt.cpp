#include "common/excerpt.h"

#include <cstdio>

namespace velkor {

std::string bodyExcerpt(std::string_view body, size_t maxBytes) {
  size_t end = body.size();
  if (end > maxBytes) {
    end = maxBytes;
    // Back off to the lead byte of a sequence the cut would split.
    for (int i = 0; i < 3 && end > 0 && (static_cast<unsigned char>(body[end]) & 0xC0) == 0x80; ++i) --end;
  }
  std::string out;
  out.reserve(end + 16);
  char buf[8];
  for (size_t i = 0; i < end; ++i) {
    const auto c = static_cast<unsigned char>(body[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else if (c == 0xC2 && i + 1 < end && static_cast<unsigned char>(body[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(body[i + 1]) <= 0x9F) {
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned char>(body[i + 1]));
      out += buf;
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  if (end < body.size()) out += "... (" + std::to_string(body.size()) + " bytes)";
  return out;
}

}  // namespace velkor
