#include "desktop/win32/webview2_view.h"

#include <shlwapi.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "common/json.h"
#include "common/log.h"
#include "desktop/embedded_assets.h"
#include "desktop/page_policy.h"
#include "platform/windows/win_error.h"
#include "webview2_uuids.h"

namespace velkor::desktop::win32 {

namespace {
// The page's origin. The .invalid name never resolves, so a request the
// handler below does not answer fails instead of reaching a network.
constexpr const wchar_t* kOrigin = L"https://app.velkor.invalid/";
constexpr const wchar_t* kFilter = L"https://app.velkor.invalid/*";
constexpr const wchar_t* kStartPage = L"https://app.velkor.invalid/index.html";
// The page's background (the window's), AARRGGBB, painted before anything.
constexpr const wchar_t* kBackgroundArgb = L"FF0A0A0A";
constexpr COREWEBVIEW2_COLOR kBackgroundColor{255, 10, 10, 10};
// More browser failures than this within the window end the run.
constexpr size_t kMaxRecoveries = 3;
constexpr std::chrono::minutes kRecoveryWindow{5};

using CreateEnvironmentFn = HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                                                     ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);

// A COM object for one handler interface whose Invoke calls `fn`.
template <class Interface, class... Args>
class Handler final : public Interface {
 public:
  explicit Handler(std::function<HRESULT(Args...)> fn) : fn_(std::move(fn)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, __uuidof(Interface))) {
      *out = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return fn_(args...); }

 private:
  std::function<HRESULT(Args...)> fn_;
  std::atomic<ULONG> refs_{1};
};

// Makes a handler and hands its one reference to `use` (the SDK's call takes
// its own).
template <class Interface, class... Args, class F>
HRESULT withHandler(F&& fn, const std::function<HRESULT(Interface*)>& use) {
  auto* h = new Handler<Interface, Args...>(std::function<HRESULT(Args...)>(std::forward<F>(fn)));
  HRESULT hr = use(h);
  h->Release();
  return hr;
}

template <class T>
void release(T*& p) {
  if (p) p->Release();
  p = nullptr;
}

std::wstring takeString(LPWSTR s) {
  std::wstring out = s ? s : L"";
  if (s) CoTaskMemFree(s);
  return out;
}

bool startsWith(const std::wstring& s, const wchar_t* prefix) {
  const size_t n = wcslen(prefix);
  return s.size() >= n && wcsncmp(s.c_str(), prefix, n) == 0;
}

// Posted work and timers of the view run on the window's thread through a
// message-only window of its own.
constexpr UINT kRunPosted = WM_APP + 1;
constexpr UINT_PTR kHeartbeatTimer = 1;
constexpr UINT_PTR kUpdateTimer = 2;
constexpr UINT_PTR kRelaunchTimer = 3;
// While hidden the runtime cannot tell a hung page (it watches for input):
// the page gets a heartbeat this often and must answer within the deadline.
constexpr UINT kHeartbeatMs = 1500;
constexpr auto kHeartbeatDeadline = std::chrono::milliseconds(4000);
// A new runtime waits this long between checks for the bound calls to end.
constexpr UINT kUpdateRetryMs = 5000;
// How long a closed view's browser gets to exit before the new one starts anyway.
constexpr UINT kBrowserExitWaitMs = 10000;
constexpr int kControllerAttempts = 2;
constexpr int kEnvironmentAttempts = 2;
const HRESULT kInvalidState = HRESULT_FROM_WIN32(ERROR_INVALID_STATE);

const char* kindName(COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
  switch (kind) {
    case COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED:
      return "BROWSER_PROCESS_EXITED";
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED:
      return "RENDER_PROCESS_EXITED";
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE:
      return "RENDER_PROCESS_UNRESPONSIVE";
    case COREWEBVIEW2_PROCESS_FAILED_KIND_FRAME_RENDER_PROCESS_EXITED:
      return "FRAME_RENDER_PROCESS_EXITED";
    case COREWEBVIEW2_PROCESS_FAILED_KIND_UTILITY_PROCESS_EXITED:
      return "UTILITY_PROCESS_EXITED";
    case COREWEBVIEW2_PROCESS_FAILED_KIND_SANDBOX_HELPER_PROCESS_EXITED:
      return "SANDBOX_HELPER_PROCESS_EXITED";
    case COREWEBVIEW2_PROCESS_FAILED_KIND_GPU_PROCESS_EXITED:
      return "GPU_PROCESS_EXITED";
    case COREWEBVIEW2_PROCESS_FAILED_KIND_PPAPI_PLUGIN_PROCESS_EXITED:
      return "PPAPI_PLUGIN_PROCESS_EXITED";
    case COREWEBVIEW2_PROCESS_FAILED_KIND_PPAPI_BROKER_PROCESS_EXITED:
      return "PPAPI_BROKER_PROCESS_EXITED";
    case COREWEBVIEW2_PROCESS_FAILED_KIND_UNKNOWN_PROCESS_EXITED:
      return "UNKNOWN_PROCESS_EXITED";
  }
  return "UNKNOWN";
}

