#pragma once
// Records of the account flows that cross the bridge.
#include <cstdint>
#include <string>
#include <vector>

#include "common/json.h"
#include "probes/records.h"
#include "storage/app_data.h"

namespace velkor {

struct AppSessionInfo {
  int64_t ID = 0;
  std::string Name;
};

struct LoginResult {
  bool Success = false;
  std::string Error;        // omitted when empty
  std::string SessionName;  // omitted when empty
  std::vector<AppSessionInfo> Sessions;  // omitted when empty
};

struct DeleteSessionResult {
  bool Success = false;
  std::string Error;
  std::vector<AppSessionInfo> Sessions;
};

struct StartupData {
  bool IsLoggedIn = false;
  AppData InitialAppData;
  std::string AppVersion;
  bool IsUpdateAvailable = false;
  IPInfo IPInfo_;
};

json::Json toJson(const AppSessionInfo& s);
json::Json toJson(const LoginResult& r);
json::Json toJson(const DeleteSessionResult& r);
json::Json toJson(const StartupData& d);

}  // namespace velkor
