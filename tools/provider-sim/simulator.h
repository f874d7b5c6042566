#pragma once
// A local stand-in for the provider: the account service, the core service
// and the three IP-information services, each on 127.0.0.1, with scripted
// delays and failures for tests and benchmarks.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "platform/secrets_store.h"
#include "storage/app_data.h"

namespace velkor::sim {

struct SimUser {
  std::string username;
  std::string password;
  std::string email;
};

struct SimConfig {
  std::vector<SimUser> users;
  int deviceLimit = 3;
  std::string latestAppVersion = "0.1.41";
  int startDelayMs = 1500;  // from POST /start until the tunnel is up
  std::vector<LocationInfo> locations;
  // 0 = ephemeral.
  int accountPort = 0;
  int corePort = 0;
  int ipPort = 0;
  // Machine secrets (ServiceToken.sz, AppSecret.bin); empty = VELKOR_SECRETS_DIR.
  std::string secretsDir;
  // A store to read them from instead (the only way on Windows, which has
  // no folder store).
  std::shared_ptr<platform::SecretsStore> secrets;
  // Required in X-Sim-Token by the /__sim/* endpoints; empty = a random one.
  std::string controlToken;
};

inline constexpr const char* kSimTokenHeader = "X-Sim-Token";

// Reads a JSON configuration file over `cfg` (keys: users, deviceLimit,
// latestAppVersion, startDelayMs, locations).
Error loadConfigFile(const std::string& path, SimConfig& cfg);
// One location: its name and address, host node<n>.sim.invalid, the fixed ports.
LocationInfo simLocation(std::string name, std::string ip, int n);
// Four locations on 127.0.0.2 to 127.0.0.5.
std::vector<LocationInfo> defaultLocations();
// `count` locations named "<city>, <country>" from a fixed list of real
// places (repeated with a server number past its end), each on its own
// loopback address from 127.0.0.2 on.
std::vector<LocationInfo> manyLocations(int count);

class Simulator {
 public:
  explicit Simulator(SimConfig cfg);
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Binds the three listeners and starts serving.
  Error start();
  void stop();

  std::string accountUrl() const;  // ends in /api
  std::string coreUrl() const;
  std::vector<std::string> ipUrls() const;  // the three services, in order
  // The line printed at start (it names the control token too).
  std::string announceLine() const;
  // What the /__sim/* endpoints require in X-Sim-Token.
  const std::string& controlToken() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velkor::sim
