#pragma once
// A message from the page to the window shell: a bound call, an event, a
// window button, the start of a drag or a no-op. The page's text is trusted for
// nothing: a member of the wrong type, an unknown kind or a number out of
// range makes the whole message an error, never an exception.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"

namespace velkor::bridge {

struct ShellMessage {
  // Noop: answered at once and otherwise ignored; the floor of a round trip
  // through the shell's message handler, which the bridge benchmark measures.
  enum class Kind { Call, Emit, Window, Drag, Noop };
  Kind kind = Kind::Call;
  // Call: the operation. Emit: the event. Window: "minimise" or "hide".
  std::string name;
  // Call: the arguments as sent (the bridge decodes them). Emit: the data array.
  json::Json data;
  // Call: the page's number for matching the answer, when the transport
  // carries answers apart from the call (0 when absent).
  int64_t id = 0;
  // The sending document's own random id (the bridge script draws one per
  // document); answers carry it back, so that no other document takes them.
  // Empty when the page sent none.
  std::string document;
  // Drag: where the button was pressed, in view pixels, clamped to ±kMaxCoordinate.
  int x = 0;
  int y = 0;
};

inline constexpr int kMaxCoordinate = 1 << 16;
inline constexpr size_t kMaxDocumentId = 64;

// {"kind":"call","op":...,"args":[...],"id":n (optional, 1 to 2^53)}, {"kind":"emit","name":...,"data":[...]},
// {"kind":"window","op":"minimise"|"hide"}, {"kind":"drag","x":...,"y":...}, {"kind":"noop"};
// each may carry "doc": the document's id (1 to kMaxDocumentId characters).
Result<ShellMessage> parseShellMessage(std::string_view text);

}  // namespace velkor::bridge
