#include "desktop/win32/win_shell.h"

#include <dwmapi.h>
#include <shellapi.h>
#include <shobjidl.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "app/bridge_script.h"
#include "app/shell_message.h"
#include "common/log.h"
#include "desktop/win32/shutdown_block.h"
#include "desktop/worker_pool.h"
#include "platform/windows/win_error.h"

namespace velkor::desktop::win32 {

namespace {
constexpr const wchar_t* kWindowClass = L"VelkorVpnWindow";
constexpr UINT kRunTasks = WM_APP + 1;
constexpr COLORREF kBackground = RGB(10, 10, 10);
constexpr int kIconResource = 1;

// Work handed to the window's thread. A task that never runs (the window is
// gone) is abandoned instead, so nobody waits for it forever.
class UiQueue {
 public:
  struct Task {
    std::function<void()> run;
    std::function<void()> abandon;
  };

  void attach(HWND hwnd) {
    std::lock_guard<std::mutex> lock(mu_);
    hwnd_ = hwnd;
    thread_ = GetCurrentThreadId();
    if (!pending_.empty()) PostMessageW(hwnd_, kRunTasks, 0, 0);
  }
  bool onUiThread() const { return thread_.load() == GetCurrentThreadId(); }

  bool post(Task t) {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return false;
    pending_.push_back(std::move(t));
    if (hwnd_ && pending_.size() == 1) PostMessageW(hwnd_, kRunTasks, 0, 0);
    return true;
  }

  // On the window's thread; tasks may run nested message loops that drain
  // again, so one task is taken at a time.
  void drain() {
    for (;;) {
      Task t;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (pending_.empty()) return;
        t = std::move(pending_.front());
        pending_.pop_front();
      }
      t.run();
    }
  }

  void close() {
    std::deque<Task> dropped;
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
      hwnd_ = nullptr;
      dropped.swap(pending_);
    }
    for (auto& t : dropped) {
      if (t.abandon) t.abandon();
    }
  }

  // Runs `fn` on the window's thread and waits for its value; `fallback`
  // when the window is gone first.
  template <class T>
  T invoke(std::function<T()> fn, T fallback) {
    if (onUiThread()) return fn();
    struct Wait {
      std::mutex m;
      std::condition_variable cv;
      bool done = false;
      T value;
    };
    auto w = std::make_shared<Wait>();
    w->value = fallback;
    auto finish = [w](T v) {
      std::lock_guard<std::mutex> lock(w->m);
      w->value = std::move(v);
      w->done = true;
      w->cv.notify_all();
    };
    bool queued = post({[fn, finish] { finish(fn()); }, [finish, fallback] { finish(fallback); }});
    if (!queued) return fallback;
    std::unique_lock<std::mutex> lock(w->m);
    w->cv.wait(lock, [&] { return w->done; });
    return std::move(w->value);
  }

  void run(std::function<void()> fn) {
    invoke<bool>(
        [fn] {
          fn();
          return true;
        },
        false);
  }

 private:
  std::mutex mu_;
  std::deque<Task> pending_;
  HWND hwnd_ = nullptr;
  std::atomic<DWORD> thread_{0};
  bool closed_ = false;
};

// GetDpiForWindow is Windows 10 (1607) and later; older systems scale by the
// screen's DPI.
UINT dpiOf(HWND hwnd) {
  using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
  static const auto getDpi = reinterpret_cast<GetDpiForWindowFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
  if (getDpi && hwnd) {
    if (UINT dpi = getDpi(hwnd)) return dpi;
  }
  HDC dc = GetDC(nullptr);
  int dpi = dc ? GetDeviceCaps(dc, LOGPIXELSX) : 96;
  if (dc) ReleaseDC(nullptr, dc);
  return dpi > 0 ? UINT(dpi) : 96;
}

DWORD windowsBuild() {
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
  auto get = reinterpret_cast<RtlGetVersionFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
  OSVERSIONINFOW v{};
  v.dwOSVersionInfoSize = sizeof v;
  if (!get || get(&v) != 0 || v.dwMajorVersion < 10) return 0;
  return v.dwBuildNumber;
}

bool highContrastOn() {
  HIGHCONTRASTW hc{};
  hc.cbSize = sizeof hc;
  return SystemParametersInfoW(SPI_GETHIGHCONTRAST, sizeof hc, &hc, 0) && (hc.dwFlags & HCF_HIGHCONTRASTON);
}

