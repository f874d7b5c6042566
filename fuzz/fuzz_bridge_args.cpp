// The bridge's argument decoder: the first byte picks the operation, the rest
// is the JSON text of the argument array.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/bridge.h"
#include "common/json.h"

namespace {
const char* const kOperations[] = {"StartupCheck",  "Login",          "DeleteSessionWithCredentials",
                                   "SaveAppData",   "SetMiniMode",    "BrowserOpenURL",
                                   "GetCoreStatus", "NoSuchOperation"};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const char* op = kOperations[data[0] % (sizeof kOperations / sizeof *kOperations)];
  auto args = velkor::json::parse(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  if (!args.ok()) return 0;
  auto out = velkor::bridge::checkCall(op, args.value);
  if (out.status != velkor::bridge::Status::Ok && out.error.empty()) std::abort();  // a refusal says why
  (void)velkor::json::dump(velkor::bridge::envelope(out));
  return 0;
}
