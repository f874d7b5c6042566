#include "desktop/win32/notify_icon_tray.h"

#include <commctrl.h>
#include <shellapi.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "common/log.h"
#include "desktop/win32/shutdown_block.h"
#include "platform/windows/win_error.h"

namespace velkor::desktop::win32 {
namespace {

constexpr UINT kIconId = 1;
// Posted by quit(): the loop ends on the tray thread, whoever asked.
constexpr UINT kQuitMessage = WM_APP + 2;
constexpr const wchar_t* kClassName = L"VelkorVpnTrayWindow";

class Item : public platform::TrayItem {
 public:
  Item(std::string title, std::string tooltip) : title_(std::move(title)), tooltip_(std::move(tooltip)) {}
  void show() override { visible_ = true; }
  void hide() override { visible_ = false; }
  bool visible() const override { return visible_; }
  // The menu is built anew at each opening, so a new title needs no message.
  std::string title() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return title_;
  }
  void setTitle(const std::string& title) override {
    std::lock_guard<std::mutex> lock(mu_);
    title_ = title;
  }
  // Shown in the status line of the menu's next opening.
  void setTooltip(const std::string& tooltip) override {
    std::lock_guard<std::mutex> lock(mu_);
    tooltip_ = tooltip;
  }
  std::string tooltip() const {
    std::lock_guard<std::mutex> lock(mu_);
    return tooltip_;
  }
  void onClick(std::function<void()> handler) override { handler_.set(std::move(handler)); }
  void clicked() { handler_.call(); }

 private:
  mutable std::mutex mu_;
  std::string title_;
  std::string tooltip_;
  std::atomic<bool> visible_{true};
  platform::ClickHandler handler_;
};

// Copies `text` into a fixed field of NOTIFYICONDATAW, cut to fit.
template <size_t N>
void copyField(wchar_t (&field)[N], const std::string& text) {
  std::wstring w = platform::win::widen(text);
  if (w.size() >= N) w.resize(N - 1);
  std::copy(w.begin(), w.end(), field);
  field[w.size()] = L'\0';
}

// "<what>: <system text>", or `what` alone when the call set no error code.
std::string failure(const std::string& what) {
  return GetLastError() ? platform::win::lastError(what).message() : what;
}

}  // namespace

struct NotifyIconTray::State {
  mutable std::mutex mu;
  std::condition_variable cv;
  HWND hwnd = nullptr;
  HMENU menu = nullptr;     // tray thread only
  HWND itemTip = nullptr;   // tray thread only: the tooltip of the menu's items
  std::wstring itemTipText;
  UINT taskbarCreated = 0;
  bool quitting = false;
  bool finished = false;  // the icon is gone and the exit hook has run
  // The icon as it should look. Only the tray thread talks to the taskbar,
  // and never with `mu` held: Shell_NotifyIconW waits on Explorer, and
  // messages sent to our window meanwhile are handled inside that wait.
  HICON icon = nullptr;
  std::vector<HICON> retired;  // destroyed with the facility: a call may still use one
  std::string tip;
  bool added = false;
  bool version4 = false;  // the taskbar took NOTIFYICON_VERSION_4
  // Entries in menu order; a null item is a separator.
  std::vector<std::shared_ptr<Item>> entries;
  std::function<void()> onExit;
  std::function<void()> onSessionEnd;

  // With `mu` held.
  NOTIFYICONDATAW data(UINT flags) const {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = hwnd;
    nid.uID = kIconId;
    nid.uFlags = flags;
    nid.uCallbackMessage = kCallbackMessage;
    nid.hIcon = icon;
    copyField(nid.szTip, tip);
    return nid;
  }

  // Tray thread.
  bool addIcon() {
    NOTIFYICONDATAW nid;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!hwnd || finished) return false;
      nid = data(NIF_MESSAGE | NIF_TIP | (icon ? NIF_ICON : 0));
    }
    const bool ok = Shell_NotifyIconW(NIM_ADD, &nid) != FALSE;
    // Version 4: keyboard use is reported with the icon's position, so the
    // menu opens there rather than wherever the mouse pointer was left.
    nid.uVersion = NOTIFYICON_VERSION_4;
    const bool v4 = ok && Shell_NotifyIconW(NIM_SETVERSION, &nid) != FALSE;
    std::lock_guard<std::mutex> lock(mu);
    added = ok;
    version4 = v4;
    return ok;
  }

  void modifyIcon(UINT flags) {
    NOTIFYICONDATAW nid;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!added) return;
      nid = data(flags);
    }
    if (!Shell_NotifyIconW(NIM_MODIFY, &nid)) log::line("Warning: the tray icon could not be updated");
  }

  void removeIcon() {
    NOTIFYICONDATAW nid;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!added) return;
      added = false;
      nid = data(0);
    }
    Shell_NotifyIconW(NIM_DELETE, &nid);
  }
};

