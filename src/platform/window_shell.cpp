#include "platform/window_shell.h"

#include <algorithm>

namespace velkor::platform {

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
  std::vector<std::shared_ptr<EventHandler>> copy;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = handlers_.find(name);
    if (it == handlers_.end()) return;
    copy = it->second;
  }
  for (auto& h : copy) (*h)(data);
}

}  // namespace velkor::platform
