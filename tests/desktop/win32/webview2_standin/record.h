#pragma once
// What the stand-in cannot show, as JSON lines in VELKOR_TEST_WEBVIEW2_RECORD.
#include "common/json.h"

namespace velkor::standin {
// Adds "ms" (since the stand-in loaded) and "call"; flushed per line.
void record(const char* call, json::Json fields = json::Json::object());

// While it lives, every line recorded on this thread has "inHandler": the
// event whose handlers run. The runtime asks hosts to leave a handler before
// doing long work (a new view after a failure), and this is how a test sees it.
class InHandler {
 public:
  explicit InHandler(const char* event);
  ~InHandler();
  InHandler(const InHandler&) = delete;
  InHandler& operator=(const InHandler&) = delete;

 private:
  const char* outer_;
};
}  // namespace velkor::standin