namespace {
// Asks the tray thread to bring the icon up to date (wParam: NIF_* flags).
constexpr UINT kUpdateMessage = WM_APP + 3;
// Asks the tray thread to show a balloon (lParam: a Balloon it deletes).
constexpr UINT kBalloonMessage = WM_APP + 4;
struct Balloon {
  std::string title, body;
};
}  // namespace

NotifyIconTray::NotifyIconTray() : s_(std::make_unique<State>()) {}

NotifyIconTray::~NotifyIconTray() {
  if (s_->icon) DestroyIcon(s_->icon);
  for (HICON i : s_->retired) DestroyIcon(i);
}

HWND NotifyIconTray::window() const {
  std::lock_guard<std::mutex> lock(s_->mu);
  return s_->hwnd;
}

bool NotifyIconTray::iconShown() const {
  std::lock_guard<std::mutex> lock(s_->mu);
  return s_->added && !s_->finished;
}

void NotifyIconTray::setSessionEndHook(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(s_->mu);
  s_->onSessionEnd = std::move(hook);
}

void NotifyIconTray::run(std::function<void()> onReady, std::function<void()> onExit) {
  {
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->onExit = std::move(onExit);
    s_->finished = false;
  }
  HINSTANCE inst = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = &NotifyIconTray::windowProc;
  wc.hInstance = inst;
  wc.lpszClassName = kClassName;
  // A second tray in the same process finds the class registered already.
  if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    log::linef("Warning: no tray icon: %s", failure("cannot register the tray window class").c_str());
  }
  UINT taskbarCreated = RegisterWindowMessageW(L"TaskbarCreated");
  HWND hwnd = CreateWindowExW(0, kClassName, L"Velkor VPN tray", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr, inst, this);
  HMENU menu = nullptr;
  if (!hwnd) {
    log::linef("Warning: no tray icon: %s", failure("cannot create the tray window").c_str());
  } else if (!(menu = CreatePopupMenu())) {
    log::linef("Warning: no tray icon: %s", failure("cannot create the tray menu").c_str());
    DestroyWindow(hwnd);
    hwnd = nullptr;
  }
  if (!hwnd) {
    // No tray: wait for the client to end, as it would with one.
    std::unique_lock<std::mutex> lock(s_->mu);
    s_->cv.wait(lock, [&] { return s_->quitting; });
    lock.unlock();
    finish();
    return;
  }
  // An elevated client still hears a non-elevated Explorer come back.
  ChangeWindowMessageFilterEx(hwnd, taskbarCreated, MSGFLT_ALLOW, nullptr);

  // Windows menus have no tooltips of their own: one tracking tooltip follows
  // the highlighted item. Without it the menu works all the same.
  INITCOMMONCONTROLSEX icc{sizeof icc, ICC_WIN95_CLASSES};
  InitCommonControlsEx(&icc);
  HWND itemTip = CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_NOPREFIX | TTS_ALWAYSTIP, 0,
                                 0, 0, 0, hwnd, nullptr, inst, nullptr);
  if (itemTip) {
    TTTOOLINFOW ti{};
    ti.cbSize = TTTOOLINFOW_V2_SIZE;  // understood by every version of the control
    ti.uFlags = TTF_TRACK | TTF_ABSOLUTE;
    ti.hwnd = hwnd;
    ti.lpszText = const_cast<wchar_t*>(L"");
    SendMessageW(itemTip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&ti));
  } else {
    log::linef("Warning: the tray menu shows no item tooltips: %s", platform::win::lastError().message().c_str());
  }

  bool quitEarly;
  {
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->hwnd = hwnd;
    s_->itemTip = itemTip;
    s_->menu = menu;
    s_->taskbarCreated = taskbarCreated;
    quitEarly = s_->quitting;
  }
  // Without a taskbar yet (early in a session), "TaskbarCreated" adds it.
  if (!s_->addIcon()) log::line("Warning: no taskbar to show the tray icon yet");
  if (quitEarly) PostMessageW(hwnd, kQuitMessage, 0, 0);

  std::thread ready(std::move(onReady));
  MSG msg;
  for (;;) {
    BOOL r = GetMessageW(&msg, nullptr, 0, 0);
    if (r == 0) break;
    if (r == -1) {
      log::linef("tray message loop failed: %s", platform::win::lastError().message().c_str());
      break;
    }
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  ready.join();
  finish();
  // Balloons asked for while the tray was ending.
  while (PeekMessageW(&msg, hwnd, kBalloonMessage, kBalloonMessage, PM_REMOVE)) {
    delete reinterpret_cast<Balloon*>(msg.lParam);
  }
  {
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->hwnd = nullptr;
    s_->menu = nullptr;
    s_->itemTip = nullptr;
  }
  if (itemTip) DestroyWindow(itemTip);
  if (IsWindow(hwnd)) DestroyWindow(hwnd);
  DestroyMenu(menu);
}

