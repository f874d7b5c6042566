#pragma once
// The Linux window shell: a frameless GTK 3 window with a WebKitGTK view that
// shows the embedded page over the app:// scheme and carries the bridge.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/bridge.h"
#include "desktop/gtk/main_loop.h"
#include "desktop/window_logic.h"

namespace velkor::desktop::gtk {

struct ShellSettings {
  std::string title = platform::kWindowTitle;
  platform::Size size = platform::kWindowSize;
  // Where the browser view keeps its profile (local storage).
  std::string profileDir;
  // Test-only builds: let WebKitWebDriver create and drive the view.
  bool automation = false;
  // Started with the system: the window is made and the page loads and runs,
  // but nothing shows until the tray's "Show Window".
  bool startHidden = false;
  // On a thread of its own, once the window is up and the page is loading.
  std::function<void()> onStartup;
  // On the run's thread, after the loop has ended and the window is closed.
  std::function<void()> onShutdown;
  // SIGTERM/SIGINT/SIGHUP: the session is ending.
  std::function<void()> onSessionEnd;
};

class GtkShell : public platform::WindowShell {
 public:
  explicit GtkShell(bridge::Bridge& bridge);
  ~GtkShell() override;

  // Blocks until the shell has ended (including onShutdown).
  Error run(const ShellSettings& settings);

  MainLoopQueue& mainLoop() { return queue_; }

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

  struct Impl;

 private:
  bridge::Bridge& bridge_;
  MainLoopQueue queue_;
  desktop::EventListeners listeners_;
  // Page events, in order, closed when the run ends: no listener outlives it.
  desktop::EventQueue events_{listeners_};
  std::unique_ptr<Impl> impl_;
};

// Blocks SIGTERM/SIGINT/SIGHUP in the calling thread (and the threads it
// starts later) until GtkShell::run listens for them. Call first thing.
void holdSessionEndSignals();

// Removes WEBKIT_INSPECTOR_* from the environment (release builds).
void clearInspectorEnvironment();

}  // namespace velkor::desktop::gtk
