#pragma once
// The tray beside the window shell, as the client runs it: the tray logic on
// the notification-area facility, started by the start-up hook on a thread of
// its own and ended after the shell. When the session ends, the tray quits as
// on "Exit" and holds the session's end until the shutdown hook has run.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/context.h"
#include "common/messages.h"
#include "desktop/win32/notify_icon_tray.h"
#include "platform/window_shell.h"
#include "tray/tray.h"

namespace velkor::desktop::win32 {

class TrayHost {
 public:
  // Longest hold of the session's end: the core's stop request has 10 s.
  static constexpr std::chrono::seconds kShutdownWait{30};

  // `iconPng`: the picture for the notification area's icon size.
  // `messages`: the texts' language, shared with App (none: English).
  TrayHost(std::shared_ptr<NotifyIconTray> facility, platform::WindowShell& shell, std::string iconPng,
           std::shared_ptr<i18n::Messages> messages = nullptr);
  ~TrayHost();
  TrayHost(const TrayHost&) = delete;
  TrayHost& operator=(const TrayHost&) = delete;

  // From the start-up hook, once Startup has returned.
  void start(Context ctx);
  // From the shutdown hook, at its end.
  void shutdownDone();
  // After the shell's run has returned: quits the tray and waits for its thread.
  void finish();

 private:
  void waitForShutdown();

  std::shared_ptr<NotifyIconTray> facility_;
  tray::Tray tray_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool shutdownDone_ = false;
};

}  // namespace velkor::desktop::win32
