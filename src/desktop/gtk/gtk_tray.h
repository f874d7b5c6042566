#pragma once
// The tray facility over AppIndicator (StatusNotifierItem + dbusmenu). GTK
// work runs on the main thread through the shell's queue; run() itself only
// waits, so the tray keeps a thread of its own as the client expects.
#include <memory>

#include "desktop/gtk/main_loop.h"
#include "platform/tray_facility.h"

namespace velkor::desktop::gtk {

std::unique_ptr<platform::TrayFacility> makeAppIndicatorTray(MainLoopQueue& mainLoop);

}  // namespace velkor::desktop::gtk
