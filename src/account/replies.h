#pragma once
// Reply records of the account service. Decoding fills a fresh record: keys
// a reply lacks leave members empty, unknown keys are ignored, and a member
// of the wrong JSON type stays empty while the others still apply (the error
// names the first such member). A text that is not JSON, or not an object,
// fails as a whole; the literal null decodes to the empty record.
#include <string>
#include <string_view>
#include <vector>

#include "account/records.h"
#include "common/error.h"
#include "common/json.h"
#include "storage/app_data.h"

namespace velkor {

// Login and delete-session.
struct ApiResponse {
  std::string AppSessionToken;  // app_session_token
  std::string SessionName;      // session_name
  std::string Error;            // error
  std::vector<AppSessionInfo> Sessions;  // sessions
  std::string Status;           // status (not read)
};

// /app/settings
struct AppSettingsResponse {
  std::string LatestAppVersion;  // latest_app_version
};

// /app/sessions/current
struct SessionNameResponse {
  std::string Name;  // session_name
};

// /app/account_info
struct UserInfoResponse {
  std::string Status;  // status (not read)
  json::Json User;     // user, kept whole
};

// /app/locations
struct LocationsResponse {
  std::string UserUUID;                 // user_uuid
  std::vector<LocationInfo> Locations;  // locations
};

Error decodeReply(std::string_view text, ApiResponse& out);
Error decodeReply(std::string_view text, AppSettingsResponse& out);
Error decodeReply(std::string_view text, SessionNameResponse& out);
Error decodeReply(std::string_view text, UserInfoResponse& out);
Error decodeReply(std::string_view text, LocationsResponse& out);

}  // namespace velkor
