#pragma once
#include <array>
#include <string>

namespace velkor {

// Where the client's outside parties live. The product fills it from the
// build-time settings only; tests and the devhost inject loopback addresses.
struct Endpoints {
  std::string accountBaseUrl;          // ends in /api, no trailing slash
  std::array<std::string, 3> ipUrls;   // tried in this order
  std::string coreUrl;                 // http://localhost:43789

  static Endpoints fromBuildSettings();
};

}  // namespace velkor