// Removes the icon and runs the exit hook, once.
void NotifyIconTray::finish() {
  std::function<void()> onExit;
  {
    std::lock_guard<std::mutex> lock(s_->mu);
    if (s_->finished) return;
    s_->finished = true;
    onExit = std::move(s_->onExit);
  }
  s_->removeIcon();
  if (onExit) onExit();
}

void NotifyIconTray::quit() {
  HWND hwnd;
  {
    std::lock_guard<std::mutex> lock(s_->mu);
    if (s_->quitting) return;
    s_->quitting = true;
    hwnd = s_->hwnd;
  }
  s_->cv.notify_all();
  if (hwnd) PostMessageW(hwnd, kQuitMessage, 0, 0);
}

void NotifyIconTray::setIcon(const std::string& png) {
  if (png.empty()) return;
  // Windows reads PNG-compressed icon images as they are stored in .ico files.
  HICON icon = CreateIconFromResourceEx(reinterpret_cast<BYTE*>(const_cast<char*>(png.data())), DWORD(png.size()),
                                        TRUE, 0x00030000, 0, 0, LR_DEFAULTCOLOR);
  if (!icon) {
    log::linef("Warning: cannot make the tray icon: %s", platform::win::lastError().message().c_str());
    return;
  }
  HWND hwnd;
  {
    std::lock_guard<std::mutex> lock(s_->mu);
    if (s_->icon) s_->retired.push_back(s_->icon);
    s_->icon = icon;
    hwnd = s_->hwnd;
  }
  if (hwnd) PostMessageW(hwnd, kUpdateMessage, NIF_ICON, 0);
}

void NotifyIconTray::setTooltip(const std::string& text) {
  HWND hwnd;
  {
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->tip = text;
    hwnd = s_->hwnd;
  }
  if (hwnd) PostMessageW(hwnd, kUpdateMessage, NIF_TIP, 0);
}

std::shared_ptr<platform::TrayItem> NotifyIconTray::addItem(const std::string& title, const std::string& tooltip) {
  auto item = std::make_shared<Item>(title, tooltip);
  std::lock_guard<std::mutex> lock(s_->mu);
  s_->entries.push_back(item);
  return item;
}

void NotifyIconTray::addSeparator() {
  std::lock_guard<std::mutex> lock(s_->mu);
  s_->entries.push_back(nullptr);
}


Error NotifyIconTray::showBalloon(const std::string& title, const std::string& body) {
  HWND hwnd;
  {
    std::lock_guard<std::mutex> lock(s_->mu);
    if (!s_->added || s_->finished) return Error::New("no notification-area icon to show it on");
    hwnd = s_->hwnd;
  }
  auto* balloon = new Balloon{title, body};
  if (!PostMessageW(hwnd, kBalloonMessage, 0, reinterpret_cast<LPARAM>(balloon))) {
    delete balloon;
    return platform::win::lastError("the tray is gone");
  }
  return {};
}

LRESULT CALLBACK NotifyIconTray::windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
  }
  auto* self = reinterpret_cast<NotifyIconTray*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (!self) return DefWindowProcW(hwnd, msg, wp, lp);
  return self->handle(hwnd, msg, wp, lp);
}

