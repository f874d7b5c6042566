#include "desktop/win32/webview2_view.h"

#include <shlwapi.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <utility>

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

class WebView2View final : public BrowserView {
 public:
  explicit WebView2View(RuntimeOffer offer) : offer_(std::move(offer)) {}
  ~WebView2View() override { close(); }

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
    // Read by the runtime when it makes the controller: dark from the first
    // frame, with no white flash before the page paints.
    SetEnvironmentVariableW(L"WEBVIEW2_DEFAULT_BACKGROUND_COLOR", kBackgroundArgb);
    return startEnvironment();
  }

  Error startEnvironment() {
    auto create = reinterpret_cast<CreateEnvironmentFn>(reinterpret_cast<void*>(loader_->createEnvironment()));
    HRESULT hr =
        withHandler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT, ICoreWebView2Environment*>(
            guarded([this](HRESULT result, ICoreWebView2Environment* env) { return onEnvironment(result, env); }),
            [&](ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* h) {
              return create(nullptr, userDataFolder_.c_str(), nullptr, h);
            });
    if (FAILED(hr)) return platform::win::fromCode(DWORD(hr), "failed to start the WebView2 environment");
    return Error();
  }

  void resize(const RECT& bounds) override {
    bounds_ = bounds;
    if (controller_) controller_->put_Bounds(bounds);
  }

  // The controller stays visible: a hidden one is throttled, and the tray
  // drives the hidden page. Its memory goes down instead, where the runtime
  // can.
  void setVisible(bool visible) override {
    visible_ = visible;
    applyMemoryLevel();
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
    dropView();
  }

 private:
  // Lets go of the current browser objects; callbacks still under way for
  // them find their flag false.
  void dropView() {
    *alive_ = false;
    alive_ = std::make_shared<bool>(true);
    if (controller_) controller_->Close();
    release(webview_);
    release(controller_);
    release(environment_);
  }

  void applyMemoryLevel() {
    if (!webview_) return;
    ICoreWebView2_19* w19 = nullptr;
    if (FAILED(webview_->QueryInterface(__uuidof(ICoreWebView2_19), reinterpret_cast<void**>(&w19)))) return;
    w19->put_MemoryUsageTargetLevel(visible_ ? COREWEBVIEW2_MEMORY_USAGE_TARGET_LEVEL_NORMAL
                                             : COREWEBVIEW2_MEMORY_USAGE_TARGET_LEVEL_LOW);
    w19->Release();
  }

  // A failed browser process: the page loads again (or the whole view is made
  // again when the browser itself is gone), unless it keeps failing.
  HRESULT onProcessFailed(ICoreWebView2ProcessFailedEventArgs* args) {
    COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
    if (FAILED(args->get_ProcessFailedKind(&kind))) return S_OK;
    switch (kind) {
      case COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED:
        log::line("Warning: the browser process of the window ended; making the view again");
        break;
      case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED:
        log::line("Warning: the page's process ended; loading the page again");
        break;
      case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE:
        log::line("Warning: the page stopped answering; loading the page again");
        break;
      default:
        // Frames, the GPU and helper processes: the runtime starts them again.
        log::linef("Warning: a browser helper process failed (kind %d)", int(kind));
        return S_OK;
    }
    const auto now = std::chrono::steady_clock::now();
    while (!failures_.empty() && now - failures_.front() > kRecoveryWindow) failures_.pop_front();
    failures_.push_back(now);
    if (failures_.size() > kMaxRecoveries) {
      fail(E_FAIL, "the browser view kept failing");
      return S_OK;
    }
    if (host_) host_->onPageRestarted();
    if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) {
      dropView();
      if (Error err = startEnvironment()) {
        if (host_ && !closed_) host_->onViewFailed(err);
      }
      return S_OK;
    }
    if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE) {
      // A hung renderer cannot load anything: a new view on the same browser
      // gets a process of its own, and closing the old one ends it.
      ICoreWebView2Environment* environment = environment_;
      environment->AddRef();
      dropView();
      environment_ = environment;
      createController();
      return S_OK;
    }
    HRESULT hr = webview_->Navigate(kStartPage);
    if (FAILED(hr)) fail(hr, "failed to load the page again");
    return S_OK;
  }

  void fail(HRESULT hr, const char* what) {
    if (host_ && !closed_) host_->onViewFailed(platform::win::fromCode(DWORD(hr), what));
  }

  HRESULT onEnvironment(HRESULT result, ICoreWebView2Environment* env) {
    if (closed_) return S_OK;
    if (FAILED(result) || !env) {
      fail(FAILED(result) ? result : E_FAIL, "failed to create the WebView2 environment");
      return S_OK;
    }
    environment_ = env;
    environment_->AddRef();
    createController();
    return S_OK;
  }

  void createController() {
    HRESULT hr =
        withHandler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT, ICoreWebView2Controller*>(
            guarded([this](HRESULT r, ICoreWebView2Controller* c) { return onController(r, c); }),
            [&](ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* h) {
              return environment_->CreateCoreWebView2Controller(parent_, h);
            });
    if (FAILED(hr)) fail(hr, "failed to create the WebView2 controller");
  }

  HRESULT onController(HRESULT result, ICoreWebView2Controller* controller) {
    if (closed_) {
      if (controller) controller->Close();
      return S_OK;
    }
    if (FAILED(result) || !controller) {
      fail(FAILED(result) ? result : E_FAIL, "failed to create the WebView2 controller");
      return S_OK;
    }
    controller_ = controller;
    controller_->AddRef();
    HRESULT hr = controller_->get_CoreWebView2(&webview_);
    if (FAILED(hr) || !webview_) {
      fail(FAILED(hr) ? hr : E_FAIL, "failed to get the WebView2 view");
      return S_OK;
    }

    // Also where the runtime ignores the environment variable.
    ICoreWebView2Controller2* controller2 = nullptr;
    if (SUCCEEDED(
            controller_->QueryInterface(__uuidof(ICoreWebView2Controller2), reinterpret_cast<void**>(&controller2)))) {
      controller2->put_DefaultBackgroundColor(kBackgroundColor);
      controller2->Release();
    }
    applySettings();
    preferDarkScheme();
    addHandlers();
    webview_->AddScriptToExecuteOnDocumentCreated(script_.c_str(), nullptr);
    controller_->put_Bounds(bounds_);
    controller_->put_IsVisible(TRUE);
    applyMemoryLevel();
    hr = webview_->Navigate(kStartPage);
    if (FAILED(hr)) fail(hr, "failed to load the page");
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
    s->put_AreDefaultScriptDialogsEnabled(TRUE);
    s->put_IsWebMessageEnabled(TRUE);
    s->put_IsScriptEnabled(TRUE);
    // Nothing typed into the page is kept by the browser.
    ICoreWebView2Settings4* s4 = nullptr;
    if (SUCCEEDED(s->QueryInterface(__uuidof(ICoreWebView2Settings4), reinterpret_cast<void**>(&s4)))) {
      s4->put_IsGeneralAutofillEnabled(FALSE);
      s4->put_IsPasswordAutosaveEnabled(FALSE);
      s4->Release();
    }
    ICoreWebView2Settings3* s3 = nullptr;
    if (SUCCEEDED(s->QueryInterface(__uuidof(ICoreWebView2Settings3), reinterpret_cast<void**>(&s3)))) {
      s3->put_AreBrowserAcceleratorKeysEnabled(FALSE);
      s3->Release();
    }
    ICoreWebView2Settings5* s5 = nullptr;
    if (SUCCEEDED(s->QueryInterface(__uuidof(ICoreWebView2Settings5), reinterpret_cast<void**>(&s5)))) {
      s5->put_IsPinchZoomEnabled(TRUE);
      s5->Release();
    }
    ICoreWebView2Settings6* s6 = nullptr;
    if (SUCCEEDED(s->QueryInterface(__uuidof(ICoreWebView2Settings6), reinterpret_cast<void**>(&s6)))) {
      s6->put_IsSwipeNavigationEnabled(FALSE);
      s6->Release();
    }
    s->Release();
  }

  // The browser's own pop-ups and dialogs in the page's dark colours.
  void preferDarkScheme() {
    ICoreWebView2_13* w13 = nullptr;
    if (FAILED(webview_->QueryInterface(__uuidof(ICoreWebView2_13), reinterpret_cast<void**>(&w13)))) return;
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
          } else if (host_) {
            // A new document: the old one's calls are gone and its ids start again.
            host_->onPageRestarted();
          }
          return S_OK;
        },
        [&](ICoreWebView2NavigationStartingEventHandler* h) { return webview_->add_NavigationStarting(h, &token); });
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
    ICoreWebView2_4* w4 = nullptr;
    if (SUCCEEDED(webview_->QueryInterface(__uuidof(ICoreWebView2_4), reinterpret_cast<void**>(&w4)))) {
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
