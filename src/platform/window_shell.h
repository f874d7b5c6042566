#pragma once
// The window shell as the back end sees it: the window operations, named
// events in both directions, the open-file dialog and opening a URL. Every
// operation may be called from any thread.
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace velkor::platform {

struct Size {
  int width = 0;
  int height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

// The window's size limits, with the clamping every shell applies: the
// top-left corner stays, a minimum above the maximum raises the maximum, a
// maximum below the minimum lowers the minimum, and every change of a limit
// clamps the present size again. A maximum of 0 × 0 means none.
class WindowGeometry {
 public:
  WindowGeometry(Size size, Size min, Size max) : size_(size), min_(min), max_(max) { clamp(); }
  void setSize(Size s);
  void setMinSize(Size s);
  void setMaxSize(Size s);
  Size size() const { return size_; }
  Size minSize() const { return min_; }
  Size maxSize() const { return max_; }
  bool hasMax() const { return max_.width > 0 || max_.height > 0; }

 private:
  void clamp();
  Size size_, min_, max_;
};

struct FileDialogOptions {
  std::string title;
  std::string filterName;      // "Text Files (*.txt)"
  std::string filterPattern;   // "*.txt"
};

// Result of the open-file dialog: an empty path means cancelled.
using FileDialogResult = Result<std::string>;

using EventHandler = std::function<void(const json::Json& data)>;  // data: a JSON array

// Listeners of events from the page, shared by every shell.
class EventListeners {
 public:
  void on(const std::string& name, EventHandler handler);
  // Calls every listener of `name` with `data` (an array).
  void dispatch(const std::string& name, const json::Json& data);

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<std::shared_ptr<EventHandler>>> handlers_;
};

// Events from the page, handed to the listeners one at a time in the order
// they arrived, on one thread of the queue's own (a listener may block or call
// back into the shell). close() waits for the event being handled and drops
// the rest: no listener runs after it returns.
class EventQueue {
 public:
  explicit EventQueue(EventListeners& listeners) : listeners_(listeners) {}
  ~EventQueue() { close(); }
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  // `done` (optional) runs once the listeners have seen the event, or when it
  // is dropped by close(). False, and nothing runs, after close().
  bool post(std::string name, json::Json data, std::function<void()> done = nullptr);
  void close();

 private:
  struct Event {
    std::string name;
    json::Json data;
    std::function<void()> done;
  };
  void loop();

  EventListeners& listeners_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Event> pending_;
  bool closed_ = false;
  std::thread thread_;
};

class WindowShell {
 public:
  virtual ~WindowShell() = default;

  virtual void setSize(Size s) = 0;
  virtual void setMinSize(Size s) = 0;
  virtual void setMaxSize(Size s) = 0;  // 0 × 0: no maximum
  // Shows a hidden window, restores a minimised one and brings it to the
  // front with the keyboard focus.
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void minimise() = 0;
  // Ends the shell's run: the window closes and the shutdown hook runs.
  virtual void quit() = 0;

  // To the page: `data` is a JSON array.
  virtual void emit(const std::string& name, const json::Json& data) = 0;
  // From the page.
  virtual void on(const std::string& name, EventHandler handler) = 0;

  virtual FileDialogResult openFileDialog(const FileDialogOptions& options) = 0;
  // Opens `url` with the desktop's default handler.
  virtual Error openUrl(const std::string& url) = 0;
};

// The window as the product opens it.
inline constexpr const char* kWindowTitle = "Velkor VPN";
inline constexpr Size kWindowSize{1000, 600};

}  // namespace velkor::platform
