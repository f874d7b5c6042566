// The tray when its window cannot be made. The other Windows tests run under
// Wine without a display, where no window can be created at all: the facility
// must log that, never call the ready hook, and still end on quit() with its
// exit hook, so the client runs on without a tray.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "desktop/win32/notify_icon_tray.h"

namespace velkor {
namespace {

bool windowsCanBeMade() {
  HWND probe = CreateWindowExW(0, L"STATIC", L"", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  if (!probe) return false;
  DestroyWindow(probe);
  return true;
}

TEST(TrayWithoutWindow, LogsRunsWithoutTrayAndEndsOnQuit) {
  if (windowsCanBeMade()) GTEST_SKIP() << "this desktop can make windows (the tray tests on Xvfb cover it)";
  std::mutex mu;
  std::vector<std::string> lines;
  log::Sink old = log::setSink([&](const std::string& l) {
    std::lock_guard<std::mutex> lock(mu);
    lines.push_back(l);
  });
  desktop::win32::NotifyIconTray tray;
  std::atomic<int> ready{0}, exits{0};
  std::atomic<bool> returned{false};
  std::thread t([&] {
    tray.run([&] { ++ready; }, [&] { ++exits; });
    returned = true;
  });
  Sleep(300);
  EXPECT_FALSE(returned);  // the client goes on; run() waits for the end
  EXPECT_EQ(tray.window(), nullptr);
  EXPECT_FALSE(tray.iconShown());
  // Nothing to show a notification on.
  EXPECT_TRUE(desktop::win32::makeBalloonNotifier(nullptr)->notify({"Velkor VPN", "x"}));
  tray.quit();
  t.join();
  tray.quit();
  log::setSink(old);
  EXPECT_EQ(ready, 0);
  EXPECT_EQ(exits, 1);
  bool logged = false;
  for (const auto& l : lines) logged = logged || l.find("no tray icon") != std::string::npos;
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace velkor