LRESULT NotifyIconTray::handle(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case kCallbackMessage: {
      bool version4;
      {
        std::lock_guard<std::mutex> lock(s_->mu);
        version4 = s_->version4;
      }
      POINT cursor{};
      GetCursorPos(&cursor);
      const MenuOpening how = menuOpening(wp, lp, cursor, version4);
      if (how.open) openMenu(how);
      return 0;
    }
    case WM_COMMAND:
      if (HIWORD(wp) == 0) command(LOWORD(wp));
      return 0;
    case WM_MENUSELECT:
      menuSelect(reinterpret_cast<HMENU>(lp), LOWORD(wp), HIWORD(wp));
      return 0;
    case kUpdateMessage:
      s_->modifyIcon(UINT(wp));
      return 0;
    case kBalloonMessage: {
      std::unique_ptr<Balloon> balloon(reinterpret_cast<Balloon*>(lp));
      NOTIFYICONDATAW nid;
      {
        std::lock_guard<std::mutex> lock(s_->mu);
        if (!s_->added) return 0;
        nid = s_->data(NIF_INFO);
      }
      copyField(nid.szInfoTitle, balloon->title);
      copyField(nid.szInfo, balloon->body);
      nid.dwInfoFlags = NIIF_INFO;
      if (!Shell_NotifyIconW(NIM_MODIFY, &nid)) log::line("Warning: the taskbar did not take the notification");
      return 0;
    }
    case kQuitMessage:
      finish();
      PostQuitMessage(0);
      return 0;
    case WM_QUERYENDSESSION:
      // The session may still be kept alive by another program: nothing is
      // given up until it really ends.
      return TRUE;
    case WM_ENDSESSION:
      if (wp) endSession(hwnd);
      return 0;
    case WM_CLOSE:
      // Nobody closes the tray but quit().
      return 0;
  }
  if (msg == s_->taskbarCreated && msg != 0) {
    // Explorer came (back): the old icon went with it.
    {
      std::lock_guard<std::mutex> lock(s_->mu);
      s_->added = false;
      if (s_->finished) return 0;
    }
    if (!s_->addIcon()) log::line("Warning: the tray icon could not be added again");
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

void NotifyIconTray::endSession(HWND hwnd) {
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> lock(s_->mu);
    if (s_->quitting) return;
    s_->quitting = true;
    hook = s_->onSessionEnd;
  }
  s_->cv.notify_all();
  {
    ShutdownBlock block(hwnd, kStoppingReason);
    finish();
    if (hook) hook();
  }
  PostQuitMessage(0);
}

NotifyIconTray::MenuOpening NotifyIconTray::menuOpening(WPARAM wp, LPARAM lp, POINT cursor, bool version4) {
  MenuOpening how;
  const UINT event = LOWORD(lp);
  if (!version4) {
    how.open = event == WM_LBUTTONUP || event == WM_RBUTTONUP || event == NIN_KEYSELECT;
    how.keyboard = event == NIN_KEYSELECT;
    how.at = cursor;
    return how;
  }
  // The anchor, in screen coordinates (signed: monitors left of or above
  // the primary one).
  const POINT anchor{short(LOWORD(wp)), short(HIWORD(wp))};
  switch (event) {
    case WM_LBUTTONUP:
      return {true, false, cursor};
    case NIN_KEYSELECT:
      return {true, true, anchor};
    case WM_CONTEXTMENU:
      // The menu key or Shift+F10 anchor it at the icon, away from the
      // pointer; a right click at the pointer.
      return {true, anchor.x != cursor.x || anchor.y != cursor.y, anchor};
  }
  return how;
}