bool isWebUrl(const std::string& url) {
  auto colon = url.find("://");
  if (colon == std::string::npos || url.size() == colon + 3) return false;
  std::string scheme = url.substr(0, colon);
  for (auto& c : scheme) c = char(std::tolower(static_cast<unsigned char>(c)));
  return scheme == "http" || scheme == "https";
}

// COM on the calling thread for as long as the guard lives (when it was not
// initialised already in another mode).
struct ComScope {
  HRESULT hr;
  ComScope() : hr(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}
  ~ComScope() {
    if (SUCCEEDED(hr)) CoUninitialize();
  }
};
}  // namespace

DWORD darkModeAttribute(DWORD build, bool highContrast) {
  if (highContrast || build < 17763) return 0;
  return build < 18985 ? 19 : 20;
}

RECT clampedToWorkArea(const RECT& window, const RECT& work) {
  const LONG w = window.right - window.left, h = window.bottom - window.top;
  // Right and bottom first, so that left and top win when it cannot fit.
  LONG x = std::min(window.left, work.right - w), y = std::min(window.top, work.bottom - h);
  x = std::max(x, work.left);
  y = std::max(y, work.top);
  return {x, y, x + w, y + h};
}

RECT centredInWorkArea(SIZE size, const RECT& work) {
  const LONG x = work.left + (work.right - work.left - size.cx) / 2;
  const LONG y = work.top + (work.bottom - work.top - size.cy) / 2;
  return clampedToWorkArea({x, y, x + size.cx, y + size.cy}, work);
}

RECT placedOnShow(const RECT& window, const RECT* itsWork, const RECT& primaryWork) {
  if (!itsWork) return centredInWorkArea({window.right - window.left, window.bottom - window.top}, primaryWork);
  return clampedToWorkArea(window, *itsWork);
}

struct WinShell::Impl : ViewHost {
  WinShell* self = nullptr;
  ShellSettings settings;
  HWND hwnd = nullptr;
  std::atomic<HWND> published{nullptr};
  std::unique_ptr<BrowserView> view;
  UiQueue queue;
  // Touched on the window's thread only.
  desktop::WindowGeometry geometry{platform::kWindowSize, platform::kWindowSize, platform::kWindowSize};
  bool quitRequested = false;
  bool loopRunning = false;
  Error viewError;
  std::thread startup;
  // The shutdown ran early, when the session ended.
  bool shutdownDone = false;

  // Bumped when the page loads again after a failure of its browser: answers
  // to calls of an earlier page are dropped. Window's thread only.
  int pageGeneration = 0;
  // The documents by the ids their bridge scripts drew: the one that speaks
  // now, and the last ones before it. The old document runs on for a moment
  // after a navigation starts; its answers go to nobody once a newer one has
  // spoken. Window's thread only.
  std::string liveDocument;
  std::deque<std::string> goneDocuments;
  static constexpr size_t kGoneDocumentsKept = 16;
  // Bound calls not yet answered (a connect among them).
  std::atomic<int> callsRunning{0};
  // The page can be seen: shown and not minimised.
  bool seen = false;

  // Bound calls, a pool per run; shut down before the run returns, so no
  // call outlives App.
  std::optional<desktop::WorkerPool> calls;

  int scale(int dips) const { return MulDiv(dips, int(dpiOf(hwnd)), 96); }

