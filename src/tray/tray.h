#pragma once
// The tray menu: Connect/Disconnect send the page one toggle event, "Show
// Window" brings the window back and "Exit" ends the client. The page tells
// the tray the connection state through "app:status".
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/context.h"
#include "platform/tray_facility.h"
#include "platform/window_shell.h"

namespace velkor::tray {

inline constexpr const char* kTooltip = "Velkor VPN";
inline constexpr const char* kToggleEvent = "tray:toggle_connect";
inline constexpr const char* kStatusEvent = "app:status";

class Tray {
 public:
  // `icon` is PNG bytes.
  Tray(platform::TrayFacility& facility, platform::WindowShell& shell, std::string icon);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Runs the tray on the calling thread; returns when the tray has ended.
  void runSystray(Context ctx);
  // The ready hook: builds the menu and starts the click loop and the
  // registration of the status listener.
  void onSystrayReady(Context ctx);

  // The status listener's rule, for one "app:status" event.
  void applyStatus(const json::Json& data);

 private:
  enum class Click { Connect, Disconnect, ShowWindow, Exit, Closed };
  void clickLoop();
  void push(Click c);
  Click next();

  platform::TrayFacility& facility_;
  platform::WindowShell& shell_;
  std::string icon_;
  std::shared_ptr<platform::TrayItem> connect_, disconnect_, show_, exit_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Click> clicks_;
  bool closed_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace velkor::tray
