#include "account/version.h"

#include <array>

namespace velkor {
namespace {

// Length of the white-space character at the start (or 0).
size_t spaceAt(std::string_view s, size_t i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  static const std::array<std::string_view, 6> kMulti = {"\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE3\x80\x80",
                                                         "\xE2\x80\xAF", "\xE2\x81\x9F"};
  for (auto m : kMulti) {
    if (s.substr(i, m.size()) == m) return m.size();
  }
  // U+2000..U+200A, U+2028, U+2029
  if (i + 2 < s.size() && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80) {
    const unsigned char d = static_cast<unsigned char>(s[i + 2]);
    if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9) return 3;
  }
  return 0;
}

}  // namespace

std::string trimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    const size_t n = spaceAt(s, begin);
    if (n == 0) break;
    begin += n;
  }
  s.remove_prefix(begin);
  // From the back: find the last position after which only spaces follow.
  size_t end = 0;
  for (size_t i = 0; i < s.size();) {
    const size_t n = spaceAt(s, i);
    if (n == 0) {
      ++i;
      end = i;
      // Skip UTF-8 continuation bytes of a non-space character.
      while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) end = ++i;
    } else {
      i += n;
    }
  }
  return std::string(s.substr(0, end));
}

bool isUpdateAvailable(std::string_view running, std::string_view latest) {
  if (running.substr(0, 5) == "Beta ") running.remove_prefix(5);
  const std::string current = trimSpace(running);
  const std::string newest = trimSpace(latest);
  return !newest.empty() && newest != current;
}

}  // namespace velkor
