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

// Encodes with each byte that does not belong to a well-formed UTF-8
// sequence replaced by U+FFFD (the bridge's rule), in keys and values alike.
std::string dump(const Json& value);

bool validUtf8(std::string_view s);
// `s` with each byte outside a well-formed UTF-8 sequence replaced by U+FFFD.
std::string toValidUtf8(std::string_view s);

}  // namespace velkor::json
