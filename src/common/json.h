#pragma once
// JSON helpers on nlohmann-json that never throw across our code.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace velkor::json {

using Json = nlohmann::ordered_json;

// Parses a whole JSON text; malformed text is an error value, never an exception.
Result<Json> parse(std::string_view text);

// Encodes with invalid UTF-8 replaced by U+FFFD (the bridge's rule).
std::string dump(const Json& value);

}  // namespace velkor::json
