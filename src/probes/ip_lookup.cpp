#include "probes/ip_lookup.h"

#include <cctype>
#include <chrono>
#include <optional>

#include "common/excerpt.h"
#include "common/json.h"
#include "common/log.h"

namespace velkor {
namespace {

constexpr auto kEndpointDeadline = std::chrono::seconds(5);

bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Index of the field named by `key` among `names`: an exact match first,
// then one without regard to case.
template <size_t N>
std::optional<size_t> fieldIndex(const std::array<const char*, N>& names, const std::string& key) {
  for (size_t i = 0; i < N; ++i) {
    if (key == names[i]) return i;
  }
  for (size_t i = 0; i < N; ++i) {
    if (equalFoldAscii(key, names[i])) return i;
  }
  return std::nullopt;
}

Result<json::Json> parseObject(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed.ok()) return parsed;
  if (!parsed.value.is_null() && !parsed.value.is_object()) {
    parsed.err = Error::New("json: cannot unmarshal " + std::string(parsed.value.type_name()) + " into an IP record");
  }
  return parsed;
}

Error wrongType(const std::string& key, const json::Json& v, const char* want) {
  return Error::New("json: cannot unmarshal " + std::string(v.type_name()) + " into field " + key + " of type " + want);
}

bool readsAsDecimalInteger(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\v' || s[i] == '\f')) ++i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  return i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]));
}

}  // namespace

Error readUniversalIPInfo(std::string_view body, UniversalIPInfo& out) {
  static const std::array<const char*, 7> kNames = {"ip", "query", "country", "city", "countryCode", "lat", "lon"};
  auto parsed = parseObject(body);
  if (!parsed.ok()) return parsed.err;
  if (parsed.value.is_null()) return Error();
  UniversalIPInfo rec;
  for (const auto& [k, v] : parsed.value.items()) {
    auto idx = fieldIndex(kNames, k);
    if (!idx || v.is_null()) continue;
    if (*idx <= 4) {
      if (!v.is_string()) return wrongType(k, v, "string");
      std::string* fields[] = {&rec.IP, &rec.Query, &rec.Country, &rec.City, &rec.CountryCode};
      *fields[*idx] = v.get<std::string>();
    } else {
      if (!v.is_number()) return wrongType(k, v, "float64");
      (*idx == 5 ? rec.Lat : rec.Lon) = v.get<double>();
    }
  }
  out = std::move(rec);
  return Error();
}

Error readFallbackIP(std::string_view body, std::string& ip) {
  static const std::array<const char*, 1> kNames = {"ip"};
  auto parsed = parseObject(body);
  if (!parsed.ok()) return parsed.err;
  if (parsed.value.is_null()) return Error();
  std::string found;
  for (const auto& [k, v] : parsed.value.items()) {
    if (!fieldIndex(kNames, k) || v.is_null()) continue;
    if (!v.is_string()) return wrongType(k, v, "string");
    found = v.get<std::string>();
  }
  ip = std::move(found);
  return Error();
}

std::string countryCodeOf(const UniversalIPInfo& info) {
  if (!info.CountryCode.empty()) return info.CountryCode;
  if (info.Country.size() == 2 && !readsAsDecimalInteger(info.Country)) return info.Country;
  return "";
}

Result<IPInfo> parseIPReply(std::string_view body) {
  Result<IPInfo> r;
  UniversalIPInfo u;
  if (readUniversalIPInfo(body, u).ok()) {
    const std::string& address = !u.Query.empty() ? u.Query : u.IP;
    if (!address.empty()) {
      r.value.Query = address;
      r.value.Country = u.Country;
      r.value.CountryCode = countryCodeOf(u);
      r.value.City = u.City;
      r.value.Lat = u.Lat;
      r.value.Lon = u.Lon;
      return r;
    }
  }
  std::string ip;
  if (readFallbackIP(body, ip).ok() && !ip.empty()) {
    r.value.Query = ip;
    return r;
  }
  r.err = Error::New("no address in the reply");
  return r;
}

IPInfo lookupPublicIP(HttpClient& client, const Context& ctx, const std::array<std::string, 3>& urls) {
  Error last;
  for (const auto& url : urls) {
    HttpRequest req;
    req.method = "GET";
    req.url = url;
    req.redirects = Redirects::SameOrigin;
    const Context deadline = ctx.withTimeout(kEndpointDeadline);  // released at the end of this turn
    auto resp = client.send(deadline, req);
    if (!resp.ok()) {
      last = Error::Wrap("failed to get IP from " + url + ": %w", resp.err);
      continue;
    }
    if (resp.value.bodyError) {
      last = Error::Wrap("failed to read body from " + url + ": %w", resp.value.bodyError);
      continue;
    }
    if (resp.value.status != 200) {
      last = Error::New("non-200 status " + std::to_string(resp.value.status) + " from " + url + ": " +
                        bodyExcerpt(resp.value.body));
      continue;
    }
    auto info = parseIPReply(resp.value.body);
    if (info.ok()) return info.value;
    last = Error::New("failed to parse response from " + url + ": " + bodyExcerpt(resp.value.body));
  }
  log::line("Error getting IP after trying all endpoints: " + last.message());
  return IPInfo{};
}

}  // namespace velkor
