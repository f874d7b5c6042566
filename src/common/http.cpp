#include "common/http.h"

#include <cstring>

#include "common/excerpt.h"

namespace velkor {
namespace {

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

}  // namespace velkor
