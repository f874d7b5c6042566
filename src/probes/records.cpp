#include "probes/records.h"

namespace velkor {

json::Json toJson(const LocationWithPing& l) {
  json::Json j = json::Json::object();
  j["name"] = l.Name;
  j["rttMillis"] = l.RttMillis;
  return j;
}

json::Json toJson(const IPInfo& i) {
  json::Json j = json::Json::object();
  j["query"] = i.Query;
  j["country"] = i.Country;
  j["countryCode"] = i.CountryCode;
  j["city"] = i.City;
  j["lat"] = i.Lat;
  j["lon"] = i.Lon;
  return j;
}

}  // namespace velkor
