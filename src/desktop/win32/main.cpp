// Process entry of the Windows desktop client: one instance per user, the App,
// the window shell; exit status 0 after a normal end or when another instance
// runs, 1 after a fatal error.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include "app/app.h"
#include "app/bridge.h"
#include "common/log.h"
#include "desktop/embedded_assets.h"
#include "desktop/page_messages.h"
#include "desktop/win32/installer_tasks.h"
#include "desktop/win32/notify_icon_tray.h"
#include "desktop/win32/tray_host.h"
#include "desktop/win32/webview2_view.h"
#include "desktop/win32/win_shell.h"
#include "platform/autostart.h"
#include "platform/instance_lock.h"
#include "platform/library_search.h"
#include "platform/windows/icmp_echo_prober.h"
#include "platform/windows/ip_change_events.h"
#include "platform/windows/registry_secrets_store.h"
#include "platform/windows/scm_service_manager.h"
#include "platform/windows/win_error.h"

#ifndef VELKOR_TEST_BUILD
#define VELKOR_TEST_BUILD 0
#endif

using namespace velkor;
using platform::win::narrow;
using platform::win::widen;

namespace {

std::wstring executablePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, path.data(), DWORD(path.size()));
    if (n == 0) return L"velkor-vpn.exe";
    if (n < path.size()) return path.substr(0, n);
    path.resize(path.size() * 2);
  }
}

std::wstring executableName() {
  std::wstring path = executablePath();
  return path.substr(path.find_last_of(L"\\/") + 1);
}

std::wstring environment(const wchar_t* name) {
  DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return L"";
  std::wstring v(n, L'\0');
  v.resize(GetEnvironmentVariableW(name, v.data(), n));
  return v;
}

// The browser view's profile (local storage): "%APPDATA%\<executable name>".
std::wstring profileFolder() {
  std::wstring base = environment(L"APPDATA");
  if (base.empty()) {
    wchar_t temp[MAX_PATH + 1];
    // Above MAX_PATH the buffer was too small and holds nothing.
    DWORD n = GetTempPathW(MAX_PATH + 1, temp);
    base = n && n <= MAX_PATH ? std::wstring(temp, n) : L".";
  }
  if (base.back() == L'\\' || base.back() == L'/') base.pop_back();
  return base + L"\\" + executableName();
}

// A GUI program has no console: each log line also goes to a file in the
// user's temporary folder (which the user can send) and to a debugger.
void logToFileAndDebugger() {
  wchar_t temp[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, temp);
  std::wstring path = (n && n <= MAX_PATH ? std::wstring(temp, n) : std::wstring(L".\\")) + L"velkor-vpn.log";
  // 1 MiB and the one before it: the folder is the user's to fill, not ours.
  auto file = std::make_shared<log::RotatingFile>(narrow(path), 1u << 20);
  log::setSink([file](const std::string& message) {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
    std::string line = stamp + message + "\r\n";
    OutputDebugStringW(widen(line).c_str());
    file->write(line);
  });
}

// How the shell asks about a missing browser runtime. Test builds may answer
// through VELKOR_TEST_WEBVIEW2_OFFER ("yes" or "no", no person needed) and
// fetch an unsigned stand-in installer from VELKOR_TEST_WEBVIEW2_BOOTSTRAPPER
// (loopback; its signature is not checked), waited for at most
// VELKOR_TEST_INSTALLER_WAIT_MS.
desktop::win32::RuntimeOffer runtimeOffer() {
  if (VELKOR_TEST_BUILD) {
    std::wstring url = environment(L"VELKOR_TEST_WEBVIEW2_BOOTSTRAPPER");
    // How long the stand-in installer may run, in ms.
    const std::wstring wait = environment(L"VELKOR_TEST_INSTALLER_WAIT_MS");
    const DWORD waitMs =
        wait.empty() ? desktop::win32::kInstallerWaitMs : DWORD(std::wcstoul(wait.c_str(), nullptr, 10));
    desktop::win32::RuntimeOffer offer = url.empty()
                                             ? desktop::win32::interactiveOffer()
                                             : desktop::win32::interactiveOffer(
                                                   url, [](HANDLE, const std::wstring&) { return Error(); }, waitMs);
    std::wstring answer = environment(L"VELKOR_TEST_WEBVIEW2_OFFER");
    if (!answer.empty()) {
      offer.ask = [yes = answer == L"yes"] {
        log::linef("WebView2 runtime install offered; test answer: %s", yes ? "yes" : "no");
        return yes;
      };
    }
    return offer;
  }
  return desktop::win32::interactiveOffer();
}

