// The application data decoder: any text either fails or gives a record whose
// own encoding decodes back to the same record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "storage/app_data.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  velkor::AppData rec = velkor::AppData::defaults();
  (void)velkor::decodeAppDataInto(rec, text);  // a failed decode still leaves a whole record
  const std::string encoded = velkor::encodeAppData(rec);
  velkor::AppData again;
  if (velkor::decodeAppDataInto(again, encoded)) std::abort();
  if (velkor::encodeAppData(again) != encoded) std::abort();
  return 0;
}
