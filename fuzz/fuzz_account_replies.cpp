// Every reply decoder of the account service on the same text.
#include <cstdint>
#include <string_view>

#include "account/replies.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  velkor::ApiResponse api;
  (void)velkor::decodeReply(text, api);
  velkor::AppSettingsResponse settings;
  (void)velkor::decodeReply(text, settings);
  velkor::SessionNameResponse session;
  (void)velkor::decodeReply(text, session);
  velkor::UserInfoResponse user;
  (void)velkor::decodeReply(text, user);
  if (!user.User.is_discarded()) (void)velkor::json::dump(user.User);  // kept whole, written back later
  velkor::LocationsResponse locations;
  (void)velkor::decodeReply(text, locations);
  return 0;
}
