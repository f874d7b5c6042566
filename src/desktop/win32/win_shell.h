#pragma once
// The Windows window shell: a frameless Win32 popup window holding a browser
// view that shows the embedded page and carries the bridge.
#include <windows.h>

#include <functional>
#include <memory>
#include <string>

#include "app/bridge.h"
#include "desktop/win32/browser_view.h"
#include "desktop/window_logic.h"
#include "platform/system_events.h"

namespace velkor::desktop::win32 {

struct ShellSettings {
  std::string title = platform::kWindowTitle;
  platform::Size size = platform::kWindowSize;
  // The browser view's profile folder.
  std::wstring userDataFolder;
  ViewFactory makeView;
  // Started with the system: the window is made and the page loads and runs,
  // but nothing shows until the tray's "Show Window".
  bool startHidden = false;
  // On a thread of its own, once the window is up and the page is loading.
  std::function<void()> onStartup;
  // On the run's thread, after the loop has ended and the window is closed.
  std::function<void()> onShutdown;
  // On the window's thread: sleep and resume (WM_POWERBROADCAST).
  std::function<void(platform::SystemEvent)> onSystemEvent;
};

// The immersive dark-mode attribute for the title bar on this Windows build:
// 0 (none) before build 17763 or with high contrast on, 19 up to build
// 18985 (its early number), 20 from then on.
DWORD darkModeAttribute(DWORD build, bool highContrast);

// `window` moved as little as it takes to lie inside the work area `work`
// (the screen less the taskbar), its size kept. A window taller or wider than
// the work area keeps its top and left edges inside: the page's own title bar
// with the window buttons stays reachable.
RECT clampedToWorkArea(const RECT& window, const RECT& work);
// A window of `size` centred in `work`, then clamped to it.
RECT centredInWorkArea(SIZE size, const RECT& work);
// Where the window goes when shown again: where it was, clamped to the work
// area of the monitor it is on (`itsWork`); centred in the primary monitor's
// work area when it is on no monitor any more (`itsWork` null: that monitor
// was unplugged or the layout changed).
RECT placedOnShow(const RECT& window, const RECT* itsWork, const RECT& primaryWork);

class WinShell : public platform::WindowShell {
 public:
  explicit WinShell(bridge::Bridge& bridge);
  ~WinShell() override;

  // Blocks until the shell has ended (including onShutdown). An error when
  // the view cannot be prepared or the window cannot be made; the hooks
  // have not run then.
  Error run(const ShellSettings& settings);

  void setSize(platform::Size s) override;
  void setMinSize(platform::Size s) override;
  void setMaxSize(platform::Size s) override;
  void show() override;
  void hide() override;
  void minimise() override;
  void quit() override;
  void emit(const std::string& name, const json::Json& data) override;
  void on(const std::string& name, platform::EventHandler handler) override;
  platform::FileDialogResult openFileDialog(const platform::FileDialogOptions& options) override;
  Error openUrl(const std::string& url) override;

  // The window, once run() has made it (null before and after).
  HWND window() const;

  struct Impl;

 private:
  bridge::Bridge& bridge_;
  desktop::EventListeners listeners_;
  // Page events, in order, closed when the run ends: no listener outlives it.
  desktop::EventQueue events_{listeners_};
  std::unique_ptr<Impl> impl_;
};

}  // namespace velkor::desktop::win32
