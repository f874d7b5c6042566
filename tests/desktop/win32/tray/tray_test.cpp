// The notification-area tray under Wine: the client's tray logic on the
// Shell_NotifyIconW facility, driven with the messages Windows sends to the
// tray's window. A taskbar window of the test's own takes what shell32 sends
// it (WM_COPYDATA in Wine's layout), so every add, change and removal of the
// icon is seen as the shell would see it.
#include <windows.h>

#include <commctrl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/context.h"
#include "common/messages.h"
#include "desktop/win32/notify_icon_tray.h"
#include "desktop/win32/tray/taskbar.h"
#include "desktop/window_logic.h"
#include "platform/windows/win_error.h"
#include "tray/tray.h"

namespace velkor {
namespace {

using namespace std::chrono_literals;
using desktop::win32::NotifyIconTray;
using platform::win::narrow;
using test::IconCall;
using test::Taskbar;

// The window shell as the tray sees it: it records what the tray asks of it,
// and page events reach the tray's listener through the shared listener list.
class RecordingShell : public platform::WindowShell {
 public:
  void setSize(platform::Size) override {}
  void setMinSize(platform::Size) override {}
  void setMaxSize(platform::Size) override {}
  void show() override { bump(shows_); }
  void hide() override {}
  void minimise() override {}
  void quit() override { bump(quits_); }
  void emit(const std::string& name, const json::Json& data) override {
    std::lock_guard<std::mutex> lock(mu_);
    emitted_.push_back(name);
    lastData_ = data;
    cv_.notify_all();
  }
  json::Json lastData() {
    std::lock_guard<std::mutex> lock(mu_);
    return lastData_;
  }
  void on(const std::string& name, platform::EventHandler handler) override {
    listeners_.on(name, std::move(handler));
    std::lock_guard<std::mutex> lock(mu_);
    ++registrations_;
    cv_.notify_all();
  }
  platform::FileDialogResult openFileDialog(const platform::FileDialogOptions&) override { return {}; }
  Error openUrl(const std::string&) override { return {}; }

  void page(const std::string& name, const json::Json& data) { listeners_.dispatch(name, data); }
  struct Seen {
    int shows, quits, registrations;
    std::vector<std::string> emitted;
  };
  bool waitFor(const std::function<bool(const Seen&)>& pred, std::chrono::milliseconds t = 5s) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, t, [&] { return pred(Seen{shows_, quits_, registrations_, emitted_}); });
  }
  Seen seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return Seen{shows_, quits_, registrations_, emitted_};
  }

 private:
  void bump(int& n) {
    std::lock_guard<std::mutex> lock(mu_);
    ++n;
    cv_.notify_all();
  }
  desktop::EventListeners listeners_;
  std::mutex mu_;
  std::condition_variable cv_;
  int shows_ = 0, quits_ = 0, registrations_ = 0;
  std::vector<std::string> emitted_;
  json::Json lastData_;
};

