#pragma once
// Notifications through the freedesktop notification service
// (org.freedesktop.Notifications.Notify) on the session bus.
#include <memory>
#include <string>

#include "platform/notifier.h"

namespace velkor::platform {

// busAddress: empty for the user's session bus (DBUS_SESSION_BUS_ADDRESS or
// the usual runtime-directory socket); tests pass a private bus's address.
// Each notification opens its own connection: they are rare, and a bus that
// comes or goes between them is then no concern.
std::shared_ptr<Notifier> makeDbusNotifier(std::string busAddress = {});

}  // namespace velkor::platform
