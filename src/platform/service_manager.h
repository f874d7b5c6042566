#pragma once
// The operating system's service manager: connect, open a service by name,
// query its state, start it. Handles are objects; destroying one closes it,
// so every handle is closed on every path. Destroy an open service before
// the connection it came from.
#include <memory>
#include <string>

#include "common/error.h"

namespace velkor::platform {

// The seven service states, numbered as callers report them.
enum class ServiceState : int {
  Stopped = 1,
  StartPending = 2,
  StopPending = 3,
  Running = 4,
  ContinuePending = 5,
  PausePending = 6,
  Paused = 7,
};

class Service {
 public:
  virtual ~Service() = default;  // closes the service handle
  virtual Result<ServiceState> queryState() = 0;
  // Starts the service with no arguments; returns once the manager has
  // accepted the request (it does not wait for the service to run).
  virtual Error start() = 0;
};

class ServiceManagerConnection {
 public:
  virtual ~ServiceManagerConnection() = default;  // closes the manager handle
  // Opens a service by its name; a service the manager does not know is an error.
  virtual Result<std::unique_ptr<Service>> openService(const std::string& name) = 0;
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  virtual Result<std::unique_ptr<ServiceManagerConnection>> connect() = 0;
};

}  // namespace velkor::platform
