#pragma once
// The system's own events that bear on the tunnel: sleep and resume, and
// changes of the network. One watcher per system; it calls its sink from a
// thread of its own, in the order the events happened.
#include <functional>
#include <optional>
#include <string_view>

#include "common/error.h"

namespace velkor::platform {

enum class SystemEvent { Suspending, Resumed, NetworkChanged, Offline, Online };

// The names the page knows them by ("app:system").
inline const char* systemEventName(SystemEvent e) {
  switch (e) {
    case SystemEvent::Suspending:
      return "suspending";
    case SystemEvent::Resumed:
      return "resumed";
    case SystemEvent::NetworkChanged:
      return "network-changed";
    case SystemEvent::Offline:
      return "offline";
    case SystemEvent::Online:
      return "online";
  }
  return "";
}

inline std::optional<SystemEvent> systemEventFromName(std::string_view name) {
  for (SystemEvent e : {SystemEvent::Suspending, SystemEvent::Resumed, SystemEvent::NetworkChanged,
                        SystemEvent::Offline, SystemEvent::Online}) {
    if (name == systemEventName(e)) return e;
  }
  return std::nullopt;
}

using SystemEventSink = std::function<void(SystemEvent)>;

class SystemEvents {
 public:
  virtual ~SystemEvents() = default;
  // Starts watching; `sink` is called until stop() returns. An error when
  // nothing could be watched (the caller logs it and goes on without).
  virtual Error start(SystemEventSink sink) = 0;
  virtual void stop() = 0;
};

}  // namespace velkor::platform
