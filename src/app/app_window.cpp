// Window operations behind the page: mini mode, the domain-list file dialog
// and opening the provider's web pages.
#include "app/app.h"
#include "common/log.h"
#include "platform/autostart.h"
#include "platform/files.h"
#include "platform/languages.h"
#include "platform/notifier.h"
#include "platform/window_shell.h"

namespace velkor {

void App::SetMiniMode(bool mini) {
  platform::WindowShell* shell = platform_.shell;
  if (!shell) return;
  if (mini) {
    shell->setSize({380, 600});
    shell->setMinSize({380, 600});
    shell->setMaxSize({380, 600});
  } else {
    shell->setMinSize({1000, 600});
    shell->setMaxSize({0, 0});
    shell->setSize({1000, 600});
  }
}

namespace {
constexpr size_t kMaxLoadFileBytes = 4u << 20;
}  // namespace

Result<std::string> App::LoadFile() {
  Result<std::string> out;
  platform::WindowShell* shell = platform_.shell;
  if (!shell) {
    out.err = Error::New("no window");
    return out;
  }
  const i18n::Messages* m = platform_.messages.get();
  auto chosen = shell->openFileDialog({i18n::translate(m, "Load Domains"), i18n::translate(m, "Text Files (*.txt)"), "*.txt"});
  if (!chosen.ok()) {
    out.err = chosen.err;
    return out;
  }
  if (chosen.value.empty()) return out;
  // A domain list: a FIFO or a device picked in the dialog must not hang
  // the call or fill the memory.
  auto data = platform::readRegularFile(chosen.value, kMaxLoadFileBytes);
  if (!data.ok()) {
    out.err = Error::WrapAround("failed to read file '" + chosen.value + "': ", data.err);
    return out;
  }
  out.value = std::move(data.value);
  return out;
}

namespace {
// Only web addresses go to the desktop's default handler: any other scheme
// (file:, a custom handler, a command) could start a program.
bool isWebUrl(const std::string& url) {
  auto colon = url.find(':');
  if (colon == std::string::npos) return false;
  std::string scheme = url.substr(0, colon);
  for (auto& c : scheme) c = char(std::tolower(static_cast<unsigned char>(c)));
  return (scheme == "http" || scheme == "https") && url.compare(colon, 3, "://") == 0 && url.size() > colon + 3;
}
}  // namespace

void App::BrowserOpenURL(const std::string& url) {
  if (!isWebUrl(url)) {
    log::line("failed to open URL: only http and https addresses are opened");
    return;
  }
  platform::WindowShell* shell = platform_.shell;
  if (!shell) return;
  if (Error e = shell->openUrl(url)) log::linef("failed to open URL: %s", e.message().c_str());
}

namespace {
void notify(platform::Notifier* notifier, const platform::Notification& n) {
  if (!notifier) return;
  if (Error e = notifier->notify(n)) log::linef("failed to show the notification: %s", e.message().c_str());
}
}  // namespace

void App::NotifyConnectionLost() {
  log::line("connection lost: the core service stopped the tunnel");
  const i18n::Messages* m = platform_.messages.get();
  notify(platform_.notifier.get(),
         {i18n::translate(m, "Velkor VPN: connection lost"),
          i18n::translate(m, "The VPN tunnel stopped. Your traffic is not protected until you connect again.")});
}

void App::NotifyReconnecting() {
  log::line("connection lost, reconnecting");
  const i18n::Messages* m = platform_.messages.get();
  notify(platform_.notifier.get(),
         {i18n::translate(m, "Velkor VPN: connection lost, reconnecting"),
          i18n::translate(m, "The VPN tunnel stopped. Your traffic is not protected until it is back.")});
}

void App::NotifyReconnected() {
  log::line("connection back");
  const i18n::Messages* m = platform_.messages.get();
  notify(platform_.notifier.get(),
         {i18n::translate(m, "Velkor VPN: connected again"), i18n::translate(m, "The VPN tunnel is back up.")});
}

void App::onSystemEvent(platform::SystemEvent e) {
  const char* name = platform::systemEventName(e);
  log::linef("system: %s", name);
  if (e == platform::SystemEvent::Offline) offline_ = true;
  if (e == platform::SystemEvent::Online) offline_ = false;
  if (platform::WindowShell* shell = platform_.shell) shell->emit("app:system", json::Json::array({name}));
}

std::string App::GetNetworkState() const { return offline_ ? "offline" : "online"; }

Result<bool> App::GetStartWithSystem() {
  platform::Autostart* autostart = platform_.autostart.get();
  if (!autostart) return {};
  return autostart->isEnabled();
}

Error App::SetStartWithSystem(bool on) {
  platform::Autostart* autostart = platform_.autostart.get();
  if (!autostart) return Error::New("cannot start with the system: not available in this build");
  Error e = on ? autostart->enable() : autostart->disable();
  if (e) log::linef("%s", e.message().c_str());
  return e;
}

std::vector<std::string> App::GetSystemLanguages() { return platform::preferredLanguages(); }

void App::SetLanguage(const std::string& tag) {
  if (platform_.messages) platform_.messages->setLanguage(tag);
}

}  // namespace velkor