// The tray's picture as the client passes it: a PNG of the icon set.
std::string iconPng() {
  std::ifstream in(VELKOR_TEST_ICONS "/velkor-16.png", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The popup menu open right now (Windows' menu window class "#32768").
HWND findPopupMenu(std::chrono::milliseconds t = 5s) {
  auto end = std::chrono::steady_clock::now() + t;
  while (std::chrono::steady_clock::now() < end) {
    HWND w = FindWindowW(L"#32768", nullptr);
    if (w && IsWindowVisible(w)) return w;
    std::this_thread::sleep_for(10ms);
  }
  return nullptr;
}

struct MenuLine {
  std::string title;  // "-" for a separator
  UINT id;
  std::string tooltip;
};

std::vector<MenuLine> readMenu(HMENU menu) {
  std::vector<MenuLine> out;
  int n = GetMenuItemCount(menu);
  for (int i = 0; i < n; ++i) {
    wchar_t text[128] = {};
    MENUITEMINFOW mi{};
    mi.cbSize = sizeof mi;
    mi.fMask = MIIM_FTYPE | MIIM_ID | MIIM_STRING;
    mi.dwTypeData = text;
    mi.cch = 127;
    GetMenuItemInfoW(menu, UINT(i), TRUE, &mi);
    out.push_back({(mi.fType & MFT_SEPARATOR) ? "-" : narrow(text), mi.wID, ""});
  }
  return out;
}

std::vector<std::string> titles(const std::vector<MenuLine>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(l.title);
  return out;
}

class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(taskbar_.up());
    ASSERT_FALSE(iconPng().empty());
    facility_ = std::make_shared<NotifyIconTray>();
    // English until a test switches: the catalog holds one language.
    ASSERT_FALSE(messages_->load(R"({"de": {"messages": {"Connect": "Verbinden", "Connect to VPN": "Mit dem VPN verbinden",
        "Show Window": "Fenster anzeigen", "Exit": "Beenden", "Connect to {name}": "Mit {name} verbinden"}}})"));
    tray_ = std::make_unique<tray::Tray>(*facility_, shell_, iconPng(), messages_);
    thread_ = std::thread([this] {
      tray_->runSystray(Context::background());
      std::lock_guard<std::mutex> lock(mu_);
      returned_ = true;
    });
    // Ready: the icon carries the picture and the tooltip, the listener is in.
    ASSERT_TRUE(taskbar_.waitFor([](const std::vector<IconCall>& calls) {
      bool icon = false, tip = false;
      for (const auto& c : calls) {
        icon = icon || c.iconWidth > 0;
        tip = tip || c.tip == "Velkor VPN";
      }
      return icon && tip;
    }));
    // Both listeners are in, then the page is told the tray listens.
    ASSERT_TRUE(shell_.waitFor([](const RecordingShell::Seen& s) { return s.emitted.size() == 1; }));
    ASSERT_EQ(shell_.seen().registrations, 2);
    ASSERT_EQ(shell_.seen().emitted[0], tray::kReadyEvent);
    hwnd_ = facility_->window();
    ASSERT_NE(hwnd_, nullptr);
  }
  void TearDown() override {
    if (facility_) facility_->quit();
    if (thread_.joinable()) thread_.join();
    tray_.reset();
  }
  bool runReturned() {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (returned_) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Clicks the icon with `button`, reads the menu that opens and closes it.
  // A right click comes as WM_CONTEXTMENU under the icon's version 4, with
  // the pointer's position in wParam.
  std::vector<MenuLine> openMenu(UINT button = WM_CONTEXTMENU) {
    POINT cursor{};
    GetCursorPos(&cursor);
    PostMessageW(hwnd_, NotifyIconTray::kCallbackMessage, MAKEWPARAM(cursor.x, cursor.y), MAKELPARAM(button, 1));
    HWND popup = findPopupMenu();
    if (!popup) return {};
    auto menu = reinterpret_cast<HMENU>(SendMessageW(popup, MN_GETHMENU, 0, 0));
    std::vector<MenuLine> lines = readMenu(menu);
    // Each item's tooltip, as highlighting it shows it.
    for (auto& l : lines) {
      if (l.title == "-") continue;
      SendMessageW(hwnd_, WM_MENUSELECT, MAKEWPARAM(l.id, MF_STRING | MF_HILITE), reinterpret_cast<LPARAM>(menu));
      l.tooltip = shownItemTip();
    }
    // Dismissed as a click elsewhere would.
    PostMessageW(hwnd_, WM_CANCELMODE, 0, 0);
    for (int i = 0; i < 500 && IsWindowVisible(popup); ++i) std::this_thread::sleep_for(10ms);
    return lines;
  }
  // The text of the menu item tooltip the tray shows now ("" when hidden).
  std::string shownItemTip() {
    for (HWND tip = nullptr; (tip = FindWindowExW(nullptr, tip, TOOLTIPS_CLASSW, nullptr));) {
      if (GetWindow(tip, GW_OWNER) != hwnd_ || !IsWindowVisible(tip)) continue;
      wchar_t text[80] = {};
      TTTOOLINFOW ti{};
      ti.cbSize = TTTOOLINFOW_V2_SIZE;
      ti.hwnd = hwnd_;
      ti.lpszText = text;
      SendMessageW(tip, TTM_GETTEXTW, 80, reinterpret_cast<LPARAM>(&ti));
      return narrow(text);
    }
    return "";
  }
  UINT idOf(const std::string& title) {
    for (const auto& l : openMenu())
      if (l.title == title) return l.id;
    ADD_FAILURE() << title << " is not in the menu";
    return 0;
  }
  void click(const std::string& title) { PostMessageW(hwnd_, WM_COMMAND, MAKEWPARAM(idOf(title), 0), 0); }

  Taskbar taskbar_;
  RecordingShell shell_;
  std::shared_ptr<NotifyIconTray> facility_;
  std::shared_ptr<i18n::Messages> messages_ = std::make_shared<i18n::Messages>();
  std::unique_ptr<tray::Tray> tray_;
  std::thread thread_;
  HWND hwnd_ = nullptr;
  std::mutex mu_;
  bool returned_ = false;
};

