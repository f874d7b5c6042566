// The Win32 window shell with a stand-in view (no WebView2): the window's
// size and limits, hiding, the bridge's messages and the shutdown that stops
// the core on a loopback stand-in.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "app/app.h"
#include "app/bridge.h"
#include "common/json.h"
#include "desktop/win32/shell/stand_in_view.h"
#include "desktop/win32/win_shell.h"
#include "desktop/worker_pool.h"
#include "platform/windows/registry_secrets_store.h"
#include "platform/windows/win_error.h"
#include "support/win_test_support.h"

namespace velkor::test {
namespace {

using namespace std::chrono_literals;
using desktop::win32::WinShell;

// The core service: counts stop requests and keeps the token they carried.
class CoreStandIn {
 public:
  CoreStandIn() {
    server_.Post("/stop", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu_);
      ++stops_;
      cv_.notify_all();
      token_ = req.get_header_value("X-Auth-Token");
      res.set_content("stopped", "text/plain");
    });
    // A status that takes a while: a call still running when the page goes.
    // While held, statuses wait until released.
    server_.Get("/status", [this](const httplib::Request&, httplib::Response& res) {
      Sleep(300);
      std::unique_lock<std::mutex> lock(mu_);
      ++inFlight_;
      ++started_;
      mostInFlight_ = std::max(mostInFlight_, inFlight_);
      cv_.notify_all();
      cv_.wait(lock, [&] { return !held_; });
      --inFlight_;
      ++statuses_;
      res.set_content(R"({"isRunning":false})", "application/json");
    });
    // No connection kept open: stopping the server need not wait it out.
    server_.set_keep_alive_max_count(1);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() before the loop runs would be lost and the join would hang.
    while (!server_.is_running()) Sleep(1);
  }
  ~CoreStandIn() {
    release();
    server_.stop();
    thread_.join();
  }
  void hold() {
    std::lock_guard<std::mutex> lock(mu_);
    held_ = true;
  }
  void release() {
    std::lock_guard<std::mutex> lock(mu_);
    held_ = false;
    cv_.notify_all();
  }
  bool waitStops(int n, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return stops_ >= n; });
  }
  // Waits until `n` statuses are being answered at once (false after `limit`).
  bool waitInFlight(int n, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return inFlight_ >= n; });
  }
  int started() {
    std::lock_guard<std::mutex> lock(mu_);
    return started_;
  }
  int mostInFlight() {
    std::lock_guard<std::mutex> lock(mu_);
    return mostInFlight_;
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int stops() {
    std::lock_guard<std::mutex> lock(mu_);
    return stops_;
  }
  std::string token() {
    std::lock_guard<std::mutex> lock(mu_);
    return token_;
  }
  int statuses() {
    std::lock_guard<std::mutex> lock(mu_);
    return statuses_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  int stops_ = 0;
  int statuses_ = 0;  // answered
  int started_ = 0, inFlight_ = 0, mostInFlight_ = 0;
  bool held_ = false;
  std::string token_;
};

Endpoints endpointsFor(const CoreStandIn& core) {
  Endpoints e;
  e.accountBaseUrl = "http://127.0.0.1:9/api";
  e.ipUrls = {"http://127.0.0.1:9/", "http://127.0.0.1:9/", "http://127.0.0.1:9/"};
  e.coreUrl = core.url();
  return e;
}

PlatformServices servicesWith(const TestRegistryKey& key) {
  PlatformServices s;
  auto store = platform::makeRegistrySecretsStore(key.name());
  if (!store.ok()) throw std::runtime_error(store.err.message());
  s.secrets = store.value;
  return s;
}

const TestRegistryKey& seeded(TestRegistryKey& key) {
  key.set("AppSecret", REG_BINARY, std::string(32, '\x5a'));
  key.setString("ServiceToken", "core-token");
  return key;
}

// The App, the shell over a stand-in view, and the shell's run on a thread
// of its own (the window's thread), as the entry wires them.
struct ShellRun {
  TestRegistryKey key;
  CoreStandIn core;
  App app{endpointsFor(core), servicesWith(seeded(key))};
  bridge::Bridge bridge{app};
  WinShell shell{bridge};
  std::shared_ptr<StandInView::State> view = std::make_shared<StandInView::State>();
  std::atomic<int> startups{0}, shutdowns{0};
  std::atomic<bool> runReturned{false};
  Error runError;
  std::thread runner;
  bool ended = false;

  // multithreadedCom: the window's thread joins the multithreaded apartment
  // before the run.
  explicit ShellRun(Error prepareError = Error(), bool startHidden = false, bool multithreadedCom = false) {
    app.platform().shell = &shell;
    desktop::win32::ShellSettings settings;
    settings.startHidden = startHidden;
    settings.userDataFolder = L"C:\\profile\\velkor-vpn.exe";
    settings.makeView = [state = view, prepareError] { return std::make_unique<StandInView>(state, prepareError); };
    settings.onStartup = [this] {
      ++startups;
      (void)app.Startup(Context::background());
    };
    settings.onShutdown = [this] {
      ++shutdowns;
      app.Shutdown(Context::background());
    };
    settings.onSystemEvent = [this](platform::SystemEvent e) { app.onSystemEvent(e); };
    runner = std::thread([this, settings, multithreadedCom] {
      if (multithreadedCom) CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      runError = shell.run(settings);
      if (multithreadedCom) CoUninitialize();
      runReturned = true;
    });
    if (prepareError || multithreadedCom) {
      end();
      return;
    }
    for (int i = 0; i < 1000 && !shell.window(); ++i) Sleep(10);
    if (!shell.window()) {
      end();
      ADD_FAILURE() << "no window; the shell's run ended with: " << runError.message();
    }
  }
  ~ShellRun() { end(); }
  void end() {
    if (ended) return;
    ended = true;
    shell.quit();
    runner.join();
  }
  HWND hwnd() const { return shell.window(); }
};

struct Observed {
  POINT topLeft;
  SIZE size;
  SIZE min;
  SIZE max;  // {-1, -1}: no maximum
};

Observed observe(HWND h) {
  RECT r{};
  GetWindowRect(h, &r);
  MINMAXINFO mm{};
  mm.ptMaxTrackSize = {-1, -1};
  SendMessageW(h, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&mm));
  return {{r.left, r.top},
          {r.right - r.left, r.bottom - r.top},
          {mm.ptMinTrackSize.x, mm.ptMinTrackSize.y},
          {mm.ptMaxTrackSize.x, mm.ptMaxTrackSize.y}};
}

