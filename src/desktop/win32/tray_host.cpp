#include "desktop/win32/tray_host.h"

#include "common/log.h"

namespace velkor::desktop::win32 {

TrayHost::TrayHost(std::shared_ptr<NotifyIconTray> facility, platform::WindowShell& shell, std::string iconPng,
                   std::shared_ptr<i18n::Messages> messages)
    : facility_(std::move(facility)), tray_(*facility_, shell, std::move(iconPng), std::move(messages)) {
  facility_->setSessionEndHook([this] { waitForShutdown(); });
}

TrayHost::~TrayHost() { finish(); }

void TrayHost::start(Context ctx) {
  std::lock_guard<std::mutex> lock(mu_);
  if (thread_.joinable()) return;
  thread_ = std::thread([this, ctx] { tray_.runSystray(ctx); });
}

void TrayHost::shutdownDone() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    shutdownDone_ = true;
  }
  cv_.notify_all();
}

void TrayHost::finish() {
  facility_->quit();
  std::thread t;
  {
    std::lock_guard<std::mutex> lock(mu_);
    t = std::move(thread_);
  }
  if (t.joinable()) t.join();
}

// Windows may end the process as soon as the tray's window has answered the
// end of the session: the answer waits until the core has been stopped.
void TrayHost::waitForShutdown() {
  std::unique_lock<std::mutex> lock(mu_);
  if (!cv_.wait_for(lock, kShutdownWait, [&] { return shutdownDone_; })) {
    log::line("Warning: the session ends before the shutdown has finished");
  }
}

}  // namespace velkor::desktop::win32
