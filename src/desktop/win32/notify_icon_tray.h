#pragma once
// The tray facility over Shell_NotifyIconW. Its window is a hidden top-level
// window, not a message-only one: only top-level windows hear the end of the
// session and Explorer's "TaskbarCreated" broadcast. The window, its message
// loop and the popup menu live on the thread that calls run(); the icon and
// the items may be changed from any thread.
#include <windows.h>

#include <functional>
#include <memory>
#include <string>

#include "common/error.h"
#include "platform/notifier.h"
#include "platform/tray_facility.h"

namespace velkor::desktop::win32 {

class NotifyIconTray : public platform::TrayFacility {
 public:
  // What the icon reports to its window (mouse and keyboard on the icon).
  static constexpr UINT kCallbackMessage = WM_APP + 1;
  // Menu command of the n-th item added (separators count).
  static constexpr UINT kFirstCommand = 100;

  // What a callback message from the icon asks of the menu. Under version 4
  // of the icon's protocol (`version4`) a right click or the menu key comes
  // as WM_CONTEXTMENU (the right button's own message is left alone) and
  // wParam carries the anchor: the cursor for the mouse, the icon for the
  // keyboard. Without it the menu opens at the cursor as before.
  struct MenuOpening {
    bool open = false;
    // From the keyboard: when cancelled, focus goes back to the icon.
    bool keyboard = false;
    POINT at{};
  };
  static MenuOpening menuOpening(WPARAM wp, LPARAM lp, POINT cursor, bool version4);

  NotifyIconTray();
  ~NotifyIconTray() override;
  NotifyIconTray(const NotifyIconTray&) = delete;
  NotifyIconTray& operator=(const NotifyIconTray&) = delete;

  void run(std::function<void()> onReady, std::function<void()> onExit) override;
  void setIcon(const std::string& png) override;
  void setTooltip(const std::string& text) override;
  std::shared_ptr<platform::TrayItem> addItem(const std::string& title, const std::string& tooltip) override;
  void addSeparator() override;
  void quit() override;

  // Runs on the tray thread when the session ends, after the icon is gone and
  // the exit hook has run. Windows may end the process as soon as the window
  // has answered, so the hook waits for the client's shutdown.
  void setSessionEndHook(std::function<void()> hook);

  // A balloon on the icon; an error when there is no icon to carry it.
  Error showBalloon(const std::string& title, const std::string& body);

  // The hidden window while run() is running, else null.
  HWND window() const;
  // Whether the notification area holds the icon now.
  bool iconShown() const;

 private:
  struct State;
  static LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  LRESULT handle(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  void openMenu(const MenuOpening& how);
  void command(UINT id);
  void menuSelect(HMENU menu, UINT id, UINT flags);
  void endSession(HWND hwnd);
  void finish();

  std::unique_ptr<State> s_;
};

// Notifications as balloons on the tray's icon; without an icon (no tray, or
// not yet up) nothing is shown and the error says so.
std::shared_ptr<platform::Notifier> makeBalloonNotifier(std::shared_ptr<NotifyIconTray> tray);

}  // namespace velkor::desktop::win32
