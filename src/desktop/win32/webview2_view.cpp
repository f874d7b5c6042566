#include "desktop/win32/webview2_view.h"

#include <shlwapi.h>

#include <atomic>
#include <functional>
#include <memory>
#include <utility>

#include "common/log.h"
#include "desktop/embedded_assets.h"
#include "desktop/page_policy.h"
#include "platform/windows/win_error.h"
#include "webview2_uuids.h"

namespace velkor::platform::win {

namespace {
// The page's origin. The .invalid name never resolves, so a request the
// handler below does not answer fails instead of reaching a network.
constexpr const wchar_t* kOrigin = L"https://app.velkor.invalid/";
constexpr const wchar_t* kFilter = L"https://app.velkor.invalid/*";
constexpr const wchar_t* kStartPage = L"https://app.velkor.invalid/index.html";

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

  Error create(HWND parent, ViewHost& host, const ViewSettings& settings) override {
    parent_ = parent;
    host_ = &host;
    script_ = widen(settings.bridgeScript);
    // The view's objects belong to this (single-threaded) apartment.
    HRESULT co = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(co) && co != RPC_E_CHANGED_MODE) return fromCode(DWORD(co), "failed to initialise COM");
    auto create = reinterpret_cast<CreateEnvironmentFn>(reinterpret_cast<void*>(loader_->createEnvironment()));
    HRESULT hr =
        withHandler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT, ICoreWebView2Environment*>(
            guarded([this](HRESULT result, ICoreWebView2Environment* env) { return onEnvironment(result, env); }),
            [&](ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* h) {
              return create(nullptr, settings.userDataFolder.c_str(), nullptr, h);
            });
    if (FAILED(hr)) return fromCode(DWORD(hr), "failed to start the WebView2 environment");
    return Error();
  }

  void resize(const RECT& bounds) override {
    bounds_ = bounds;
    if (controller_) controller_->put_Bounds(bounds);
  }

  void setVisible(bool visible) override {
    if (controller_) controller_->put_IsVisible(visible ? TRUE : FALSE);
  }

  void postJson(const std::string& json) override {
    if (webview_) webview_->PostWebMessageAsJson(widen(json).c_str());
  }

  void close() override {
    closed_ = true;
    *alive_ = false;
    if (controller_) controller_->Close();
    release(webview_);
    release(controller_);
    release(environment_);
  }

 private:
  void fail(HRESULT hr, const char* what) {
    if (host_ && !closed_) host_->onViewFailed(fromCode(DWORD(hr), what));
  }

  HRESULT onEnvironment(HRESULT result, ICoreWebView2Environment* env) {
    if (closed_) return S_OK;
    if (FAILED(result) || !env) {
      fail(FAILED(result) ? result : E_FAIL, "failed to create the WebView2 environment");
      return S_OK;
    }
    environment_ = env;
    environment_->AddRef();
    HRESULT hr =
        withHandler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT, ICoreWebView2Controller*>(
            guarded([this](HRESULT r, ICoreWebView2Controller* c) { return onController(r, c); }),
            [&](ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* h) {
              return environment_->CreateCoreWebView2Controller(parent_, h);
            });
    if (FAILED(hr)) fail(hr, "failed to create the WebView2 controller");
    return S_OK;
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

    // Dark until the page paints.
    ICoreWebView2Controller2* controller2 = nullptr;
    if (SUCCEEDED(
            controller_->QueryInterface(__uuidof(ICoreWebView2Controller2), reinterpret_cast<void**>(&controller2)))) {
      controller2->put_DefaultBackgroundColor(COREWEBVIEW2_COLOR{255, 10, 10, 10});
      controller2->Release();
    }
    applySettings();
    addHandlers();
    webview_->AddScriptToExecuteOnDocumentCreated(script_.c_str(), nullptr);
    controller_->put_Bounds(bounds_);
    controller_->put_IsVisible(IsWindowVisible(parent_) ? TRUE : FALSE);
    hr = webview_->Navigate(kStartPage);
    if (FAILED(hr)) fail(hr, "failed to load the page");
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

  void addHandlers() {
    EventRegistrationToken token{};
    // Only the page's own origin; anything else (a link, a script) is refused.
    withHandler<ICoreWebView2NavigationStartingEventHandler, ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs*>(
        [](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
          LPWSTR raw = nullptr;
          args->get_Uri(&raw);
          std::wstring uri = takeString(raw);
          if (!startsWith(uri, kOrigin)) {
            log::line("Warning: navigation away from the page refused");
            args->put_Cancel(TRUE);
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
          std::string text = narrow(takeString(raw));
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
    std::string path = narrow(uri.substr(wcslen(kOrigin)));
    path = path.substr(0, path.find_first_of("?#"));
    const assets::Asset* asset = method == L"GET" ? assets::find(path) : nullptr;

    IStream* body = nullptr;
    int status = 404;
    std::wstring reason = L"Not Found";
    std::wstring headers = L"Cache-Control: no-store\r\nX-Content-Type-Options: " + widen(shell::kContentTypeOptions);
    if (asset) {
      status = 200;
      reason = L"OK";
      headers += L"\r\nContent-Type: " + widen(asset->mime) + L"\r\nContent-Security-Policy: " +
                 widen(shell::kContentSecurityPolicy);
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
  RECT bounds_{};
  bool closed_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  ICoreWebView2Environment* environment_ = nullptr;
  ICoreWebView2Controller* controller_ = nullptr;
  ICoreWebView2* webview_ = nullptr;
};
}  // namespace

std::unique_ptr<BrowserView> makeWebView2View(RuntimeOffer offer) {
  return std::make_unique<WebView2View>(std::move(offer));
}

}  // namespace velkor::platform::win
