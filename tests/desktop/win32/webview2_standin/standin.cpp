// A WebView2 runtime stand-in for tests under Wine: the client's WebView2
// calls driven into Debian's Chromium over the DevTools protocol. Its README
// lists what it implements and what it records instead of rendering.
// Winsock (the DevTools link) before windows.h.
#include "cdp_link.h"

#include <shlwapi.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <mutex>

#include "objects.h"
#include "page_shim.h"
#include "record.h"

namespace velkor::standin {

// The optional interfaces by name, for VELKOR_TEST_WEBVIEW2_WITHOUT.
bool refusedInterface(REFIID riid) {
  char buf[1024];
  const DWORD n = GetEnvironmentVariableA("VELKOR_TEST_WEBVIEW2_WITHOUT", buf, sizeof buf);
  if (!n || n >= sizeof buf) return false;
  const std::string list = "," + std::string(buf, n) + ",";
#define I(name) {#name, __uuidof(name)}
  static const std::pair<const char*, IID> known[] = {
      I(ICoreWebView2_2), I(ICoreWebView2_3), I(ICoreWebView2_4), I(ICoreWebView2_5), I(ICoreWebView2_6), I(ICoreWebView2_7), I(ICoreWebView2_8), I(ICoreWebView2_9), I(ICoreWebView2_10), I(ICoreWebView2_11), I(ICoreWebView2_12), I(ICoreWebView2_13), I(ICoreWebView2_14), I(ICoreWebView2_15), I(ICoreWebView2_16), I(ICoreWebView2_17), I(ICoreWebView2_18), I(ICoreWebView2_19),
      I(ICoreWebView2Controller2), I(ICoreWebView2Settings2), I(ICoreWebView2Settings3), I(ICoreWebView2Settings4),
      I(ICoreWebView2Settings5), I(ICoreWebView2Settings6), I(ICoreWebView2ProcessFailedEventArgs2)};
#undef I
  for (auto& [name, iid] : known)
    if (IsEqualIID(riid, iid)) return list.find("," + std::string(name) + ",") != std::string::npos;
  return false;
}

namespace {

const HRESULT kInvalidState = HRESULT_FROM_WIN32(ERROR_INVALID_STATE);

std::string env(const char* name) {
  char buf[2048];
  const DWORD n = GetEnvironmentVariableA(name, buf, sizeof buf);
  return n && n < sizeof buf ? std::string(buf, n) : std::string();
}

UINT envMs(const char* name, UINT fallback) {
  const std::string v = env(name);
  return v.empty() ? fallback : UINT(std::strtoul(v.c_str(), nullptr, 10));
}

std::string base64(const std::string& in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
  }
  if (i + 1 == in.size()) {
    const unsigned v = (unsigned char)in[i] << 16;
    out += {t[v >> 18], t[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    const unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
  }
  return out;
}

// WebView2 filters: '*' matches any run of characters.
bool wildcard(const wchar_t* p, const wchar_t* s) {
  if (*p == 0) return *s == 0;
  if (*p == L'*') return wildcard(p + 1, s) || (*s && wildcard(p, s + 1));
  return *s && towlower(*p) == towlower(*s) && wildcard(p + 1, s + 1);
}

COREWEBVIEW2_WEB_RESOURCE_CONTEXT contextOf(const std::string& type) {
  static const std::map<std::string, COREWEBVIEW2_WEB_RESOURCE_CONTEXT> map = {
      {"Document", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT},
      {"Stylesheet", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_STYLESHEET},
      {"Image", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_IMAGE},
      {"Media", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_MEDIA},
      {"Font", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_FONT},
      {"Script", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_SCRIPT},
      {"XHR", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_XML_HTTP_REQUEST},
      {"Fetch", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_FETCH},
      {"TextTrack", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_TEXT_TRACK},
      {"EventSource", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_EVENT_SOURCE},
      {"WebSocket", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_WEBSOCKET},
      {"Manifest", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_MANIFEST},
      {"SignedExchange", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_SIGNED_EXCHANGE},
      {"Ping", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_PING},
      {"CSPViolationReport", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_CSP_VIOLATION_REPORT},
  };
  auto it = map.find(type);
  return it == map.end() ? COREWEBVIEW2_WEB_RESOURCE_CONTEXT_OTHER : it->second;
}

const char* failedKindName(COREWEBVIEW2_PROCESS_FAILED_KIND k) {
  switch (k) {
    case COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED: return "BROWSER_PROCESS_EXITED";
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED: return "RENDER_PROCESS_EXITED";
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE: return "RENDER_PROCESS_UNRESPONSIVE";
    default: return "OTHER";
  }
}

const char* stateName(COREWEBVIEW2_PERMISSION_STATE s) {
  return s == COREWEBVIEW2_PERMISSION_STATE_ALLOW ? "allow" : s == COREWEBVIEW2_PERMISSION_STATE_DENY ? "deny" : "default";
}

std::string colorHex(COREWEBVIEW2_COLOR c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02X%02X%02X%02X", c.A, c.R, c.G, c.B);
  return buf;
}

Json colorJson(COREWEBVIEW2_COLOR c) { return Json{{"r", c.R}, {"g", c.G}, {"b", c.B}, {"a", c.A / 255.0}}; }

// VELKOR_TEST_WEBVIEW2_FAIL, "environment:N:HRESULT,controller:N:HRESULT":
// the Nth creation of that kind fails with that HRESULT. Counted from when the
// variable last changed, so a test can set it for itself.
HRESULT injectedFailure(const std::string& kind) {
  static std::mutex lock;
  static std::string seen;
  static std::map<std::string, int> counts;
  const std::string list = env("VELKOR_TEST_WEBVIEW2_FAIL");
  std::lock_guard<std::mutex> hold(lock);
  if (list != seen) {
    seen = list;
    counts.clear();
  }
  const int n = ++counts[kind];
  size_t at = 0;
  while (at < list.size()) {
    size_t end = list.find(',', at);
    if (end == std::string::npos) end = list.size();
    const std::string item = list.substr(at, end - at);
    at = end + 1;
    const size_t c1 = item.find(':'), c2 = item.find(':', c1 + 1);
    if (c1 == std::string::npos || c2 == std::string::npos || item.substr(0, c1) != kind) continue;
    if (std::atoi(item.substr(c1 + 1, c2 - c1 - 1).c_str()) != n) continue;
    return HRESULT(std::strtoul(item.substr(c2 + 1).c_str(), nullptr, 0));
  }
  return S_OK;
}

// VELKOR_TEST_WEBVIEW2_NEW_VERSION_AFTER_MS: one newer runtime is installed
// this long after the first environment made with the variable's value, and
// only environments made before then run the older version and hear of it; a
// new environment starts on the newest. Counted again when the value changes.
// Returns how long from now an environment made now waits to hear of it, or 0.
UINT newVersionDelay() {
  static std::mutex lock;
  static std::string seen;
  static ULONGLONG installedAt = 0;
  const std::string value = env("VELKOR_TEST_WEBVIEW2_NEW_VERSION_AFTER_MS");
  const UINT ms = value.empty() ? 0 : UINT(std::strtoul(value.c_str(), nullptr, 10));
  std::lock_guard<std::mutex> hold(lock);
  const ULONGLONG now = GetTickCount64();
  if (value != seen) {
    seen = value;
    installedAt = now + ms;
  }
  if (!ms || now >= installedAt) return 0;
  return UINT(installedAt - now);
}

std::string hex(HRESULT hr) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08lX", static_cast<unsigned long>(hr));
  return buf;
}

// The dispatcher of the thread that made an environment.
std::shared_ptr<Dispatcher> threadDispatcher() {
  thread_local std::weak_ptr<Dispatcher> mine;
  auto d = mine.lock();
  if (!d) {
    d = std::make_shared<Dispatcher>();
    mine = d;
  }
  return d;
}

class WebView;

// One browser connection, shared by an environment and its views.
struct Browser {
  std::shared_ptr<Dispatcher> dispatcher;
  std::shared_ptr<CdpLink> link;
  std::map<std::string, WebView*> bySession, byTarget;
  std::wstring downloadDir;
  bool dead = false;
};

class Settings final : public ComObject<NotImplICoreWebView2Settings6, ICoreWebView2Settings6, ICoreWebView2Settings,
                                        ICoreWebView2Settings2, ICoreWebView2Settings3, ICoreWebView2Settings4,
                                        ICoreWebView2Settings5> {
 public:
  std::map<std::string, BOOL> values = {
      {"IsScriptEnabled", TRUE}, {"IsWebMessageEnabled", TRUE}, {"AreDefaultScriptDialogsEnabled", TRUE},
      {"IsStatusBarEnabled", TRUE}, {"AreDevToolsEnabled", TRUE}, {"AreDefaultContextMenusEnabled", TRUE},
      {"AreHostObjectsAllowed", TRUE}, {"IsZoomControlEnabled", TRUE}, {"IsBuiltInErrorPageEnabled", TRUE},
      {"AreBrowserAcceleratorKeysEnabled", TRUE}, {"IsPasswordAutosaveEnabled", FALSE},
      {"IsGeneralAutofillEnabled", TRUE}, {"IsPinchZoomEnabled", TRUE}, {"IsSwipeNavigationEnabled", TRUE}};
  std::wstring userAgent;

#define VELKOR_SETTING(Name)                                        \
  HRESULT STDMETHODCALLTYPE get_##Name(BOOL* v) override {         \
    if (!v) return E_POINTER;                                       \
    *v = values[#Name];                                             \
    return S_OK;                                                    \
  }                                                                 \
  HRESULT STDMETHODCALLTYPE put_##Name(BOOL v) override {          \
    values[#Name] = v ? TRUE : FALSE;                               \
    record("setting", Json{{"name", #Name}, {"value", bool(v)}}); \
    return S_OK;                                                    \
  }
  VELKOR_SETTING(IsScriptEnabled)
  VELKOR_SETTING(IsWebMessageEnabled)
  VELKOR_SETTING(AreDefaultScriptDialogsEnabled)
  VELKOR_SETTING(IsStatusBarEnabled)
  VELKOR_SETTING(AreDevToolsEnabled)
  VELKOR_SETTING(AreDefaultContextMenusEnabled)
  VELKOR_SETTING(AreHostObjectsAllowed)
  VELKOR_SETTING(IsZoomControlEnabled)
  VELKOR_SETTING(IsBuiltInErrorPageEnabled)
  VELKOR_SETTING(AreBrowserAcceleratorKeysEnabled)
  VELKOR_SETTING(IsPasswordAutosaveEnabled)
  VELKOR_SETTING(IsGeneralAutofillEnabled)
  VELKOR_SETTING(IsPinchZoomEnabled)
  VELKOR_SETTING(IsSwipeNavigationEnabled)
#undef VELKOR_SETTING
  HRESULT STDMETHODCALLTYPE get_UserAgent(LPWSTR* v) override {
    if (!v) return E_POINTER;
    *v = coString(userAgent);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_UserAgent(LPCWSTR v) override {
    userAgent = v ? v : L"";
    record("setting", Json{{"name", "UserAgent"}, {"value", narrow(userAgent)}});
    return S_OK;
  }
};

class Profile final : public ComObject<NotImplICoreWebView2Profile, ICoreWebView2Profile> {
 public:
  std::function<void(COREWEBVIEW2_PREFERRED_COLOR_SCHEME)> apply;
  COREWEBVIEW2_PREFERRED_COLOR_SCHEME scheme = COREWEBVIEW2_PREFERRED_COLOR_SCHEME_AUTO;
  HRESULT STDMETHODCALLTYPE get_PreferredColorScheme(COREWEBVIEW2_PREFERRED_COLOR_SCHEME* v) override {
    if (!v) return E_POINTER;
    *v = scheme;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_PreferredColorScheme(COREWEBVIEW2_PREFERRED_COLOR_SCHEME v) override {
    if (v < COREWEBVIEW2_PREFERRED_COLOR_SCHEME_AUTO || v > COREWEBVIEW2_PREFERRED_COLOR_SCHEME_DARK)
      return E_INVALIDARG;
    scheme = v;
    const char* names[] = {"auto", "light", "dark"};
    record("put_PreferredColorScheme", Json{{"value", names[v]}});
    if (apply) apply(v);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ProfileName(LPWSTR* v) override {
    if (!v) return E_POINTER;
    *v = coString(L"Default");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsInPrivateModeEnabled(BOOL* v) override {
    if (!v) return E_POINTER;
    *v = FALSE;
    return S_OK;
  }
};

class Environment;
class Controller;

class WebView final
    : public ComObject<NotImplICoreWebView2_19, ICoreWebView2_19, ICoreWebView2, ICoreWebView2_2, ICoreWebView2_3,
                       ICoreWebView2_4, ICoreWebView2_5, ICoreWebView2_6, ICoreWebView2_7, ICoreWebView2_8,
                       ICoreWebView2_9, ICoreWebView2_10, ICoreWebView2_11, ICoreWebView2_12, ICoreWebView2_13,
                       ICoreWebView2_14, ICoreWebView2_15, ICoreWebView2_16, ICoreWebView2_17, ICoreWebView2_18> {
 public:
  WebView(std::shared_ptr<Browser> browser, ICoreWebView2Environment* environment)
      : browser_(std::move(browser)), environment_(environment) {
    profile_->apply = [this](COREWEBVIEW2_PREFERRED_COLOR_SCHEME s) {
      const char* v = s == COREWEBVIEW2_PREFERRED_COLOR_SCHEME_LIGHT  ? "light"
                      : s == COREWEBVIEW2_PREFERRED_COLOR_SCHEME_DARK ? "dark"
                                                                       : "";
      cdp("Emulation.setEmulatedMedia", Json{{"features", Json::array({Json{{"name", "prefers-color-scheme"}, {"value", v}}})}});
    };
  }

  // Makes the page target and readies it; `done` gets the outcome.
  void start(std::function<void(HRESULT)> done);
  void closeView();
  void failed(COREWEBVIEW2_PROCESS_FAILED_KIND kind,
              COREWEBVIEW2_PROCESS_FAILED_REASON reason = COREWEBVIEW2_PROCESS_FAILED_REASON_UNEXPECTED, int exitCode = 1);
  void setParent(HWND parent) { parent_ = parent; }
  void onEvent(const std::string& method, const Json& params);
  void onBrowserEvent(const std::string& method, const Json& params);
  void setVisible(bool visible);
  void setBackground(COREWEBVIEW2_COLOR c) { cdp("Emulation.setDefaultBackgroundColorOverride", Json{{"color", colorJson(c)}}); }
  // The browser window's size, not an emulated viewport: emulation would
  // keep the page from being frozen when it is throttled.
  void setViewport(const RECT& r) {
    const long w = r.right - r.left, h = r.bottom - r.top;
    if (w <= 0 || h <= 0 || target_.empty() || browser_->dead) return;
    auto link = browser_->link;
    const std::string target = target_, session = session_;
    // The window's size includes the headless browser's frame: the page gets
    // the bounds the client asked for.
    link->send("Runtime.evaluate", Json{{"expression", "[outerWidth - innerWidth, outerHeight - innerHeight]"}, {"returnByValue", true}},
               [link, target, w, h](const Json& r, const Json&) {
                 long dx = 0, dy = 0;
                 const Json v = r.contains("result") ? r["result"].value("value", Json()) : Json();
                 if (v.is_array() && v.size() == 2 && v[0].is_number() && v[1].is_number()) {
                   dx = v[0].get<long>();
                   dy = v[1].get<long>();
                 }
                 link->send("Browser.getWindowForTarget", Json{{"targetId", target}}, [link, w, h, dx, dy](const Json& res, const Json& e) {
                   if (e.is_null() && res.contains("windowId"))
                     link->send("Browser.setWindowBounds",
                                Json{{"windowId", res["windowId"]}, {"bounds", Json{{"width", w + dx}, {"height", h + dy}}}});
                 });
               },
               session);
  }

  bool usable() const { return !closed_ && !browser_->dead; }
  bool navigated() const { return navigated_; }
  const std::string& target() const { return target_; }

  // ICoreWebView2
  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** v) override {
    if (!v) return E_POINTER;
    if (!usable()) return kInvalidState;
    *v = settings_.get();
    (*v)->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* v) override {
    if (!v) return E_POINTER;
    *v = coString(widen(url_));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override;
  HRESULT STDMETHODCALLTYPE Reload() override;
  HRESULT STDMETHODCALLTYPE Stop() override {
    if (!usable()) return kInvalidState;
    cdp("Page.stopLoading");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) override;
  HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR id) override;
  HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler* handler) override;
  HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) override;
  HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR text) override;
  HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT c) override {
    if (!uri) return E_INVALIDARG;
    filters_.emplace_back(uri, c);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE RemoveWebResourceRequestedFilter(LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT c) override {
    for (auto it = filters_.begin(); it != filters_.end(); ++it)
      if (uri && it->first == uri && it->second == c) {
        filters_.erase(it);
        return S_OK;
      }
    return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
  }
  HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32* v) override {
    if (!v) return E_POINTER;
    *v = 0;  // a Linux process: no Windows id
    return S_OK;
  }

#define VELKOR_EVENT(Name, Handler, member)                                                  \
  HRESULT STDMETHODCALLTYPE add_##Name(Handler* h, EventRegistrationToken* t) override {   \
    if (closed_) return kInvalidState;                                                      \
    return member.add(h, t);                                                                \
  }                                                                                         \
  HRESULT STDMETHODCALLTYPE remove_##Name(EventRegistrationToken t) override { return member.remove(t); }
  VELKOR_EVENT(NavigationStarting, ICoreWebView2NavigationStartingEventHandler, navigationStarting_)
  VELKOR_EVENT(NavigationCompleted, ICoreWebView2NavigationCompletedEventHandler, navigationCompleted_)
  VELKOR_EVENT(WebMessageReceived, ICoreWebView2WebMessageReceivedEventHandler, webMessage_)
  VELKOR_EVENT(NewWindowRequested, ICoreWebView2NewWindowRequestedEventHandler, newWindow_)
  VELKOR_EVENT(WebResourceRequested, ICoreWebView2WebResourceRequestedEventHandler, webResource_)
  VELKOR_EVENT(WindowCloseRequested, ICoreWebView2WindowCloseRequestedEventHandler, closeRequested_)
  VELKOR_EVENT(ProcessFailed, ICoreWebView2ProcessFailedEventHandler, processFailed_)
  VELKOR_EVENT(PermissionRequested, ICoreWebView2PermissionRequestedEventHandler, permission_)
  VELKOR_EVENT(DownloadStarting, ICoreWebView2DownloadStartingEventHandler, download_)
  VELKOR_EVENT(ContentLoading, ICoreWebView2ContentLoadingEventHandler, contentLoading_)
  VELKOR_EVENT(SourceChanged, ICoreWebView2SourceChangedEventHandler, sourceChanged_)
  VELKOR_EVENT(DOMContentLoaded, ICoreWebView2DOMContentLoadedEventHandler, domContentLoaded_)
  VELKOR_EVENT(ScriptDialogOpening, ICoreWebView2ScriptDialogOpeningEventHandler, scriptDialog_)
#undef VELKOR_EVENT

  // ICoreWebView2_2
  HRESULT STDMETHODCALLTYPE get_Environment(ICoreWebView2Environment** v) override {
    if (!v) return E_POINTER;
    *v = environment_.get();
    (*v)->AddRef();
    return S_OK;
  }
  // ICoreWebView2_13
  HRESULT STDMETHODCALLTYPE get_Profile(ICoreWebView2Profile** v) override {
    if (!v) return E_POINTER;
    if (!usable()) return kInvalidState;
    *v = profile_.get();
    (*v)->AddRef();
    return S_OK;
  }
  // ICoreWebView2_19
  HRESULT STDMETHODCALLTYPE get_MemoryUsageTargetLevel(COREWEBVIEW2_MEMORY_USAGE_TARGET_LEVEL* v) override {
    if (!v) return E_POINTER;
    *v = memoryLevel_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_MemoryUsageTargetLevel(COREWEBVIEW2_MEMORY_USAGE_TARGET_LEVEL v) override {
    if (v != COREWEBVIEW2_MEMORY_USAGE_TARGET_LEVEL_NORMAL && v != COREWEBVIEW2_MEMORY_USAGE_TARGET_LEVEL_LOW)
      return E_INVALIDARG;
    if (!usable()) return kInvalidState;
    memoryLevel_ = v;
    // Only memory: the page's timers are left as they are.
    record("put_MemoryUsageTargetLevel", Json{{"value", v == COREWEBVIEW2_MEMORY_USAGE_TARGET_LEVEL_LOW ? "low" : "normal"}});
    return S_OK;
  }

 private:
  ~WebView() override;
  void cdp(const std::string& method, Json params = Json::object(), CdpLink::Reply reply = nullptr) {
    if (!session_.empty() && !browser_->dead) browser_->link->send(method, std::move(params), std::move(reply), session_);
  }
  // A navigation waits only for scripts whose completion has run but which
  // the browser does not have yet (held back by a navigation in flight).
  void afterScripts(std::function<void()> fn) {
    if (registering_ == 0) return fn();
    waitingForScripts_.push_back(std::move(fn));
  }
  void scriptRegistered() {
    if (--registering_ > 0) return;
    auto run = std::move(waitingForScripts_);
    waitingForScripts_.clear();
    for (auto& fn : run) fn();
  }
  // A script whose completion was late reaches the browser only once the
  // navigation in flight has its document: that navigation started earlier.
  void registerScript(std::function<void()> fn) {
    if (!navInFlight_) return fn();
    heldScripts_.push_back(std::move(fn));
  }
  void navigationSettled() {
    navInFlight_ = false;
    auto run = std::move(heldScripts_);
    heldScripts_.clear();
    for (auto& fn : run) fn();
  }
  void after(UINT ms, std::function<void()> fn) {
    auto d = browser_->dispatcher;
    auto id = std::make_shared<UINT_PTR>(0);
    *id = d->every(ms, [d, id, fn] {
      d->cancel(*id);
      fn();
    });
  }
  void evaluate(const std::string& expression) { cdp("Runtime.evaluate", Json{{"expression", expression}}); }
  void onRequestPaused(const Json& p);
  void answerResource(const Json& p, const std::string& url);
  void onBinding(const Json& payload);
  // A response body read on a thread of its own, then handed back.
  struct BodyRead {
    ComPtr<IStream> content;
    Dispatcher* dispatcher;
    ComPtr<WebView> view;
    Json params;
    std::string body;
  };
  static DWORD WINAPI readBody(void* arg);
  static void fulfil(BodyRead* job);
  void onDownload(const Json& p);
  void onNewTarget(const Json& info);
  void raiseNewWindow(const std::string& url, const std::string& opened);
  void raiseNavigationCompleted(bool success, COREWEBVIEW2_WEB_ERROR_STATUS status);
  bool raiseNavigationStarting(const std::string& url, bool redirected);
  void raiseSourceChanged(bool newDocument);
  void deliver(const std::string& expression);
  void onDialog(const Json& p);
  void watchdog();
  void setThrottled(bool on);
  void stateForNewDocuments();

  std::shared_ptr<Browser> browser_;
  ComPtr<ICoreWebView2Environment> environment_;
  ComPtr<Settings> settings_ = ComPtr<Settings>::adopt(new Settings());
  ComPtr<Profile> profile_ = ComPtr<Profile>::adopt(new Profile());
  std::string target_, session_, url_ = "about:blank";
  bool closed_ = false, navigated_ = false, crashed_ = false, hidden_ = false, throttled_ = false;
  bool navFailed_ = false;
  UINT64 navigationId_ = 0;
  COREWEBVIEW2_MEMORY_USAGE_TARGET_LEVEL memoryLevel_ = COREWEBVIEW2_MEMORY_USAGE_TARGET_LEVEL_NORMAL;
  std::vector<std::pair<std::wstring, COREWEBVIEW2_WEB_RESOURCE_CONTEXT>> filters_;
  std::map<std::wstring, std::string> scripts_;  // our id -> the browser's identifier
  int nextScript_ = 1, registering_ = 0;
  bool navInFlight_ = false;
  std::vector<std::function<void()>> waitingForScripts_, heldScripts_;
  std::string hiddenScript_;
  UINT_PTR watchdogTimer_ = 0, throttleTimer_ = 0;
  HWND parent_ = nullptr;
  // The top document's default context (its unique id): host messages go to it.
  Json context_;
  // AreDefaultScriptDialogsEnabled as it was when the document was made.
  bool defaultDialogs_ = true, dialogOpen_ = false;
  ULONGLONG pingSent_ = 0, lastUnresponsive_ = 0;
  bool pingOut_ = false;
  UINT hangMs_ = envMs("VELKOR_TEST_WEBVIEW2_HANG_MS", 5000);
  UINT throttleMs_ = envMs("VELKOR_TEST_WEBVIEW2_HIDDEN_THROTTLE_MS", 300000);

  Handlers<ICoreWebView2NavigationStartingEventHandler> navigationStarting_;
  Handlers<ICoreWebView2NavigationCompletedEventHandler> navigationCompleted_;
  Handlers<ICoreWebView2WebMessageReceivedEventHandler> webMessage_;
  Handlers<ICoreWebView2NewWindowRequestedEventHandler> newWindow_;
  Handlers<ICoreWebView2WebResourceRequestedEventHandler> webResource_;
  Handlers<ICoreWebView2WindowCloseRequestedEventHandler> closeRequested_;
  Handlers<ICoreWebView2ProcessFailedEventHandler> processFailed_;
  Handlers<ICoreWebView2PermissionRequestedEventHandler> permission_;
  Handlers<ICoreWebView2DownloadStartingEventHandler> download_;
  Handlers<ICoreWebView2ContentLoadingEventHandler> contentLoading_;
  Handlers<ICoreWebView2SourceChangedEventHandler> sourceChanged_;
  Handlers<ICoreWebView2DOMContentLoadedEventHandler> domContentLoaded_;
  Handlers<ICoreWebView2ScriptDialogOpeningEventHandler> scriptDialog_;
};

WebView::~WebView() {
  profile_->apply = nullptr;  // the client may keep the profile longer than the view
  if (!target_.empty()) browser_->byTarget.erase(target_);
  if (!session_.empty()) browser_->bySession.erase(session_);
  browser_->dispatcher->cancel(watchdogTimer_);
  browser_->dispatcher->cancel(throttleTimer_);
}

void WebView::start(std::function<void(HRESULT)> done) {
  ComPtr<WebView> self(this);
  auto link = browser_->link;
  link->send("Target.createTarget", Json{{"url", "about:blank"}}, [self, link, done](const Json& r, const Json& e) {
    if (!e.is_null() || !r.contains("targetId")) {
      record("controller failed", Json{{"error", e}});
      return done(E_FAIL);
    }
    self->target_ = r["targetId"].get<std::string>();
    self->browser_->byTarget[self->target_] = self.get();
    record("target", Json{{"id", self->target_}});
    link->send("Target.attachToTarget", Json{{"targetId", self->target_}, {"flatten", true}},
               [self, done](const Json& r2, const Json& e2) {
                 if (!e2.is_null() || !r2.contains("sessionId")) return done(E_FAIL);
                 self->session_ = r2["sessionId"].get<std::string>();
                 self->browser_->bySession[self->session_] = self.get();
                 // Chromium answers Page.enable only once the first blank page
                 // has loaded, and runs later Page commands after it: the view
                 // is ready when every set-up command has been answered.
                 auto left = std::make_shared<int>(0);
                 auto failed = std::make_shared<bool>(false);
                 auto step = [self, done, left, failed](const Json&, const Json& e) {
                   if (!e.is_null()) *failed = true;
                   if (--*left == 0) done(*failed ? E_FAIL : S_OK);
                 };
                 const std::pair<const char*, Json> setup[] = {
                     {"Page.enable", Json::object()},
                     {"Runtime.enable", Json::object()},
                     {"Runtime.addBinding", Json{{"name", kBinding}}},
                     {"Page.addScriptToEvaluateOnNewDocument", Json{{"source", kPageShim}}},
                     // Every request stops here: navigations for NavigationStarting,
                     // the client's filters for WebResourceRequested.
                     {"Fetch.enable", Json{{"patterns", Json::array({Json{{"urlPattern", "*"}}})}}},
                 };
                 *left = int(std::size(setup));
                 for (auto& [method, params] : setup) self->cdp(method, params, step);
                 self->watchdogTimer_ =
                     self->browser_->dispatcher->every(std::max<UINT>(100, self->hangMs_ / 5), [w = self.get()] { w->watchdog(); });
               });
  });
}

HRESULT WebView::Navigate(LPCWSTR uri) {
  if (!uri) return E_INVALIDARG;
  if (!usable()) return kInvalidState;
  const std::wstring u = uri;
  if (u.find(L':') == std::wstring::npos) return E_INVALIDARG;
  record("Navigate", Json{{"uri", narrow(u)}});
  navigated_ = true;
  ComPtr<WebView> self(this);
  const bool local = _wcsnicmp(u.c_str(), L"data:", 5) == 0 || _wcsnicmp(u.c_str(), L"about:", 6) == 0;
  afterScripts([self, u, local] {
    // No request for these: NavigationStarting is raised here, never inside the call.
    if (local) {
      self->browser_->dispatcher->post([self, u] {
        if (!self->usable()) return;
        if (!self->raiseNavigationStarting(narrow(u), false)) return;
        self->navInFlight_ = true;
        self->cdp("Page.navigate", Json{{"url", narrow(u)}});
      });
      return;
    }
    self->navInFlight_ = true;
    self->cdp("Page.navigate", Json{{"url", narrow(u)}}, [self](const Json& r, const Json&) {
    // A navigation the browser ended before it began (the client cancelled
    // it, or the name does not resolve) still completes, unsuccessfully.
    if (r.contains("errorText")) self->navigationSettled();
    if (r.contains("errorText") && self->usable()) {
      const std::string err = r["errorText"].get<std::string>();
      if (err != "net::ERR_ABORTED" || !self->navFailed_)
        self->raiseNavigationCompleted(false, err == "net::ERR_NAME_NOT_RESOLVED"
                                                  ? COREWEBVIEW2_WEB_ERROR_STATUS_HOST_NAME_NOT_RESOLVED
                                                  : COREWEBVIEW2_WEB_ERROR_STATUS_CANNOT_CONNECT);
    }
  }); });
  return S_OK;
}

HRESULT WebView::Reload() {
  if (!usable()) return kInvalidState;
  record("Reload");
  ComPtr<WebView> self(this);
  afterScripts([self] {
    self->navInFlight_ = true;
    self->cdp("Page.reload");
  });
  return S_OK;
}

HRESULT WebView::AddScriptToExecuteOnDocumentCreated(
    LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) {
  if (!script) return E_INVALIDARG;
  if (!usable()) return kInvalidState;
  const std::wstring id = std::to_wstring(nextScript_++);
  ComPtr<WebView> self(this);
  ComPtr<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler> h(handler);
  const std::string source = narrow(script);
  const UINT delay = envMs("VELKOR_TEST_WEBVIEW2_SCRIPT_DELAY_MS", 0);
  if (delay == 0) {
    // The script is ready at once: the browser gets it before any later command.
    cdp("Page.addScriptToEvaluateOnNewDocument", Json{{"source", source}}, [self, h, id](const Json& r, const Json& e) {
      if (e.is_null()) self->scripts_[id] = r.value("identifier", "");
      if (h) h->Invoke(e.is_null() ? S_OK : E_FAIL, e.is_null() ? id.c_str() : nullptr);
    });
    return S_OK;
  }
  // Late: documents of navigations that start before the completion runs
  // never get the script; those that start after it always do.
  after(delay, [self, h, id, source] {
    if (!self->usable()) {
      if (h) h->Invoke(kInvalidState, nullptr);
      return;
    }
    ++self->registering_;
    self->registerScript([self, id, source] {
      self->cdp("Page.addScriptToEvaluateOnNewDocument", Json{{"source", source}}, [self, id](const Json& r, const Json& e) {
        if (e.is_null()) self->scripts_[id] = r.value("identifier", "");
        self->scriptRegistered();
      });
    });
    if (h) h->Invoke(S_OK, id.c_str());
  });
  return S_OK;
}

HRESULT WebView::RemoveScriptToExecuteOnDocumentCreated(LPCWSTR id) {
  if (!id) return E_INVALIDARG;
  auto it = scripts_.find(id);
  if (it == scripts_.end()) return S_OK;
  cdp("Page.removeScriptToEvaluateOnNewDocument", Json{{"identifier", it->second}});
  scripts_.erase(it);
  return S_OK;
}

HRESULT WebView::ExecuteScript(LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler* handler) {
  if (!script) return E_INVALIDARG;
  if (!usable()) return kInvalidState;
  ComPtr<ICoreWebView2ExecuteScriptCompletedHandler> h(handler);
  cdp("Runtime.evaluate", Json{{"expression", narrow(script)}, {"returnByValue", true}}, [h](const Json& r, const Json& e) {
    if (!h) return;
    std::string value = "null";
    if (e.is_null() && r.contains("result") && r["result"].contains("value")) value = json::dump(r["result"]["value"]);
    h->Invoke(e.is_null() ? S_OK : E_FAIL, widen(value).c_str());
  });
  return S_OK;
}

HRESULT WebView::PostWebMessageAsJson(LPCWSTR text) {
  if (!text) return E_INVALIDARG;
  if (!usable()) return kInvalidState;
  auto parsed = json::parse(narrow(text));
  if (!parsed.ok()) return E_INVALIDARG;
  record("PostWebMessageAsJson", Json{{"json", narrow(text)}});
  deliver("window.__velkorWebview2Deliver && window.__velkorWebview2Deliver(" + json::dump(parsed.value) + ")");
  return S_OK;
}

HRESULT WebView::PostWebMessageAsString(LPCWSTR text) {
  if (!text) return E_INVALIDARG;
  if (!usable()) return kInvalidState;
  deliver("window.__velkorWebview2Deliver && window.__velkorWebview2Deliver(" + json::dump(Json(narrow(text))) + ")");
  return S_OK;
}

// To the document that is current now, or to none once it has gone.
void WebView::deliver(const std::string& expression) {
  if (context_.is_null()) {
    record("web message dropped", Json{{"why", "no document"}});
    return;
  }
  Json params{{"expression", expression}};
  for (auto& [k, v] : context_.items()) params[k] = v;
  cdp("Runtime.evaluate", params, [](const Json&, const Json& e) {
    if (!e.is_null()) record("web message dropped", Json{{"why", "document gone"}});
  });
}

void WebView::closeView() {
  if (closed_) return;
  closed_ = true;
  setThrottled(false);
  browser_->dispatcher->cancel(watchdogTimer_);
  browser_->dispatcher->cancel(throttleTimer_);
  watchdogTimer_ = throttleTimer_ = 0;
  if (!target_.empty() && !browser_->dead) browser_->link->send("Target.closeTarget", Json{{"targetId", target_}});
  // Nothing is raised after Close: the handlers go now.
  navigationStarting_.clear();
  navigationCompleted_.clear();
  webMessage_.clear();
  newWindow_.clear();
  webResource_.clear();
  closeRequested_.clear();
  processFailed_.clear();
  permission_.clear();
  download_.clear();
  contentLoading_.clear();
  sourceChanged_.clear();
  domContentLoaded_.clear();
  scriptDialog_.clear();
}

void WebView::failed(COREWEBVIEW2_PROCESS_FAILED_KIND kind, COREWEBVIEW2_PROCESS_FAILED_REASON reason, int exitCode) {
  if (closed_) return;
  static const char* reasons[] = {"UNEXPECTED", "UNRESPONSIVE", "TERMINATED", "CRASHED", "LAUNCH_FAILED", "OUT_OF_MEMORY", "PROFILE_DELETED"};
  record("ProcessFailed", Json{{"kind", failedKindName(kind)},
                               {"reason", reason >= 0 && size_t(reason) < std::size(reasons) ? reasons[reason] : "OTHER"},
                               {"exitCode", exitCode}});
  if (kind != COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE) crashed_ = true;
  auto args = ComPtr<ProcessFailedArgs>::adopt(new ProcessFailedArgs());
  args->kind = kind;
  args->reason = reason;
  args->exitCode = exitCode;
  InHandler inHandler("ProcessFailed");
  processFailed_.raise(static_cast<ICoreWebView2*>(this), static_cast<ICoreWebView2ProcessFailedEventArgs*>(args.get()));
}

void WebView::watchdog() {
  if (!usable() || crashed_) {
    pingOut_ = false;
    return;
  }
  const ULONGLONG now = GetTickCount64();
  if (pingOut_) {
    // The runtime notices a hang through input the page does not take: only
    // while the window is on screen, and again for as long as it lasts.
    if (now - pingSent_ >= hangMs_ && now - lastUnresponsive_ >= hangMs_ && parent_ && IsWindowVisible(parent_) &&
        !dialogOpen_) {
      lastUnresponsive_ = now;
      failed(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE, COREWEBVIEW2_PROCESS_FAILED_REASON_UNRESPONSIVE,
             STILL_ACTIVE);
    }
    return;
  }
  pingOut_ = true;
  pingSent_ = now;
  ComPtr<WebView> self(this);
  cdp("Runtime.evaluate", Json{{"expression", "1"}}, [self](const Json&, const Json&) {
    self->pingOut_ = false;
    self->lastUnresponsive_ = 0;
  });
}

void WebView::setVisible(bool visible) {
  if (hidden_ == !visible) return;
  hidden_ = !visible;
  auto dispatcher = browser_->dispatcher;
  if (visible) {
    dispatcher->cancel(throttleTimer_);
    throttleTimer_ = 0;
    setThrottled(false);
  } else {
    throttleTimer_ = dispatcher->every(throttleMs_, [this] {
      browser_->dispatcher->cancel(throttleTimer_);
      throttleTimer_ = 0;
      if (hidden_) setThrottled(true);
    });
  }
  stateForNewDocuments();
  evaluate(std::string("window.__velkorWebview2SetHidden && window.__velkorWebview2SetHidden(") + (visible ? "false" : "true") + ")");
}

void WebView::stateForNewDocuments() {
  if (!hiddenScript_.empty()) cdp("Page.removeScriptToEvaluateOnNewDocument", Json{{"identifier", hiddenScript_}});
  hiddenScript_.clear();
  ComPtr<WebView> self(this);
  cdp("Page.addScriptToEvaluateOnNewDocument",
      Json{{"source", std::string("self.__velkorHidden = ") + (hidden_ ? "true" : "false") +
                          "; self.__velkorThrottled = " + (throttled_ ? "true" : "false") + ";"}},
      [self](const Json& r, const Json&) { self->hiddenScript_ = r.value("identifier", ""); });
}

void WebView::setThrottled(bool on) {
  if (throttled_ == on) return;
  throttled_ = on;
  record("throttle", Json{{"value", on}});
  stateForNewDocuments();
  evaluate(std::string("window.__velkorWebview2SetThrottled && window.__velkorWebview2SetThrottled(") + (on ? "true" : "false") + ")");
}

// False when the host cancelled it (NavigationCompleted has then been raised).
bool WebView::raiseNavigationStarting(const std::string& url, bool redirected) {
  navInFlight_ = true;
  navFailed_ = false;
  crashed_ = false;
  auto args = ComPtr<NavigationStartingArgs>::adopt(new NavigationStartingArgs());
  args->uri = widen(url);
  args->id = ++navigationId_;
  args->redirected = redirected;
  navigationStarting_.raise(static_cast<ICoreWebView2*>(this), static_cast<ICoreWebView2NavigationStartingEventArgs*>(args.get()));
  record("NavigationStarting", Json{{"uri", url}, {"cancelled", bool(args->cancel)}, {"id", navigationId_}});
  if (!args->cancel) return true;
  navFailed_ = true;
  navigationSettled();
  raiseNavigationCompleted(false, COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED);
  return false;
}

void WebView::raiseSourceChanged(bool newDocument) {
  auto args = ComPtr<SourceChangedArgs>::adopt(new SourceChangedArgs());
  args->newDocument = newDocument;
  record("SourceChanged", Json{{"uri", url_}, {"newDocument", newDocument}});
  sourceChanged_.raise(static_cast<ICoreWebView2*>(this), static_cast<ICoreWebView2SourceChangedEventArgs*>(args.get()));
}

void WebView::raiseNavigationCompleted(bool success, COREWEBVIEW2_WEB_ERROR_STATUS status) {
  auto args = ComPtr<NavigationCompletedArgs>::adopt(new NavigationCompletedArgs());
  args->success = success;
  args->status = success ? COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN : status;
  args->id = navigationId_;
  record("NavigationCompleted", Json{{"id", navigationId_}, {"success", success}});
  navigationCompleted_.raise(static_cast<ICoreWebView2*>(this),
                             static_cast<ICoreWebView2NavigationCompletedEventArgs*>(args.get()));
}

void WebView::onEvent(const std::string& method, const Json& p) {
  if (closed_) return;
  if (method == "Fetch.requestPaused") {
    onRequestPaused(p);
  } else if (method == "Runtime.bindingCalled") {
    if (p.value("name", "") != kBinding) return;
    auto payload = json::parse(p.value("payload", ""));
    if (payload.ok()) onBinding(payload.value);
  } else if (method == "Page.frameNavigated") {
    const Json& f = p["frame"];
    if (f.contains("parentId")) return;
    const std::string before = url_;
    url_ = f.value("url", "");
    if (f.contains("unreachableUrl")) navFailed_ = true;
    defaultDialogs_ = settings_->values["AreDefaultScriptDialogsEnabled"];
    navigationSettled();
    // The documented order: SourceChanged, then ContentLoading, for a new document.
    if (url_ != before) raiseSourceChanged(true);
    auto args = ComPtr<ContentLoadingArgs>::adopt(new ContentLoadingArgs());
    args->id = navigationId_;
    args->errorPage = f.contains("unreachableUrl");
    record("ContentLoading", Json{{"id", navigationId_}});
    contentLoading_.raise(static_cast<ICoreWebView2*>(this), static_cast<ICoreWebView2ContentLoadingEventArgs*>(args.get()));
  } else if (method == "Page.navigatedWithinDocument") {
    if (p.value("frameId", "") != target_) return;
    const std::string url = p.value("url", "");
    if (url == url_) return;
    url_ = url;
    raiseSourceChanged(false);
  } else if (method == "Page.frameStoppedLoading") {
    if (p.value("frameId", "") == target_) navigationSettled();
  } else if (method == "Page.domContentEventFired") {
    if (url_ == "about:blank" && !navigated_) return;
    auto args = ComPtr<DOMContentLoadedArgs>::adopt(new DOMContentLoadedArgs());
    args->id = navigationId_;
    record("DOMContentLoaded", Json{{"id", navigationId_}});
    domContentLoaded_.raise(static_cast<ICoreWebView2*>(this), static_cast<ICoreWebView2DOMContentLoadedEventArgs*>(args.get()));
  } else if (method == "Page.loadEventFired") {
    if (url_ != "about:blank" || navigated_) raiseNavigationCompleted(!navFailed_, COREWEBVIEW2_WEB_ERROR_STATUS_CANNOT_CONNECT);
  } else if (method == "Page.javascriptDialogOpening") {
    onDialog(p);
  } else if (method == "Page.javascriptDialogClosed") {
    dialogOpen_ = false;
  } else if (method == "Runtime.executionContextCreated") {
    const Json& c = p["context"];
    const Json& aux = c["auxData"];
    if (aux.value("frameId", "") == target_ && aux.value("isDefault", false))
      context_ = c.contains("uniqueId") ? Json{{"uniqueContextId", c["uniqueId"]}} : Json{{"contextId", c["id"]}};
  } else if (method == "Runtime.executionContextsCleared") {
    context_ = Json();
  } else if (method == "Runtime.executionContextDestroyed") {
    if (context_.contains("contextId") && context_["contextId"] == p["executionContextId"]) context_ = Json();
    if (context_.contains("uniqueContextId") && context_["uniqueContextId"] == p["executionContextUniqueId"]) context_ = Json();
  }
}

void WebView::onDialog(const Json& p) {
  const std::string type = p.value("type", "");
  if (defaultDialogs_) {
    // The runtime's own dialog waits for a person; the page waits with it.
    dialogOpen_ = true;
    record("dialog", Json{{"type", type}, {"message", p.value("message", "")}, {"open", true}});
    return;
  }
  auto args = ComPtr<ScriptDialogArgs>::adopt(new ScriptDialogArgs());
  args->uri = widen(p.value("url", url_));
  args->message = widen(p.value("message", ""));
  args->defaultText = widen(p.value("defaultPrompt", ""));
  args->kind = type == "confirm"        ? COREWEBVIEW2_SCRIPT_DIALOG_KIND_CONFIRM
               : type == "prompt"       ? COREWEBVIEW2_SCRIPT_DIALOG_KIND_PROMPT
               : type == "beforeunload" ? COREWEBVIEW2_SCRIPT_DIALOG_KIND_BEFOREUNLOAD
                                        : COREWEBVIEW2_SCRIPT_DIALOG_KIND_ALERT;
  scriptDialog_.raise(static_cast<ICoreWebView2*>(this), static_cast<ICoreWebView2ScriptDialogOpeningEventArgs*>(args.get()));
  record("dialog", Json{{"type", type}, {"message", p.value("message", "")}, {"open", false}, {"accepted", args->accepted}});
  Json answer{{"accept", args->accepted}};
  if (args->accepted && args->kind == COREWEBVIEW2_SCRIPT_DIALOG_KIND_PROMPT) answer["promptText"] = narrow(args->resultText);
  cdp("Page.handleJavaScriptDialog", answer);
}

void WebView::onBrowserEvent(const std::string& method, const Json& p) {
  if (closed_) return;
  if (method == "Browser.downloadWillBegin") onDownload(p);
  if (method == "Target.targetCreated") onNewTarget(p["targetInfo"]);
  // From the browser's own session: Inspector.enable on the page would keep
  // it from ever being frozen.
  if (method == "Target.targetCrashed" && p.value("targetId", "") == target_) {
    const std::string status = p.value("status", "");
    failed(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED,
           status == "killed" ? COREWEBVIEW2_PROCESS_FAILED_REASON_TERMINATED
           : status == "oom"  ? COREWEBVIEW2_PROCESS_FAILED_REASON_OUT_OF_MEMORY
                              : COREWEBVIEW2_PROCESS_FAILED_REASON_CRASHED,
           p.value("errorCode", 1));
  }
}

void WebView::onRequestPaused(const Json& p) {
  const std::string id = p.value("requestId", "");
  const Json& req = p["request"];
  const std::string url = req.value("url", "");
  const bool topDocument = p.value("resourceType", "") == "Document" && p.value("frameId", "") == target_;
  if (topDocument) {
    if (!raiseNavigationStarting(url, p.contains("redirectedRequestId"))) {
      cdp("Fetch.failRequest", Json{{"requestId", id}, {"errorReason", "Aborted"}});
      return;
    }
  }
  answerResource(p, url);
}

void WebView::answerResource(const Json& p, const std::string& url) {
  const std::string id = p.value("requestId", "");
  const auto context = contextOf(p.value("resourceType", ""));
  const std::wstring wurl = widen(url);
  bool match = false;
  for (auto& [pattern, c] : filters_)
    if ((c == COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL || c == context) && wildcard(pattern.c_str(), wurl.c_str())) match = true;
  if (!match || webResource_.empty()) {
    cdp("Fetch.continueRequest", Json{{"requestId", id}});
    return;
  }
  const Json& req = p["request"];
  auto args = ComPtr<WebResourceRequestedArgs>::adopt(new WebResourceRequestedArgs());
  args->context = context;
  args->request = ComPtr<WebResourceRequest>::adopt(new WebResourceRequest());
  args->request->uri = wurl;
  args->request->method = widen(req.value("method", "GET"));
  for (auto& [k, v] : req["headers"].items())
    args->request->headers->store.list.emplace_back(widen(k), widen(v.is_string() ? v.get<std::string>() : v.dump()));
  if (req.contains("postData")) {
    const std::string body = req["postData"].get<std::string>();
    args->request->content = ComPtr<IStream>::adopt(SHCreateMemStream(reinterpret_cast<const BYTE*>(body.data()), UINT(body.size())));
  }
  webResource_.raise(static_cast<ICoreWebView2*>(this),
                     static_cast<ICoreWebView2WebResourceRequestedEventArgs*>(args.get()));
  if (!args->response) {
    cdp("Fetch.continueRequest", Json{{"requestId", id}});
    return;
  }
  ComPtr<IStream> content;
  ComPtr<ICoreWebView2HttpResponseHeaders> headers;
  int status = 200;
  LPWSTR reason = nullptr;
  args->response->get_Content(content.put());
  args->response->get_Headers(headers.put());
  args->response->get_StatusCode(&status);
  args->response->get_ReasonPhrase(&reason);
  Json list = Json::array();
  ComPtr<ICoreWebView2HttpHeadersCollectionIterator> it;
  if (headers && SUCCEEDED(headers->GetIterator(it.put()))) {
    BOOL has = FALSE;
    for (it->get_HasCurrentHeader(&has); has; it->MoveNext(&has)) {
      LPWSTR n = nullptr, v = nullptr;
      if (SUCCEEDED(it->GetCurrentHeader(&n, &v))) list.push_back(Json{{"name", narrow(n)}, {"value", narrow(v)}});
      CoTaskMemFree(n);
      CoTaskMemFree(v);
    }
  }
  Json params{{"requestId", id}, {"responseCode", status}, {"responseHeaders", list}};
  if (reason && *reason) params["responsePhrase"] = narrow(reason);
  CoTaskMemFree(reason);
  // The runtime reads the body later, on a thread of its own: a stream
  // bound to the window's thread, or one the handler still changes, shows here.
  auto* job = new BodyRead{content, browser_->dispatcher.get(), ComPtr<WebView>(this), std::move(params), {}};
  // A Win32 thread: a detached std::thread here crashed now and then at its
  // start under Wine (its start argument read as null).
  if (HANDLE t = CreateThread(nullptr, 0, &WebView::readBody, job, 0, nullptr)) {
    CloseHandle(t);
  } else {
    job->body = readStream(job->content.get());
    job->content = ComPtr<IStream>();
    fulfil(job);
  }
}

DWORD WINAPI WebView::readBody(void* arg) {
  auto* job = static_cast<BodyRead*>(arg);
  job->body = readStream(job->content.get());
  job->content = ComPtr<IStream>();
  job->dispatcher->post([job] { fulfil(job); });
  return 0;
}

void WebView::fulfil(BodyRead* job) {
  std::unique_ptr<BodyRead> hold(job);
  job->params["body"] = base64(job->body);
  job->view->cdp("Fetch.fulfillRequest", job->params);
}

void WebView::onBinding(const Json& m) {
  const std::string t = m.value("t", "");
  if (t == "msg") {
    if (!settings_->values["IsWebMessageEnabled"]) return;
    record("WebMessageReceived", Json{{"json", m.value("json", "null")}});
    auto args = ComPtr<WebMessageArgs>::adopt(new WebMessageArgs());
    args->source = widen(m.value("uri", ""));
    args->json = widen(m.value("json", "null"));
    args->isString = m.value("str", false);
    if (args->isString) {
      auto v = json::parse(m.value("json", "\"\""));
      if (v.ok() && v.value.is_string()) args->text = widen(v.value.get<std::string>());
    }
    webMessage_.raise(static_cast<ICoreWebView2*>(this), static_cast<ICoreWebView2WebMessageReceivedEventArgs*>(args.get()));
  } else if (t == "close") {
    record("WindowCloseRequested");
    closeRequested_.raise(static_cast<ICoreWebView2*>(this), static_cast<IUnknown*>(nullptr));
  } else if (t == "open") {
    raiseNewWindow(m.value("uri", ""), "");
  } else if (t == "perm") {
    static const std::map<std::string, COREWEBVIEW2_PERMISSION_KIND> kinds = {
        {"notifications", COREWEBVIEW2_PERMISSION_KIND_NOTIFICATIONS},
        {"geolocation", COREWEBVIEW2_PERMISSION_KIND_GEOLOCATION},
        {"camera", COREWEBVIEW2_PERMISSION_KIND_CAMERA},
        {"microphone", COREWEBVIEW2_PERMISSION_KIND_MICROPHONE},
        {"clipboard-read", COREWEBVIEW2_PERMISSION_KIND_CLIPBOARD_READ}};
    const std::string kind = m.value("kind", "");
    auto args = ComPtr<PermissionRequestedArgs>::adopt(new PermissionRequestedArgs());
    args->uri = widen(m.value("uri", ""));
    args->kind = kinds.count(kind) ? kinds.at(kind) : COREWEBVIEW2_PERMISSION_KIND_UNKNOWN_PERMISSION;
    permission_.raise(static_cast<ICoreWebView2*>(this), static_cast<ICoreWebView2PermissionRequestedEventArgs*>(args.get()));
    Json line{{"kind", kind}, {"state", stateName(args->state)}};
    // The real runtime asks the person here.
    if (args->state == COREWEBVIEW2_PERMISSION_STATE_DEFAULT) line["prompt"] = "prompt shown";
    record("permission", line);
    const int id = m.value("id", 0);
    const std::string answer = std::string("window.__velkorWebview2Permission(") + std::to_string(id) + ",'" +
                               stateName(args->state) + "')";
    static const std::map<std::string, std::string> grants = {
        {"geolocation", "geolocation"}, {"camera", "videoCapture"}, {"microphone", "audioCapture"},
        {"clipboard-read", "clipboardReadWrite"}};
    if (args->state == COREWEBVIEW2_PERMISSION_STATE_ALLOW && grants.count(kind)) {
      // The browser's own check then passes too.
      ComPtr<WebView> self(this);
      std::string origin = m.value("uri", "");
      const size_t slash = origin.find('/', origin.find("//") + 2);
      if (slash != std::string::npos) origin.resize(slash);
      browser_->link->send("Browser.grantPermissions", Json{{"origin", origin}, {"permissions", Json::array({grants.at(kind)})}},
                           [self, answer](const Json&, const Json&) { self->evaluate(answer); });
    } else {
      evaluate(answer);
    }
  }
}

void WebView::onDownload(const Json& p) {
  if (p.value("frameId", "") != target_) return;
  auto args = ComPtr<DownloadStartingArgs>::adopt(new DownloadStartingArgs());
  args->path = browser_->downloadDir + L"\\" + widen(p.value("suggestedFilename", "download"));
  download_.raise(static_cast<ICoreWebView2*>(this), static_cast<ICoreWebView2DownloadStartingEventArgs*>(args.get()));
  Json line{{"uri", p.value("url", "")}, {"cancelled", bool(args->cancel)}};
  if (args->cancel) {
    browser_->link->send("Browser.cancelDownload", Json{{"guid", p.value("guid", "")}});
  } else if (!args->handled) {
    line["ui"] = "download UI shown";
  }
  record("download", line);
}

void WebView::onNewTarget(const Json& info) {
  // Windows the page opened without window.open (a link with a target).
  if (info.value("openerId", "") != target_ || info.value("type", "") != "page") return;
  raiseNewWindow(info.value("url", ""), info.value("targetId", ""));
}

void WebView::raiseNewWindow(const std::string& url, const std::string& opened) {
  auto args = ComPtr<NewWindowRequestedArgs>::adopt(new NewWindowRequestedArgs());
  args->uri = widen(url);
  newWindow_.raise(static_cast<ICoreWebView2*>(this), static_cast<ICoreWebView2NewWindowRequestedEventArgs*>(args.get()));
  record("NewWindowRequested", Json{{"uri", url}, {"handled", bool(args->handled)}});
  const bool keep = !args->handled || args->newWindow;
  if (!opened.empty() && !keep) {
    // Handled with no window given: the page gets none.
    browser_->link->send("Target.closeTarget", Json{{"targetId", opened}});
  } else if (opened.empty() && keep) {
    // Not handled: a window of its own, as the runtime's popup would be (no opener link).
    browser_->link->send("Target.createTarget", Json{{"url", url}});
  }
}

// The view's own window, a child of the client's: it takes the keyboard focus
// and goes with its parent, as the runtime's does.
HWND makeViewWindow(HWND parent) {
  static const wchar_t* kClass = L"VelkorWebView2StandInView";
  static const bool registered = [] {
    WNDCLASSW wc{};
    wc.lpfnWndProc = DefWindowProcW;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&makeViewWindow), &wc.hInstance);
    wc.lpszClassName = kClass;
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    return RegisterClassW(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
  }();
  if (!registered || !parent) return nullptr;
  return CreateWindowExW(0, kClass, L"", WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS, 0, 0, 0, 0, parent, nullptr,
                         nullptr, nullptr);
}

class Controller final
    : public ComObject<NotImplICoreWebView2Controller2, ICoreWebView2Controller2, ICoreWebView2Controller> {
 public:
  Controller(ComPtr<WebView> view, HWND parent) : view_(std::move(view)), parent_(parent), window_(makeViewWindow(parent)) {
    view_->setParent(parent);
    // The documented override of the first background, hex AARRGGBB.
    const std::string bg = env("WEBVIEW2_DEFAULT_BACKGROUND_COLOR");
    if (!bg.empty()) {
      const unsigned long v = std::strtoul(bg.c_str(), nullptr, 16);
      background_ = COREWEBVIEW2_COLOR{BYTE(v >> 24), BYTE(v >> 16), BYTE(v >> 8), BYTE(v)};
      view_->setBackground(background_);
    }
    record("controller created", Json{{"parent", reinterpret_cast<uintptr_t>(parent)},
                                      {"backgroundEnv", bg.empty() ? Json() : Json(bg)}});
  }
  HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* v) override {
    if (!v) return E_POINTER;
    *v = visible_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL v) override {
    if (!view_->usable()) return kInvalidState;
    visible_ = v ? TRUE : FALSE;
    record("put_IsVisible", Json{{"value", bool(v)}});
    if (window_) ShowWindow(window_, v ? SW_SHOWNA : SW_HIDE);
    view_->setVisible(visible_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Bounds(RECT* v) override {
    if (!v) return E_POINTER;
    *v = bounds_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT v) override {
    if (!view_->usable()) return kInvalidState;
    bounds_ = v;
    record("put_Bounds", Json{{"left", v.left}, {"top", v.top}, {"right", v.right}, {"bottom", v.bottom}});
    if (window_) MoveWindow(window_, v.left, v.top, v.right - v.left, v.bottom - v.top, TRUE);
    view_->setViewport(v);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ZoomFactor(double* v) override {
    if (!v) return E_POINTER;
    *v = 1.0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON reason) override {
    if (!view_->usable()) return kInvalidState;
    const char* names[] = {"programmatic", "next", "previous"};
    if (reason < 0 || reason > 2) return E_INVALIDARG;
    record("MoveFocus", Json{{"reason", names[reason]}});
    if (window_) SetFocus(window_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override {
    if (!view_->usable()) return kInvalidState;
    record("NotifyParentWindowPositionChanged");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* v) override {
    if (!v) return E_POINTER;
    *v = parent_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND v) override {
    if (!view_->usable()) return kInvalidState;
    parent_ = v;
    view_->setParent(v);
    if (window_ && v) SetParent(window_, v);
    record("put_ParentWindow");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Close() override {
    if (closed_) return S_OK;
    closed_ = true;
    record("Close");
    view_->closeView();
    if (window_) DestroyWindow(window_);
    window_ = nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** v) override {
    if (!v) return E_POINTER;
    if (closed_) return kInvalidState;
    *v = static_cast<ICoreWebView2*>(view_.get());
    (*v)->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_DefaultBackgroundColor(COREWEBVIEW2_COLOR* v) override {
    if (!v) return E_POINTER;
    *v = background_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(COREWEBVIEW2_COLOR c) override {
    if (!view_->usable()) return kInvalidState;
    // Only opaque or fully transparent backgrounds are supported.
    if (c.A != 0 && c.A != 255) return E_INVALIDARG;
    background_ = c;
    record("put_DefaultBackgroundColor", Json{{"value", colorHex(c)}, {"beforeFirstNavigation", !view_->navigated()}});
    view_->setBackground(c);
    return S_OK;
  }

 private:
  ~Controller() override {
    view_->closeView();
    if (window_) DestroyWindow(window_);
  }
  ComPtr<WebView> view_;
  HWND parent_, window_;
  RECT bounds_{};
  BOOL visible_ = TRUE;
  bool closed_ = false;
  COREWEBVIEW2_COLOR background_{255, 255, 255, 255};
};

class Environment final
    : public ComObject<NotImplICoreWebView2Environment11, ICoreWebView2Environment11, ICoreWebView2Environment,
                       ICoreWebView2Environment2, ICoreWebView2Environment3, ICoreWebView2Environment4,
                       ICoreWebView2Environment5, ICoreWebView2Environment6, ICoreWebView2Environment7,
                       ICoreWebView2Environment8, ICoreWebView2Environment9, ICoreWebView2Environment10> {
 public:
  explicit Environment(std::shared_ptr<Browser> browser) : browser_(std::move(browser)) {
    // An update installed while this environment runs.
    const UINT ms = newVersionDelay();
    if (ms) newVersionTimer_ = browser_->dispatcher->every(ms, [this] {
      browser_->dispatcher->cancel(newVersionTimer_);
      newVersionTimer_ = 0;
      record("NewBrowserVersionAvailable");
      newVersion_.raise(static_cast<ICoreWebView2Environment*>(this), static_cast<IUnknown*>(nullptr));
    });
  }
  HRESULT STDMETHODCALLTYPE add_NewBrowserVersionAvailable(ICoreWebView2NewBrowserVersionAvailableEventHandler* h,
                                                           EventRegistrationToken* t) override {
    return newVersion_.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_NewBrowserVersionAvailable(EventRegistrationToken t) override {
    return newVersion_.remove(t);
  }
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
    if (!handler) return E_POINTER;
    record("CreateCoreWebView2Controller", Json{{"parentIsWindow", IsWindow(parent) != FALSE}, {"browserGone", browser_->dead}});
    if (browser_->dead) return kInvalidState;
    if (parent && !IsWindow(parent)) return E_INVALIDARG;
    ComPtr<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> h(handler);
    if (const HRESULT hr = injectedFailure("controller"); FAILED(hr)) {
      record("controller failed", Json{{"error", hex(hr)}});
      browser_->dispatcher->post([h, hr] { h->Invoke(hr, nullptr); });
      return S_OK;
    }
    auto view = ComPtr<WebView>::adopt(new WebView(browser_, this));
    HWND p = parent;
    view->start([view, h, p](HRESULT hr) {
      // The parent went while the view was being made.
      if (SUCCEEDED(hr) && p && !IsWindow(p)) {
        record("controller failed", Json{{"error", hex(E_ABORT)}});
        view->closeView();
        hr = E_ABORT;
      }
      if (FAILED(hr)) {
        h->Invoke(hr, nullptr);
        return;
      }
      auto controller = ComPtr<Controller>::adopt(new Controller(view, p));
      h->Invoke(S_OK, static_cast<ICoreWebView2Controller*>(controller.get()));
    });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                                                      ICoreWebView2WebResourceResponse** out) override {
    if (!out) return E_POINTER;
    auto r = new WebResourceResponse();
    r->content = content;
    r->status = status;
    r->reason = reason ? reason : L"";
    if (headers) r->headers->store.list = parseHeaderLines(headers);
    *out = r;
    return S_OK;
  }
  // ICoreWebView2Environment11: where a crash would leave its report.
  HRESULT STDMETHODCALLTYPE get_FailureReportFolderPath(LPWSTR* v) override {
    if (!v) return E_POINTER;
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    *v = coString(std::wstring(temp) + L"velkor-webview2-crashes");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* v) override {
    if (!v) return E_POINTER;
    *v = coString(L"120.0.0.0");
    return S_OK;
  }

 private:
  ~Environment() override { browser_->dispatcher->cancel(newVersionTimer_); }
  // The views hold the browser too: the connection goes with the last of them.
  std::shared_ptr<Browser> browser_;
  UINT_PTR newVersionTimer_ = 0;
  Handlers<ICoreWebView2NewBrowserVersionAvailableEventHandler> newVersion_;
};

void routeEvent(const std::weak_ptr<Browser>& weak, const std::string& method, const Json& params,
                const std::string& session) {
  auto browser = weak.lock();
  if (!browser) return;
  if (!session.empty()) {
    auto it = browser->bySession.find(session);
    if (it == browser->bySession.end()) return;
    ComPtr<WebView> view(static_cast<WebView*>(it->second));
    view->onEvent(method, params);
    return;
  }
  std::vector<ComPtr<WebView>> views;
  for (auto& [t, v] : browser->byTarget) views.emplace_back(v);
  for (auto& v : views) v->onBrowserEvent(method, params);
}

}  // namespace

}  // namespace velkor::standin

using namespace velkor::standin;

STDAPI CreateCoreWebView2EnvironmentWithOptions(PCWSTR browserFolder, PCWSTR userDataFolder,
                                                ICoreWebView2EnvironmentOptions* options,
                                                ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  (void)browserFolder;
  (void)options;
  if (!handler) return E_POINTER;
  APTTYPE type;
  APTTYPEQUALIFIER qualifier;
  const HRESULT apt = CoGetApartmentType(&type, &qualifier);
  const char* apartment = FAILED(apt)                    ? "none"
                          : type == APTTYPE_STA          ? "STA"
                          : type == APTTYPE_MAINSTA      ? "MAINSTA"
                          : type == APTTYPE_MTA          ? "MTA"
                                                         : "other";
  record("environment created", Json{{"userDataFolder", userDataFolder ? narrow(userDataFolder) : ""},
                                     {"apartment", apartment},
                                     {"backgroundEnv", env("WEBVIEW2_DEFAULT_BACKGROUND_COLOR")}});
  // The view's objects live in a single-threaded apartment.
  if (FAILED(apt)) return CO_E_NOTINITIALIZED;
  if (type != APTTYPE_STA && type != APTTYPE_MAINSTA) return RPC_E_CHANGED_MODE;

  const std::string address = env("VELKOR_TEST_WEBVIEW2_CDP");
  if (address.empty()) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  auto dispatcher = threadDispatcher();
  ComPtr<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> h(handler);
  if (const HRESULT hr = injectedFailure("environment"); FAILED(hr)) {
    record("environment failed", Json{{"error", hex(hr)}});
    dispatcher->post([h, hr] { h->Invoke(hr, nullptr); });
    return S_OK;
  }
  std::string wsUrl, error;
  std::shared_ptr<CdpLink> link;
  // A real runtime starts its browser here; this one waits for the test's
  // browser to be there (one that ended is being started again), at most
  // VELKOR_TEST_WEBVIEW2_LAUNCH_MS.
  const std::string launch = env("VELKOR_TEST_WEBVIEW2_LAUNCH_MS");
  const ULONGLONG launchEnd = GetTickCount64() + (launch.empty() ? 10000 : std::strtoull(launch.c_str(), nullptr, 10));
  for (;;) {
    if (browserSocketUrl(address, wsUrl, error)) link = CdpLink::open(wsUrl, dispatcher, error);
    if (link || GetTickCount64() >= launchEnd) break;
    Sleep(200);
  }
  if (!link) {
    record("environment failed", Json{{"error", error}});
    dispatcher->post([h, dispatcher] { h->Invoke(HRESULT_FROM_WIN32(ERROR_CONNECTION_REFUSED), nullptr); });
    return S_OK;
  }
  record("browser connected", Json{{"webSocket", wsUrl}});
  auto browser = std::make_shared<Browser>();
  browser->dispatcher = dispatcher;
  browser->link = link;
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  browser->downloadDir = std::wstring(temp) + L"velkor-webview2-downloads";
  CreateDirectoryW(browser->downloadDir.c_str(), nullptr);
  std::weak_ptr<Browser> weak = browser;
  if (!env("VELKOR_TEST_WEBVIEW2_TRACE").empty())
    link->onTrace([](const char* dir, const std::string& text) { record("cdp", Json{{"dir", dir}, {"text", text.substr(0, 300)}}); });
  link->onEvent([weak](const std::string& m, const Json& p, const std::string& s) { routeEvent(weak, m, p, s); });
  link->onClosed([weak] {
    auto b = weak.lock();
    if (!b || b->dead) return;
    std::vector<ComPtr<WebView>> views;
    for (auto& [t, v] : b->byTarget) views.emplace_back(v);
    // The objects refuse calls already when the handlers run.
    b->dead = true;
    for (auto& v : views) v->failed(COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED);
  });
  // The browser writes its downloads where a Windows path can reach them:
  // Wine's Z: drive is the Unix root.
  std::wstring unixDir = browser->downloadDir;
  if (unixDir.size() > 2 && (unixDir[0] == L'Z' || unixDir[0] == L'z') && unixDir[1] == L':') {
    unixDir = unixDir.substr(2);
    for (auto& c : unixDir)
      if (c == L'\\') c = L'/';
  } else {
    // Another drive: Chromium cannot reach it; its own temporary folder then.
    unixDir = L"/tmp/velkor-webview2-downloads";
  }
  link->send("Browser.setDownloadBehavior",
             Json{{"behavior", "allowAndName"}, {"downloadPath", narrow(unixDir)}, {"eventsEnabled", true}});
  link->send("Target.setDiscoverTargets", Json{{"discover", true}}, [h, browser](const Json&, const Json& e) {
    if (!e.is_null()) {
      record("environment failed", Json{{"error", e}});
      h->Invoke(E_FAIL, nullptr);
      return;
    }
    auto environment = ComPtr<Environment>::adopt(new Environment(browser));
    h->Invoke(S_OK, environment.get());
  });
  return S_OK;
}

STDAPI CreateCoreWebView2Environment(ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  return CreateCoreWebView2EnvironmentWithOptions(nullptr, nullptr, nullptr, handler);
}

STDAPI GetAvailableCoreWebView2BrowserVersionString(PCWSTR browserFolder, LPWSTR* version) {
  (void)browserFolder;
  if (!version) return E_POINTER;
  // Without a browser to drive there is no runtime, as on a machine without one.
  if (env("VELKOR_TEST_WEBVIEW2_CDP").empty()) {
    *version = nullptr;
    return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  }
  *version = coString(L"120.0.0.0");
  return S_OK;
}

STDAPI CompareBrowserVersions(PCWSTR a, PCWSTR b, int* result) {
  if (!a || !b || !result) return E_INVALIDARG;
  const wchar_t *p = a, *q = b;
  *result = 0;
  while ((*p || *q) && *result == 0) {
    wchar_t* end = nullptr;
    const unsigned long x = *p ? std::wcstoul(p, &end, 10) : 0;
    p = *p ? end : p;
    const unsigned long y = *q ? std::wcstoul(q, &end, 10) : 0;
    q = *q ? end : q;
    *result = x < y ? -1 : x > y ? 1 : 0;
    if (*p == L'.') ++p;
    if (*q == L'.') ++q;
    if ((*p && !iswdigit(*p)) || (*q && !iswdigit(*q))) break;
  }
  return S_OK;
}
