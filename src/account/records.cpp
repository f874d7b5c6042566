/*
 * Builds the JSON objects for the results of the account flows. Each toJson overload writes one
 * record, and a record that contains others goes through their overloads or the list helper for
 * the inner parts. Success flags are written in either case, while empty error texts, names and
 * lists leave their keys out.
 */
#include "account/records.h"

namespace velkor {
namespace {

json::Json sessionList(const std::vector<AppSessionInfo>& sessions) {
  json::Json list = json::Json::array();
  for (const auto& s : sessions) list.push_back(toJson(s));
  return list;
}

}  // namespace

json::Json toJson(const AppSessionInfo& s) {
  json::Json j = json::Json::object();
  j["id"] = s.ID;
  j["name"] = s.Name;
  return j;
}

json::Json toJson(const LoginResult& r) {
  json::Json j = json::Json::object();
  j["success"] = r.Success;
  if (!r.Error.empty()) j["error"] = r.Error;
  if (!r.SessionName.empty()) j["sessionName"] = r.SessionName;
  if (!r.Sessions.empty()) j["sessions"] = sessionList(r.Sessions);
  return j;
}

json::Json toJson(const DeleteSessionResult& r) {
  json::Json j = json::Json::object();
  j["success"] = r.Success;
  if (!r.Error.empty()) j["error"] = r.Error;
  // A success that leaves no sessions gives just {"success": true}, with no empty array to read.
  if (!r.Sessions.empty()) j["sessions"] = sessionList(r.Sessions);
  return j;
}

json::Json toJson(const StartupData& d) {
  json::Json j = json::Json::object();
  j["isLoggedIn"] = d.IsLoggedIn;
  j["initialAppData"] = toJson(d.InitialAppData);
  j["appVersion"] = d.AppVersion;
  j["isUpdateAvailable"] = d.IsUpdateAvailable;
  j["ipInfo"] = toJson(d.IPInfo_);
  return j;
}

}  // namespace velkor
