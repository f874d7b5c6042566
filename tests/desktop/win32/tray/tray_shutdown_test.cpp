// The tray wired to the window shell as the client's entry wires them (the
// App, the Win32 shell over a stand-in view, TrayHost): "Exit" and the end of
// the Windows session end the shell's run with the core stopped on a
// loopback stand-in; a second Exit does nothing.
#include <winsock2.h>

#include <httplib.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>

#include "app/app.h"
#include "app/bridge.h"
#include "desktop/win32/shell/stand_in_view.h"
#include "desktop/win32/tray/taskbar.h"
#include "desktop/win32/tray_host.h"
#include "desktop/win32/win_shell.h"
#include "platform/windows/registry_secrets_store.h"
#include "support/win_test_support.h"

namespace velkor::test {
namespace {

using desktop::win32::NotifyIconTray;

// The core service: counts stop requests.
class Core {
 public:
  Core() {
    server_.Post("/stop", [this](const httplib::Request&, httplib::Response& res) {
      ++stops;
      res.set_content("stopped", "text/plain");
    });
    server_.set_keep_alive_max_count(1);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~Core() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::atomic<int> stops{0};

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

std::string iconPng() {
  std::ifstream in(VELKOR_TEST_ICONS "/velkor-16.png", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

Endpoints endpointsFor(const Core& core) {
  Endpoints e;
  e.accountBaseUrl = "http://127.0.0.1:9/api";
  e.ipUrls = {"http://127.0.0.1:9/", "http://127.0.0.1:9/", "http://127.0.0.1:9/"};
  e.coreUrl = core.url();
  return e;
}

PlatformServices servicesFor(TestRegistryKey& key, const std::shared_ptr<NotifyIconTray>& facility) {
  key.set("AppSecret", REG_BINARY, std::string(32, '\x5a'));
  key.setString("ServiceToken", "core-token");
  PlatformServices s;
  auto store = platform::makeRegistrySecretsStore(key.name());
  if (!store.ok()) throw std::runtime_error(store.err.message());
  s.secrets = store.value;
  s.notifier = desktop::win32::makeBalloonNotifier(facility);
  return s;
}

// The entry's wiring, with the shell's run on a thread of its own.
struct Client {
  Taskbar taskbar;
  TestRegistryKey key;
  Core core;
  std::shared_ptr<NotifyIconTray> facility = std::make_shared<NotifyIconTray>();
  App app{endpointsFor(core), servicesFor(key, facility)};
  bridge::Bridge bridge{app};
  desktop::win32::WinShell shell{bridge};
  desktop::win32::TrayHost tray{facility, shell, iconPng()};
  std::atomic<int> shutdowns{0};
  std::atomic<bool> returned{false};
  Error runError;
  std::thread runner;

  Client() {
    app.platform().shell = &shell;
    desktop::win32::ShellSettings settings;
    settings.userDataFolder = L"C:\\profile\\velkor-vpn.exe";
    auto view = std::make_shared<StandInView::State>();
    settings.makeView = [view] { return std::make_unique<StandInView>(view); };
    const Context ctx = Context::background().withCancel();
    settings.onStartup = [this, ctx] {
      (void)app.Startup(ctx);
      tray.start(ctx);
    };
    settings.onShutdown = [this, ctx] {
      ctx.cancel();
      app.Shutdown(Context::background());
      ++shutdowns;
      tray.shutdownDone();
    };
    runner = std::thread([this, settings] {
      runError = shell.run(settings);
      tray.finish();
      returned = true;
    });
  }
  ~Client() {
    shell.quit();
    runner.join();
  }
  // The tray is ready once its icon carries the tooltip; its window then.
  HWND trayWindow() {
    if (!taskbar.waitFor([](const std::vector<IconCall>& calls) {
          for (const auto& c : calls)
            if (c.tip == "Velkor VPN") return true;
          return false;
        }, 20s))
      return nullptr;
    return facility->window();
  }
  bool waitReturned() {
    for (int i = 0; i < 2000 && !returned; ++i) Sleep(10);
    return returned;
  }
};

// "Exit" is the ninth entry of the menu (separators and the three recent
// locations' items count), as the tray's own tests read it from the open menu.
constexpr UINT kExit = NotifyIconTray::kFirstCommand + 8;

TEST(TrayWithShell, ExitEndsTheRunAfterTheCoreWasStoppedAndASecondExitDoesNothing) {
  ASSERT_FALSE(iconPng().empty());
  Client c;
  HWND tray = c.trayWindow();
  ASSERT_NE(tray, nullptr);
  ASSERT_NE(c.shell.window(), nullptr);
  PostMessageW(tray, WM_COMMAND, MAKEWPARAM(kExit, 0), 0);
  ASSERT_TRUE(c.waitReturned());
  EXPECT_FALSE(c.runError) << c.runError.message();
  EXPECT_EQ(c.core.stops.load(), 1);
  EXPECT_EQ(c.shutdowns.load(), 1);
  EXPECT_EQ(c.taskbar.count(NIM_DELETE), 1u);
  EXPECT_EQ(c.shell.window(), nullptr);
  // Another Exit, on a tray that is gone.
  PostMessageW(tray, WM_COMMAND, MAKEWPARAM(kExit, 0), 0);
  c.facility->quit();
  Sleep(200);
  EXPECT_EQ(c.core.stops.load(), 1);
  EXPECT_EQ(c.shutdowns.load(), 1);
}

TEST(TrayWithShell, TheSessionsEndIsAnsweredOnlyAfterTheCoreWasStopped) {
  Client c;
  HWND tray = c.trayWindow();
  ASSERT_NE(tray, nullptr);
  const DWORD trayThread = GetWindowThreadProcessId(tray, nullptr);
  ShutdownBlockRecorder blocks([&] { return c.core.stops.load(); });
  ASSERT_TRUE(blocks.installed());
  EXPECT_EQ(SendMessageW(tray, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), TRUE);
  EXPECT_EQ(c.core.stops.load(), 0);
  SendMessageW(tray, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
  // Windows may end the process from here on: the core is stopped already.
  EXPECT_EQ(c.core.stops.load(), 1);
  // Meanwhile the session's end named the reason it waited, on the tray's
  // window and its thread.
  const auto calls = blocks.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[0].create);
  EXPECT_EQ(calls[0].reason, L"Stopping the VPN connection");
  EXPECT_EQ(calls[0].sample, 0);
  EXPECT_FALSE(calls[1].create);
  EXPECT_EQ(calls[1].sample, 1);
  for (const auto& call : calls) {
    EXPECT_EQ(call.hwnd, tray);
    EXPECT_EQ(call.thread, trayThread);
  }
  EXPECT_EQ(c.shutdowns.load(), 1);
  EXPECT_EQ(c.taskbar.count(NIM_DELETE), 1u);
  ASSERT_TRUE(c.waitReturned());
  EXPECT_FALSE(c.runError) << c.runError.message();
  EXPECT_EQ(c.core.stops.load(), 1);
}

}  // namespace
}  // namespace velkor::test
