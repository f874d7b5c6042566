#include "storage/app_data.h"

#include <functional>

namespace velkor {
namespace {

const char* typeName(const json::Json& v) {
  switch (v.type()) {
    case json::Json::value_t::null: return "null";
    case json::Json::value_t::boolean: return "bool";
    case json::Json::value_t::string: return "string";
    case json::Json::value_t::array: return "array";
    case json::Json::value_t::object: return "object";
    case json::Json::value_t::binary: return "binary";
    default: return "number";
  }
}

Error typeError(const json::Json& v, const std::string& field, const char* want) {
  return Error::New(strformat("json: cannot unmarshal %s into field %s of type %s", typeName(v), field.c_str(), want));
}

// Field setters: null leaves strings, booleans and integers unchanged.
Error setString(const json::Json& v, std::string& out, const std::string& field) {
  if (v.is_null()) return Error();
  if (!v.is_string()) return typeError(v, field, "string");
  out = v.get<std::string>();
  return Error();
}

Error setBool(const json::Json& v, bool& out, const std::string& field) {
  if (v.is_null()) return Error();
  if (!v.is_boolean()) return typeError(v, field, "bool");
  out = v.get<bool>();
  return Error();
}

Error setInt(const json::Json& v, int64_t& out, const std::string& field) {
  if (v.is_null()) return Error();
  if (v.is_number_integer()) {
    if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      return typeError(v, field, "int64");
    }
    out = v.get<int64_t>();
    return Error();
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // 3.0 is written as 3 by some encoders; a fraction is not an integer.
    if (d == static_cast<double>(static_cast<int64_t>(d))) {
      out = static_cast<int64_t>(d);
      return Error();
    }
  }
  return typeError(v, field, "int64");
}

}  // namespace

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
  return j;
}

std::string encodeAppData(const AppData& d) { return json::dump(toJson(d)); }

Error decodeLocationInfo(const json::Json& j, LocationInfo& out) {
  if (j.is_null()) return Error();
  if (!j.is_object()) return typeError(j, "locations", "LocationInfo");
  Error first;
  auto keep = [&](Error e) {
    if (e && !first) first = e;
  };
  for (const auto& [k, v] : j.items()) {
    const std::string f = "locations." + k;
    if (k == "name") keep(setString(v, out.Name, f));
    else if (k == "domain") keep(setString(v, out.Domain, f));
    else if (k == "ip_address") keep(setString(v, out.IPAddress, f));
    else if (k == "vless_port") keep(setInt(v, out.VlessPort, f));
    else if (k == "vmess_port") keep(setInt(v, out.VmessPort, f));
    else if (k == "trojan_port") keep(setInt(v, out.TrojanPort, f));
    else if (k == "vless_xtls_port") keep(setInt(v, out.VlessXTLSPort, f));
    else if (k == "vless_xtls_tor_port") keep(setInt(v, out.VlessXTLSTorPort, f));
  }
  return first;
}

Error decodeAppDataInto(AppData& rec, std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed.ok()) return parsed.err;
  const json::Json& j = parsed.value;
  if (j.is_null()) return Error();
  if (!j.is_object()) return Error::New(strformat("json: cannot unmarshal %s into a record of type AppData", typeName(j)));

  Error first;
  auto keep = [&](Error e) {
    if (e && !first) first = e;
  };
  for (const auto& [k, v] : j.items()) {
    if (k == "userData") {
      rec.UserData = v;
    } else if (k == "locations") {
      if (v.is_null()) {
        rec.Locations.clear();
      } else if (!v.is_array()) {
        keep(typeError(v, k, "[]LocationInfo"));
      } else {
        std::vector<LocationInfo> list;
        list.reserve(v.size());
        for (const auto& el : v) {
          LocationInfo l;
          keep(decodeLocationInfo(el, l));
          list.push_back(std::move(l));
        }
        rec.Locations = std::move(list);
      }
    } else if (k == "user_uuid") keep(setString(v, rec.UserUUID, k));
    else if (k == "sessionName") keep(setString(v, rec.SessionName, k));
    else if (k == "latestAppVersion") keep(setString(v, rec.LatestAppVersion, k));
    else if (k == "protocol") keep(setString(v, rec.Protocol, k));
    else if (k == "isMini") keep(setBool(v, rec.IsMini, k));
    else if (k == "enableTor") keep(setBool(v, rec.EnableTor, k));
    else if (k == "useCustomLink") keep(setBool(v, rec.UseCustomLink, k));
    else if (k == "customV2rayLink") keep(setString(v, rec.CustomV2rayLink, k));
    else if (k == "selectedLocationName") keep(setString(v, rec.SelectedLocationName, k));
    else if (k == "splitTunnelEnabled") keep(setBool(v, rec.SplitTunnelEnabled, k));
    else if (k == "splitTunnelDomains") keep(setString(v, rec.SplitTunnelDomains, k));
    else if (k == "splitTunnelDiscord") keep(setBool(v, rec.SplitTunnelDiscord, k));
    else if (k == "splitTunnelSteam") keep(setBool(v, rec.SplitTunnelSteam, k));
    else if (k == "splitTunnelCustom") keep(setString(v, rec.SplitTunnelCustom, k));
    else if (k == "splitTunnelMode") keep(setString(v, rec.SplitTunnelMode, k));
  }
  return first;
}

}  // namespace velkor