const char* reasonName(COREWEBVIEW2_PROCESS_FAILED_REASON reason) {
  switch (reason) {
    case COREWEBVIEW2_PROCESS_FAILED_REASON_UNEXPECTED:
      return "UNEXPECTED";
    case COREWEBVIEW2_PROCESS_FAILED_REASON_UNRESPONSIVE:
      return "UNRESPONSIVE";
    case COREWEBVIEW2_PROCESS_FAILED_REASON_TERMINATED:
      return "TERMINATED";
    case COREWEBVIEW2_PROCESS_FAILED_REASON_CRASHED:
      return "CRASHED";
    case COREWEBVIEW2_PROCESS_FAILED_REASON_LAUNCH_FAILED:
      return "LAUNCH_FAILED";
    case COREWEBVIEW2_PROCESS_FAILED_REASON_OUT_OF_MEMORY:
      return "OUT_OF_MEMORY";
    case COREWEBVIEW2_PROCESS_FAILED_REASON_PROFILE_DELETED:
      return "PROFILE_DELETED";
  }
  return "UNKNOWN";
}

class WebView2View final : public BrowserView {
 public:
  explicit WebView2View(RuntimeOffer offer) : offer_(std::move(offer)) {}
  ~WebView2View() override {
    close();
    if (tasks_) DestroyWindow(tasks_);
  }

  // Callbacks capture this flag with the view: one that arrives after the
  // view has gone finds it false and touches nothing.
  template <class F>
  auto guarded(F f) {
    return [alive = alive_, f](auto... args) -> HRESULT { return *alive ? f(args...) : S_OK; };
  }

  Error prepare() override {
    auto loader = WebView2Loader::load();
    if (!loader.ok()) return loader.err;
    loader_ = std::move(loader.value);
    return ensureRuntime(*loader_, offer_);
  }

  // The caller's thread is a single-threaded COM apartment (the shell's).
  Error create(HWND parent, ViewHost& host, const ViewSettings& settings) override {
    parent_ = parent;
    host_ = &host;
    script_ = platform::win::widen(settings.bridgeScript);
    userDataFolder_ = settings.userDataFolder;
    if (Error err = makeTaskWindow()) return err;
    // Started hidden: told before the task window existed.
    if (!visible_) SetTimer(tasks_, kHeartbeatTimer, kHeartbeatMs, nullptr);
    return startEnvironment();
  }

  void resize(const RECT& bounds) override {
    bounds_ = bounds;
    if (controller_) controller_->put_Bounds(bounds);
  }

  // The controller stays visible: a hidden one is throttled, and the tray
  // drives the hidden page. Its memory goes down instead, where the runtime
  // can, and the page is watched with heartbeats.
  void setVisible(bool visible) override {
    visible_ = visible;
    applyMemoryLevel();
    if (!tasks_) return;  // not made yet
    if (visible) {
      KillTimer(tasks_, kHeartbeatTimer);
      heartbeatOutstanding_ = false;
    } else {
      SetTimer(tasks_, kHeartbeatTimer, kHeartbeatMs, nullptr);
      maybeUpdate();
    }
  }

  void parentMoved() override {
    if (controller_) controller_->NotifyParentWindowPositionChanged();
  }

  void focus() override {
    if (controller_) controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
  }

  void postJson(const std::string& json) override {
    if (webview_) webview_->PostWebMessageAsJson(platform::win::widen(json).c_str());
  }

  void close() override {
    closed_ = true;
    if (tasks_) {
      KillTimer(tasks_, kHeartbeatTimer);
      KillTimer(tasks_, kUpdateTimer);
      KillTimer(tasks_, kRelaunchTimer);
    }
    posted_.clear();
    dropView();
    release(oldEnvironment_);
  }

