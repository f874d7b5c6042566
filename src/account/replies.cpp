/*
 * Decodes the account service's JSON replies into their records. Each decodeReply hands
 * decodeObject a callback that picks the members it knows by key and passes each value to the
 * decoder or a list reader. Type errors go to the decoder's keep, so the callback carries on with
 * the next member.
 */
#include "account/replies.h"

#include "common/json_decode.h"

#include <cstdint>
#include <functional>
#include <limits>

namespace velkor {
namespace {

using json::Decoder;
using json::decodeObject;
using json::typeError;

// Builds the list apart and moves it into `out` at the end, so a value that is not an array leaves
// `out` as it was, while null empties it.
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
    // A null or wrongly typed element still takes a place: [null, {"id": 7}] gives two sessions,
    // the first with ID 0 and no name.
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
    // No type check here: whatever JSON the service sends as the user is copied, null included.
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
          // The entry is added even when its decode reports an error, so the list keeps the length
          // and order of the reply.
          d.keep(decodeLocationInfo(el, l));
          list.push_back(std::move(l));
        }
        out.Locations = std::move(list);
      }
    }
  });
}

}  // namespace velkor
