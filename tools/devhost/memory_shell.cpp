/*
 * Keeps window, tray, autostart and notification state in memory, with a mutex in each object
 * since several threads reach them. Events from the page enter through dispatch(), which waits for
 * the listeners; events to the page leave through emit(), which hands one text frame to every open
 * stream. Both waitForQuit() and the tray's run() block until their quit() is called, then wind
 * down. Where two locks nest, the container's is taken before that of the stream or tray item
 * inside it.
 */
#include "memory_shell.h"

#include <thread>

#include "common/log.h"

namespace velkor::devhost {

// After closeAll() a caller still gets a stream, but one already marked closed and not registered,
// so its reader can end at once instead of waiting for frames that never come.
std::shared_ptr<EventStreams::Stream> EventStreams::open() {
  auto s = std::make_shared<Stream>();
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) {
    s->closed = true;
  } else {
    streams_.push_back(s);
  }
  return s;
}

// Only unregisters the stream: it sets no flag and wakes nobody. A stream that is no longer listed
// is ignored.
void EventStreams::close(const std::shared_ptr<Stream>& s) {
  std::lock_guard<std::mutex> lock(mu_);
  std::erase(streams_, s);
}

void EventStreams::publish(const std::string& frame) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& s : streams_) {
    // Taken while mu_ is still held, so frames from concurrent publishers land in the same order
    // on every stream.
    std::lock_guard<std::mutex> l(s->mu);
    s->frames.push_back(frame);
    s->cv.notify_all();
  }
}

void EventStreams::closeAll() {
  std::lock_guard<std::mutex> lock(mu_);
  // Set under the same lock that open() takes, so no stream can be registered after this pass and
  // miss its closing.
  closed_ = true;
  for (auto& s : streams_) {
    std::lock_guard<std::mutex> l(s->mu);
    s->closed = true;
    s->cv.notify_all();
  }
  // Readers keep their streams alive through their own shared_ptr, and frames already queued stay
  // in them.
  streams_.clear();
}

// The streams are held by reference and must outlive the shell.
MemoryShell::MemoryShell(EventStreams& streams) : streams_(streams) {}

void MemoryShell::setSize(platform::Size s) {
  std::lock_guard<std::mutex> lock(mu_);
  geometry_.setSize(s);
}

void MemoryShell::setMinSize(platform::Size s) {
  std::lock_guard<std::mutex> lock(mu_);
  geometry_.setMinSize(s);
}

void MemoryShell::setMaxSize(platform::Size s) {
  std::lock_guard<std::mutex> lock(mu_);
  geometry_.setMaxSize(s);
}

void MemoryShell::show() {
  std::lock_guard<std::mutex> lock(mu_);
  // quit_ is never reset, so a late show() cannot bring back a closed window.
  if (quit_) return;
  visible_ = true;
  minimised_ = false;
}

void MemoryShell::hide() {
  std::lock_guard<std::mutex> lock(mu_);
  visible_ = false;
}

void MemoryShell::minimise() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!quit_) minimised_ = true;
}

// Only raises the flag and wakes waitForQuit(), which does the actual closing on its own thread.
void MemoryShell::quit() {
  std::lock_guard<std::mutex> lock(mu_);
  quit_ = true;
  cv_.notify_all();
}

void MemoryShell::waitForQuit() {
  {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return quit_; });
    visible_ = false;
  }
  // Called with mu_ released: a listener still running may call show() or another method that
  // needs it.
  events_.close();
}