// Device-independent pixels as the window's DPI scales them.
LONG px(HWND h, int dips) { return MulDiv(dips, int(GetDpiForWindow(h)), 96); }

json::Json parsed(const std::string& text) {
  auto j = json::parse(text);
  if (!j.ok()) throw std::runtime_error("not JSON: " + text);
  return j.value;
}

TEST(WinShellWindow, OpensCentredFramelessAndFixedAtItsSize) {
  ShellRun run;
  HWND h = run.hwnd();
  ASSERT_TRUE(h);
  wchar_t title[64] = {};
  GetWindowTextW(h, title, 64);
  EXPECT_STREQ(title, L"Velkor VPN");
  const LONG_PTR style = GetWindowLongPtrW(h, GWL_STYLE);
  EXPECT_TRUE(style & WS_POPUP);
  EXPECT_FALSE(style & (WS_CAPTION | WS_THICKFRAME | WS_MAXIMIZEBOX));
  EXPECT_TRUE(IsWindowVisible(h));

  Observed o = observe(h);
  EXPECT_EQ(o.size.cx, px(h, 1000));
  EXPECT_EQ(o.size.cy, px(h, 600));
  EXPECT_EQ(o.min.cx, px(h, 1000));
  EXPECT_EQ(o.min.cy, px(h, 600));
  EXPECT_EQ(o.max.cx, px(h, 1000));
  EXPECT_EQ(o.max.cy, px(h, 600));

  MONITORINFO mi{};
  mi.cbSize = sizeof mi;
  GetMonitorInfoW(MonitorFromWindow(h, MONITOR_DEFAULTTOPRIMARY), &mi);
  EXPECT_NEAR(o.topLeft.x, mi.rcWork.left + (mi.rcWork.right - mi.rcWork.left - o.size.cx) / 2, 1);
  EXPECT_NEAR(o.topLeft.y, mi.rcWork.top + (mi.rcWork.bottom - mi.rcWork.top - o.size.cy) / 2, 1);

  // The view fills the window and got the profile folder and the bridge.
  std::lock_guard<std::mutex> lock(run.view->mu);
  EXPECT_EQ(run.view->bounds.right - run.view->bounds.left, o.size.cx);
  EXPECT_EQ(run.view->bounds.bottom - run.view->bounds.top, o.size.cy);
  EXPECT_EQ(run.view->userDataFolder, L"C:\\profile\\velkor-vpn.exe");
  EXPECT_NE(run.view->bridgeScript.find("chrome.webview"), std::string::npos);
  EXPECT_NE(run.view->bridgeScript.find("\"SetMiniMode\""), std::string::npos);
}