 private:
  Error makeTaskWindow() {
    if (tasks_) return Error();
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &WebView2View::taskProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"VelkorViewTasks";
    if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
      return platform::win::lastError("failed to register the view's task window");
    tasks_ = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
    if (!tasks_) return platform::win::lastError("failed to create the view's task window");
    SetWindowLongPtrW(tasks_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    return Error();
  }

  static LRESULT CALLBACK taskProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    auto* self = reinterpret_cast<WebView2View*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self && msg == kRunPosted) {
      self->runPosted();
      return 0;
    }
    if (self && msg == WM_TIMER) {
      self->onTimer(wp);
      return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
  }

  // Runs `fn` on this thread after the current callback has returned, unless
  // the view's objects have been let go meanwhile.
  void post(std::function<void()> fn) {
    posted_.push_back([alive = alive_, fn = std::move(fn)] {
      if (*alive) fn();
    });
    PostMessageW(tasks_, kRunPosted, 0, 0);
  }

  void runPosted() {
    if (posted_.empty()) return;
    auto fn = std::move(posted_.front());
    posted_.pop_front();
    fn();
  }

  void onTimer(UINT_PTR id) {
    if (id == kHeartbeatTimer) heartbeat();
    if (id == kUpdateTimer) {
      KillTimer(tasks_, kUpdateTimer);
      maybeUpdate();
    }
    if (id == kRelaunchTimer) {
      KillTimer(tasks_, kRelaunchTimer);
      if (waitingForExit_) {
        log::line("Warning: the old WebView2 browser did not exit in time; starting the new one anyway");
        browserExited();
      }
    }
  }

  // An optional interface the runtime lacks: said once, by name.
  template <class I>
  I* optional(IUnknown* from, const char* name, const char* without) {
    I* out = nullptr;
    if (from && SUCCEEDED(from->QueryInterface(__uuidof(I), reinterpret_cast<void**>(&out))) && out) return out;
    if (missing_.insert(name).second) log::linef("Warning: the WebView2 runtime lacks %s: %s", name, without);
    return nullptr;
  }

  Error startEnvironment() {
    ++environmentAttempts_;
    controllerAttempts_ = 0;
    // Read by the runtime when it makes the view: dark from the first frame,
    // with no white flash before the page paints. Removed again once the
    // view exists, so that programs the client opens do not inherit it.
    SetEnvironmentVariableW(L"WEBVIEW2_DEFAULT_BACKGROUND_COLOR", kBackgroundArgb);
    auto create = reinterpret_cast<CreateEnvironmentFn>(reinterpret_cast<void*>(loader_->createEnvironment()));
    HRESULT hr =
        withHandler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT, ICoreWebView2Environment*>(
            guarded([this](HRESULT result, ICoreWebView2Environment* env) { return onEnvironment(result, env); }),
            [&](ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* h) {
              return create(nullptr, userDataFolder_.c_str(), nullptr, h);
            });
    if (FAILED(hr)) {
      SetEnvironmentVariableW(L"WEBVIEW2_DEFAULT_BACKGROUND_COLOR", nullptr);
      return platform::win::fromCode(DWORD(hr), "failed to start the WebView2 environment");
    }
    return Error();
  }

  // Lets go of the current browser objects; callbacks still under way for
  // them find their flag false.
  void dropView() {
    *alive_ = false;
    alive_ = std::make_shared<bool>(true);
    heartbeatOutstanding_ = false;
    pageLoaded_ = false;
    unresponsiveOnce_ = false;
    if (controller_) controller_->Close();
    release(webview_);
    release(controller_);
    release(environment_);
  }

  void applyMemoryLevel() {
    if (!webview_) return;
    auto* w19 =
        optional<ICoreWebView2_19>(webview_, "ICoreWebView2_19", "the memory target level is not lowered while hidden");
    if (!w19) return;
    w19->put_MemoryUsageTargetLevel(visible_ ? COREWEBVIEW2_MEMORY_USAGE_TARGET_LEVEL_NORMAL
                                             : COREWEBVIEW2_MEMORY_USAGE_TARGET_LEVEL_LOW);
    w19->Release();
  }