using Lines = std::vector<std::string>;

TEST_F(TrayTest, MenuFollowsTheStatusThePageReports) {
  const Lines ready{"Connect", "-", "Show Window", "-", "Exit"};
  const Lines connected{"Disconnect", "-", "Show Window", "-", "Exit"};
  // The left button opens the same menu as the right one.
  const auto lines = openMenu(WM_LBUTTONUP);
  EXPECT_EQ(titles(lines), ready);
  std::vector<std::string> tips;
  for (const auto& l : lines)
    if (l.title != "-") tips.push_back(l.tooltip);
  EXPECT_EQ(tips, Lines({"Connect to VPN", "Show Velkor VPN", "Quit the application"}));

  struct Case {
    const char* what;
    json::Json data;
    Lines menu;
  };
  const Case cases[] = {
      {"connected", json::Json::array({"connected"}), connected},
      {"no data changes nothing", json::Json::array(), connected},
      {"a number changes nothing", json::Json::array({1}), connected},
      {"further data are ignored", json::Json::array({"disconnected", "connected"}), ready},
      {"connected again", json::Json::array({"connected", 7}), connected},
      {"an empty text", json::Json::array({""}), ready},
      // The wish is on and the tunnel not up yet: choosing the item cancels.
      {"connecting", json::Json::array({"connecting"}), connected},
  };
  for (const auto& c : cases) {
    shell_.page(tray::kStatusEvent, c.data);
    EXPECT_EQ(titles(openMenu()), c.menu) << c.what;
  }
  shell_.page(tray::kStatusEvent, json::Json::array({"connected"}));
  const auto disconnect = openMenu();
  ASSERT_FALSE(disconnect.empty());
  EXPECT_EQ(disconnect[0].tooltip, "Disconnect from VPN");
  EXPECT_TRUE(facility_->iconShown());
}

