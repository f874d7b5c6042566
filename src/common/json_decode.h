#pragma once
// Decoding JSON objects into existing records: each member that names a field
// replaces it, absent members keep it, unknown members are ignored, null
// leaves scalar fields unchanged, and a wrong-typed member keeps its field
// while the others still apply; the first such member is the error.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"

namespace velkor::json {

const char* typeName(const Json& v);
Error typeError(const Json& v, const std::string& field, const char* want);

struct Decoder {
  Error first;
  void keep(Error e) {
    if (e && !first) first = std::move(e);
  }
  void str(const Json& v, std::string& out, const std::string& field);
  void boolean(const Json& v, bool& out, const std::string& field);
  void i64(const Json& v, int64_t& out, const std::string& field);
};

// Parses `text` and hands each member of the top-level object to `member`.
// Bare null succeeds and changes nothing; any other non-object fails.
Error decodeObject(std::string_view text, const char* record,
                   const std::function<void(Decoder&, const std::string&, const Json&)>& member);

}  // namespace velkor::json
