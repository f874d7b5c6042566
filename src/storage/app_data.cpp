#include "storage/app_data.h"

#include "common/json_decode.h"

#include <functional>

namespace velkor {
using json::Decoder;
using json::typeError;

AppData AppData::defaults() {
  AppData d;
  d.Protocol = "vless-xtls";
  d.SelectedLocationName = "Fastest server";
  d.SplitTunnelMode = "exclude";
  return d;
}

json::Json toJson(const LocationInfo& l) {
  json::Json j = json::Json::object();
  j["name"] = l.Name;
  j["domain"] = l.Domain;
  j["ip_address"] = l.IPAddress;
  j["vless_port"] = l.VlessPort;
  j["vmess_port"] = l.VmessPort;
  j["trojan_port"] = l.TrojanPort;
  j["vless_xtls_port"] = l.VlessXTLSPort;
  j["vless_xtls_tor_port"] = l.VlessXTLSTorPort;
  return j;
}

json::Json toJson(const AppData& d) {
  json::Json j = json::Json::object();
  j["userData"] = d.UserData;
  json::Json locs = json::Json::array();
  for (const auto& l : d.Locations) locs.push_back(toJson(l));
  j["locations"] = std::move(locs);
  j["user_uuid"] = d.UserUUID;
  j["sessionName"] = d.SessionName;
  j["latestAppVersion"] = d.LatestAppVersion;
  j["protocol"] = d.Protocol;
  j["isMini"] = d.IsMini;
  j["enableTor"] = d.EnableTor;
  j["useCustomLink"] = d.UseCustomLink;
  j["customV2rayLink"] = d.CustomV2rayLink;
  j["selectedLocationName"] = d.SelectedLocationName;
  j["splitTunnelEnabled"] = d.SplitTunnelEnabled;
  j["splitTunnelDomains"] = d.SplitTunnelDomains;
  j["splitTunnelDiscord"] = d.SplitTunnelDiscord;
  j["splitTunnelSteam"] = d.SplitTunnelSteam;
  j["splitTunnelCustom"] = d.SplitTunnelCustom;
  j["splitTunnelMode"] = d.SplitTunnelMode;
  j["startWithSystem"] = d.StartWithSystem;
  j["connectOnStart"] = d.ConnectOnStart;
  j["reconnectAutomatically"] = d.ReconnectAutomatically;
  j["favouriteLocations"] = d.FavouriteLocations;
  j["recentLocations"] = d.RecentLocations;
  j["language"] = d.Language;
  return j;
}

std::string encodeAppData(const AppData& d) { return json::dump(toJson(d)); }

Error decodeLocationInfo(const json::Json& j, LocationInfo& out) {
  if (j.is_null()) return Error();
  if (!j.is_object()) return typeError(j, "locations", "LocationInfo");
  Decoder d;
  for (const auto& [k, v] : j.items()) {
    const std::string f = "locations." + k;
    if (k == "name") d.str(v, out.Name, f);
    else if (k == "domain") d.str(v, out.Domain, f);
    else if (k == "ip_address") d.str(v, out.IPAddress, f);
    else if (k == "vless_port") d.i64(v, out.VlessPort, f);
    else if (k == "vmess_port") d.i64(v, out.VmessPort, f);
    else if (k == "trojan_port") d.i64(v, out.TrojanPort, f);
    else if (k == "vless_xtls_port") d.i64(v, out.VlessXTLSPort, f);
    else if (k == "vless_xtls_tor_port") d.i64(v, out.VlessXTLSTorPort, f);
  }
  return d.first;
}

namespace {

// A list of names: null empties it; anything but an array of strings keeps it.
void names(Decoder& d, const json::Json& v, std::vector<std::string>& out, const std::string& field) {
  if (v.is_null()) {
    out.clear();
    return;
  }
  if (!v.is_array()) {
    d.keep(typeError(v, field, "[]string"));
    return;
  }
  std::vector<std::string> list;
  list.reserve(v.size());
  for (const auto& el : v) {
    if (!el.is_string()) {
      d.keep(typeError(el, field, "string"));
      return;
    }
    list.push_back(el.get<std::string>());
  }
  out = std::move(list);
}

}  // namespace

Error decodeAppDataInto(AppData& rec, std::string_view text) {
  return json::decodeObject(text, "AppData", [&](Decoder& d, const std::string& k, const json::Json& v) {
    if (k == "userData") {
      rec.UserData = v;
    } else if (k == "locations") {
      if (v.is_null()) {
        rec.Locations.clear();
      } else if (!v.is_array()) {
        d.keep(typeError(v, k, "[]LocationInfo"));
      } else {
        std::vector<LocationInfo> list;
        list.reserve(v.size());
        for (const auto& el : v) {
          LocationInfo l;
          d.keep(decodeLocationInfo(el, l));
          list.push_back(std::move(l));
        }
        rec.Locations = std::move(list);
      }
    } else if (k == "user_uuid") d.str(v, rec.UserUUID, k);
    else if (k == "sessionName") d.str(v, rec.SessionName, k);
    else if (k == "latestAppVersion") d.str(v, rec.LatestAppVersion, k);
    else if (k == "protocol") d.str(v, rec.Protocol, k);
    else if (k == "isMini") d.boolean(v, rec.IsMini, k);
    else if (k == "enableTor") d.boolean(v, rec.EnableTor, k);
    else if (k == "useCustomLink") d.boolean(v, rec.UseCustomLink, k);
    else if (k == "customV2rayLink") d.str(v, rec.CustomV2rayLink, k);
    else if (k == "selectedLocationName") d.str(v, rec.SelectedLocationName, k);
    else if (k == "splitTunnelEnabled") d.boolean(v, rec.SplitTunnelEnabled, k);
    else if (k == "splitTunnelDomains") d.str(v, rec.SplitTunnelDomains, k);
    else if (k == "splitTunnelDiscord") d.boolean(v, rec.SplitTunnelDiscord, k);
    else if (k == "splitTunnelSteam") d.boolean(v, rec.SplitTunnelSteam, k);
    else if (k == "splitTunnelCustom") d.str(v, rec.SplitTunnelCustom, k);
    else if (k == "splitTunnelMode") d.str(v, rec.SplitTunnelMode, k);
    else if (k == "startWithSystem") d.boolean(v, rec.StartWithSystem, k);
    else if (k == "connectOnStart") d.boolean(v, rec.ConnectOnStart, k);
    else if (k == "reconnectAutomatically") d.boolean(v, rec.ReconnectAutomatically, k);
    else if (k == "favouriteLocations") names(d, v, rec.FavouriteLocations, k);
    else if (k == "recentLocations") names(d, v, rec.RecentLocations, k);
    else if (k == "language") d.str(v, rec.Language, k);
  });
}

}  // namespace velkor