// Started with the system: the window exists and the page runs, but nothing
// is visible until the tray's "Show Window", which shows it centred as usual.
TEST(WinShellWindow, StartedHiddenShowsNothingUntilShown) {
  ShellRun run(Error(), true);
  HWND h = run.hwnd();
  ASSERT_TRUE(h);
  for (int i = 0; i < 1000 && run.startups.load() == 0; ++i) Sleep(10);
  EXPECT_EQ(run.startups.load(), 1);
  SendMessageW(h, WM_NULL, 0, 0);
  EXPECT_FALSE(IsWindowVisible(h));
  {
    std::lock_guard<std::mutex> lock(run.view->mu);
    EXPECT_FALSE(run.view->visible);
    EXPECT_NE(run.view->bridgeScript.find("chrome.webview"), std::string::npos) << "the page was loaded";
  }
  // No visible top-level window of this process at all.
  struct Seen {
    DWORD pid;
    int visible = 0;
  } seen{GetCurrentProcessId()};
  EnumWindows(
      [](HWND w, LPARAM p) -> BOOL {
        auto* s = reinterpret_cast<Seen*>(p);
        DWORD pid = 0;
        GetWindowThreadProcessId(w, &pid);
        if (pid == s->pid && IsWindowVisible(w)) ++s->visible;
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&seen));
  EXPECT_EQ(seen.visible, 0);

  run.shell.show();
  SendMessageW(h, WM_NULL, 0, 0);
  EXPECT_TRUE(IsWindowVisible(h));
  Observed o = observe(h);
  EXPECT_EQ(o.size.cx, px(h, 1000));
  std::lock_guard<std::mutex> lock(run.view->mu);
  EXPECT_TRUE(run.view->visible);
}

TEST(WinShellWindow, MiniModeEndsInTheStateOfTheTable) {
  ShellRun run;
  HWND h = run.hwnd();
  ASSERT_TRUE(h);
  const POINT corner = observe(h).topLeft;
  struct Step {
    bool mini;
    int width, minWidth, maxWidth;  // maxWidth 0: no maximum
  };
  const Step steps[] = {
      {true, 380, 380, 380},  {true, 380, 380, 380}, {false, 1000, 1000, 0},
      {false, 1000, 1000, 0}, {true, 380, 380, 380}, {false, 1000, 1000, 0},
  };
  int i = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE("step " + std::to_string(i++) + (s.mini ? " mini" : " full"));
    run.app.SetMiniMode(s.mini);
    Observed o = observe(h);
    EXPECT_EQ(o.size.cx, px(h, s.width));
    EXPECT_EQ(o.size.cy, px(h, 600));
    EXPECT_EQ(o.min.cx, px(h, s.minWidth));
    EXPECT_EQ(o.min.cy, px(h, 600));
    if (s.maxWidth) {
      EXPECT_EQ(o.max.cx, px(h, s.maxWidth));
      EXPECT_EQ(o.max.cy, px(h, 600));
    } else {
      EXPECT_EQ(o.max.cx, -1);
      EXPECT_EQ(o.max.cy, -1);
    }
    EXPECT_EQ(o.topLeft.x, corner.x);
    EXPECT_EQ(o.topLeft.y, corner.y);
    std::lock_guard<std::mutex> lock(run.view->mu);
    EXPECT_EQ(run.view->bounds.right - run.view->bounds.left, o.size.cx);
  }
}

