#include "core/service_control.h"

#include <thread>

namespace velkor::core {

Error ensureServiceRunning(platform::ServiceManager* manager, const std::string& name,
                           std::chrono::milliseconds pause) {
  if (!manager) return Error::Wrap("failed to connect to service manager: %w", Error::New("no service manager"));
  auto conn = manager->connect();
  if (!conn.ok()) return Error::Wrap("failed to connect to service manager: %w", conn.err);
  // Declared after the connection: the service handle is closed first.
  auto svc = conn.value->openService(name);
  if (!svc.ok()) return Error::Wrap("service '" + name + "' not found or access denied: %w", svc.err);
  auto state = svc.value->queryState();
  if (!state.ok()) return Error::Wrap("failed to query service status: %w", state.err);
  switch (state.value) {
    case platform::ServiceState::Running:
      return Error();
    case platform::ServiceState::Stopped:
      if (Error e = svc.value->start()) return Error::Wrap("failed to start service: %w (access denied?)", e);
      // Nothing is asked of the manager during the pause: close first.
      svc.value.reset();
      conn.value.reset();
      std::this_thread::sleep_for(pause);
      return Error();
    default:
      return Error::New(strformat("service is in an intermediate state (%d), please wait", static_cast<int>(state.value)));
  }
}

}  // namespace velkor::core
