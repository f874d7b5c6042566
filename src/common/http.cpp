#include "common/http.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common/excerpt.h"

namespace velkor {

const Error& errHttpTimeout() {
  static const Error e = Error::New("request timed out");
  return e;
}

const Error& errConnectionRefused() {
  static const Error e = Error::New("connection refused");
  return e;
}

namespace {

std::string lowerAscii(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string envEither(const char* upper, const char* lower) {
  if (const char* v = std::getenv(lower); v && *v) return v;
  if (const char* v = std::getenv(upper); v && *v) return v;
  return "";
}

struct SchemeHost {
  std::string scheme;
  std::string host;  // without the brackets of an IPv6 literal
};

SchemeHost schemeAndHost(const std::string& url) {
  SchemeHost out;
  const auto sep = url.find("://");
  if (sep == std::string::npos) return out;
  out.scheme = lowerAscii(url.substr(0, sep));
  std::string authority = url.substr(sep + 3, url.find_first_of("/?#", sep + 3) - (sep + 3));
  if (auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string::npos) return {};
    out.host = authority.substr(1, close - 1);
  } else {
    out.host = authority.substr(0, authority.find(':'));
  }
  out.host = lowerAscii(out.host);
  return out;
}

bool isLoopbackHost(const std::string& host) {
  if (host == "localhost" || host.ends_with(".localhost") || host == "::1") return true;
  return host.rfind("127.", 0) == 0 && host.find_first_not_of("0123456789.") == std::string::npos;
}

bool noProxyMatches(const std::string& host, const std::string& list) {
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    std::string entry = lowerAscii(list.substr(start, end - start));
    entry.erase(0, entry.find_first_not_of(" \t"));
    entry.erase(entry.find_last_not_of(" \t") + 1);
    if (!entry.empty()) {
      if (entry == "*") return true;
      if (auto colon = entry.find(':'); colon != std::string::npos && entry.find(':', colon + 1) == std::string::npos) {
        entry = entry.substr(0, colon);  // host:port, the port is not compared
      }
      if (entry.front() == '.') entry.erase(0, 1);
      if (host == entry || (host.size() > entry.size() && host.ends_with("." + entry))) return true;
    }
    start = end + 1;
  }
  return false;
}

bool isTokenChar(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

}  // namespace

Error validateHeaders(const HttpRequest& req) {
  for (const auto& [name, value] : req.headers) {
    bool nameOk = !name.empty();
    for (unsigned char c : name) nameOk = nameOk && c != 0 && isTokenChar(c);
    if (!nameOk) return Error::New("invalid HTTP header name \"" + bodyExcerpt(name, 64) + "\"");
    for (unsigned char c : value) {
      if (c == '\r' || c == '\n' || c == 0) {
        return Error::New("invalid value for HTTP header " + name + ": it contains a line break or NUL");
      }
    }
  }
  return Error();
}

std::string proxyForUrl(const std::string& url) {
  const SchemeHost u = schemeAndHost(url);
  if (u.host.empty() || isLoopbackHost(u.host)) return "";
  if (noProxyMatches(u.host, envEither("NO_PROXY", "no_proxy"))) return "";
  if (u.scheme == "https") return envEither("HTTPS_PROXY", "https_proxy");
  if (u.scheme == "http") return envEither("HTTP_PROXY", "http_proxy");
  return "";
}

}  // namespace velkor