  void applySize() {
    if (!hwnd) return;
    SetWindowPos(hwnd, nullptr, 0, 0, scale(geometry.size().width), scale(geometry.size().height),
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  }

  void layoutView() {
    if (!view || !hwnd) return;
    RECT r{};
    GetClientRect(hwnd, &r);
    view->resize(r);
  }

  // The size is in device-independent pixels; the top-left corner stays.
  void centre() {
    MONITORINFO mi{};
    mi.cbSize = sizeof mi;
    if (!GetMonitorInfoW(MonitorFromWindow(hwnd, MONITOR_DEFAULTTOPRIMARY), &mi)) return;
    const RECT r = centredInWorkArea({scale(geometry.size().width), scale(geometry.size().height)}, mi.rcWork);
    SetWindowPos(hwnd, nullptr, r.left, r.top, r.right - r.left, r.bottom - r.top, SWP_NOZORDER | SWP_NOACTIVATE);
  }

  // The displays may have changed while the window was hidden or minimised:
  // it goes back inside the work area of its monitor, or is centred on the
  // primary one when its monitor is gone. Not while minimised (its rectangle
  // is parked off screen then).
  void placeForShow() {
    RECT window{};
    if (IsIconic(hwnd) || !GetWindowRect(hwnd, &window)) return;
    MONITORINFO its{}, primary{};
    its.cbSize = primary.cbSize = sizeof(MONITORINFO);
    HMONITOR monitor = MonitorFromRect(&window, MONITOR_DEFAULTTONULL);
    const bool onMonitor = monitor && GetMonitorInfoW(monitor, &its);
    if (!GetMonitorInfoW(MonitorFromPoint({0, 0}, MONITOR_DEFAULTTOPRIMARY), &primary)) return;
    const RECT r = placedOnShow(window, onMonitor ? &its.rcWork : nullptr, primary.rcWork);
    if (EqualRect(&r, &window)) return;
    SetWindowPos(hwnd, nullptr, r.left, r.top, r.right - r.left, r.bottom - r.top, SWP_NOZORDER | SWP_NOACTIVATE);
  }

  void applyDarkTitle() {
    DWORD attribute = darkModeAttribute(windowsBuild(), highContrastOn());
    if (!attribute) return;
    BOOL on = TRUE;
    // Refused by systems that do not know the attribute: the title stays light.
    (void)DwmSetWindowAttribute(hwnd, attribute, &on, sizeof on);
  }

  LRESULT handle(UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
      case kRunTasks:
        queue.drain();
        return 0;
      case WM_GETMINMAXINFO: {
        auto* mm = reinterpret_cast<MINMAXINFO*>(lp);
        mm->ptMinTrackSize = {scale(geometry.minSize().width), scale(geometry.minSize().height)};
        if (geometry.hasMax()) mm->ptMaxTrackSize = {scale(geometry.maxSize().width), scale(geometry.maxSize().height)};
        return 0;
      }
      case WM_DPICHANGED: {
        const RECT* r = reinterpret_cast<const RECT*>(lp);
        SetWindowPos(hwnd, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
        return 0;
      }
      case WM_SIZE:
        if (wp != SIZE_MINIMIZED) layoutView();
        // Minimised is as hidden for the page: nobody sees it.
        setSeen(wp != SIZE_MINIMIZED && IsWindowVisible(hwnd));
        return 0;
      case WM_SHOWWINDOW:
        setSeen(wp != FALSE && !IsIconic(hwnd));
        break;
      case WM_MOVE:
      case WM_MOVING:
        if (view) view->parentMoved();
        break;
      case WM_SETFOCUS:
        // Show Window, Alt+Tab and a restore land here: typing goes to the page.
        if (view) view->focus();
        return 0;
      case WM_ENDSESSION:
        // Windows may end the process as soon as this returns: the shutdown
        // (the core's stop) runs before, as on quit(). With a tray its window
        // hears this too; whichever comes first runs the shutdown.
        if (wp) endSession();
        return 0;
      case WM_POWERBROADCAST:
        // A top-level window hears sleep and resume itself; the page is told.
        if (settings.onSystemEvent) {
          if (wp == PBT_APMSUSPEND) settings.onSystemEvent(platform::SystemEvent::Suspending);
          if (wp == PBT_APMRESUMEAUTOMATIC) settings.onSystemEvent(platform::SystemEvent::Resumed);
        }
        return TRUE;
      case WM_CLOSE:
        // Alt+F4 and the taskbar's close hide the window; only quit() ends it.
        ShowWindow(hwnd, SW_HIDE);
        return 0;
      case WM_ERASEBKGND: {
        RECT r;
        GetClientRect(hwnd, &r);
        HBRUSH brush = CreateSolidBrush(kBackground);
        FillRect(reinterpret_cast<HDC>(wp), &r, brush);
        DeleteObject(brush);
        return 1;
      }
      default:
        break;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
  }

  void setSeen(bool now) {
    if (!view || now == seen) return;
    seen = now;
    view->setVisible(now);
  }

  // The part of the run's end that must be over before the session ends; the
  // window itself goes after the loop, if the process is still there.
  void endSession() {
    quitRequested = true;
    PostQuitMessage(0);
    if (shutdownDone || viewError) return;
    ShutdownBlock block(hwnd, kStoppingReason);
    // The queue first: a listener waiting on this thread gets its fallback.
    queue.close();
    self->events_.close();
    if (startup.joinable()) startup.join();
    shutdownDone = true;
    if (settings.onShutdown) settings.onShutdown();
  }

  static LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
      auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
      static_cast<Impl*>(cs->lpCreateParams)->hwnd = hwnd;
    }
    auto* impl = reinterpret_cast<Impl*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!impl || impl->hwnd != hwnd) return DefWindowProcW(hwnd, msg, wp, lp);
    return impl->handle(msg, wp, lp);
  }

  // ViewHost: on the window's thread.
  void onPageMessage(const std::string& text) override {
    auto parsed = bridge::parseShellMessage(text);
    if (!parsed.ok()) {
      log::linef("Warning: message from the page ignored: %s", parsed.err.message().c_str());
      return;
    }
    bridge::ShellMessage& msg = parsed.value;
    noteDocument(msg.document);
    switch (msg.kind) {
      case bridge::ShellMessage::Kind::Call:
        startCall(msg.id, std::move(msg.document), std::move(msg.name), std::move(msg.data));
        break;
      case bridge::ShellMessage::Kind::Emit:
        // Listeners may block (they call back into the shell), so not on the
        // window's thread; one queue keeps the page's order.
        self->events_.post(std::move(msg.name), std::move(msg.data));
        break;
      case bridge::ShellMessage::Kind::Window:
        if (msg.name == "minimise") ShowWindow(hwnd, SW_MINIMIZE);
        if (msg.name == "hide") ShowWindow(hwnd, SW_HIDE);
        break;
      case bridge::ShellMessage::Kind::Drag:
        beginDrag();
        break;
      case bridge::ShellMessage::Kind::Noop:  // only calls get answers here
        break;
    }
  }

  // The button is still down: the system's own move loop takes over as if
  // the caption had been pressed where the cursor is. Posted, so the loop
  // does not run inside the view's message callback.
  void beginDrag() {
    POINT p{};
    GetCursorPos(&p);
    ReleaseCapture();
    PostMessageW(hwnd, WM_NCLBUTTONDOWN, HTCAPTION, MAKELPARAM(short(p.x), short(p.y)));
  }

  void onCloseRequested() override { ShowWindow(hwnd, SW_HIDE); }

  void onPageRestarted() override {
    ++pageGeneration;
    retire(liveDocument);
  }

  bool callsUnderWay() const override { return callsRunning.load() > 0; }

  bool documentGone(const std::string& doc) const {
    return std::find(goneDocuments.begin(), goneDocuments.end(), doc) != goneDocuments.end();
  }

  void retire(std::string& doc) {
    if (doc.empty()) return;
    goneDocuments.push_back(std::move(doc));
    if (goneDocuments.size() > kGoneDocumentsKept) goneDocuments.pop_front();
    doc.clear();
  }

  // A document not heard before is the new one: the one before is gone.
  void noteDocument(const std::string& doc) {
    if (doc.empty() || doc == liveDocument || documentGone(doc)) return;
    retire(liveDocument);
    liveDocument = doc;
  }

  // Without its view the window cannot show the page: the run ends with the
  // error, as when the window cannot be made.
  void onViewFailed(const Error& err) override {
    if (viewError) return;
    viewError = err;
    quitRequested = true;
    PostQuitMessage(0);
  }

  void answer(int generation, int64_t id, const std::string& doc, const bridge::Outcome& outcome) {
    if (generation != pageGeneration) return;         // asked by a page that is gone
    if (!doc.empty() && doc != liveDocument) return;  // asked by a document that is gone
    json::Json msg = {{"kind", "answer"}, {"id", id}, {"envelope", bridge::envelope(outcome)}};
    if (!doc.empty()) msg["doc"] = doc;
    if (view) view->postJson(json::dump(msg));
  }

  // Each bound call runs on the pool; its answer goes to the page from the
  // window's thread. Refused once the pool is shut down: the page is gone.
  void startCall(int64_t id, std::string doc, std::string op, json::Json args) {
    if (id == 0) {
      log::line("Warning: bound call without an id ignored");
      return;
    }
    ++callsRunning;
    const bool started = calls->run(
        [this, id, generation = pageGeneration, doc = std::move(doc), op = std::move(op), args = std::move(args)] {
          bridge::Outcome outcome = self->bridge_.call(op, args);
          --callsRunning;
          queue.post({[this, generation, id, doc, outcome] { answer(generation, id, doc, outcome); }, nullptr});
        });
    if (!started) --callsRunning;
  }

  Error makeWindow() {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &Impl::windowProc;
    wc.hInstance = instance;
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.lpszClassName = kWindowClass;
    wc.hIcon = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(kIconResource), IMAGE_ICON,
                                             GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CYICON), 0));
    wc.hIconSm = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(kIconResource), IMAGE_ICON,
                                               GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), 0));
    if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
      return platform::win::lastError("failed to register the window class");
    // A popup: no system title bar or border; the page draws its own. The
    // system menu and minimise box keep Alt+F4 and the taskbar's minimise.
    HWND created =
        CreateWindowExW(WS_EX_APPWINDOW, kWindowClass, platform::win::widen(settings.title).c_str(),
                        WS_POPUP | WS_SYSMENU | WS_MINIMIZEBOX | WS_CLIPCHILDREN, CW_USEDEFAULT, CW_USEDEFAULT,
                        settings.size.width, settings.size.height, nullptr, nullptr, instance, this);
    if (!created) return platform::win::lastError("failed to create the window");
    hwnd = created;
    return Error();
  }
};

