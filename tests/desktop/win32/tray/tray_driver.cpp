// Works a running client's tray from outside, for the end-to-end tests, run
// in the client's Wine prefix and display:
//   velkor_tray_driver click <title>  chooses that item of the tray's menu
//   velkor_tray_driver close-window   the window's close (Alt+F4: it hides)
//   velkor_tray_driver move-window    moves the window 40 by 30 pixels
//   velkor_tray_driver window-state   prints the window's size and state as
//                                     JSON: width, height, visible, minimised
// Exit status 0 when done, 1 when the window or the item is missing.
//
// Wine keeps menus inside their process, so another program cannot read the
// open menu's items; the item is chosen as the menu itself does, by its
// command, which follows the tray's fixed order of items.
#include <windows.h>

#include <cstdio>
#include <string>

#include "desktop/win32/notify_icon_tray.h"

namespace {

using velkor::desktop::win32::NotifyIconTray;

// The tray's items in the order it adds them (separators count); the first
// three are the recent locations' items, whose titles change.
constexpr const wchar_t* kItems[] = {
    nullptr, nullptr, nullptr, L"Connect", L"Disconnect", nullptr, L"Show Window", nullptr, L"Exit"};

HWND waitForWindow(const wchar_t* cls, DWORD ms) {
  for (DWORD waited = 0; waited < ms; waited += 20) {
    if (HWND w = FindWindowW(cls, nullptr)) return w;
    Sleep(20);
  }
  return nullptr;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::wstring command = argc > 1 ? argv[1] : L"";
  if (command == L"close-window") {
    HWND window = waitForWindow(L"VelkorVpnWindow", 10000);
    if (!window) return 1;
    PostMessageW(window, WM_CLOSE, 0, 0);
    return 0;
  }
  if (command == L"move-window") {
    HWND window = waitForWindow(L"VelkorVpnWindow", 10000);
    RECT r{};
    if (!window || !GetWindowRect(window, &r)) return 1;
    return SetWindowPos(window, nullptr, r.left + 40, r.top + 30, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE) ? 0 : 1;
  }
  if (command == L"window-state") {
    HWND window = waitForWindow(L"VelkorVpnWindow", 10000);
    RECT r{};
    if (!window || !GetWindowRect(window, &r)) return 1;
    std::printf("{\"width\":%ld,\"height\":%ld,\"visible\":%s,\"minimised\":%s}\n", r.right - r.left,
                r.bottom - r.top, IsWindowVisible(window) ? "true" : "false", IsIconic(window) ? "true" : "false");
    return 0;
  }
  if (command == L"click" && argc > 2) {
    HWND tray = waitForWindow(L"VelkorVpnTrayWindow", 10000);
    if (!tray) {
      std::fputs("no tray window\n", stderr);
      return 1;
    }
    for (UINT i = 0; i < sizeof kItems / sizeof kItems[0]; ++i) {
      if (kItems[i] && std::wstring(kItems[i]) == argv[2]) {
        PostMessageW(tray, WM_COMMAND, MAKEWPARAM(NotifyIconTray::kFirstCommand + i, 0), 0);
        return 0;
      }
    }
    std::fprintf(stderr, "no item %ls\n", argv[2]);
    return 1;
  }
  std::fputs("usage: velkor_tray_driver click <title> | close-window | move-window | window-state\n", stderr);
  return 1;
}
