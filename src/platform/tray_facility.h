#pragma once
// A notification-area icon with a menu. The facility guards its own menu
// state, so items may be hidden and shown from any thread.
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace velkor::platform {

// A menu item's click handler, set from any thread and called on the
// facility's; the handler runs without the lock held, so it may set another.
class ClickHandler {
 public:
  void set(std::function<void()> handler) {
    std::lock_guard<std::mutex> lock(mu_);
    handler_ = std::move(handler);
  }
  void call() const {
    std::function<void()> h;
    {
      std::lock_guard<std::mutex> lock(mu_);
      h = handler_;
    }
    if (h) h();
  }

 private:
  mutable std::mutex mu_;
  std::function<void()> handler_;
};

class TrayItem {
 public:
  virtual ~TrayItem() = default;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual bool visible() const = 0;
  // A copy: the title may change on another thread.
  virtual std::string title() const = 0;
  // Shown from the menu's next opening on (at once where the menu is drawn
  // by the host).
  virtual void setTitle(const std::string& title) = 0;
  // The item's own tooltip, where the facility shows one.
  virtual void setTooltip(const std::string&) {}
  // Called on each click, from the facility's own thread.
  virtual void onClick(std::function<void()> handler) = 0;
};

class TrayFacility {
 public:
  virtual ~TrayFacility() = default;
  // Runs the tray on the calling thread until quit(). `onReady` is called on
  // a thread of its own once the icon and the menu exist (never, when they
  // cannot be made: the failure is logged); `onExit` runs after the icon is
  // gone, before run() returns.
  virtual void run(std::function<void()> onReady, std::function<void()> onExit) = 0;
  // Icon as PNG bytes.
  virtual void setIcon(const std::string& png) = 0;
  virtual void setTooltip(const std::string& text) = 0;
  virtual std::shared_ptr<TrayItem> addItem(const std::string& title, const std::string& tooltip) = 0;
  virtual void addSeparator() = 0;
  // A second request has no effect.
  virtual void quit() = 0;
};

}  // namespace velkor::platform
