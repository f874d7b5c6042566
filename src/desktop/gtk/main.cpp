// Process entry of the desktop client: one instance per user, the App, the
// window shell and the tray; exit status 0 after a normal end or when another
// instance runs, 1 after a fatal error.
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "app/app.h"
#include "app/bridge.h"
#include "common/log.h"
#include "desktop/embedded_assets.h"
#include "desktop/page_messages.h"
#include "desktop/gtk/gtk_shell.h"
#include "desktop/gtk/gtk_tray.h"
#include "platform/autostart.h"
#include "platform/folders.h"
#include "platform/instance_lock.h"
#include "platform/linux/dbus_notifier.h"
#include "platform/linux/folder_secrets_store.h"
#include "platform/linux/icmp_prober.h"
#include "platform/linux/linux_system_events.h"
#include "platform/linux/systemd_service_manager.h"
#include "tray/tray.h"

#ifndef VELKOR_AUTOMATION_BUILD
#define VELKOR_AUTOMATION_BUILD 0
#endif

using namespace velkor;

namespace {

std::string executableName() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "velkor-vpn";
  std::string path(buf, size_t(n));
  return path.substr(path.rfind('/') + 1);
}

// The browser view's profile (local storage): "<config folder>/<executable name>".
std::string profileFolder() {
  std::string base = platform::Folders::userConfigBase();
  if (base.empty()) base = platform::Folders::userRuntimeDir();
  return base + "/" + executableName();
}

// A fatal condition after the window is up: the CRITICAL line is logged
// already; no shutdown hook runs and the window goes with the process.
[[noreturn]] void fatal() {
  std::fflush(stderr);
  _exit(1);
}

// The one argument the client takes: the system's start at sign-in (the
// autostart entry) keeps the window hidden in the tray. Others are ignored.
// Whether a tray host (a StatusNotifierWatcher) is on the session bus; true
// when that cannot be told, so only a sure absence shows the window.
bool trayHostPresent() {
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) return true;
  sd_bus_message* reply = nullptr;
  int owned = 1;
  if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                         nullptr, &reply, "s", "org.kde.StatusNotifierWatcher") >= 0) {
    (void)sd_bus_message_read(reply, "b", &owned);
  }
  sd_bus_message_unref(reply);
  sd_bus_flush_close_unref(bus);
  return owned != 0;
}

// Started hidden: at login the panel may come up a little after the client,
// so the tray host gets a few seconds; with none by then the window shows,
// or the client could not be reached at all.
void showWithoutTrayHost(platform::WindowShell& shell, const Context& ctx) {
  for (int i = 0; i < 50; ++i) {
    if (ctx.done() || trayHostPresent()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  log::line("no tray host: showing the window");
  shell.show();
}

bool startHidden(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], platform::kStartHiddenArgument) == 0) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // The end of the session may come while the client is still starting: the
  // signals wait until the shell takes them (GtkShell::run).
  desktop::gtk::holdSessionEndSignals();
  if (!VELKOR_AUTOMATION_BUILD) desktop::gtk::clearInspectorEnvironment();

  platform::LockAttempt attempt = platform::acquireUserInstanceLock();
  if (attempt.heldElsewhere) return 0;
  if (attempt.err) {
    log::linef("failed to check for single instance: %s", attempt.err.message().c_str());
    return 1;
  }

  PlatformServices services;
  services.messages = desktop::pageMessages();
  services.secrets = platform::makeFolderSecretsStore(platform::defaultSecretsFolder());
  services.serviceManager = platform::makeSystemdServiceManager();
  services.icmp = platform::makeIcmpProber();
  services.notifier = platform::makeDbusNotifier();
  services.autostart = platform::makeAutostart();
  App app(Endpoints::fromBuildSettings(), services);
  bridge::Bridge bridge(app);
  desktop::gtk::GtkShell shell(bridge);
  app.platform().shell = &shell;

  std::unique_ptr<platform::TrayFacility> facility = desktop::gtk::makeAppIndicatorTray(shell.mainLoop());
  tray::Tray tray(*facility, shell, std::string(assets::iconFor(64)), services.messages);
  std::thread trayThread;
  // Sleep, resume and network changes, told to the page once it runs.
  std::unique_ptr<platform::SystemEvents> systemEvents = platform::makeLinuxSystemEvents();

  desktop::gtk::ShellSettings settings;
  settings.profileDir = profileFolder();
  settings.automation = VELKOR_AUTOMATION_BUILD;
  settings.startHidden = startHidden(argc, argv);
  // Cancelled when the process is quitting, so calls still in flight end
  // instead of holding up the exit.
  const Context appContext = Context::background().withCancel();
  settings.onStartup = [&] {
    if (app.Startup(appContext)) fatal();
    trayThread = std::thread([&tray, ctx = appContext] { tray.runSystray(ctx); });
    if (Error e = systemEvents->start([&app](platform::SystemEvent ev) { app.onSystemEvent(ev); })) {
      log::linef("%s", e.message().c_str());
    }
    if (settings.startHidden) showWithoutTrayHost(shell, appContext);
  };
  settings.onShutdown = [&] {
    systemEvents->stop();
    appContext.cancel();
    app.Shutdown(Context::background());
  };
  // The session is ending: leave as the tray's Exit does.
  settings.onSessionEnd = [&] {
    facility->quit();
    shell.quit();
  };

  Error err = shell.run(settings);
  facility->quit();
  if (trayThread.joinable()) trayThread.join();
  if (err) {
    log::line(err.message());
    // The lock file stays, no longer held; the next start takes it over.
    (void)attempt.lock.release();
    return 1;
  }
  app.drainBackground();
  attempt.lock->release();
  return 0;
}
