#include "app/shell_message.h"

#include <gtest/gtest.h>

namespace velkor {
namespace {

using Kind = ShellMessage::Kind;

TEST(ShellMessage, ReadsWhatThePageSendsAndRefusesTheRest) {
  struct Case {
    const char* text;
    Kind kind;
    std::string op, name, args, error;
    double x = 0, y = 0;
  };
  const Case cases[] = {
      {R"({"kind":"call","op":"Login","args":["a","b"]})", Kind::Call, "Login", "", R"(["a","b"])", ""},
      {R"({"kind":"call","op":"X"})", Kind::Call, "X", "", "null", ""},  // the bridge refuses absent arguments
      {R"({"kind":"emit","name":"connected","data":[1]})", Kind::Emit, "", "connected", "[1]", ""},
      {R"({"kind":"emit","name":"e","data":{"a":1}})", Kind::Emit, "", "e", "[]", ""},
      {R"({"kind":"window","op":"hide"})", Kind::Window, "hide", "", "null", ""},
      {R"({"kind":"drag","x":10.5,"y":-3})", Kind::Drag, "", "", "null", "", 10.5, -3},
      {R"({"kind":"drag","x":1e300,"y":-1e300})", Kind::Drag, "", "", "null", "", kDragRange, -kDragRange},
      {R"({"kind":"future"})", Kind::Other, "", "", "null", ""},
      {R"({})", Kind::Other, "", "", "null", ""},
      {"", Kind::Malformed, "", "", "null", "not JSON"},
      {"[1]", Kind::Malformed, "", "", "null", "not an object"},
      {R"({"kind":1})", Kind::Malformed, "", "", "null", "kind is not a string"},
      {R"({"kind":"call","op":["Login"]})", Kind::Malformed, "", "", "null", "op is not a string"},
      {R"({"kind":"emit","name":7})", Kind::Malformed, "", "", "null", "name is not a string"},
      {R"({"kind":"window","op":null})", Kind::Malformed, "", "", "null", "op is not a string"},
      {R"({"kind":"drag","x":"1"})", Kind::Malformed, "", "", "null", "drag offset is not a finite number"},
      {R"({"kind":"drag","y":true})", Kind::Malformed, "", "", "null", "drag offset is not a finite number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ShellMessage m = parseShellMessage(c.text);
    EXPECT_EQ(m.kind, c.kind);
    EXPECT_EQ(m.error, c.error);
    if (c.kind == Kind::Malformed) continue;
    EXPECT_EQ(m.op, c.op);
    EXPECT_EQ(m.name, c.name);
    EXPECT_EQ(json::dump(m.args), c.args);
    EXPECT_EQ(m.x, c.x);
    EXPECT_EQ(m.y, c.y);
  }
}

}  // namespace
}  // namespace velkor