TEST(WinShellWindow, CloseAndThePageHideOrMinimiseAndShowBringsBack) {
  ShellRun run;
  HWND h = run.hwnd();
  ASSERT_TRUE(h);
  auto visible = [&] {
    SendMessageW(h, WM_NULL, 0, 0);  // the window's thread has handled what came before
    return IsWindowVisible(h) != FALSE;
  };
  auto viewVisible = [&] {
    std::lock_guard<std::mutex> lock(run.view->mu);
    return run.view->visible;
  };

  // Alt+F4 and the taskbar's close.
  SendMessageW(h, WM_SYSCOMMAND, SC_CLOSE, 0);
  EXPECT_FALSE(visible());
  EXPECT_TRUE(IsWindow(h));
  EXPECT_FALSE(viewVisible());
  run.shell.show();
  EXPECT_TRUE(visible());
  EXPECT_TRUE(viewVisible());

  StandInView::fromPage(*run.view, R"({"kind":"window","op":"hide"})");
  EXPECT_FALSE(visible());
  run.shell.show();
  StandInView::fromPage(*run.view, R"({"kind":"window","op":"minimise"})");
  EXPECT_TRUE(IsIconic(h));
  // Minimised, the page is not seen, as when hidden.
  EXPECT_FALSE(viewVisible());
  run.shell.show();
  EXPECT_FALSE(IsIconic(h));
  EXPECT_TRUE(visible());
  EXPECT_TRUE(viewVisible());
  run.shell.minimise();
  EXPECT_FALSE(viewVisible());
  run.shell.show();
  EXPECT_TRUE(viewVisible());
  EXPECT_EQ(run.startups.load(), 1);
  EXPECT_EQ(run.shutdowns.load(), 0);
}

TEST(WinShellWindow, BoundCallsAreAnsweredByIdAndEventsGoBothWays) {
  ShellRun run;
  HWND h = run.hwnd();
  ASSERT_TRUE(h);
  std::mutex mu;
  std::vector<json::Json> heard;
  run.shell.on("page:ping", [&](const json::Json& data) {
    std::lock_guard<std::mutex> lock(mu);
    heard.push_back(data);
  });

  // Malformed messages and calls without an id get no answer.
  StandInView::fromPage(*run.view, "not json");
  StandInView::fromPage(*run.view, R"({"kind":"call","op":"SetMiniMode","args":[true]})");
  StandInView::fromPage(*run.view, R"({"kind":"call","op":"NoSuchOperation","args":[],"id":8})");
  StandInView::fromPage(*run.view, R"({"kind":"call","op":"SetMiniMode","args":[true],"id":7})");
  auto posted = StandInView::waitPosted(*run.view, 2);
  ASSERT_EQ(posted.size(), 2u);
  std::map<int64_t, json::Json> answers;
  for (const auto& text : posted) {
    json::Json m = parsed(text);
    EXPECT_EQ(m["kind"], "answer");
    answers[m["id"].get<int64_t>()] = m["envelope"];
  }
  ASSERT_EQ(answers.count(7), 1u);
  ASSERT_EQ(answers.count(8), 1u);
  EXPECT_EQ(answers[7]["ok"], true);
  EXPECT_EQ(answers[8]["ok"], false);
  EXPECT_EQ(observe(h).size.cx, px(h, 380));

  StandInView::fromPage(*run.view, R"({"kind":"emit","name":"page:ping","data":[1,"two"]})");
  run.shell.emit("app:status", json::Json::array({"connected"}));
  posted = StandInView::waitPosted(*run.view, 3);
  ASSERT_EQ(posted.size(), 3u);
  EXPECT_EQ(parsed(posted[2]), json::Json({{"kind", "event"}, {"name", "app:status"}, {"data", {"connected"}}}));
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!heard.empty()) break;
    }
    Sleep(10);
  }
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0], json::Json::array({1, "two"}));
}

TEST(WinShellWindow, SleepAndResumeReachThePageAsSystemEvents) {
  ShellRun run;
  HWND h = run.hwnd();
  ASSERT_TRUE(h);
  // A power-status change (the battery, say) is no sleep: the page hears nothing of it.
  EXPECT_EQ(SendMessageW(h, WM_POWERBROADCAST, PBT_APMPOWERSTATUSCHANGE, 0), TRUE);
  EXPECT_EQ(SendMessageW(h, WM_POWERBROADCAST, PBT_APMSUSPEND, 0), TRUE);
  EXPECT_EQ(SendMessageW(h, WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, 0), TRUE);
  auto posted = StandInView::waitPosted(*run.view, 2);
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(parsed(posted[0]), json::Json({{"kind", "event"}, {"name", "app:system"}, {"data", {"suspending"}}}));
  EXPECT_EQ(parsed(posted[1]), json::Json({{"kind", "event"}, {"name", "app:system"}, {"data", {"resumed"}}}));
}