bool MemoryShell::dispatch(const std::string& name, const json::Json& data) {
  struct Handled {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  // Shared with the callback, which may still be inside notify_all() when dispatch() has already
  // returned.
  auto h = std::make_shared<Handled>();
  if (!events_.post(name, data, [h] {
        std::lock_guard<std::mutex> lock(h->mu);
        h->done = true;
        h->cv.notify_all();
      })) {
    return false;
  }
  std::unique_lock<std::mutex> lock(h->mu);
  // The predicate covers a callback that finished before this wait began.
  h->cv.wait(lock, [&] { return h->done; });
  return true;
}

void MemoryShell::emit(const std::string& name, const json::Json& data) {
  // One event per frame; names never hold line breaks.
  std::string clean;
  for (char c : name) clean += (c == '\n' || c == '\r') ? ' ' : c;
  // The blank line ends the event. Data that is not an array is sent as an empty one: emit("tick",
  // 5) gives "event: tick", then "data: []".
  streams_.publish("event: " + clean + "\ndata: " + json::dump(data.is_array() ? data : json::Json::array()) +
                   "\n\n");
}

void MemoryShell::on(const std::string& name, platform::EventHandler handler) {
  listeners_.on(name, std::move(handler));
}

void MemoryShell::queueFileAnswer(platform::FileDialogResult answer) {
  std::lock_guard<std::mutex> lock(mu_);
  fileAnswers_.push_back(std::move(answer));
}

// Never blocks: takes the oldest queued answer and ignores the options.
platform::FileDialogResult MemoryShell::openFileDialog(const platform::FileDialogOptions&) {
  std::lock_guard<std::mutex> lock(mu_);
  if (fileAnswers_.empty()) return {};  // nobody answers: cancelled
  auto a = std::move(fileAnswers_.front());
  fileAnswers_.pop_front();
  return a;
}

Error MemoryShell::openUrl(const std::string& url) {
  std::lock_guard<std::mutex> lock(mu_);
  openedUrls_.push_back(url);
  return Error();
}

json::Json MemoryShell::windowState() const {
  std::lock_guard<std::mutex> lock(mu_);
  json::Json w = json::Json::object();
  w["width"] = geometry_.size().width;
  w["height"] = geometry_.size().height;
  w["minWidth"] = geometry_.minSize().width;
  w["minHeight"] = geometry_.minSize().height;
  w["maxWidth"] = geometry_.maxSize().width;
  w["maxHeight"] = geometry_.maxSize().height;
  w["visible"] = visible_;
  w["minimised"] = minimised_;
  return w;
}

json::Json MemoryShell::openedUrls() const {
  std::lock_guard<std::mutex> lock(mu_);
  json::Json list = json::Json::array();
  for (const auto& u : openedUrls_) list.push_back(u);
  return list;
}

Result<bool> MemoryAutostart::isEnabled() {
  std::lock_guard<std::mutex> lock(mu_);
  return {enabled_, Error()};
}

Error MemoryAutostart::enable() {
  std::lock_guard<std::mutex> lock(mu_);
  // A refused change leaves enabled_ as it was; isEnabled() goes on answering normally.
  if (!refusal_.empty()) return Error::New(refusal_);
  enabled_ = true;
  return Error();
}

Error MemoryAutostart::disable() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!refusal_.empty()) return Error::New(refusal_);
  enabled_ = false;
  return Error();
}

// Bypasses any refusal in force and replaces it; an empty text lets enable() and disable() work
// again.
void MemoryAutostart::set(bool enabled, std::string refusal) {
  std::lock_guard<std::mutex> lock(mu_);
  enabled_ = enabled;
  refusal_ = std::move(refusal);
}

json::Json MemoryAutostart::state() const {
  std::lock_guard<std::mutex> lock(mu_);
  return json::Json{{"enabled", enabled_}, {"refusal", refusal_}};
}

Error MemoryNotifier::notify(const platform::Notification& n) {
  std::lock_guard<std::mutex> lock(mu_);
  sent_.push_back(n);
  return Error();
}

json::Json MemoryNotifier::state() const {
  std::lock_guard<std::mutex> lock(mu_);
  json::Json list = json::Json::array();
  for (const auto& n : sent_) list.push_back(json::Json{{"title", n.title}, {"body", n.body}});
  return list;
}