WinShell::WinShell(bridge::Bridge& bridge) : bridge_(bridge), impl_(std::make_unique<Impl>()) { impl_->self = this; }

WinShell::~WinShell() { impl_->queue.close(); }

HWND WinShell::window() const { return impl_->published.load(); }

Error WinShell::run(const ShellSettings& settings) {
  Impl& m = *impl_;
  m.settings = settings;
  m.shutdownDone = false;
  m.geometry = desktop::WindowGeometry(settings.size, settings.size, settings.size);
  if (!settings.makeView) return Error::New("no browser view");
  // The window's thread is the view's single-threaded apartment, from before
  // the view is made until after it is gone.
  HRESULT co = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  if (co == RPC_E_CHANGED_MODE)
    return platform::win::fromCode(DWORD(co), "the window's thread is already in a multithreaded COM apartment");
  if (FAILED(co)) return platform::win::fromCode(DWORD(co), "failed to initialise COM");
  struct ComEnd {
    ~ComEnd() { CoUninitialize(); }
  } comEnd;
  m.pageGeneration = 0;
  m.liveDocument.clear();
  m.goneDocuments.clear();
  m.seen = true;
  m.calls.emplace();
  m.view = settings.makeView();
  if (Error err = m.view->prepare()) {
    m.view.reset();
    return err;
  }
  if (Error err = m.makeWindow()) {
    m.view.reset();
    return err;
  }
  m.centre();
  m.applyDarkTitle();

  ViewSettings vs;
  vs.userDataFolder = settings.userDataFolder;
  vs.bridgeScript = bridge::pageScript(bridge::Transport::WebView2, bridge_.operations());
  if (Error err = m.view->create(m.hwnd, m, vs)) {
    m.view.reset();
    DestroyWindow(m.hwnd);
    m.hwnd = nullptr;
    return err;
  }
  m.layoutView();
  if (settings.startHidden) {
    // As after a hide: the view knows it is not seen (WM_SHOWWINDOW tells it
    // once the window shows).
    m.setSeen(false);
  } else {
    ShowWindow(m.hwnd, SW_SHOWNORMAL);
    UpdateWindow(m.hwnd);
  }
  m.published = m.hwnd;
  m.queue.attach(m.hwnd);

  if (settings.onStartup) m.startup = std::thread(settings.onStartup);

  m.loopRunning = true;
  MSG msg;
  while (!m.quitRequested && GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  m.loopRunning = false;

  events_.close();
  m.queue.close();
  m.published = nullptr;
  m.view->close();
  DestroyWindow(m.hwnd);
  m.hwnd = nullptr;
  // The start-up hook may still be writing what the shutdown hook reads: it
  // ends first.
  if (m.startup.joinable()) m.startup.join();
  // A fatal end (no view) runs no shutdown hook, as any other fatal error.
  if (!m.viewError && !m.shutdownDone && settings.onShutdown) settings.onShutdown();
  m.calls->shutdown();
  m.view.reset();
  return m.viewError ? Error::WrapAround("failed to create the browser view: ", m.viewError) : Error();
}

void WinShell::setSize(platform::Size s) {
  impl_->queue.run([this, s] {
    impl_->geometry.setSize(s);
    impl_->applySize();
  });
}

void WinShell::setMinSize(platform::Size s) {
  impl_->queue.run([this, s] {
    impl_->geometry.setMinSize(s);
    impl_->applySize();
  });
}

void WinShell::setMaxSize(platform::Size s) {
  impl_->queue.run([this, s] {
    impl_->geometry.setMaxSize(s);
    impl_->applySize();
  });
}

void WinShell::show() {
  impl_->queue.run([this] {
    HWND h = impl_->hwnd;
    if (!h) return;
    // Placed where it will be seen: a minimised window once restored.
    if (IsIconic(h)) {
      ShowWindow(h, SW_RESTORE);
      impl_->placeForShow();
    } else {
      impl_->placeForShow();
      ShowWindow(h, SW_SHOW);
    }
    SetForegroundWindow(h);
  });
}

void WinShell::hide() {
  impl_->queue.run([this] {
    if (impl_->hwnd) ShowWindow(impl_->hwnd, SW_HIDE);
  });
}

void WinShell::minimise() {
  impl_->queue.run([this] {
    if (impl_->hwnd) ShowWindow(impl_->hwnd, SW_MINIMIZE);
  });
}

void WinShell::quit() {
  // A quit before the loop runs ends it as soon as it starts.
  impl_->queue.post({[this] {
                       impl_->quitRequested = true;
                       PostQuitMessage(0);
                     },
                     nullptr});
}

void WinShell::emit(const std::string& name, const json::Json& data) {
  json::Json msg = {{"kind", "event"}, {"name", name}, {"data", data.is_array() ? data : json::Json::array()}};
  std::string text = json::dump(msg);
  impl_->queue.post({[this, text] {
                       if (impl_->view && impl_->hwnd) impl_->view->postJson(text);
                     },
                     nullptr});
}

void WinShell::on(const std::string& name, platform::EventHandler handler) { listeners_.on(name, std::move(handler)); }

platform::FileDialogResult WinShell::openFileDialog(const platform::FileDialogOptions& options) {
  // Modal to the window, on the window's thread; the caller waits.
  return impl_->queue.invoke<platform::FileDialogResult>(
      [this, options]() -> platform::FileDialogResult {
        ComScope com;
        IFileOpenDialog* dialog = nullptr;
        HRESULT hr = CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileOpenDialog,
                                      reinterpret_cast<void**>(&dialog));
        if (FAILED(hr)) return {{}, platform::win::fromCode(DWORD(hr), "failed to open the file dialog")};
        std::wstring title = platform::win::widen(options.title), name = platform::win::widen(options.filterName),
                     pattern = platform::win::widen(options.filterPattern);
        COMDLG_FILTERSPEC filter{name.c_str(), pattern.c_str()};
        DWORD flags = 0;
        dialog->GetOptions(&flags);
        dialog->SetOptions(flags | FOS_FILEMUSTEXIST | FOS_PATHMUSTEXIST | FOS_FORCEFILESYSTEM);
        dialog->SetTitle(title.c_str());
        dialog->SetFileTypes(1, &filter);
        hr = dialog->Show(impl_->hwnd);
        platform::FileDialogResult result;
        if (hr == HRESULT_FROM_WIN32(ERROR_CANCELLED)) {
          // Cancelled: no path, no error.
        } else if (FAILED(hr)) {
          result.err = platform::win::fromCode(DWORD(hr), "file dialog failed");
        } else {
          IShellItem* item = nullptr;
          PWSTR path = nullptr;
          if (SUCCEEDED(dialog->GetResult(&item)) && SUCCEEDED(item->GetDisplayName(SIGDN_FILESYSPATH, &path))) {
            result.value = platform::win::narrow(path);
            CoTaskMemFree(path);
          } else {
            result.err = Error::New("file dialog gave no file");
          }
          if (item) item->Release();
        }
        dialog->Release();
        return result;
      },
      platform::FileDialogResult{{}, Error::New("the window is closed")});
}

Error WinShell::openUrl(const std::string& url) {
  // Only web addresses: any other scheme could start a program.
  if (!isWebUrl(url)) return Error::New("only http and https addresses are opened");
  ComScope com;
  auto r = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", platform::win::widen(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (r <= 32) return platform::win::fromCode(DWORD(r), "failed to open " + url);
  return Error();
}

}  // namespace velkor::desktop::win32
