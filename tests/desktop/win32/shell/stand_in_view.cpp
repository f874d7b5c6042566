/*
 * Puts a small child window behind the browser-view interface and keeps what the shell asks of it
 * in a State that outlives the view. The shell's calls only write to that State under its mutex.
 * In the other direction, the static helpers send a private message to the child window, so the
 * host's callbacks run on the thread that made it. create() must come before those helpers have
 * any effect, and after close() they do nothing.
 */
#include "desktop/win32/shell/stand_in_view.h"

namespace velkor::test {

namespace {
constexpr UINT kFromPage = WM_APP + 40;
constexpr UINT kFail = WM_APP + 41;
constexpr UINT kRestart = WM_APP + 42;
constexpr const wchar_t* kChildClass = L"VelkorStandInView";
}  // namespace

StandInView::~StandInView() { close(); }

LRESULT CALLBACK StandInView::childProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == kFromPage) {
    auto* self = reinterpret_cast<StandInView*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self && self->host_) self->host_->onPageMessage(*reinterpret_cast<const std::string*>(lp));
    return 0;
  }
  if (msg == kFail) {
    auto* self = reinterpret_cast<StandInView*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self && self->host_) self->host_->onViewFailed(Error::New(*reinterpret_cast<const std::string*>(lp)));
    return 0;
  }
  if (msg == kRestart) {
    auto* self = reinterpret_cast<StandInView*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self && self->host_) self->host_->onPageRestarted();
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

Error StandInView::create(HWND parent, desktop::win32::ViewHost& host, const desktop::win32::ViewSettings& settings) {
  host_ = &host;
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = &StandInView::childProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = kChildClass;
  // The result is not checked: from the second view in a process on, the class already exists,
  // registration fails and the window is made from the first one.
  RegisterClassExW(&wc);
  HWND child = CreateWindowExW(0, kChildClass, L"", WS_CHILD, 0, 0, 1, 1, parent, nullptr, wc.hInstance, nullptr);
  if (!child) return Error::New("stand-in view: no child window");
  SetWindowLongPtrW(child, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  // The handle is published only after the view's pointer is on the window, so a helper that finds
  // a child also reaches its view.
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->child = child;
  state_->bridgeScript = settings.bridgeScript;
  state_->userDataFolder = settings.userDataFolder;
  return Error();
}

void StandInView::resize(const RECT& bounds) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->bounds = bounds;
}

void StandInView::setVisible(bool visible) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->visible = visible;
}

void StandInView::parentMoved() {
  std::lock_guard<std::mutex> lock(state_->mu);
  ++state_->parentMoves;
}

void StandInView::focus() {
  std::lock_guard<std::mutex> lock(state_->mu);
  ++state_->focusMoves;
}

void StandInView::restartPage(State& state) {
  HWND child;
  {
    // The lock covers only the copy of the handle. The handler may call back into postJson() or
    // close(), which take the same mutex, so holding it across SendMessageW would deadlock.
    std::lock_guard<std::mutex> lock(state.mu);
    child = state.child;
  }
  if (child) SendMessageW(child, kRestart, 0, 0);
}

void StandInView::postJson(const std::string& json) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->posted.push_back(json);
  state_->cv.notify_all();
}

void StandInView::close() {
  std::lock_guard<std::mutex> lock(state_->mu);
  // A message that arrives later finds a null pointer instead of a destroyed view. The destructor
  // calls close() again, and by then the child is null.
  if (state_->child) SetWindowLongPtrW(state_->child, GWLP_USERDATA, 0);
  state_->child = nullptr;
  state_->closed = true;
  host_ = nullptr;
}

void StandInView::fromPage(State& state, const std::string& text) {
  HWND child;
  {
    std::lock_guard<std::mutex> lock(state.mu);
    child = state.child;
  }
  // The pointer to the caller's string stays valid because SendMessageW returns only once the
  // message is handled.
  if (child) SendMessageW(child, kFromPage, 0, reinterpret_cast<LPARAM>(&text));
}

void StandInView::fail(State& state, const std::string& why) {
  HWND child;
  {
    std::lock_guard<std::mutex> lock(state.mu);
    child = state.child;
  }
  if (child) SendMessageW(child, kFail, 0, reinterpret_cast<LPARAM>(&why));
}

std::vector<std::string> StandInView::waitPosted(State& state, size_t n, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(state.mu);
  // On a timeout the result is simply shorter: with n = 2 and one message posted, one comes back
  // after the limit.
  state.cv.wait_for(lock, limit, [&] { return state.posted.size() >= n; });
  return state.posted;
}

}  // namespace velkor::test