TEST_F(TrayTest, ClicksReachTheirActionsAndExitEndsTheTrayOnce) {
  click("Connect");
  ASSERT_TRUE(shell_.waitFor([](const RecordingShell::Seen& s) { return s.emitted.size() == 2; }));
  shell_.page(tray::kStatusEvent, json::Json::array({"connected"}));
  click("Disconnect");
  ASSERT_TRUE(shell_.waitFor([](const RecordingShell::Seen& s) { return s.emitted.size() == 3; }));
  click("Show Window");
  ASSERT_TRUE(shell_.waitFor([](const RecordingShell::Seen& s) { return s.shows == 1; }));
  EXPECT_EQ(shell_.seen().emitted, Lines({tray::kReadyEvent, tray::kToggleEvent, tray::kToggleEvent}));
  EXPECT_EQ(shell_.seen().quits, 0);

  const UINT exitId = idOf("Exit");
  EXPECT_EQ(taskbar_.count(NIM_DELETE), 0u);
  PostMessageW(hwnd_, WM_COMMAND, MAKEWPARAM(exitId, 0), 0);
  ASSERT_TRUE(runReturned());
  // The icon went before the shell was told to quit, and the tray is gone.
  EXPECT_EQ(taskbar_.count(NIM_DELETE), 1u);
  EXPECT_EQ(shell_.seen().quits, 1);
  EXPECT_EQ(facility_->window(), nullptr);
  EXPECT_FALSE(IsWindow(hwnd_));
  // A second request to quit does nothing.
  facility_->quit();
  EXPECT_EQ(shell_.seen().quits, 1);
  EXPECT_EQ(taskbar_.count(NIM_DELETE), 1u);
}

// The page names its recent locations; each gets an item above "Connect"
// whose title the facility changes in place, and a click sends the name back.
TEST_F(TrayTest, RecentLocationsAreOfferedAboveConnect) {
  const Lines tail{"Connect", "-", "Show Window", "-", "Exit"};
  auto with = [&](Lines head) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  struct Case {
    const char* what;
    json::Json data;
    Lines menu;
  };
  const Case cases[] = {
      {"three of five, empty texts and numbers skipped", json::Json::array({"Zürich", "", 5, "Oslo", "Kraków", "Lima"}),
       with({"Connect to Zürich", "Connect to Oslo", "Connect to Kraków"})},
      {"one: the others hide", json::Json::array({"Lima"}), with({"Connect to Lima"})},
      {"two again: a hidden item comes back with its new title", json::Json::array({"São Paulo", "Oslo"}),
       with({"Connect to São Paulo", "Connect to Oslo"})},
      {"none", json::Json::array(), tail},
  };
  for (const auto& c : cases) {
    shell_.page(tray::kRecentEvent, c.data);
    EXPECT_EQ(titles(openMenu()), c.menu) << c.what;
  }
  shell_.page(tray::kRecentEvent, json::Json::array({"Zürich", "Oslo"}));
  const auto lines = openMenu();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[1].tooltip, "Connect to VPN at this location");
  click("Connect to Oslo");
  ASSERT_TRUE(shell_.waitFor([](const RecordingShell::Seen& s) { return s.emitted.size() == 2; }));
  EXPECT_EQ(shell_.seen().emitted.back(), tray::kConnectToEvent);
  EXPECT_EQ(shell_.lastData(), json::Json::array({"Oslo"}));
}

// The page's language reaches the open menu at once: titles, tooltips and the
// recent items' names in the new frame; a text the catalog lacks stays English.
TEST_F(TrayTest, ANewLanguageRetitlesTheMenu) {
  shell_.page(tray::kRecentEvent, json::Json::array({"Oslo"}));
  messages_->setLanguage("de");
  const auto lines = openMenu();
  EXPECT_EQ(titles(lines), (Lines{"Mit Oslo verbinden", "Verbinden", "-", "Fenster anzeigen", "-", "Beenden"}));
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[1].tooltip, "Mit dem VPN verbinden");
  EXPECT_EQ(lines[0].tooltip, "Connect to VPN at this location");
  messages_->setLanguage("");
  EXPECT_EQ(titles(openMenu()), (Lines{"Connect to Oslo", "Connect", "-", "Show Window", "-", "Exit"}));
}

