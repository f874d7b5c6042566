#include "account/replies.h"

#include <cstdint>
#include <functional>
#include <limits>

namespace velkor {
namespace {

const char* typeName(const json::Json& v) {
  switch (v.type()) {
    case json::Json::value_t::null: return "null";
    case json::Json::value_t::boolean: return "bool";
    case json::Json::value_t::string: return "string";
    case json::Json::value_t::array: return "array";
    case json::Json::value_t::object: return "object";
    default: return "number";
  }
}

Error typeError(const json::Json& v, const std::string& field, const char* want) {
  return Error::New(strformat("json: cannot unmarshal %s into field %s of type %s", typeName(v), field.c_str(), want));
}

// Collects the first member error while the other members still apply.
struct Decoder {
  Error first;
  void keep(Error e) {
    if (e && !first) first = std::move(e);
  }
  void str(const json::Json& v, std::string& out, const std::string& field) {
    if (v.is_null()) return;
    if (!v.is_string()) return keep(typeError(v, field, "string"));
    out = v.get<std::string>();
  }
  void i64(const json::Json& v, int64_t& out, const std::string& field) {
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
};

// Parses the text and hands each member of the top-level object to `member`.
Error decodeObject(std::string_view text, const char* record,
                   const std::function<void(Decoder&, const std::string&, const json::Json&)>& member) {
  auto parsed = json::parse(text);
  if (!parsed.ok()) return parsed.err;
  const json::Json& j = parsed.value;
  if (j.is_null()) return Error();
  if (!j.is_object()) {
    return Error::New(strformat("json: cannot unmarshal %s into a record of type %s", typeName(j), record));
  }
  Decoder d;
  for (const auto& [k, v] : j.items()) member(d, k, v);
  return d.first;
}

void decodeSessions(Decoder& d, const json::Json& v, std::vector<AppSessionInfo>& out) {
  if (v.is_null()) {
    out.clear();
    return;
  }
  if (!v.is_array()) return d.keep(typeError(v, "sessions", "[]AppSessionInfo"));
  std::vector<AppSessionInfo> list;
  for (const auto& el : v) {
    AppSessionInfo s;
    if (el.is_object()) {
      for (const auto& [k, f] : el.items()) {
        if (k == "id") d.i64(f, s.ID, "sessions.id");
        else if (k == "name") d.str(f, s.Name, "sessions.name");
      }
    } else if (!el.is_null()) {
      d.keep(typeError(el, "sessions", "AppSessionInfo"));
    }
    list.push_back(std::move(s));
  }
  out = std::move(list);
}

}  // namespace

Error decodeReply(std::string_view text, ApiResponse& out) {
  return decodeObject(text, "ApiResponse", [&](Decoder& d, const std::string& k, const json::Json& v) {
    if (k == "app_session_token") d.str(v, out.AppSessionToken, k);
    else if (k == "session_name") d.str(v, out.SessionName, k);
    else if (k == "error") d.str(v, out.Error, k);
    else if (k == "status") d.str(v, out.Status, k);
    else if (k == "sessions") decodeSessions(d, v, out.Sessions);
  });
}

Error decodeReply(std::string_view text, AppSettingsResponse& out) {
  return decodeObject(text, "AppSettingsResponse", [&](Decoder& d, const std::string& k, const json::Json& v) {
    if (k == "latest_app_version") d.str(v, out.LatestAppVersion, k);
  });
}

Error decodeReply(std::string_view text, SessionNameResponse& out) {
  return decodeObject(text, "session name", [&](Decoder& d, const std::string& k, const json::Json& v) {
    if (k == "session_name") d.str(v, out.Name, k);
  });
}

Error decodeReply(std::string_view text, UserInfoResponse& out) {
  return decodeObject(text, "UserInfoResponse", [&](Decoder& d, const std::string& k, const json::Json& v) {
    if (k == "status") d.str(v, out.Status, k);
    else if (k == "user") out.User = v;
  });
}

Error decodeReply(std::string_view text, LocationsResponse& out) {
  return decodeObject(text, "LocationsResponse", [&](Decoder& d, const std::string& k, const json::Json& v) {
    if (k == "user_uuid") {
      d.str(v, out.UserUUID, k);
    } else if (k == "locations") {
      if (v.is_null()) {
        out.Locations.clear();
      } else if (!v.is_array()) {
        d.keep(typeError(v, k, "[]LocationInfo"));
      } else {
        std::vector<LocationInfo> list;
        for (const auto& el : v) {
          LocationInfo l;
          d.keep(decodeLocationInfo(el, l));
          list.push_back(std::move(l));
        }
        out.Locations = std::move(list);
      }
    }
  });
}

}  // namespace velkor
