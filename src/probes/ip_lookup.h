#pragma once
// The public IP lookup: three IP-information services asked in order, one
// parser for their three reply forms.
#include <array>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "common/http.h"
#include "probes/records.h"

namespace velkor {

// The one record every reply is first read into.
struct UniversalIPInfo {
  std::string IP;           // ip
  std::string Query;        // query
  std::string Country;      // country
  std::string City;         // city
  std::string CountryCode;  // countryCode
  double Lat = 0;           // lat
  double Lon = 0;           // lon
};

// Keys match a field exactly or, failing that, without regard to letter
// case; unknown keys are ignored; a value of the wrong type fails the whole
// reading.
Error readUniversalIPInfo(std::string_view body, UniversalIPInfo& out);
// The fallback reading: only `ip`, under the same rules.
Error readFallbackIP(std::string_view body, std::string& ip);

// The ISO code of a reply: countryCode, else a two-byte country that does not
// read as a decimal integer, else "".
std::string countryCodeOf(const UniversalIPInfo& info);

// The usable answer of one 200 body, or an error when it gives no address.
Result<IPInfo> parseIPReply(std::string_view body);

// Asks each URL in turn, each under its own 5 s deadline derived from `ctx`;
// the first usable answer wins. When all fail it logs the last error and
// returns an empty record.
IPInfo lookupPublicIP(HttpClient& client, const Context& ctx, const std::array<std::string, 3>& urls);

}  // namespace velkor