// The one argument the client takes: the system's start at sign-in (the Run
// value) keeps the window hidden in the tray. Others are ignored.
bool startHidden(int argc, wchar_t** argv) {
  const std::wstring wanted = widen(platform::kStartHiddenArgument);
  for (int i = 1; i < argc; ++i) {
    if (wanted == argv[i]) return true;
  }
  return false;
}

// A fatal condition after the window is up: the CRITICAL line is logged
// already; no shutdown hook runs and the window goes with the process.
[[noreturn]] void fatal() { std::_Exit(1); }

}  // namespace

int wmain(int argc, wchar_t** argv) {
  // Before anything loads a library by name (the loader DLL is loaded by its
  // full path).
  const Error searchErr = platform::restrictLibrarySearch();
  logToFileAndDebugger();
  if (searchErr) log::linef("Warning: %s", searchErr.message().c_str());
  // The installer's errands: no lock, no window.
  if (std::optional<int> status = desktop::win32::runInstallerTask(argc, argv, profileFolder(), executablePath())) {
    return *status;
  }
  const bool hidden = startHidden(argc, argv);

  platform::LockAttempt attempt = platform::acquireUserInstanceLock();
  if (attempt.heldElsewhere) return 0;
  if (attempt.err) {
    log::linef("failed to check for single instance: %s", attempt.err.message().c_str());
    return 1;
  }

  PlatformServices services;
  services.messages = desktop::pageMessages();
  services.secrets = platform::makeRegistrySecretsStore();
  services.serviceManager = platform::makeScmServiceManager();
  services.icmp = platform::makeIcmpEchoProber();
  // Notifications are balloons on the tray's icon.
  auto trayFacility = std::make_shared<desktop::win32::NotifyIconTray>();
  services.notifier = desktop::win32::makeBalloonNotifier(trayFacility);
  services.autostart = platform::makeAutostart();
  App app(Endpoints::fromBuildSettings(), services);
  bridge::Bridge bridge(app);
  desktop::win32::WinShell shell(bridge);
  app.platform().shell = &shell;

  // The tray's picture at the notification area's icon size.
  desktop::win32::TrayHost tray(trayFacility, shell, std::string(assets::iconFor(GetSystemMetrics(SM_CXSMICON))),
                                services.messages);

  desktop::win32::ShellSettings settings;
  settings.userDataFolder = profileFolder();
  settings.startHidden = hidden;
  settings.makeView = [hidden] {
    desktop::win32::RuntimeOffer offer = runtimeOffer();
    // Nobody asked for a window at a start with the system: no message box
    // either. The next start by hand offers the runtime.
    if (hidden) {
      offer.ask = [] {
        log::line("the WebView2 runtime is missing; at a start with the system it is not offered");
        return false;
      };
    }
    return desktop::win32::makeWebView2View(std::move(offer));
  };
  // Cancelled when the process is quitting, so calls still in flight end
  // instead of holding up the exit.
  const Context appContext = Context::background().withCancel();
  // Network changes; sleep and resume come through the window (onSystemEvent).
  std::unique_ptr<platform::SystemEvents> networkEvents = platform::makeIpChangeEvents();
  settings.onStartup = [&] {
    if (app.Startup(appContext)) fatal();
    tray.start(appContext);
    if (Error e = networkEvents->start([&app](platform::SystemEvent ev) { app.onSystemEvent(ev); })) {
      log::linef("%s", e.message().c_str());
    }
    // Started hidden with no icon in the notification area after a few seconds (no taskbar
    // at all, or Shell_NotifyIcon failing): nothing could reach the client, so the window shows.
    if (hidden) {
      for (int i = 0; i < 50 && !appContext.done() && !trayFacility->iconShown(); ++i) Sleep(100);
      if (!appContext.done() && !trayFacility->iconShown()) {
        log::line("no tray icon: showing the window");
        shell.show();
      }
    }
  };
  settings.onSystemEvent = [&app](platform::SystemEvent e) { app.onSystemEvent(e); };
  settings.onShutdown = [&] {
    networkEvents->stop();
    appContext.cancel();
    app.Shutdown(Context::background());
    tray.shutdownDone();
  };

  Error err = shell.run(settings);
  tray.finish();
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
