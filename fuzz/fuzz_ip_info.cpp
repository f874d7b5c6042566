// The reader of IP-information replies.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "probes/ip_lookup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  velkor::UniversalIPInfo info;
  if (!velkor::readUniversalIPInfo(body, info)) (void)velkor::countryCodeOf(info);
  std::string ip;
  (void)velkor::readFallbackIP(body, ip);
  auto reply = velkor::parseIPReply(body);
  if (reply.ok() && reply.value.Query.empty()) std::abort();  // a usable answer has an address
  return 0;
}