TEST_F(TrayTest, ANewTaskbarGetsTheIconAgain) {
  const size_t adds = taskbar_.count(NIM_ADD);
  SendMessageW(hwnd_, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  const auto calls = taskbar_.calls();
  ASSERT_EQ(taskbar_.count(NIM_ADD), adds + 1);
  // Added whole: picture, tooltip and the way back to the tray's window;
  // then version 4 again (the keyboard's anchor), as at the first add.
  ASSERT_GE(calls.size(), 2u);
  const IconCall& add = calls[calls.size() - 2];
  EXPECT_EQ(add.message, DWORD(NIM_ADD));
  EXPECT_GT(add.iconWidth, 0u);
  EXPECT_EQ(add.tip, "Velkor VPN");
  EXPECT_TRUE(add.flags & NIF_MESSAGE);
  EXPECT_EQ(calls.back().message, DWORD(NIM_SETVERSION));
  EXPECT_EQ(calls.back().version, UINT(NOTIFYICON_VERSION_4));
  EXPECT_EQ(taskbar_.count(NIM_SETVERSION), 2u);
  // The menu still works on the new icon.
  EXPECT_EQ(titles(openMenu()), Lines({"Connect", "-", "Show Window", "-", "Exit"}));
}

// From the keyboard the menu opens at the icon (the anchor the taskbar
// gives), not where the pointer was left, and Escape gives the focus back to
// the icon; a menu the mouse opened and closed leaves the focus alone.
TEST_F(TrayTest, TheKeyboardOpensTheMenuAtTheIconAndGetsTheFocusBack) {
  POINT cursor{};
  GetCursorPos(&cursor);
  const POINT icon{cursor.x == 600 ? 610 : 600, cursor.y == 700 ? 710 : 700};
  for (UINT event : {UINT(NIN_KEYSELECT), UINT(WM_CONTEXTMENU)}) {
    SCOPED_TRACE(event == NIN_KEYSELECT ? "Enter or Space" : "the menu key");
    const size_t focusBefore = taskbar_.count(NIM_SETFOCUS);
    PostMessageW(hwnd_, NotifyIconTray::kCallbackMessage, MAKEWPARAM(icon.x, icon.y), MAKELPARAM(event, 1));
    HWND popup = findPopupMenu();
    ASSERT_TRUE(popup);
    RECT r{};
    GetWindowRect(popup, &r);
    EXPECT_EQ(r.left, icon.x);
    EXPECT_EQ(r.bottom, icon.y);
    PostMessageW(popup, WM_KEYDOWN, VK_ESCAPE, 0);
    EXPECT_TRUE(taskbar_.waitFor(
        [&](const std::vector<IconCall>& calls) {
          return size_t(std::count_if(calls.begin(), calls.end(), [](const IconCall& c) {
                   return c.message == NIM_SETFOCUS;
                 })) == focusBefore + 1;
        },
        2s))
        << "no NIM_SETFOCUS after the menu was cancelled";
    for (int i = 0; i < 500 && IsWindowVisible(popup); ++i) std::this_thread::sleep_for(10ms);
  }
  const size_t focusBefore = taskbar_.count(NIM_SETFOCUS);
  EXPECT_FALSE(openMenu().empty());
  EXPECT_FALSE(openMenu(WM_LBUTTONUP).empty());
  SendMessageW(hwnd_, WM_NULL, 0, 0);
  EXPECT_EQ(taskbar_.count(NIM_SETFOCUS), focusBefore);
}

TEST(TrayRules, WhereTheMenuOpens) {
  using How = NotifyIconTray::MenuOpening;
  const POINT cursor{300, 400};
  const WPARAM atIcon = MAKEWPARAM(1200, 790), atCursor = MAKEWPARAM(300, 400);
  // A monitor left of the primary one: negative coordinates.
  const WPARAM leftMonitor = MAKEWPARAM(WORD(-200), 790);
  struct Case {
    const char* what;
    WPARAM wp;
    UINT event;
    bool version4;
    How how;
  };
  const Case cases[] = {
      {"left click", atCursor, WM_LBUTTONUP, true, {true, false, cursor}},
      {"right click", atCursor, WM_CONTEXTMENU, true, {true, false, cursor}},
      {"right button, reported again as WM_CONTEXTMENU", atCursor, WM_RBUTTONUP, true, {false, false, {}}},
      {"menu key", atIcon, WM_CONTEXTMENU, true, {true, true, {1200, 790}}},
      {"Enter or Space", atIcon, NIN_KEYSELECT, true, {true, true, {1200, 790}}},
      {"Enter on a monitor to the left", leftMonitor, NIN_KEYSELECT, true, {true, true, {-200, 790}}},
      {"mouse move", atCursor, WM_MOUSEMOVE, true, {false, false, {}}},
      {"left click, old protocol", 1, WM_LBUTTONUP, false, {true, false, cursor}},
      {"right click, old protocol", 1, WM_RBUTTONUP, false, {true, false, cursor}},
      {"keyboard, old protocol: no anchor known", 1, NIN_KEYSELECT, false, {true, true, cursor}},
      {"context menu, old protocol", 1, WM_CONTEXTMENU, false, {false, false, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const How how = NotifyIconTray::menuOpening(c.wp, MAKELPARAM(c.event, 1), cursor, c.version4);
    EXPECT_EQ(how.open, c.how.open);
    if (!c.how.open) continue;
    EXPECT_EQ(how.keyboard, c.how.keyboard);
    EXPECT_EQ(how.at.x, c.how.at.x);
    EXPECT_EQ(how.at.y, c.how.at.y);
  }
}

TEST_F(TrayTest, TheEndOfTheSessionEndsTheClientOnce) {
  int hookRuns = 0;
  int quitsSeenByHook = -1;
  size_t deletesSeenByHook = 0;
  facility_->setSessionEndHook([&] {
    ++hookRuns;
    quitsSeenByHook = shell_.seen().quits;
    deletesSeenByHook = taskbar_.count(NIM_DELETE);
  });
  // Only asked: the session may yet go on, so nothing is given up.
  EXPECT_EQ(SendMessageW(hwnd_, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), TRUE);
  SendMessageW(hwnd_, WM_ENDSESSION, FALSE, ENDSESSION_LOGOFF);
  EXPECT_EQ(taskbar_.count(NIM_DELETE), 0u);
  EXPECT_EQ(shell_.seen().quits, 0);

  // Ended: by the time the window has answered, the icon is gone, the shell
  // was told to quit and the hook (which waits for the shutdown) has run.
  SendMessageW(hwnd_, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
  EXPECT_EQ(hookRuns, 1);
  EXPECT_EQ(quitsSeenByHook, 1);
  EXPECT_EQ(deletesSeenByHook, 1u);
  ASSERT_TRUE(runReturned());
  // Exit afterwards changes nothing.
  facility_->quit();
  EXPECT_EQ(hookRuns, 1);
  EXPECT_EQ(shell_.seen().quits, 1);
  EXPECT_EQ(taskbar_.count(NIM_DELETE), 1u);
}

TEST_F(TrayTest, NotificationsAreBalloonsOnTheIcon) {
  auto notifier = desktop::win32::makeBalloonNotifier(facility_);
  ASSERT_FALSE(notifier->notify({"Velkor VPN", "Connected to Zürich"}));
  ASSERT_TRUE(taskbar_.waitFor([](const std::vector<IconCall>& calls) { return calls.back().flags & NIF_INFO; }));
  const IconCall last = taskbar_.calls().back();
  EXPECT_EQ(last.message, DWORD(NIM_MODIFY));
  EXPECT_TRUE(last.flags & NIF_INFO);
  EXPECT_EQ(last.infoTitle, "Velkor VPN");
  EXPECT_EQ(last.info, "Connected to Zürich");

  // Without the icon there is nothing to show it on.
  facility_->quit();
  ASSERT_TRUE(runReturned());
  const size_t before = taskbar_.calls().size();
  Error err = notifier->notify({"Velkor VPN", "Disconnected"});
  EXPECT_TRUE(err);
  EXPECT_EQ(taskbar_.calls().size(), before);
}

}  // namespace
}  // namespace velkor
