#pragma once
// Window logic every shell shares: the size limits and the events from the
// page, handed to the back end's listeners in order.
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "platform/window_shell.h"

namespace velkor::desktop {

using platform::EventHandler;
using platform::Size;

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

}  // namespace velkor::desktop
