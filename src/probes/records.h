#pragma once
#include <cstdint>
#include <string>

#include "common/json.h"

namespace velkor {

struct LocationWithPing {
  std::string Name;
  int64_t RttMillis = -1;
};

struct IPInfo {
  std::string Query;
  std::string Country;
  std::string CountryCode;
  std::string City;
  double Lat = 0;
  double Lon = 0;
};

json::Json toJson(const LocationWithPing& l);
json::Json toJson(const IPInfo& i);

}  // namespace velkor