  // Every failure with what the runtime tells of it.
  void logFailure(ICoreWebView2ProcessFailedEventArgs* args, COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
    auto* args2 = optional<ICoreWebView2ProcessFailedEventArgs2>(
        args, "ICoreWebView2ProcessFailedEventArgs2",
        "process failures are logged without reason, exit code and process");
    if (!args2) {
      log::linef("WebView2 process failed: kind %s", kindName(kind));
      return;
    }
    COREWEBVIEW2_PROCESS_FAILED_REASON reason{};
    int exitCode = 0;
    LPWSTR description = nullptr;
    const bool hasReason = SUCCEEDED(args2->get_Reason(&reason));
    const bool hasCode = SUCCEEDED(args2->get_ExitCode(&exitCode));
    args2->get_ProcessDescription(&description);
    args2->Release();
    const std::string text = platform::win::narrow(takeString(description));
    log::linef("WebView2 process failed: kind %s, reason %s, exit code %s, process \"%s\"", kindName(kind),
               hasReason ? reasonName(reason) : "unknown", hasCode ? std::to_string(exitCode).c_str() : "unknown",
               text.c_str());
  }

  // A failed browser process: the page loads again (or the whole view is made
  // again when the browser itself is gone), unless it keeps failing. The
  // recovery runs after the handler has returned, not inside the runtime's
  // event.
  HRESULT onProcessFailed(ICoreWebView2ProcessFailedEventArgs* args) {
    COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
    if (FAILED(args->get_ProcessFailedKind(&kind))) return S_OK;
    logFailure(args, kind);
    switch (kind) {
      case COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED:
      case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED:
        break;
      case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE:
        // A page busy for a moment is reported once; only a hang that lasts
        // (reported again with no sign of life between) is acted on.
        if (!unresponsiveOnce_) {
          unresponsiveOnce_ = true;
          log::line("Warning: the page is not answering; waiting for it");
          sendHeartbeat();
          return S_OK;
        }
        break;
      default:
        // Frames, the GPU and helper processes: the runtime starts them again.
        return S_OK;
    }
    post([this, kind] { recover(kind); });
    return S_OK;
  }

