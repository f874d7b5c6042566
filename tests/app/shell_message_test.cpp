// The page's messages to the window shell: what is accepted, and that any
// malformed one is an error value, never an exception or a wild number.
#include "app/shell_message.h"

#include <gtest/gtest.h>

namespace velkor::bridge {
namespace {

using Kind = ShellMessage::Kind;

TEST(ShellMessage, WellFormedMessagesParse) {
  auto call = parseShellMessage(R"({"kind":"call","op":"SetMiniMode","args":[true]})");
  ASSERT_TRUE(call.ok());
  EXPECT_EQ(call.value.kind, Kind::Call);
  EXPECT_EQ(call.value.name, "SetMiniMode");
  EXPECT_EQ(call.value.data, json::Json::array({true}));
  EXPECT_EQ(call.value.id, 0);
  EXPECT_EQ(parseShellMessage(R"({"kind":"call","op":"X","id":9007199254740992})").value.id, int64_t(1) << 53);
  // The arguments go to the bridge as sent; it rejects what does not decode.
  EXPECT_EQ(parseShellMessage(R"({"kind":"call","op":"X","args":{"a":1}})").value.data, json::Json({{"a", 1}}));

  // The document's id comes back with the answer; any kind may carry it.
  EXPECT_EQ(parseShellMessage(R"({"kind":"call","op":"X","id":1,"doc":"9f0c"})").value.document, "9f0c");
  EXPECT_EQ(parseShellMessage(R"({"kind":"noop","doc":"9f0c"})").value.document, "9f0c");
  EXPECT_EQ(call.value.document, "");

  auto emit = parseShellMessage(R"({"kind":"emit","name":"app:status","data":["connected"]})");
  ASSERT_TRUE(emit.ok());
  EXPECT_EQ(emit.value.kind, Kind::Emit);
  EXPECT_EQ(emit.value.name, "app:status");
  EXPECT_EQ(emit.value.data, json::Json::array({"connected"}));
  EXPECT_EQ(parseShellMessage(R"({"kind":"emit","name":"x"})").value.data, json::Json::array());

  auto hide = parseShellMessage(R"({"kind":"window","op":"hide"})");
  ASSERT_TRUE(hide.ok());
  EXPECT_EQ(hide.value.kind, Kind::Window);
  EXPECT_EQ(hide.value.name, "hide");

  auto noop = parseShellMessage(R"({"kind":"noop"})");
  ASSERT_TRUE(noop.ok());
  EXPECT_EQ(noop.value.kind, Kind::Noop);

  struct Drag {
    const char* text;
    int x, y;
  };
  const Drag drags[] = {
      {R"({"kind":"drag","x":12.7,"y":30})", 12, 30},
      {R"({"kind":"drag","x":1e308,"y":-1e308})", kMaxCoordinate, -kMaxCoordinate},
      {R"({"kind":"drag","x":18446744073709551615,"y":-9223372036854775808})", kMaxCoordinate, -kMaxCoordinate},
  };
  for (const auto& d : drags) {
    SCOPED_TRACE(d.text);
    auto m = parseShellMessage(d.text);
    ASSERT_TRUE(m.ok()) << m.err.message();
    EXPECT_EQ(m.value.kind, Kind::Drag);
    EXPECT_EQ(m.value.x, d.x);
    EXPECT_EQ(m.value.y, d.y);
  }
}

TEST(ShellMessage, MalformedMessagesAreErrors) {
  const char* bad[] = {
      "",
      "not json",
      "[object Object]",
      "[]",
      "\"call\"",
      "null",
      R"({"kind":"drag","x":1e999,"y":0})",
      R"({})",
      R"({"kind":7})",
      R"({"kind":["call"]})",
      R"({"kind":"nothing"})",
      R"({"kind":"Noop"})",
      R"({"kind":"call"})",
      R"({"kind":"call","op":42})",
      R"({"kind":"call","op":null,"args":[]})",
      R"({"kind":"emit"})",
      R"({"kind":"emit","name":{"a":1}})",
      R"({"kind":"emit","name":"app:status","data":"connected"})",
      R"({"kind":"emit","name":"app:status","data":{"0":"connected"}})",
      R"({"kind":"window"})",
      R"({"kind":"window","op":"close"})",
      R"({"kind":"call","op":"X","doc":7})",
      R"({"kind":"call","op":"X","doc":""})",
      R"({"kind":"noop","doc":null})",
      R"({"kind":"call","op":"X","doc":"0123456789012345678901234567890123456789012345678901234567890123x"})",
      R"({"kind":"window","op":true})",
      R"({"kind":"drag"})",
      R"({"kind":"drag","x":"1","y":2})",
      R"({"kind":"drag","x":1,"y":null})",
      R"({"kind":"drag","x":[1],"y":2})",
      R"({"kind":"call","op":"X","id":0})",
      R"({"kind":"call","op":"X","id":-3})",
      R"({"kind":"call","op":"X","id":1.5})",
      R"({"kind":"call","op":"X","id":"7"})",
      R"({"kind":"call","op":"X","id":9007199254740993})",
      R"({"kind":"call","op":"X","id":18446744073709551615})",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    auto m = parseShellMessage(text);
    EXPECT_FALSE(m.ok());
    EXPECT_FALSE(m.err.message().empty());
  }
}

}  // namespace
}  // namespace velkor::bridge