// A tray entry with its own mutex, so a holder can change it without the tray's lock.
class MemoryTray::Item : public platform::TrayItem {
 public:
  Item(std::string title, std::string tooltip) : title_(std::move(title)), tooltip_(std::move(tooltip)) {}
  void show() override {
    std::lock_guard<std::mutex> lock(mu_);
    visible_ = true;
  }
  void hide() override {
    std::lock_guard<std::mutex> lock(mu_);
    visible_ = false;
  }
  bool visible() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return visible_;
  }
  std::string title() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return title_;
  }
  void setTitle(const std::string& title) override {
    std::lock_guard<std::mutex> lock(mu_);
    title_ = title;
  }
  void setTooltip(const std::string& tooltip) override {
    std::lock_guard<std::mutex> lock(mu_);
    tooltip_ = tooltip;
  }
  std::string tooltip() const {
    std::lock_guard<std::mutex> lock(mu_);
    return tooltip_;
  }
  void onClick(std::function<void()> handler) override { handler_.set(std::move(handler)); }
  // Runs without mu_, so the handler may change this item's title or visibility.
  void click() { handler_.call(); }

 private:
  std::string title_, tooltip_;
  mutable std::mutex mu_;
  bool visible_ = true;
  platform::ClickHandler handler_;
};

void MemoryTray::run(std::function<void()> onReady, std::function<void()> onExit) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // If quit() came first, onReady is skipped and the wait below ends at once, but onExit still
    // runs.
    running_ = !quit_;
  }
  std::thread ready;
  if (running_) ready = std::thread(std::move(onReady));
  {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return quit_; });
    running_ = false;
    items_.clear();
  }
  // Joined without mu_, which onReady needs for addItem(), and before onExit so the two never
  // overlap.
  if (ready.joinable()) ready.join();
  if (onExit) onExit();
}

void MemoryTray::setIcon(const std::string& png) {
  std::lock_guard<std::mutex> lock(mu_);
  // Only the size is kept, for state() to report.
  iconBytes_ = png.size();
}

void MemoryTray::setTooltip(const std::string& text) {
  std::lock_guard<std::mutex> lock(mu_);
  tooltip_ = text;
}

std::shared_ptr<platform::TrayItem> MemoryTray::addItem(const std::string& title, const std::string& tooltip) {
  auto item = std::make_shared<Item>(title, tooltip);
  std::lock_guard<std::mutex> lock(mu_);
  items_.push_back(item);
  return item;
}

void MemoryTray::addSeparator() {
  std::lock_guard<std::mutex> lock(mu_);
  // A null entry marks a separator; state() and click() skip it.
  items_.push_back(nullptr);
}

void MemoryTray::quit() {
  std::lock_guard<std::mutex> lock(mu_);
  quit_ = true;
  cv_.notify_all();
}

json::Json MemoryTray::state() const {
  std::lock_guard<std::mutex> lock(mu_);
  json::Json t = json::Json::object();
  json::Json items = json::Json::array();
  for (const auto& i : items_) {
    if (!i) continue;
    items.push_back({{"title", i->title()}, {"visible", i->visible()}, {"tooltip", i->tooltip()}});
  }
  t["items"] = std::move(items);
  t["tooltip"] = tooltip_;
  t["iconBytes"] = iconBytes_;
  return t;
}

MemoryTray::ClickResult MemoryTray::click(const std::string& title) {
  std::shared_ptr<Item> found;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!running_) return ClickResult::NotReady;
    for (const auto& i : items_) {
      // No break: among items with equal titles, the one added last is clicked.
      if (i && i->title() == title) found = i;
    }
  }
  if (!found) return ClickResult::NoSuchItem;
  if (!found->visible()) return ClickResult::Hidden;
  // The tray's lock is released by now, so a handler may call quit() or addItem().
  found->click();
  return ClickResult::Clicked;
}

}  // namespace velkor::devhost
