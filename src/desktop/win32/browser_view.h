#pragma once
// The browser view inside the Win32 window, as the shell sees it: made once
// for the window, fed the page's answers and events, told the window's size
// and visibility. Every call, and every call back into the host, happens on
// the window's thread.
#include <windows.h>

#include <functional>
#include <memory>
#include <string>

#include "common/error.h"

namespace velkor::desktop::win32 {

class ViewHost {
 public:
  virtual ~ViewHost() = default;
  // A message the page posted (its JSON text).
  virtual void onPageMessage(const std::string& text) = 0;
  // The page asked to close its window (window.close()).
  virtual void onCloseRequested() = 0;
  // The view could not be made, or failed past recovery: the window cannot
  // show the page.
  virtual void onViewFailed(const Error& err) = 0;
  // The page loads again after a failure of its browser (or the view moves
  // to a new runtime): answers to calls the old document made must not
  // reach the new page (its call ids start over).
  virtual void onPageRestarted() = 0;
  // Bound calls of the page are still running (a connect, say): not a moment
  // to close the view.
  virtual bool callsUnderWay() const = 0;
};

struct ViewSettings {
  // Where the browser keeps its profile (local storage).
  std::wstring userDataFolder;
  // Injected before the page's own scripts.
  std::string bridgeScript;
};

class BrowserView {
 public:
  virtual ~BrowserView() = default;
  // Before the window opens: whatever the view needs on this machine (the
  // browser runtime). An error means the shell cannot run.
  virtual Error prepare() = 0;
  // Starts making the view inside `parent`; it may finish later (the host
  // hears of a failure through onViewFailed).
  virtual Error create(HWND parent, ViewHost& host, const ViewSettings& settings) = 0;
  // The parent's client area changed.
  virtual void resize(const RECT& bounds) = 0;
  // Seen or not: hidden or minimised with the window, or shown again. The
  // page keeps running while not seen: the tray drives it then.
  virtual void setVisible(bool visible) = 0;
  // The parent window moved (the view's pop-ups and screen positions follow).
  virtual void parentMoved() = 0;
  // The parent window got the keyboard focus: the page takes it.
  virtual void focus() = 0;
  // To the page: a JSON value, delivered as a message event.
  virtual void postJson(const std::string& json) = 0;
  // Ends the view before the window goes.
  virtual void close() = 0;
};

using ViewFactory = std::function<std::unique_ptr<BrowserView>()>;

}  // namespace velkor::desktop::win32