  void recover(COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
    switch (kind) {
      case COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED:
        log::line("Warning: the browser process of the window ended; making the view again");
        break;
      case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED:
        log::line("Warning: the page's process ended; loading the page again");
        break;
      default:
        log::line("Warning: the page stopped answering; loading the page again");
        break;
    }
    const auto now = std::chrono::steady_clock::now();
    while (!failures_.empty() && now - failures_.front() > kRecoveryWindow) failures_.pop_front();
    failures_.push_back(now);
    if (failures_.size() > kMaxRecoveries) {
      fail(E_FAIL, "the browser view kept failing");
      return;
    }
    if (host_) host_->onPageRestarted();
    if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) {
      dropView();
      environmentAttempts_ = 0;
      if (Error err = startEnvironment()) {
        if (host_ && !closed_) host_->onViewFailed(err);
      }
      return;
    }
    if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE) {
      // A hung renderer cannot load anything: a new view on the same browser
      // gets a process of its own, and closing the old one ends it.
      ICoreWebView2Environment* environment = environment_;
      environment->AddRef();
      dropView();
      environment_ = environment;
      controllerAttempts_ = 0;
      createController();
      return;
    }
    pageLoaded_ = false;
    HRESULT hr = webview_->Navigate(kStartPage);
    if (FAILED(hr)) fail(hr, "failed to load the page again");
  }

  // The page answers {"kind":"heartbeat","n":n} with the same message.
  void sendHeartbeat() {
    if (!webview_ || !pageLoaded_ || heartbeatOutstanding_) return;
    heartbeatOutstanding_ = true;
    heartbeatSentAt_ = std::chrono::steady_clock::now();
    json::Json msg = {{"kind", "heartbeat"}, {"n", ++heartbeatNumber_}};
    webview_->PostWebMessageAsJson(platform::win::widen(json::dump(msg)).c_str());
  }

  void heartbeat() {
    if (visible_ || closed_ || !webview_) return;
    if (heartbeatOutstanding_ && std::chrono::steady_clock::now() - heartbeatSentAt_ > kHeartbeatDeadline) {
      heartbeatOutstanding_ = false;
      log::line("Warning: the hidden page did not answer its heartbeat");
      recover(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE);
      return;
    }
    sendHeartbeat();
  }

  // A heartbeat's answer is the view's own; anything else goes to the host.
  bool takeHeartbeat(const std::string& text) {
    if (text.find("\"heartbeat\"") == std::string::npos) return false;
    auto parsed = json::parse(text);
    if (!parsed.ok() || !parsed.value.is_object() || parsed.value.value("kind", "") != "heartbeat") return false;
    const auto n = parsed.value.find("n");
    if (n != parsed.value.end() && n->is_number_integer() && n->get<int64_t>() == heartbeatNumber_)
      heartbeatOutstanding_ = false;
    return true;
  }

  // The runtime was updated: the view moves to it when nobody is looking
  // and no bound call (a connect) is under way.
  HRESULT onNewVersion() {
    log::line("a new WebView2 runtime is available; the view moves to it while the window is hidden");
    updatePending_ = true;
    maybeUpdate();
    return S_OK;
  }

  void maybeUpdate() {
    if (!updatePending_ || visible_ || closed_ || waitingForExit_ || !controller_) return;
    if (host_ && host_->callsUnderWay()) {
      SetTimer(tasks_, kUpdateTimer, kUpdateRetryMs, nullptr);
      return;
    }
    updatePending_ = false;
    log::line("closing the view to move to the new WebView2 runtime");
    if (host_) host_->onPageRestarted();
    auto* env5 = optional<ICoreWebView2Environment5>(environment_, "ICoreWebView2Environment5",
                                                     "the old browser's exit is not waited for");
    waitingForExit_ = true;
    if (env5) {
      EventRegistrationToken token{};
      withHandler<ICoreWebView2BrowserProcessExitedEventHandler, ICoreWebView2Environment*,
                  ICoreWebView2BrowserProcessExitedEventArgs*>(
          [this](ICoreWebView2Environment*, ICoreWebView2BrowserProcessExitedEventArgs*) {
            if (waitingForExit_) post([this] { browserExited(); });
            return S_OK;
          },
          [&](ICoreWebView2BrowserProcessExitedEventHandler* h) { return env5->add_BrowserProcessExited(h, &token); });
      release(oldEnvironment_);
      oldEnvironment_ = env5;  // kept until its browser has exited
    }
    dropView();
    if (env5) {
      SetTimer(tasks_, kRelaunchTimer, kBrowserExitWaitMs, nullptr);
    } else {
      post([this] { browserExited(); });
    }
  }

  void browserExited() {
    if (!waitingForExit_ || closed_) return;
    waitingForExit_ = false;
    KillTimer(tasks_, kRelaunchTimer);
    release(oldEnvironment_);
    environmentAttempts_ = 0;
    if (Error err = startEnvironment()) {
      if (host_ && !closed_) host_->onViewFailed(err);
    }
  }

  void fail(HRESULT hr, const char* what) {
    if (host_ && !closed_) host_->onViewFailed(platform::win::fromCode(DWORD(hr), what));
  }

  // After a failed creation, once more from a new environment; then the run
  // fails.
  void remakeEnvironment(HRESULT hr, const char* what) {
    if (environmentAttempts_ >= kEnvironmentAttempts) {
      fail(hr, what);
      return;
    }
    log::linef("Warning: %s (0x%08lx); starting again from a new WebView2 environment", what, (unsigned long)hr);
    dropView();
    if (Error err = startEnvironment()) {
      if (host_ && !closed_) host_->onViewFailed(err);
    }
  }

  HRESULT onEnvironment(HRESULT result, ICoreWebView2Environment* env) {
    if (closed_) return S_OK;
    if (FAILED(result) || !env) {
      SetEnvironmentVariableW(L"WEBVIEW2_DEFAULT_BACKGROUND_COLOR", nullptr);
      const HRESULT hr = FAILED(result) ? result : E_FAIL;
      post([this, hr] { remakeEnvironment(hr, "failed to create the WebView2 environment"); });
      return S_OK;
    }
    environment_ = env;
    environment_->AddRef();
    EventRegistrationToken token{};
    withHandler<ICoreWebView2NewBrowserVersionAvailableEventHandler, ICoreWebView2Environment*, IUnknown*>(
        guarded([this](ICoreWebView2Environment*, IUnknown*) { return onNewVersion(); }),
        [&](ICoreWebView2NewBrowserVersionAvailableEventHandler* h) {
          return environment_->add_NewBrowserVersionAvailable(h, &token);
        });
    createController();
    return S_OK;
  }

  void createController() {
    ++controllerAttempts_;
    HRESULT hr =
        withHandler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT, ICoreWebView2Controller*>(
            guarded([this](HRESULT r, ICoreWebView2Controller* c) { return onController(r, c); }),
            [&](ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* h) {
              return environment_->CreateCoreWebView2Controller(parent_, h);
            });
    if (FAILED(hr)) post([this, hr] { controllerFailed(hr); });
  }

  // Once more on the same environment; a dead one (ERROR_INVALID_STATE) or a
  // second failure starts again from a new environment.
  void controllerFailed(HRESULT hr) {
    SetEnvironmentVariableW(L"WEBVIEW2_DEFAULT_BACKGROUND_COLOR", nullptr);
    if (hr == kInvalidState || controllerAttempts_ >= kControllerAttempts) {
      remakeEnvironment(hr, "failed to create the WebView2 controller");
      return;
    }
    log::linef("Warning: failed to create the WebView2 controller (0x%08lx); trying once more", (unsigned long)hr);
    SetEnvironmentVariableW(L"WEBVIEW2_DEFAULT_BACKGROUND_COLOR", kBackgroundArgb);
    createController();
  }

  HRESULT onController(HRESULT result, ICoreWebView2Controller* controller) {
    if (closed_) {
      if (controller) controller->Close();
      return S_OK;
    }
    if (FAILED(result) || !controller) {
      const HRESULT hr = FAILED(result) ? result : E_FAIL;
      post([this, hr] { controllerFailed(hr); });
      return S_OK;
    }
    SetEnvironmentVariableW(L"WEBVIEW2_DEFAULT_BACKGROUND_COLOR", nullptr);
    controller_ = controller;
    controller_->AddRef();
    HRESULT hr = controller_->get_CoreWebView2(&webview_);
    if (FAILED(hr) || !webview_) {
      fail(FAILED(hr) ? hr : E_FAIL, "failed to get the WebView2 view");
      return S_OK;
    }
    environmentAttempts_ = 0;
    controllerAttempts_ = 0;

    // Also where the runtime ignores the environment variable.
    if (auto* controller2 = optional<ICoreWebView2Controller2>(controller_, "ICoreWebView2Controller2",
                                                               "the background colour is not set")) {
      controller2->put_DefaultBackgroundColor(kBackgroundColor);
      controller2->Release();
    }
    applySettings();
    preferDarkScheme();
    addHandlers();
    controller_->put_Bounds(bounds_);
    controller_->put_IsVisible(TRUE);
    applyMemoryLevel();
    // The bridge must be in the first document: the page loads once the
    // runtime has the script (its completion), not before.
    hr = withHandler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, HRESULT, LPCWSTR>(
        guarded([this](HRESULT r, LPCWSTR) {
          if (FAILED(r)) {
            fail(r, "failed to add the bridge script");
            return S_OK;
          }
          HRESULT navigated = webview_->Navigate(kStartPage);
          if (FAILED(navigated)) fail(navigated, "failed to load the page");
          return S_OK;
        }),
        [&](ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* h) {
          return webview_->AddScriptToExecuteOnDocumentCreated(script_.c_str(), h);
        });
    if (FAILED(hr)) fail(hr, "failed to add the bridge script");
    if (GetFocus() == parent_) focus();
    return S_OK;
  }

  void applySettings() {
    ICoreWebView2Settings* s = nullptr;
    if (FAILED(webview_->get_Settings(&s)) || !s) return;
    s->put_AreDefaultContextMenusEnabled(FALSE);
    s->put_AreDevToolsEnabled(FALSE);
    s->put_IsStatusBarEnabled(FALSE);
    s->put_IsZoomControlEnabled(FALSE);
    // A dialog would stop the page until someone answers it, and the tray
    // drives the page while the window is hidden.
    s->put_AreDefaultScriptDialogsEnabled(FALSE);
    s->put_IsWebMessageEnabled(TRUE);
    s->put_IsScriptEnabled(TRUE);
    // Nothing typed into the page is kept by the browser.
    if (auto* s4 = optional<ICoreWebView2Settings4>(s, "ICoreWebView2Settings4", "autofill stays on")) {
      s4->put_IsGeneralAutofillEnabled(FALSE);
      s4->put_IsPasswordAutosaveEnabled(FALSE);
      s4->Release();
    }
    if (auto* s3 = optional<ICoreWebView2Settings3>(s, "ICoreWebView2Settings3", "the browser's keys stay on")) {
      s3->put_AreBrowserAcceleratorKeysEnabled(FALSE);
      s3->Release();
    }
    if (auto* s5 = optional<ICoreWebView2Settings5>(s, "ICoreWebView2Settings5", "pinch zoom is not set")) {
      s5->put_IsPinchZoomEnabled(TRUE);
      s5->Release();
    }
    if (auto* s6 = optional<ICoreWebView2Settings6>(s, "ICoreWebView2Settings6", "swipe navigation stays on")) {
      s6->put_IsSwipeNavigationEnabled(FALSE);
      s6->Release();
    }
    s->Release();
  }

  // The browser's own pop-ups and dialogs in the page's dark colours.
  void preferDarkScheme() {
    auto* w13 = optional<ICoreWebView2_13>(webview_, "ICoreWebView2_13", "the profile's colour scheme is not set");
    if (!w13) return;
    ICoreWebView2Profile* profile = nullptr;
    if (SUCCEEDED(w13->get_Profile(&profile)) && profile) {
      profile->put_PreferredColorScheme(COREWEBVIEW2_PREFERRED_COLOR_SCHEME_DARK);
      profile->Release();
    }
    w13->Release();
  }

  void addHandlers() {
    EventRegistrationToken token{};
    // Only the page's own origin; anything else (a link, a script) is refused.
    withHandler<ICoreWebView2NavigationStartingEventHandler, ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs*>(
        [this](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
          LPWSTR raw = nullptr;
          args->get_Uri(&raw);
          std::wstring uri = takeString(raw);
          if (!startsWith(uri, kOrigin)) {
            log::line("Warning: navigation away from the page refused");
            args->put_Cancel(TRUE);
          } else {
            // The old document still runs until the new one commits: the
            // shell tells their calls apart by the documents' own ids.
            pageLoaded_ = false;
          }
          return S_OK;
        },
        [&](ICoreWebView2NavigationStartingEventHandler* h) { return webview_->add_NavigationStarting(h, &token); });
    withHandler<ICoreWebView2NavigationCompletedEventHandler, ICoreWebView2*,
                ICoreWebView2NavigationCompletedEventArgs*>(
        guarded([this](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs* args) {
          BOOL ok = FALSE;
          args->get_IsSuccess(&ok);
          pageLoaded_ = ok != FALSE;
          return S_OK;
        }),
        [&](ICoreWebView2NavigationCompletedEventHandler* h) { return webview_->add_NavigationCompleted(h, &token); });
    // Handled without a new window given: no window opens.
    withHandler<ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs*>(
        [](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
          log::line("Warning: new window refused");
          args->put_Handled(TRUE);
          return S_OK;
        },
        [&](ICoreWebView2NewWindowRequestedEventHandler* h) { return webview_->add_NewWindowRequested(h, &token); });
    withHandler<ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs*>(
        guarded([this](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
          // Messages from any other document (none should load) are dropped.
          LPWSTR rawSource = nullptr;
          args->get_Source(&rawSource);
          if (!startsWith(takeString(rawSource), kOrigin)) return S_OK;
          LPWSTR raw = nullptr;
          if (FAILED(args->TryGetWebMessageAsString(&raw))) return S_OK;  // not a text: not ours
          std::string text = platform::win::narrow(takeString(raw));
          // It runs, with its bridge: it can answer heartbeats.
          unresponsiveOnce_ = false;
          pageLoaded_ = true;
          if (takeHeartbeat(text)) return S_OK;
          if (host_ && !closed_) host_->onPageMessage(text);
          return S_OK;
        }),
        [&](ICoreWebView2WebMessageReceivedEventHandler* h) { return webview_->add_WebMessageReceived(h, &token); });
    withHandler<ICoreWebView2WindowCloseRequestedEventHandler, ICoreWebView2*, IUnknown*>(
        guarded([this](ICoreWebView2*, IUnknown*) {
          if (host_ && !closed_) host_->onCloseRequested();
          return S_OK;
        }),
        [&](ICoreWebView2WindowCloseRequestedEventHandler* h) {
          return webview_->add_WindowCloseRequested(h, &token);
        });
    withHandler<ICoreWebView2ProcessFailedEventHandler, ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs*>(
        guarded([this](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) { return onProcessFailed(args); }),
        [&](ICoreWebView2ProcessFailedEventHandler* h) { return webview_->add_ProcessFailed(h, &token); });
    // The page needs no device, location or notification, and saves no file.
    withHandler<ICoreWebView2PermissionRequestedEventHandler, ICoreWebView2*,
                ICoreWebView2PermissionRequestedEventArgs*>(
        [](ICoreWebView2*, ICoreWebView2PermissionRequestedEventArgs* args) {
          COREWEBVIEW2_PERMISSION_KIND kind{};
          args->get_PermissionKind(&kind);
          log::linef("Warning: the page asked for a permission (kind %d); refused", int(kind));
          args->put_State(COREWEBVIEW2_PERMISSION_STATE_DENY);
          return S_OK;
        },
        [&](ICoreWebView2PermissionRequestedEventHandler* h) { return webview_->add_PermissionRequested(h, &token); });
    if (auto* w4 = optional<ICoreWebView2_4>(webview_, "ICoreWebView2_4", "downloads are not refused")) {
      withHandler<ICoreWebView2DownloadStartingEventHandler, ICoreWebView2*, ICoreWebView2DownloadStartingEventArgs*>(
          [](ICoreWebView2*, ICoreWebView2DownloadStartingEventArgs* args) {
            log::line("Warning: download from the page refused");
            args->put_Cancel(TRUE);
            args->put_Handled(TRUE);
            return S_OK;
          },
          [&](ICoreWebView2DownloadStartingEventHandler* h) { return w4->add_DownloadStarting(h, &token); });
      w4->Release();
    }
    webview_->AddWebResourceRequestedFilter(kFilter, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
    withHandler<ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2*,
                ICoreWebView2WebResourceRequestedEventArgs*>(
        guarded([this](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) { return serve(args); }),
        [&](ICoreWebView2WebResourceRequestedEventHandler* h) {
          return webview_->add_WebResourceRequested(h, &token);
        });
  }

  // The page and its assets from the embedded table, with the page's headers.
  HRESULT serve(ICoreWebView2WebResourceRequestedEventArgs* args) {
    ICoreWebView2WebResourceRequest* request = nullptr;
    if (FAILED(args->get_Request(&request)) || !request) return S_OK;
    LPWSTR rawUri = nullptr, rawMethod = nullptr;
    request->get_Uri(&rawUri);
    request->get_Method(&rawMethod);
    request->Release();
    std::wstring uri = takeString(rawUri), method = takeString(rawMethod);
    if (!startsWith(uri, kOrigin)) return S_OK;
    std::string path = platform::win::narrow(uri.substr(wcslen(kOrigin)));
    path = path.substr(0, path.find_first_of("?#"));
    const assets::Asset* asset = method == L"GET" ? assets::find(path) : nullptr;

    IStream* body = nullptr;
    int status = 404;
    std::wstring reason = L"Not Found";
    std::wstring headers =
        L"Cache-Control: no-store\r\nX-Content-Type-Options: " + platform::win::widen(shell::kContentTypeOptions);
    if (asset) {
      status = 200;
      reason = L"OK";
      headers += L"\r\nContent-Type: " + platform::win::widen(asset->mime) + L"\r\nContent-Security-Policy: " +
                 platform::win::widen(shell::kContentSecurityPolicy);
      body = SHCreateMemStream(reinterpret_cast<const BYTE*>(asset->data.data()), UINT(asset->data.size()));
    }
    ICoreWebView2WebResourceResponse* response = nullptr;
    HRESULT hr = environment_->CreateWebResourceResponse(body, status, reason.c_str(), headers.c_str(), &response);
    if (body) body->Release();
    if (SUCCEEDED(hr) && response) {
      args->put_Response(response);
      response->Release();
    }
    return S_OK;
  }

  RuntimeOffer offer_;
  std::unique_ptr<WebView2Loader> loader_;
  HWND parent_ = nullptr;
  ViewHost* host_ = nullptr;
  std::wstring script_;
  std::wstring userDataFolder_;
  RECT bounds_{};
  bool visible_ = true;
  bool closed_ = false;
  HWND tasks_ = nullptr;
  std::deque<std::function<void()>> posted_;
  std::set<std::string> missing_;
  int environmentAttempts_ = 0;
  int controllerAttempts_ = 0;
  // The current document has loaded (heartbeats before would be lost).
  bool pageLoaded_ = false;
  bool heartbeatOutstanding_ = false;
  int64_t heartbeatNumber_ = 0;
  std::chrono::steady_clock::time_point heartbeatSentAt_;
  bool unresponsiveOnce_ = false;
  bool updatePending_ = false;
  bool waitingForExit_ = false;
  ICoreWebView2Environment5* oldEnvironment_ = nullptr;
  std::deque<std::chrono::steady_clock::time_point> failures_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  ICoreWebView2Environment* environment_ = nullptr;
  ICoreWebView2Controller* controller_ = nullptr;
  ICoreWebView2* webview_ = nullptr;
};
}  // namespace

std::unique_ptr<BrowserView> makeWebView2View(RuntimeOffer offer) {
  return std::make_unique<WebView2View>(std::move(offer));
}

}  // namespace velkor::desktop::win32
