#include "common/json_decode.h"

#include <limits>

namespace velkor::json {

const char* typeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    default: return "number";
  }
}

Error typeError(const Json& v, const std::string& field, const char* want) {
  return Error::New(strformat("json: cannot unmarshal %s into field %s of type %s", typeName(v), field.c_str(), want));
}

void Decoder::str(const Json& v, std::string& out, const std::string& field) {
  if (v.is_null()) return;
  if (!v.is_string()) return keep(typeError(v, field, "string"));
  out = v.get<std::string>();
}

void Decoder::boolean(const Json& v, bool& out, const std::string& field) {
  if (v.is_null()) return;
  if (!v.is_boolean()) return keep(typeError(v, field, "bool"));
  out = v.get<bool>();
}

void Decoder::i64(const Json& v, int64_t& out, const std::string& field) {
  if (v.is_null()) return;
  if (v.is_number_unsigned()) {
    if (v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return keep(typeError(v, field, "int64"));
    }
    out = static_cast<int64_t>(v.get<uint64_t>());
    return;
  }
  if (v.is_number_integer()) {
    out = v.get<int64_t>();
    return;
  }
  keep(typeError(v, field, "int64"));
}

Error decodeObject(std::string_view text, const char* record,
                   const std::function<void(Decoder&, const std::string&, const Json&)>& member) {
  auto parsed = parse(text);
  if (!parsed.ok()) return parsed.err;
  const Json& j = parsed.value;
  if (j.is_null()) return Error();
  if (!j.is_object()) {
    return Error::New(strformat("json: cannot unmarshal %s into a record of type %s", typeName(j), record));
  }
  Decoder d;
  for (const auto& [k, v] : j.items()) member(d, k, v);
  return d.first;
}

}  // namespace velkor::json
