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

namespace {

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0.
size_t sequenceLength(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;  // no overlong forms
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (s.size() < n || b(1) < lo || b(1) > hi) return 0;
  for (size_t i = 2; i < n; ++i) {
    if (b(i) < 0x80 || b(i) > 0xBF) return 0;
  }
  return n;
}

bool walk(const Json& v, bool (*check)(const std::string&)) {
  if (v.is_string()) return check(v.get_ref<const std::string&>());
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!check(it.key()) || !walk(it.value(), check)) return false;
    }
  } else if (v.is_array()) {
    for (const auto& e : v) {
      if (!walk(e, check)) return false;
    }
  }
  return true;
}

bool isValid(const std::string& s) { return validUtf8(s); }

Json sanitised(const Json& v) {
  if (v.is_string()) return toValidUtf8(v.get_ref<const std::string&>());
  if (v.is_object()) {
    Json out = Json::object();
    for (auto it = v.begin(); it != v.end(); ++it) out[toValidUtf8(it.key())] = sanitised(it.value());
    return out;
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(sanitised(e));
    return out;
  }
  return v;
}

}  // namespace

bool validUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const size_t n = sequenceLength(s.substr(i));
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string toValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const size_t n = sequenceLength(s.substr(i));
    if (n == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD for this one byte; the next byte starts afresh
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string dump(const Json& value) {
  if (walk(value, &isValid)) return value.dump(-1, ' ', false, Json::error_handler_t::strict);
  return sanitised(value).dump(-1, ' ', false, Json::error_handler_t::strict);
}

}  // namespace velkor::json