TEST(WinShellWindow, QuitClosesTheWindowThenStopsTheCore) {
  ShellRun run;
  HWND h = run.hwnd();
  ASSERT_TRUE(h);
  run.app.waitUntilStarted();
  EXPECT_EQ(run.core.stops(), 0);
  run.end();
  EXPECT_FALSE(run.runError) << run.runError.message();
  EXPECT_EQ(run.shutdowns.load(), 1);
  EXPECT_EQ(run.core.stops(), 1);
  EXPECT_EQ(run.core.token(), "core-token");
  EXPECT_FALSE(IsWindow(h));
  EXPECT_EQ(run.shell.window(), nullptr);
  std::lock_guard<std::mutex> lock(run.view->mu);
  EXPECT_TRUE(run.view->closed);
}

// Without a tray the window is the one that hears the end of the session;
// Windows may end the process once it has answered.
// While the core stops, the session's end names the reason it waits.
TEST(WinShellWindow, TheEndOfTheSessionStopsTheCoreBeforeItIsAnswered) {
  ShellRun run;
  HWND h = run.hwnd();
  ASSERT_TRUE(h);
  run.app.waitUntilStarted();
  const DWORD windowThread = GetWindowThreadProcessId(h, nullptr);
  ShutdownBlockRecorder blocks([&] { return run.core.stops(); });
  ASSERT_TRUE(blocks.installed());
  EXPECT_EQ(SendMessageW(h, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), TRUE);
  SendMessageW(h, WM_ENDSESSION, FALSE, ENDSESSION_LOGOFF);
  EXPECT_EQ(run.shutdowns.load(), 0);
  EXPECT_EQ(run.core.stops(), 0);
  EXPECT_TRUE(blocks.calls().empty());
  SendMessageW(h, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
  EXPECT_EQ(run.shutdowns.load(), 1);
  EXPECT_EQ(run.core.stops(), 1);
  const auto calls = blocks.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[0].create);
  EXPECT_EQ(calls[0].reason, L"Stopping the VPN connection");
  EXPECT_EQ(calls[0].sample, 0);  // set before the stop, cleared after it
  EXPECT_FALSE(calls[1].create);
  EXPECT_EQ(calls[1].sample, 1);
  for (const auto& c : calls) {
    EXPECT_EQ(c.hwnd, h);
    EXPECT_EQ(c.thread, windowThread);
  }
  run.runner.join();
  run.ended = true;
  EXPECT_FALSE(run.runError) << run.runError.message();
  EXPECT_EQ(run.shutdowns.load(), 1);
  EXPECT_EQ(run.core.stops(), 1);
  EXPECT_FALSE(IsWindow(h));
}

TEST(WinShellWindow, AViewThatCannotBePreparedMeansNoWindowAndNoHooks) {
  ShellRun run(Error::New("no browser runtime"));
  EXPECT_EQ(run.runError.message(), "no browser runtime");
  EXPECT_EQ(FindWindowW(L"VelkorVpnWindow", nullptr), nullptr);
  EXPECT_EQ(run.startups.load(), 0);
  EXPECT_EQ(run.shutdowns.load(), 0);
  EXPECT_EQ(run.core.stops(), 0);
}

TEST(WinShellWindow, AViewThatFailsLaterEndsTheRunWithItsErrorAndNoShutdownHook) {
  ShellRun run;
  HWND h = run.hwnd();
  ASSERT_TRUE(h);
  run.app.waitUntilStarted();
  StandInView::fail(*run.view, "environment refused");
  run.runner.join();
  run.ended = true;
  EXPECT_EQ(run.runError.message(), "failed to create the browser view: environment refused");
  EXPECT_FALSE(IsWindow(h));
  EXPECT_EQ(run.shutdowns.load(), 0);
  EXPECT_EQ(run.core.stops(), 0);
}

// The view is made in the window thread's single-threaded apartment; a
// thread already in the multithreaded one cannot hold it.
TEST(WinShellWindow, AWindowThreadInTheMultithreadedApartmentFailsBeforeAnyWindow) {
  ShellRun run(Error(), false, true);
  EXPECT_NE(run.runError.message().find("already in a multithreaded COM apartment"), std::string::npos)
      << run.runError.message();
  EXPECT_EQ(FindWindowW(L"VelkorVpnWindow", nullptr), nullptr);
  EXPECT_EQ(run.startups.load(), 0);
  std::lock_guard<std::mutex> lock(run.view->mu);
  EXPECT_EQ(run.view->child, nullptr);  // never made
}

