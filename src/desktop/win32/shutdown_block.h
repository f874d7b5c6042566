#pragma once
// A reason the end of the session shows for a window while the client still
// works inside WM_ENDSESSION (stopping the core may take up to 10 s): without
// one the user sees an unnamed program holding up the sign-out.
#include <windows.h>

namespace velkor::desktop::win32 {

inline constexpr const wchar_t* kStoppingReason = L"Stopping the VPN connection";

// On the thread that made `hwnd`, as the system requires; the reason goes
// with the object. A system that refuses it changes nothing else.
class ShutdownBlock {
 public:
  ShutdownBlock(HWND hwnd, const wchar_t* reason) : hwnd_(ShutdownBlockReasonCreate(hwnd, reason) ? hwnd : nullptr) {}
  ~ShutdownBlock() {
    if (hwnd_) ShutdownBlockReasonDestroy(hwnd_);
  }
  ShutdownBlock(const ShutdownBlock&) = delete;
  ShutdownBlock& operator=(const ShutdownBlock&) = delete;

 private:
  HWND hwnd_;
};

}  // namespace velkor::desktop::win32
