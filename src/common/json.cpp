#include "common/json.h"

namespace velkor::json {

Result<Json> parse(std::string_view text) {
  Result<Json> r;
  try {
    r.value = Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    r.err = Error::New(e.what());
  }
  return r;
}

std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace velkor::json