// Calls run on the shells' bounded pool: a burst runs the bound at once and
// the rest wait their turn; a quit waits for the calls running (no call
// outlives App) and drops those still waiting, whose page is gone.
TEST(WinShellWindow, ABurstRunsAtMostTheBoundAtOnceAndQuitWaitsForTheCallsRunning) {
  ShellRun run;
  ASSERT_TRUE(run.hwnd());
  run.app.waitUntilStarted();
  const int bound = int(desktop::WorkerPool::kMaxThreads);
  run.core.hold();
  for (int id = 1; id <= 3 * bound; ++id) {
    StandInView::fromPage(*run.view,
                          R"({"kind":"call","op":"GetCoreStatus","args":[],"id":)" + std::to_string(id) + "}");
  }
  ASSERT_TRUE(run.core.waitInFlight(bound, 20s)) << run.core.started() << " statuses asked";
  EXPECT_FALSE(run.core.waitInFlight(bound + 1, 300ms)) << run.core.started() << " statuses asked";

  run.shell.quit();
  // The shutdown hook has run; the calls still hold the run's end.
  EXPECT_TRUE(run.core.waitStops(1, 10s));
  Sleep(300);
  EXPECT_FALSE(run.runReturned) << "the run ended while calls were still running";
  run.core.release();
  run.runner.join();
  run.ended = true;
  EXPECT_FALSE(run.runError) << run.runError.message();
  EXPECT_EQ(run.core.mostInFlight(), bound);
  EXPECT_EQ(run.core.started(), bound) << "calls still waiting ran after the window had gone";
  EXPECT_EQ(run.core.statuses(), bound);
}

// A page that failed and loaded again starts its call ids over: an answer to
// the old page's call must not be taken as the new page's.
TEST(WinShellWindow, AnswersToCallsOfAFailedPageAreDropped) {
  ShellRun run;
  ASSERT_TRUE(run.hwnd());
  run.app.waitUntilStarted();
  StandInView::fromPage(*run.view, R"({"kind":"call","op":"GetCoreStatus","args":[],"id":1})");
  StandInView::restartPage(*run.view);
  StandInView::fromPage(*run.view, R"({"kind":"call","op":"SetMiniMode","args":[false],"id":2})");
  for (int i = 0; i < 300 && run.core.statuses() == 0; ++i) Sleep(10);
  ASSERT_EQ(run.core.statuses(), 1);
  // The old call's answer had its chance to arrive.
  Sleep(300);
  auto posted = StandInView::waitPosted(*run.view, 1);
  std::vector<int64_t> ids;
  for (const auto& text : posted) ids.push_back(parsed(text)["id"].get<int64_t>());
  EXPECT_EQ(ids, std::vector<int64_t>{2});
}

// Each document's calls carry its own id; an answer goes back with it, and
// none goes to a document once a newer one has spoken (the old one ran on
// for a moment after its navigation started).
TEST(WinShellWindow, AnswersGoOnlyToTheDocumentThatAsked) {
  ShellRun run;
  ASSERT_TRUE(run.hwnd());
  run.app.waitUntilStarted();
  StandInView::fromPage(*run.view, R"({"kind":"call","op":"SetMiniMode","args":[false],"id":1,"doc":"old"})");
  auto posted = StandInView::waitPosted(*run.view, 1);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(parsed(posted[0])["doc"], "old");

  StandInView::fromPage(*run.view, R"({"kind":"noop","doc":"new"})");
  StandInView::fromPage(*run.view, R"({"kind":"call","op":"SetMiniMode","args":[false],"id":2,"doc":"old"})");
  StandInView::fromPage(*run.view, R"({"kind":"call","op":"SetMiniMode","args":[false],"id":1,"doc":"new"})");
  posted = StandInView::waitPosted(*run.view, 2);
  Sleep(300);  // the old document's answer had its chance
  {
    std::lock_guard<std::mutex> lock(run.view->mu);
    posted = run.view->posted;
  }
  std::vector<std::string> answered;
  for (const auto& text : posted) {
    json::Json m = parsed(text);
    answered.push_back(m["doc"].get<std::string>() + ":" + std::to_string(m["id"].get<int64_t>()));
  }
  EXPECT_EQ(answered, (std::vector<std::string>{"old:1", "new:1"}));
}

