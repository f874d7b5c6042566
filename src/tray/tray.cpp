#include "tray/tray.h"

namespace velkor::tray {

Tray::Tray(platform::TrayFacility& facility, platform::WindowShell& shell, std::string icon,
           std::shared_ptr<i18n::Messages> messages)
    : facility_(facility), shell_(shell), icon_(std::move(icon)), messages_(std::move(messages)) {}

Tray::~Tray() {
  size_t hook = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    hook = languageHook_;
  }
  if (messages_ && hook) messages_->dropHook(hook);
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void Tray::runSystray(Context ctx) {
  facility_.run([this, ctx] { onSystrayReady(ctx); }, [this] { shell_.quit(); });
  // The tray is gone: wake the click loop so it can end.
  push(Click::Closed);
}

void Tray::onSystrayReady(Context) {
  facility_.setIcon(icon_);
  facility_.setTooltip(kTooltip);
  for (auto& item : recent_) {
    item = facility_.addItem("", tr("Connect to VPN at this location"));
    item->hide();
  }
  connect_ = facility_.addItem(tr("Connect"), tr("Connect to VPN"));
  disconnect_ = facility_.addItem(tr("Disconnect"), tr("Disconnect from VPN"));
  facility_.addSeparator();
  show_ = facility_.addItem(tr("Show Window"), tr("Show Velkor VPN"));
  facility_.addSeparator();
  exit_ = facility_.addItem(tr("Exit"), tr("Quit the application"));
  disconnect_->hide();
  // A new language retitles the menu at once (the destructor drops the hook).
  if (messages_) {
    const size_t hook = messages_->onChange([this] { retitle(); });
    std::lock_guard<std::mutex> lock(mu_);
    languageHook_ = hook;
  }

  connect_->onClick([this] { push(Click::Connect); });
  disconnect_->onClick([this] { push(Click::Disconnect); });
  show_->onClick([this] { push(Click::ShowWindow); });
  exit_->onClick([this] { push(Click::Exit); });
  const Click recentClicks[kRecentItems] = {Click::Recent0, Click::Recent1, Click::Recent2};
  for (size_t i = 0; i < kRecentItems; ++i) recent_[i]->onClick([this, c = recentClicks[i]] { push(c); });

  std::lock_guard<std::mutex> lock(mu_);
  threads_.emplace_back([this] { clickLoop(); });
  threads_.emplace_back([this] {
    shell_.on(kStatusEvent, [this](const json::Json& data) { applyStatus(data); });
    shell_.on(kRecentEvent, [this](const json::Json& data) { applyRecent(data); });
    shell_.emit(kReadyEvent, json::Json::array());
  });
}

void Tray::retitle() {
  connect_->setTitle(tr("Connect"));
  connect_->setTooltip(tr("Connect to VPN"));
  disconnect_->setTitle(tr("Disconnect"));
  disconnect_->setTooltip(tr("Disconnect from VPN"));
  show_->setTitle(tr("Show Window"));
  show_->setTooltip(tr("Show Velkor VPN"));
  exit_->setTitle(tr("Exit"));
  exit_->setTooltip(tr("Quit the application"));
  std::lock_guard<std::mutex> lock(recentMu_);
  for (size_t i = 0; i < kRecentItems; ++i) {
    recent_[i]->setTooltip(tr("Connect to VPN at this location"));
    std::string name;
    {
      std::lock_guard<std::mutex> guard(mu_);
      name = recentNames_[i];
    }
    if (!name.empty()) recent_[i]->setTitle(tr("Connect to {name}", {{"name", name}}));
  }
}

void Tray::applyRecent(const json::Json& data) {
  std::vector<std::string> names;
  if (data.is_array()) {
    for (const auto& d : data) {
      if (names.size() == kRecentItems) break;
      if (d.is_string() && !d.get<std::string>().empty()) names.push_back(d.get<std::string>());
    }
  }
  // One update at a time, so that items and names end on the same event.
  std::lock_guard<std::mutex> lock(recentMu_);
  for (size_t i = 0; i < kRecentItems; ++i) {
    const bool shown = i < names.size();
    if (shown) recent_[i]->setTitle(tr("Connect to {name}", {{"name", names[i]}}));
    {
      std::lock_guard<std::mutex> guard(mu_);
      recentNames_[i] = shown ? names[i] : std::string();
    }
    if (shown) {
      recent_[i]->show();
    } else {
      recent_[i]->hide();
    }
  }
}

void Tray::applyStatus(const json::Json& data) {
  if (!data.is_array() || data.empty() || !data[0].is_string()) return;
  // "connecting": the user's wish is on and the tunnel not up yet; choosing
  // the item cancels it, so it reads "Disconnect".
  const std::string status = data[0].get<std::string>();
  if (status == "connected" || status == "connecting") {
    connect_->hide();
    disconnect_->show();
  } else {
    connect_->show();
    disconnect_->hide();
  }
}

void Tray::push(Click c) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    clicks_.push_back(c);
  }
  cv_.notify_all();
}

Tray::Click Tray::next() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return !clicks_.empty() || closed_; });
  if (clicks_.empty()) return Click::Closed;
  Click c = clicks_.front();
  clicks_.pop_front();
  return c;
}

void Tray::clickLoop() {
  for (;;) {
    const Click c = next();
    switch (c) {
      case Click::Connect:
      case Click::Disconnect:
        shell_.emit(kToggleEvent, json::Json::array());
        break;
      case Click::ShowWindow:
        shell_.show();
        break;
      case Click::Recent0:
      case Click::Recent1:
      case Click::Recent2: {
        std::string name;
        {
          std::lock_guard<std::mutex> lock(mu_);
          name = recentNames_[static_cast<size_t>(c) - static_cast<size_t>(Click::Recent0)];
        }
        // Hidden again before the click was taken: nothing to connect to.
        if (!name.empty()) shell_.emit(kConnectToEvent, json::Json::array({name}));
        break;
      }
      case Click::Exit:
        facility_.quit();
        return;
      case Click::Closed:
        return;
    }
  }
}

}  // namespace velkor::tray
