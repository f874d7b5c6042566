#include "app/shell_message.h"

#include <algorithm>
#include <cmath>

namespace velkor::bridge {
namespace {

// The member `key` as a text, or nullptr when it is missing or not a text.
const std::string* text(const json::Json& msg, const char* key) {
  auto it = msg.find(key);
  if (it == msg.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

bool coordinate(const json::Json& msg, const char* key, int& out) {
  auto it = msg.find(key);
  if (it == msg.end() || !it->is_number()) return false;
  const double v = it->get<double>();
  if (!std::isfinite(v)) return false;
  out = static_cast<int>(std::clamp(v, double(-kMaxCoordinate), double(kMaxCoordinate)));
  return true;
}

Result<ShellMessage> fail(const char* why) { return {{}, Error::New(why)}; }

}  // namespace

Result<ShellMessage> parseShellMessage(std::string_view text_) {
  auto parsed = json::parse(text_);
  if (!parsed.ok()) return fail("not JSON");
  const json::Json& msg = parsed.value;
  if (!msg.is_object()) return fail("not a JSON object");
  const std::string* kind = text(msg, "kind");
  if (!kind) return fail("no kind");

  Result<ShellMessage> r;
  ShellMessage& m = r.value;
  if (auto doc = msg.find("doc"); doc != msg.end()) {
    if (!doc->is_string() || doc->get_ref<const std::string&>().empty() ||
        doc->get_ref<const std::string&>().size() > kMaxDocumentId)
      return fail("bad document id");
    m.document = doc->get<std::string>();
  }
  if (*kind == "call") {
    const std::string* op = text(msg, "op");
    if (!op) return fail("call without an operation name");
    m.kind = ShellMessage::Kind::Call;
    m.name = *op;
    auto args = msg.find("args");
    m.data = args == msg.end() ? json::Json::array() : *args;
    auto id = msg.find("id");
    if (id != msg.end()) {
      // A whole number the page's own numbers can hold exactly.
      if (!id->is_number_integer() || id->get<int64_t>() < 1 || id->get<int64_t>() > (int64_t(1) << 53))
        return fail("call with a bad id");
      m.id = id->get<int64_t>();
    }
  } else if (*kind == "emit") {
    const std::string* name = text(msg, "name");
    if (!name) return fail("event without a name");
    auto data = msg.find("data");
    if (data != msg.end() && !data->is_array()) return fail("event data is not an array");
    m.kind = ShellMessage::Kind::Emit;
    m.name = *name;
    m.data = data == msg.end() ? json::Json::array() : *data;
  } else if (*kind == "window") {
    const std::string* op = text(msg, "op");
    if (!op || (*op != "minimise" && *op != "hide")) return fail("unknown window operation");
    m.kind = ShellMessage::Kind::Window;
    m.name = *op;
  } else if (*kind == "drag") {
    if (!coordinate(msg, "x", m.x) || !coordinate(msg, "y", m.y)) return fail("drag without a position");
    m.kind = ShellMessage::Kind::Drag;
  } else if (*kind == "noop") {
    m.kind = ShellMessage::Kind::Noop;
  } else {
    return fail("unknown kind");
  }
  return r;
}

}  // namespace velkor::bridge