// The view hears where its window is and when it gets the keyboard focus.
TEST(WinShellWindow, MovesAndTheFocusReachTheView) {
  ShellRun run;
  HWND h = run.hwnd();
  ASSERT_TRUE(h);
  int moves0;
  {
    std::lock_guard<std::mutex> lock(run.view->mu);
    moves0 = run.view->parentMoves;
  }
  RECT r{};
  GetWindowRect(h, &r);
  SetWindowPos(h, nullptr, r.left + 40, r.top + 30, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  run.shell.hide();
  int focus0;
  {
    std::lock_guard<std::mutex> lock(run.view->mu);
    focus0 = run.view->focusMoves;
  }
  run.shell.show();
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard<std::mutex> lock(run.view->mu);
      if (run.view->focusMoves > focus0) break;
    }
    Sleep(10);
  }
  std::lock_guard<std::mutex> lock(run.view->mu);
  EXPECT_GT(run.view->parentMoves, moves0);
  EXPECT_GT(run.view->focusMoves, focus0);
}

struct DialogControl {
  std::wstring cls, text;
  HWND hwnd;
};

std::vector<DialogControl> controlsOf(HWND dialog) {
  std::vector<DialogControl> out;
  EnumChildWindows(
      dialog,
      [](HWND c, LPARAM p) -> BOOL {
        wchar_t cls[64] = {}, text[256] = {};
        GetClassNameW(c, cls, 64);
        GetWindowTextW(c, text, 256);
        reinterpret_cast<std::vector<DialogControl>*>(p)->push_back({cls, text, c});
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&out));
  return out;
}

