#pragma once
// The application data record and its JSON form.
#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace velkor {

// One VPN location as the account service lists it.
struct LocationInfo {
  std::string Name;
  std::string Domain;
  std::string IPAddress;
  int64_t VlessPort = 0;
  int64_t VmessPort = 0;
  int64_t TrojanPort = 0;
  int64_t VlessXTLSPort = 0;
  int64_t VlessXTLSTorPort = 0;
};

struct AppData {
  json::Json UserData;  // null when it holds nothing
  std::vector<LocationInfo> Locations;
  std::string UserUUID;
  std::string SessionName;
  std::string LatestAppVersion;
  std::string Protocol;
  bool IsMini = false;
  bool EnableTor = false;
  bool UseCustomLink = false;
  std::string CustomV2rayLink;
  std::string SelectedLocationName;
  bool SplitTunnelEnabled = false;
  std::string SplitTunnelDomains;
  bool SplitTunnelDiscord = false;
  bool SplitTunnelSteam = false;
  std::string SplitTunnelCustom;
  std::string SplitTunnelMode;
  // Settings of our own beside the record's original fields; an older client
  // or the core service ignores the keys.
  bool StartWithSystem = false;
  bool ConnectOnStart = false;
  // On in the zero record too: a sign-in after a logout persists the zero
  // record, and the user never turned reconnecting off.
  bool ReconnectAutomatically = true;
  // Names of locations, kept when a location leaves the account's list for a
  // while; both survive a logout (App::LogoutAndForget).
  std::vector<std::string> FavouriteLocations;
  std::vector<std::string> RecentLocations;  // most recent first
  // The language the user chose for the client ("de", "pt-BR"); "" follows
  // the system's. Survives a logout with the location lists.
  std::string Language;

  // The record the start-up check lays under the stored text.
  static AppData defaults();
};

json::Json toJson(const LocationInfo& l);
json::Json toJson(const AppData& d);  // every key, in field order
std::string encodeAppData(const AppData& d);

// Decodes into an existing record: keys replace fields, absent keys keep
// them, unknown keys are ignored, a wrong-typed field keeps its value while
// the other keys still apply (the error names the first such field).
Error decodeAppDataInto(AppData& record, std::string_view text);
// Decodes one LocationInfo object (members missing stay empty).
Error decodeLocationInfo(const json::Json& j, LocationInfo& out);

}  // namespace velkor
