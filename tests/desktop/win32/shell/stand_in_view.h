#pragma once
// A browser view for the window tests, without WebView2: it records what the
// shell sends to the page and delivers page messages on the window's thread,
// as the real view does.
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/win32/browser_view.h"

namespace velkor::test {

class StandInView : public desktop::win32::BrowserView {
 public:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> posted;  // postJson, in order
    RECT bounds{};
    bool visible = false;
    int parentMoves = 0;  // parentMoved calls
    int focusMoves = 0;   // focus calls
    bool closed = false;
    std::string bridgeScript;
    std::wstring userDataFolder;
    HWND child = nullptr;
  };

  explicit StandInView(std::shared_ptr<State> state, Error prepareError = Error())
      : state_(std::move(state)), prepareError_(std::move(prepareError)) {}
  ~StandInView() override;

  Error prepare() override { return prepareError_; }
  Error create(HWND parent, desktop::win32::ViewHost& host, const desktop::win32::ViewSettings& settings) override;
  void resize(const RECT& bounds) override;
  void setVisible(bool visible) override;
  void parentMoved() override;
  void focus() override;
  void postJson(const std::string& json) override;
  void close() override;

  // From any thread: the page posts `text`; handled on the window's thread
  // before this returns.
  static void fromPage(State& state, const std::string& text);
  // The view reports that it could not be made (as WebView2 does when its
  // environment or controller fails after create()).
  static void fail(State& state, const std::string& why);
  // The page loads again after its browser failed, as WebView2View reports it.
  static void restartPage(State& state);
  // Waits until at least `n` messages went to the page; a copy of them.
  static std::vector<std::string> waitPosted(State& state, size_t n,
                                             std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  static LRESULT CALLBACK childProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  std::shared_ptr<State> state_;
  Error prepareError_;
  desktop::win32::ViewHost* host_ = nullptr;
};

}  // namespace velkor::test
