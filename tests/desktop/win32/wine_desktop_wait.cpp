// Brings Wine's desktop up and keeps it up, for tests that start a Windows
// program with windows. Wine starts its desktop process when a program makes
// its first window and ends it a moment after the last such program: each
// client start would wait for a new one, and Wine waits only ten seconds,
// too few on a busy machine (the client then gets no window at all: "The
// explorer process failed to start.").
//   velkor_wine_desktop_wait [seconds]          waits up to `seconds` (60)
//   velkor_wine_desktop_wait [seconds] --hold   then prints "ready" and stays,
//                                                holding the desktop, until ended
// Exit status 0 once ready, 1 when the time ran out.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

int wmain(int argc, wchar_t** argv) {
  const DWORD limitMs = (argc > 1 ? std::wcstoul(argv[1], nullptr, 10) : 60) * 1000;
  const bool hold = argc > 2 && std::wstring(argv[2]) == L"--hold";
  const DWORD start = GetTickCount();
  // The desktop process names its display device on the desktop window once
  // the driver is loaded; Wine's own programs look for the same property.
  for (;;) {
    if (GetPropW(GetDesktopWindow(), L"__wine_display_device_guid")) {
      std::printf("desktop ready after %lu ms\n", GetTickCount() - start);
      std::fflush(stdout);
      if (hold) {
        // This thread uses the desktop: it stays while this program runs.
        std::puts("ready");
        std::fflush(stdout);
        Sleep(INFINITE);
      }
      return 0;
    }
    if (GetTickCount() - start > limitMs) break;
    Sleep(50);
  }
  std::fprintf(stderr, "velkor_wine_desktop_wait: the desktop was not ready in %lu s\n", limitMs / 1000);
  return 1;
}