// LoadFile through the system's open dialog, answered by the test: the
// dialog's title and filter, a cancel (no text, no error), a chosen file.
TEST(WinShellWindow, LoadFileShowsTheOpenDialogWithItsTitleAndFilter) {
  ShellRun run;
  ASSERT_TRUE(run.hwnd());
  WinTempDir dir;
  const std::string path = dir.file("domains.txt");
  {
    HANDLE f = CreateFileW(platform::win::widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    DWORD wrote = 0;
    WriteFile(f, "a.example\r\nb.example\n", 21, &wrote, nullptr);
    CloseHandle(f);
  }
  auto waitDialog = [] {
    for (int i = 0; i < 1000; ++i) {
      if (HWND d = FindWindowW(L"#32770", L"Load Domains")) return d;
      Sleep(10);
    }
    return HWND(nullptr);
  };

  Result<std::string> cancelled;
  std::thread caller([&] { cancelled = run.app.LoadFile(); });
  HWND dialog = waitDialog();
  ASSERT_TRUE(dialog);
  bool filterShown = false;
  for (const auto& c : controlsOf(dialog)) {
    if (c.cls == L"ComboBox" &&
        SendMessageW(c.hwnd, CB_FINDSTRINGEXACT, WPARAM(-1), LPARAM(L"Text Files (*.txt)")) != CB_ERR)
      filterShown = true;
  }
  EXPECT_TRUE(filterShown);
  PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
  caller.join();
  EXPECT_TRUE(cancelled.ok()) << cancelled.err.message();
  EXPECT_EQ(cancelled.value, "");

  Result<std::string> chosen;
  caller = std::thread([&] { chosen = run.app.LoadFile(); });
  dialog = waitDialog();
  ASSERT_TRUE(dialog);
  HWND name = nullptr;
  for (const auto& c : controlsOf(dialog)) {
    // The file name box (edt1 of Wine's dialog).
    if (c.cls == L"Edit" && GetDlgCtrlID(c.hwnd) == 0x480) name = c.hwnd;
  }
  ASSERT_TRUE(name);
  SendMessageW(name, WM_SETTEXT, 0, LPARAM(platform::win::widen(path).c_str()));
  PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
  caller.join();
  ASSERT_TRUE(chosen.ok()) << chosen.err.message();
  EXPECT_EQ(chosen.value, "a.example\r\nb.example\n");
}

TEST(WinShellWindow, OnlyWebAddressesAreOpened) {
  ShellRun run;
  for (const char* url : {"file:///C:/Windows/notepad.exe", "ms-settings:privacy", "javascript:alert(1)", "https://",
                          "C:\\Windows\\notepad.exe"}) {
    SCOPED_TRACE(url);
    EXPECT_TRUE(run.shell.openUrl(url));
  }
}

// Shown again after the displays changed: a window on no monitor is centred
// on the primary one; one hanging over the work area's top goes back inside.
TEST(WinShellWindow, ShowBringsTheWindowBackInsideTheWorkArea) {
  ShellRun run;
  HWND h = run.hwnd();
  ASSERT_TRUE(h);
  MONITORINFO mi{};
  mi.cbSize = sizeof mi;
  ASSERT_TRUE(GetMonitorInfoW(MonitorFromPoint({0, 0}, MONITOR_DEFAULTTOPRIMARY), &mi));
  const RECT& work = mi.rcWork;
  const Observed centred = observe(h);

  run.shell.hide();
  SetWindowPos(h, nullptr, 30000, 30000, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  ASSERT_EQ(MonitorFromWindow(h, MONITOR_DEFAULTTONULL), nullptr);
  run.shell.show();
  Observed o = observe(h);
  EXPECT_TRUE(IsWindowVisible(h));
  EXPECT_EQ(o.topLeft.x, centred.topLeft.x);
  EXPECT_EQ(o.topLeft.y, centred.topLeft.y);
  EXPECT_EQ(o.size.cx, centred.size.cx);

  run.shell.hide();
  SetWindowPos(h, nullptr, work.left + 10, work.top - 50, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  run.shell.show();
  o = observe(h);
  EXPECT_EQ(o.topLeft.x, work.left + 10);
  EXPECT_EQ(o.topLeft.y, work.top);

  // Inside already: it stays where the user left it.
  SetWindowPos(h, nullptr, work.left + 3, work.top + 4, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  run.shell.show();
  o = observe(h);
  EXPECT_EQ(o.topLeft.x, work.left + 3);
  EXPECT_EQ(o.topLeft.y, work.top + 4);
}

TEST(WinShellRules, PlacementInTheWorkArea) {
  // A 1366 × 768 screen less a 40-pixel taskbar, and a second one to its right.
  const RECT work{0, 0, 1366, 728}, right{1366, 0, 3286, 1040};
  struct Case {
    const char* name;
    RECT window;
    const RECT* itsWork;  // null: on no monitor
    RECT placed;
  };
  const Case cases[] = {
      {"inside stays", {100, 50, 1100, 650}, &work, {100, 50, 1100, 650}},
      {"over the top comes down", {100, -40, 1100, 560}, &work, {100, 0, 1100, 600}},
      {"over the bottom comes up", {100, 500, 1100, 1100}, &work, {100, 128, 1100, 728}},
      {"over the right comes left", {900, 50, 1900, 650}, &work, {366, 50, 1366, 650}},
      {"over the left comes right", {-300, 50, 700, 650}, &work, {0, 50, 1000, 650}},
      // 1000 × 600 at 125 %: taller than the work area; the top stays visible.
      {"too tall keeps its top", {58, -11, 1308, 739}, &work, {58, 0, 1308, 750}},
      {"too wide keeps its left", {-10, 10, 1490, 610}, &work, {0, 10, 1500, 610}},
      {"on the second monitor", {3000, 100, 4000, 700}, &right, {2286, 100, 3286, 700}},
      {"monitor gone: centred on the primary", {3000, 100, 4000, 700}, nullptr, {183, 64, 1183, 664}},
      {"monitor gone and too tall", {3000, 100, 4250, 850}, nullptr, {58, 0, 1308, 750}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RECT r = desktop::win32::placedOnShow(c.window, c.itsWork, work);
    EXPECT_EQ(r.left, c.placed.left);
    EXPECT_EQ(r.top, c.placed.top);
    EXPECT_EQ(r.right, c.placed.right);
    EXPECT_EQ(r.bottom, c.placed.bottom);
  }
  // At creation: centred, and clamped the same way.
  const RECT first = desktop::win32::centredInWorkArea({1250, 750}, work);
  EXPECT_EQ(first.top, 0);
  EXPECT_EQ(first.left, 58);
}

TEST(WinShellRules, DarkTitleAttributeByBuildAndContrast) {
  struct Case {
    DWORD build;
    bool highContrast;
    DWORD attribute;
  };
  const Case cases[] = {
      {0, false, 0},      {17134, false, 0},  {17763, false, 19}, {18362, false, 19},
      {18985, false, 20}, {22631, false, 20}, {22631, true, 0},   {17763, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.build) + (c.highContrast ? " high contrast" : ""));
    EXPECT_EQ(desktop::win32::darkModeAttribute(c.build, c.highContrast), c.attribute);
  }
}

}  // namespace
}  // namespace velkor::test
