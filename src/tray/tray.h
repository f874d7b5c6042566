#pragma once
// The tray menu: Connect/Disconnect send the page one toggle event, "Show
// Window" brings the window back and "Exit" ends the client. The page tells
// the tray the connection state through "app:status" ("connected", "connecting"
// while the wish is on and the tunnel not up: both offer "Disconnect";
// "disconnected" offers "Connect"). Above them, up to three
// "Connect to <location>" items offer the locations the page names in
// "app:recent_locations" (none while the tunnel is up or coming up: the page
// decides); a click sends the page "tray:connect_location" with the name, and
// the page chooses that location and connects, as it does for the toggle.
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/context.h"
#include "common/messages.h"
#include "platform/tray_facility.h"
#include "platform/window_shell.h"

namespace velkor::tray {

inline constexpr const char* kTooltip = "Velkor VPN";
inline constexpr const char* kToggleEvent = "tray:toggle_connect";
inline constexpr const char* kStatusEvent = "app:status";
inline constexpr const char* kRecentEvent = "app:recent_locations";
inline constexpr const char* kConnectToEvent = "tray:connect_location";
// Sent once the tray listens: the page then names its locations again, in
// case it did so before (an event with no listener is lost).
inline constexpr const char* kReadyEvent = "tray:ready";
inline constexpr size_t kRecentItems = 3;

class Tray {
 public:
  // `icon` is PNG bytes. The items' texts follow `messages`' language (none:
  // English).
  Tray(platform::TrayFacility& facility, platform::WindowShell& shell, std::string icon,
       std::shared_ptr<i18n::Messages> messages = nullptr);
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
  // The recent-locations listener's rule: the first three data that are
  // non-empty texts get an item each; the other items are hidden.
  void applyRecent(const json::Json& data);

 private:
  enum class Click { Connect, Disconnect, ShowWindow, Exit, Closed, Recent0, Recent1, Recent2 };
  void clickLoop();
  // Every item's title and tooltip in the current language.
  void retitle();
  std::string tr(std::string_view msgid, const i18n::Params& params = {}) const {
    return i18n::translate(messages_.get(), msgid, params);
  }
  void push(Click c);
  Click next();

  platform::TrayFacility& facility_;
  platform::WindowShell& shell_;
  std::string icon_;
  std::shared_ptr<i18n::Messages> messages_;
  std::shared_ptr<platform::TrayItem> connect_, disconnect_, show_, exit_;
  std::shared_ptr<platform::TrayItem> recent_[kRecentItems];

  std::mutex mu_;
  std::mutex recentMu_;  // held across one whole applyRecent
  std::condition_variable cv_;
  std::deque<Click> clicks_;
  std::string recentNames_[kRecentItems];  // "" while the item is hidden
  bool closed_ = false;
  size_t languageHook_ = 0;
  std::vector<std::thread> threads_;
};

}  // namespace velkor::tray
