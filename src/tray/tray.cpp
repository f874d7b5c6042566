#include "tray/tray.h"

namespace velkor::tray {

Tray::Tray(platform::TrayFacility& facility, platform::WindowShell& shell, std::string icon)
    : facility_(facility), shell_(shell), icon_(std::move(icon)) {}

Tray::~Tray() {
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
  connect_ = facility_.addItem("Connect", "Connect to VPN");
  disconnect_ = facility_.addItem("Disconnect", "Disconnect from VPN");
  facility_.addSeparator();
  show_ = facility_.addItem("Show Window", "Show Velkor VPN");
  facility_.addSeparator();
  exit_ = facility_.addItem("Exit", "Quit the application");
  disconnect_->hide();

  connect_->onClick([this] { push(Click::Connect); });
  disconnect_->onClick([this] { push(Click::Disconnect); });
  show_->onClick([this] { push(Click::ShowWindow); });
  exit_->onClick([this] { push(Click::Exit); });

  std::lock_guard<std::mutex> lock(mu_);
  threads_.emplace_back([this] { clickLoop(); });
  threads_.emplace_back([this] { shell_.on(kStatusEvent, [this](const json::Json& data) { applyStatus(data); }); });
}

void Tray::applyStatus(const json::Json& data) {
  if (!data.is_array() || data.empty() || !data[0].is_string()) return;
  if (data[0].get<std::string>() == "connected") {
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
    switch (next()) {
      case Click::Connect:
      case Click::Disconnect:
        shell_.emit(kToggleEvent, json::Json::array());
        break;
      case Click::ShowWindow:
        shell_.show();
        break;
      case Click::Exit:
        facility_.quit();
        return;
      case Click::Closed:
        return;
    }
  }
}

}  // namespace velkor::tray
