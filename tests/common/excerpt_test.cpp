// Reply bodies as they appear in errors and log lines.
#include "common/excerpt.h"

#include <gtest/gtest.h>

namespace velkor {
namespace {

TEST(BodyExcerpt, CutsShortAndSpellsOutControls) {
  struct Case {
    const char* name;
    std::string body;
    size_t max;
    std::string want;
  };
  const std::string cyrillic = "\xd0\xbe\xd1\x88\xd0\xb8\xd0\xb1\xd0\xba\xd0\xb0";  // six two-byte letters
  const Case cases[] = {
      {"printable text unchanged", R"({"error":"busy"} \u00e9 é)", 200, R"({"error":"busy"} \u00e9 é)"},
      {"empty", "", 200, ""},
      {"line breaks cannot forge a log line", "boom\r\n2026/01/01 00:00:00 forged", 200,
       "boom\\r\\n2026/01/01 00:00:00 forged"},
      {"other controls", std::string("a\tb\0c\x1b[2J\x7f", 10), 200, "a\\tb\\x00c\\x1b[2J\\x7f"},
      {"C1 control (CSI)", "x\xc2\x9b" "31m", 200, "x\\u009b31m"},
      {"long body cut with its size", std::string(300, 'a'), 200, std::string(200, 'a') + "... (300 bytes)"},
      {"exactly at the limit", std::string(200, 'a'), 200, std::string(200, 'a')},
      {"cut never splits a letter", cyrillic, 5, "\xd0\xbe\xd1\x88... (12 bytes)"},
      {"cut inside a four-byte letter", "ab\xf0\x9f\x98\x80", 4, "ab... (6 bytes)"},
  };
  for (const auto& c : cases) EXPECT_EQ(bodyExcerpt(c.body, c.max), c.want) << c.name;
}

}  // namespace
}  // namespace velkor
