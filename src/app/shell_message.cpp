#include "app/shell_message.h"

#include <algorithm>
#include <cmath>

namespace velkor {
namespace {

ShellMessage malformed(std::string why) {
  ShellMessage m;
  m.kind = ShellMessage::Kind::Malformed;
  m.error = std::move(why);
  return m;
}

// A member that must be a string when present; absent reads as "".
bool stringMember(const json::Json& msg, const char* key, std::string& out) {
  auto it = msg.find(key);
  if (it == msg.end()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool coordinate(const json::Json& msg, const char* key, double& out) {
  auto it = msg.find(key);
  if (it == msg.end()) return true;
  if (!it->is_number()) return false;
  const double v = it->get<double>();
  if (!std::isfinite(v)) return false;
  out = std::clamp(v, -kDragRange, kDragRange);
  return true;
}

}  // namespace

ShellMessage parseShellMessage(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed.ok()) return malformed("not JSON");
  const json::Json& msg = parsed.value;
  if (!msg.is_object()) return malformed("not an object");
  std::string kind;
  if (!stringMember(msg, "kind", kind)) return malformed("kind is not a string");
  ShellMessage m;
  if (kind == "call") {
    m.kind = ShellMessage::Kind::Call;
    if (!stringMember(msg, "op", m.op)) return malformed("op is not a string");
    if (auto it = msg.find("args"); it != msg.end()) m.args = *it;
  } else if (kind == "emit") {
    m.kind = ShellMessage::Kind::Emit;
    if (!stringMember(msg, "name", m.name)) return malformed("name is not a string");
    auto it = msg.find("data");
    m.args = it != msg.end() && it->is_array() ? *it : json::Json::array();
  } else if (kind == "window") {
    m.kind = ShellMessage::Kind::Window;
    if (!stringMember(msg, "op", m.op)) return malformed("op is not a string");
  } else if (kind == "drag") {
    m.kind = ShellMessage::Kind::Drag;
    if (!coordinate(msg, "x", m.x) || !coordinate(msg, "y", m.y))
      return malformed("drag offset is not a finite number");
  } else {
    m.kind = ShellMessage::Kind::Other;
  }
  return m;
}

}  // namespace velkor
