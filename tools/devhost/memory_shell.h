#pragma once
// The devhost's window and tray: state in memory, read and driven over HTTP.
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/window_logic.h"
#include "platform/autostart.h"
#include "platform/notifier.h"
#include "platform/tray_facility.h"

namespace velkor::devhost {

// Events to the page, fanned out to every server-sent-events stream.
class EventStreams {
 public:
  struct Stream {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::string> frames;
    bool closed = false;
  };
  std::shared_ptr<Stream> open();
  void close(const std::shared_ptr<Stream>& s);
  void publish(const std::string& frame);
  void closeAll();

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<Stream>> streams_;
  bool closed_ = false;
};

class MemoryShell : public platform::WindowShell {
 public:
  explicit MemoryShell(EventStreams& streams);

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

  // From the page: queued behind earlier events, returns once the listeners
  // have seen it. False when the window is closed.
  bool dispatch(const std::string& name, const json::Json& data);
  // What the next open-file dialog answers: a path, a cancel or a failure.
  void queueFileAnswer(platform::FileDialogResult answer);
  json::Json windowState() const;
  json::Json openedUrls() const;
  // The "message loop": returns once quit() was called; the window is closed
  // and no event listener runs any more.
  void waitForQuit();

 private:
  EventStreams& streams_;
  desktop::EventListeners listeners_;
  desktop::EventQueue events_{listeners_};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  desktop::WindowGeometry geometry_{platform::kWindowSize, platform::kWindowSize, platform::kWindowSize};
  bool visible_ = true;
  bool minimised_ = false;
  bool quit_ = false;
  std::deque<platform::FileDialogResult> fileAnswers_;
  std::vector<std::string> openedUrls_;
};

class MemoryTray : public platform::TrayFacility {
 public:
  void run(std::function<void()> onReady, std::function<void()> onExit) override;
  void setIcon(const std::string& png) override;
  void setTooltip(const std::string& text) override;
  std::shared_ptr<platform::TrayItem> addItem(const std::string& title, const std::string& tooltip) override;
  void addSeparator() override;
  void quit() override;

  json::Json state() const;
  enum class ClickResult { Clicked, NoSuchItem, Hidden, NotReady };
  ClickResult click(const std::string& title);

 private:
  class Item;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool running_ = false;
  bool quit_ = false;
  std::string tooltip_;
  size_t iconBytes_ = 0;
  std::vector<std::shared_ptr<Item>> items_;  // null entries are separators
};

// Records notifications for GET /devhost/state instead of showing them.
// "Start with the system" as an entry in memory: tests change it behind the
// client's back (POST /devhost/autostart) or make writing it fail.
class MemoryAutostart : public platform::Autostart {
 public:
  Result<bool> isEnabled() override;
  Error enable() override;
  Error disable() override;
  // `refusal` non-empty: enable() and disable() fail with that text.
  void set(bool enabled, std::string refusal);
  json::Json state() const;

 private:
  mutable std::mutex mu_;
  bool enabled_ = false;
  std::string refusal_;
};

class MemoryNotifier : public platform::Notifier {
 public:
  Error notify(const platform::Notification& n) override;
  json::Json state() const;

 private:
  mutable std::mutex mu_;
  std::vector<platform::Notification> sent_;
};

}  // namespace velkor::devhost
