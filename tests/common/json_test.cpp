// Text that is not valid UTF-8 crosses the bridge with one U+FFFD in place of
// each byte that does not belong to a well-formed sequence.
#include "common/json.h"

#include <gtest/gtest.h>

namespace velkor::json {
namespace {

TEST(JsonDump, EachStrayByteBecomesOneReplacementCharacter) {
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"valid text unchanged", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"truncated 3-byte sequence before ASCII", "\xE2\x82" "A", R + R + "A"},
      {"truncated 4-byte sequence before ASCII", "\xF0\x9F\x98" "B", R + R + R + "B"},
      {"truncated sequence at the end", "x\xE2\x82", "x" + R + R},
      {"Latin-1 byte", "caf\xE9!", "caf" + R + "!"},
      {"lone continuation bytes", "\x80\xBF", R + R},
      {"overlong encoding", "\xC0\xAF", R + R},
      {"overlong 3-byte form", "\xE0\x80\xAF", R + R + R},
      {"surrogate", "\xED\xA0\x80", R + R + R},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
      {"bytes never used", "\xFE\xFF", R + R},
      {"a valid sequence right after a broken one", "\xE2\xE2\x82\xAC", R + "\xE2\x82\xAC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dump(Json(c.in)), "\"" + c.out + "\"");
    // Keys and nested values alike.
    Json nested = Json::object();
    nested[c.in] = Json::array({c.in, 1});
    EXPECT_EQ(dump(nested), "{\"" + c.out + "\":[\"" + c.out + "\",1]}");
  }
}

}  // namespace
}  // namespace velkor::json
