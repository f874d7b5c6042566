/*
 * Keeps a window's size within its limits, and passes named events to listeners in posting order,
 * away from the posting thread. A posted event waits in the queue until one worker thread, started
 * by the first post, dispatches it to the handlers registered under its name. Once the queue is
 * closed, posts are refused.
 */
#include "desktop/window_logic.h"

#include <algorithm>

namespace velkor::desktop {

void WindowGeometry::clamp() {
  if (hasMax()) {
    size_.width = std::min(size_.width, max_.width);
    size_.height = std::min(size_.height, max_.height);
  }
  size_.width = std::max(size_.width, min_.width);
  size_.height = std::max(size_.height, min_.height);
}

void WindowGeometry::setSize(Size s) {
  size_ = s;
  clamp();
}

void WindowGeometry::setMinSize(Size s) {
  min_ = s;
  // The newer limit wins: with maximum and size 400 wide, a minimum of 500 lifts the maximum to
  // 500, then clamp() widens the window to 500.
  if (hasMax()) {
    max_.width = std::max(max_.width, min_.width);
    max_.height = std::max(max_.height, min_.height);
  }
  clamp();
}

void WindowGeometry::setMaxSize(Size s) {
  max_ = s;
  if (hasMax()) {
    min_.width = std::min(min_.width, max_.width);
    min_.height = std::min(min_.height, max_.height);
  }
  clamp();
}

void EventListeners::on(const std::string& name, EventHandler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  handlers_[name].push_back(std::make_shared<EventHandler>(std::move(handler)));
}

void EventListeners::dispatch(const std::string& name, const json::Json& data) {
  // Handlers run from this copy with the lock released, so one may call on() without deadlocking.
  std::vector<std::shared_ptr<EventHandler>> copy;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = handlers_.find(name);
    if (it == handlers_.end()) return;
    copy = it->second;
  }
  for (auto& h : copy) (*h)(data);
}

bool EventQueue::post(std::string name, json::Json data, std::function<void()> done) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return false;
    pending_.push_back(Event{std::move(name), std::move(data), std::move(done)});
    if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
  }
  cv_.notify_one();
  return true;
}

void EventQueue::loop() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return closed_ || !pending_.empty(); });
    if (closed_) return;
    Event e = std::move(pending_.front());
    pending_.pop_front();
    lock.unlock();
    listeners_.dispatch(e.name, e.data);
    if (e.done) e.done();
    lock.lock();
  }
}

void EventQueue::close() {
  std::deque<Event> dropped;
  std::thread worker;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    dropped.swap(pending_);
    // A handler may close the queue from the worker itself, and a thread cannot join itself.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) worker = std::move(thread_);
  }
  cv_.notify_all();
  if (worker.joinable()) worker.join();
  // Undelivered events still get their done callback, after the lock is released.
  for (auto& e : dropped) {
    if (e.done) e.done();
  }
}

}  // namespace velkor::desktop