void NotifyIconTray::openMenu(const MenuOpening& how) {
  HMENU menu;
  HWND hwnd;
  {
    std::lock_guard<std::mutex> lock(s_->mu);
    menu = s_->menu;
    hwnd = s_->hwnd;
    if (!menu || s_->quitting) return;
    while (GetMenuItemCount(menu) > 0) DeleteMenu(menu, 0, MF_BYPOSITION);
    // Hidden items are left out; the others keep their order.
    for (size_t i = 0; i < s_->entries.size(); ++i) {
      const auto& item = s_->entries[i];
      if (!item) {
        AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
      } else if (item->visible()) {
        AppendMenuW(menu, MF_STRING, kFirstCommand + i, platform::win::widen(item->title()).c_str());
      }
    }
  }
  // Without the foreground, the menu would not close when the user clicks
  // elsewhere; the empty message afterwards lets a second click open it again.
  SetForegroundWindow(hwnd);
  UINT align = GetSystemMetrics(SM_MENUDROPALIGNMENT) ? TPM_RIGHTALIGN : TPM_LEFTALIGN;
  SetLastError(0);
  const UINT chosen =
      TrackPopupMenu(menu, align | TPM_BOTTOMALIGN | TPM_RIGHTBUTTON | TPM_RETURNCMD, how.at.x, how.at.y, 0, hwnd, nullptr);
  if (!chosen && GetLastError()) {
    log::linef("Warning: the tray menu could not be opened: %s", platform::win::lastError().message().c_str());
  }
  menuSelect(nullptr, 0, 0xFFFF);
  PostMessageW(hwnd, WM_NULL, 0, 0);
  if (chosen) {
    command(chosen);
  } else if (how.keyboard) {
    // Cancelled (Escape): keyboard focus goes back to the icon, not nowhere.
    NOTIFYICONDATAW nid;
    {
      std::lock_guard<std::mutex> lock(s_->mu);
      if (!s_->added) return;
      nid = s_->data(0);
    }
    Shell_NotifyIconW(NIM_SETFOCUS, &nid);
  }
}

// Shows the highlighted item's tooltip beside it; hides it when nothing is
// highlighted or the menu closes.
void NotifyIconTray::menuSelect(HMENU menu, UINT id, UINT flags) {
  HWND tip, hwnd;
  std::string text;
  {
    std::lock_guard<std::mutex> lock(s_->mu);
    tip = s_->itemTip;
    hwnd = s_->hwnd;
    const bool item = menu && !(flags & (MF_POPUP | MF_SEPARATOR)) && flags != 0xFFFF;
    if (item && id >= kFirstCommand && id - kFirstCommand < s_->entries.size() && s_->entries[id - kFirstCommand]) {
      text = s_->entries[id - kFirstCommand]->tooltip();
    }
  }
  if (!tip) return;
  TTTOOLINFOW ti{};
  ti.cbSize = TTTOOLINFOW_V2_SIZE;
  ti.hwnd = hwnd;
  RECT r{};
  int pos = -1;
  for (int i = 0, n = menu ? GetMenuItemCount(menu) : 0; i < n && !text.empty(); ++i) {
    if (GetMenuItemID(menu, i) == id) pos = i;
  }
  if (text.empty() || pos < 0 || !GetMenuItemRect(hwnd, menu, UINT(pos), &r)) {
    SendMessageW(tip, TTM_TRACKACTIVATE, FALSE, reinterpret_cast<LPARAM>(&ti));
    return;
  }
  s_->itemTipText = platform::win::widen(text);
  ti.lpszText = s_->itemTipText.data();
  SendMessageW(tip, TTM_UPDATETIPTEXTW, 0, reinterpret_cast<LPARAM>(&ti));
  SendMessageW(tip, TTM_TRACKPOSITION, 0, MAKELPARAM(r.right + 4, r.top));
  SendMessageW(tip, TTM_TRACKACTIVATE, TRUE, reinterpret_cast<LPARAM>(&ti));
}

void NotifyIconTray::command(UINT id) {
  std::shared_ptr<Item> item;
  {
    std::lock_guard<std::mutex> lock(s_->mu);
    if (id < kFirstCommand || id - kFirstCommand >= s_->entries.size()) return;
    item = s_->entries[id - kFirstCommand];
  }
  if (item) item->clicked();
}

namespace {

class BalloonNotifier : public platform::Notifier {
 public:
  explicit BalloonNotifier(std::shared_ptr<NotifyIconTray> tray) : tray_(std::move(tray)) {}
  Error notify(const platform::Notification& n) override {
    if (!tray_) return Error::New("no tray icon to show the notification on");
    return tray_->showBalloon(n.title, n.body);
  }

 private:
  std::shared_ptr<NotifyIconTray> tray_;
};

}  // namespace

std::shared_ptr<platform::Notifier> makeBalloonNotifier(std::shared_ptr<NotifyIconTray> tray) {
  return std::make_shared<BalloonNotifier>(std::move(tray));
}

}  // namespace velkor::desktop::win32
