// The stand-in WebView2 runtime driven as the client drives it, checked from
// the browser's side over a DevTools connection of the test's own. Run by
// run_standin_tests.py, which starts Chromium and sets
// VELKOR_TEST_WEBVIEW2_CDP, VELKOR_TEST_WEBVIEW2_RECORD and VELKOR_TEST_STANDIN_DLL.
// Winsock (the DevTools link) before windows.h.
#include "cdp_link.h"

#include <gtest/gtest.h>
#include <shlwapi.h>

#include <thread>

#include "com_support.h"

namespace velkor::standin {
namespace {

using CreateFn = HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                                          ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);
using VersionFn = HRESULT(STDAPICALLTYPE*)(PCWSTR, LPWSTR*);
using CompareFn = HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, int*);

constexpr const wchar_t* kOrigin = L"https://test.velkor.invalid/";

std::string envVar(const char* name) {
  char buf[2048];
  // With too small a buffer the call returns the size it needs, terminator included, so a result
  // of 2048 or more means nothing usable was copied. Unset, empty and overlong values all come
  // back as an empty string.
  const DWORD n = GetEnvironmentVariableA(name, buf, sizeof buf);
  return n && n < sizeof buf ? std::string(buf, n) : std::string();
}

// A handler object whose Invoke calls `fn`.
template <class Interface, class... Args>
class Handler final : public Interface {
 public:
  // The count starts at 1, and that first reference belongs to whoever ran new. handler() hands it
  // straight to a ComPtr.
  explicit Handler(std::function<HRESULT(Args...)> fn) : fn_(std::move(fn)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    // Just IUnknown and the one handler interface are answered, so a caller that probes for
    // something else gets E_NOINTERFACE and a null pointer.
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, __uuidof(Interface))) {
      *out = this;
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The new count is kept in a local because the object may be gone after the next line, when
    // refs can no longer be read.
    const ULONG n = --refs;
    if (!n) delete this;
    return n;
  }
  // The arguments are passed on as they came. Interface pointers among them are lent for the
  // length of the call, so a function that wants to keep one stores it in a ComPtr.
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return fn_(args...); }
  // Public so that a test can read how many references are held.
  // CompletionsAndEventsRunLaterOnTheCreatorThread uses it to see when the view takes and drops a
  // handler.
  std::atomic<ULONG> refs{1};

 private:
  std::function<HRESULT(Args...)> fn_;
};

// Interface and Args are spelled out by the caller and F is deduced. Args must match the
// parameters of the interface's Invoke exactly, or the override in Handler does not compile.
template <class Interface, class... Args, class F>
ComPtr<Interface> handler(F&& fn) {
  return ComPtr<Interface>::adopt(new Handler<Interface, Args...>(std::function<HRESULT(Args...)>(std::forward<F>(fn))));
}

// Runs this thread's messages until `done` or the time is up.
bool pump(const std::function<bool()>& done, DWORD ms = 10000) {
  // Completions and events reach this thread through its message queue, so a plain sleep would
  // never see them. The condition is tested before the clock, which lets one that is already true
  // succeed even when no time is left.
  const ULONGLONG end = GetTickCount64() + ms;
  while (!done()) {
    if (GetTickCount64() > end) return false;
    // The wait ends after 20 ms even without a message, because some conditions change with no
    // message at all, such as a new line in the record file.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
    MSG msg;
    // The queue is emptied completely before the next wait. MsgWaitForMultipleObjects wakes for
    // new input, and a message left over from an earlier look would not count as new.
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
  return true;
}

void settle(DWORD ms) {
  // The condition never holds, so the full time passes with messages still being handled. Tests
  // use this to give an unwanted event its chance to arrive before they check that it did not.
  pump([] { return false; }, ms);
}

// Takes ownership of a string the callee allocated with the COM allocator. Null gives an empty
// string, and CoTaskMemFree accepts null, so getters that left their out pointer untouched need no
// special case.
std::string take(LPWSTR s) {
  std::string out = s ? narrow(s) : "";
  CoTaskMemFree(s);
  return out;
}

std::vector<Json> recordLines() {
  std::vector<Json> lines;
  // The file is opened and read from the start at each call, so a caller sees what has been
  // written up to now. A file that is not there yet counts as no lines.
  FILE* f = _wfopen(widen(envVar("VELKOR_TEST_WEBVIEW2_RECORD")).c_str(), L"rb");
  if (!f) return lines;
  char buf[65536];
  while (fgets(buf, sizeof buf, f)) {
    auto j = json::parse(buf);
    // A line that does not parse, such as one still being written, is left out rather than failing
    // the test. Callers that poll find it complete on a later read.
    if (j.ok()) lines.push_back(j.value);
  }
  fclose(f);
  return lines;
}

// The page's content, answered through WebResourceRequested.
struct Resource {
  // The defaults describe an ordinary HTML page, so most tests fill in the body alone. Several
  // headers go into the one string with CRLF between them.
  int status = 200;
  std::wstring headers = L"Content-Type: text/html";
  std::string body;
};

// The fixture for all tests here. The DLL and the dispatcher are shared by the suite, while the
// parent window, the COM objects and the DevTools link belong to one test. open() has to come
// before load() and eval(): it makes the view they use and finds the target eval() attaches to.
// Tests steer the pages through resources_, which is consulted at each request.
class StandIn : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    module_ = LoadLibraryW(widen(envVar("VELKOR_TEST_STANDIN_DLL")).c_str());
    ASSERT_NE(module_, nullptr) << "VELKOR_TEST_STANDIN_DLL=" << envVar("VELKOR_TEST_STANDIN_DLL");
    // One dispatcher, made on the test thread, serves the DevTools link of each test. The replies
    // are waited for with pump() on this same thread.
    dispatcher_ = std::make_shared<Dispatcher>();
  }

  void SetUp() override {
    // A failed ASSERT in SetUpTestSuite returns from that function alone, so the module is checked
    // again before its exports are looked up.
    ASSERT_NE(module_, nullptr);
    // The detour through void* is there because GCC and Clang warn about a direct cast between
    // unlike function pointer types.
    create_ = reinterpret_cast<CreateFn>(reinterpret_cast<void*>(GetProcAddress(module_, "CreateCoreWebView2EnvironmentWithOptions")));
    // Created without WS_VISIBLE, so the parent starts hidden. Tests that depend on the window
    // being on screen, such as those about hangs, call ShowWindow themselves.
    parent_ = CreateWindowExW(0, L"STATIC", L"standin-test", WS_OVERLAPPEDWINDOW, 0, 0, 800, 600, nullptr, nullptr,
                              nullptr, nullptr);
  }

  void TearDown() override {
    // Close() makes the view let go of its handlers. Many of them refer to locals of the test
    // body, which has returned by now, so this comes before messages are handled again. A test
    // that failed early, or gave up its controller, has none to close.
    if (controller_) controller_->Close();
    webview_ = ComPtr<ICoreWebView2>();
    controller_ = ComPtr<ICoreWebView2Controller>();
    environment_ = ComPtr<ICoreWebView2Environment>();
    DestroyWindow(parent_);
    page_.reset();
  }

  // A new environment, waited for; its creation's result.
  HRESULT makeEnvironment(ComPtr<ICoreWebView2Environment>& out) {
    // E_PENDING stands for "the handler has not run yet". It is a failure code, so a creation that
    // never completes still fails the caller's ASSERT_HRESULT_SUCCEEDED.
    HRESULT result = E_PENDING;
    const HRESULT hr = create_(nullptr, nullptr, nullptr,
        handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT, ICoreWebView2Environment*>(
            [&](HRESULT done, ICoreWebView2Environment* env) {
              result = done;
              out = env;
              return S_OK;
            }).get());
    // When the call itself is refused, no completion is awaited and its code is returned at once.
    // Otherwise the handler's result is the answer, or E_PENDING if the wait runs out.
    if (FAILED(hr)) return hr;
    return pump([&] { return result != E_PENDING; }) ? result : E_PENDING;
  }

  // An environment, a controller and its view, with the test's pages served.
  void open() {
    // A failed ASSERT leaves open() but not the test that called it, which is why callers wrap it
    // in ASSERT_NO_FATAL_FAILURE.
    ASSERT_HRESULT_SUCCEEDED(makeEnvironment(environment_));
    // Both handler lambdas below work on locals or members by reference, so the function stays
    // here pumping until the result has changed from E_PENDING.
    HRESULT ctlResult = E_PENDING;
    ASSERT_HRESULT_SUCCEEDED(environment_->CreateCoreWebView2Controller(parent_,
        handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT, ICoreWebView2Controller*>(
            [&](HRESULT hr, ICoreWebView2Controller* c) {
              ctlResult = hr;
              controller_ = c;
              return S_OK;
            }).get()));
    ASSERT_TRUE(pump([&] { return ctlResult != E_PENDING; }));
    ASSERT_HRESULT_SUCCEEDED(ctlResult);
    ASSERT_HRESULT_SUCCEEDED(controller_->get_CoreWebView2(webview_.put()));
    // RecordsWhatAHeadlessBrowserCannotShow looks for exactly this size, 640 by 480, in the
    // record.
    ASSERT_HRESULT_SUCCEEDED(controller_->put_Bounds(RECT{0, 0, 640, 480}));
    // WebResourceRequested is raised just for addresses that match a filter, so without this the
    // handler below would not run and the pages would fail to load.
    webview_->AddWebResourceRequestedFilter(L"https://test.velkor.invalid/*", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
    EventRegistrationToken token;
    webview_->add_WebResourceRequested(
        handler<ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs*>(
            [this](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
              ComPtr<ICoreWebView2WebResourceRequest> request;
              args->get_Request(request.put());
              LPWSTR uri = nullptr;
              request->get_Uri(&uri);
              std::wstring path = widen(take(uri)).substr(wcslen(kOrigin));
              // The map is read when the request comes in, not when the handler is registered. A
              // test may therefore add or replace pages after open(), as
              // HostMessagesReachOnlyTheDocumentCurrentWhenPosted does.
              auto it = resources_.find(path);
              if (it == resources_.end()) return S_OK;  // to the network, which fails for .invalid
              // SHCreateMemStream copies the bytes, so the entry in resources_ may change once the
              // stream exists.
              IStream* body = SHCreateMemStream(reinterpret_cast<const BYTE*>(it->second.body.data()),
                                                UINT(it->second.body.size()));
              ComPtr<ICoreWebView2WebResourceResponse> response;
              environment_->CreateWebResourceResponse(body, it->second.status, L"Reason", it->second.headers.c_str(),
                                                      response.put());
              // Gives up the reference that came with the new stream. The body is read after this
              // handler has returned, so the response must be holding a reference of its own.
              body->Release();
              args->put_Response(response.get());
              return S_OK;
            }).get(),
        &token);
    target_ = lastRecord("target").value("id", "");
    ASSERT_FALSE(target_.empty());
  }

  // Navigates to `path` and waits for NavigationCompleted.
  void load(const std::wstring& path) {
    // The handler's arguments are not looked at, so a navigation that ended in an error page
    // counts as completed too. Tests check the content through eval().
    bool completed = false;
    EventRegistrationToken token;
    webview_->add_NavigationCompleted(
        handler<ICoreWebView2NavigationCompletedEventHandler, ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs*>(
            [&](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs*) {
              completed = true;
              return S_OK;
            }).get(),
        &token);
    ASSERT_HRESULT_SUCCEEDED(webview_->Navigate((kOrigin + path).c_str()));
    ASSERT_TRUE(pump([&] { return completed; }));
    // The handler writes to a local of this function, so it must be gone before the function
    // returns; a later navigation would otherwise call it.
    webview_->remove_NavigationCompleted(token);
  }

  // open() and the test page, whose own script notes what ran before it.
  void openPage(const std::string& extraScript = "") {
    // The page keeps its evidence in globals that eval() reads back: __order for the order of
    // scripts, __got for host messages, __vis for visibility changes. This assignment replaces an
    // index.html set earlier, so tests with a page of their own call open() and load() instead.
    // extraScript lands inside the same script element and must be plain JavaScript.
    resources_[L"index.html"].body =
        "<!doctype html><title>t</title><script>window.__order = (window.__order || []).concat('page');"
        "window.__got = []; chrome.webview.addEventListener('message', (e) => window.__got.push(e.data));"
        "window.__vis = 0; document.addEventListener('visibilitychange', () => window.__vis++);" +
        extraScript + "</script>";
    open();
    load(L"index.html");
  }

  // Registers a handler for an event of the base ICoreWebView2 interface, whose add method is
  // passed as a member pointer. Events that came with later interfaces, such as DOMContentLoaded
  // on ICoreWebView2_2, are registered by hand. The returned token may be ignored when the handler
  // is to stay until the view closes.
  template <class Interface, class Args, class F>
  EventRegistrationToken on(HRESULT (STDMETHODCALLTYPE ICoreWebView2::*add)(Interface*, EventRegistrationToken*), F&& fn) {
    EventRegistrationToken token{};
    (webview_.get()->*add)(handler<Interface, ICoreWebView2*, Args*>(std::forward<F>(fn)).get(), &token);
    return token;
  }

  Json lastRecord(const std::string& call) {
    auto lines = recordLines();
    // Searched from the end, since the same call may be recorded many times and the tests care
    // about the latest.
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
      if ((*it)["call"] == call) return *it;
    // An empty object rather than null lets callers chain value() with a default, or use empty()
    // to check that nothing was recorded.
    return Json::object();
  }

  // The page's value of `expression` (awaited), through the test's own connection.
  Json eval(const std::string& expression, DWORD ms = 10000) {
    if (!page_) {
      std::string ws, error;
      EXPECT_TRUE(browserSocketUrl(envVar("VELKOR_TEST_WEBVIEW2_CDP"), ws, error)) << error;
      page_ = CdpLink::open(ws, dispatcher_, error);
      EXPECT_TRUE(page_) << error;
      if (!page_) return Json();
      bool attached = false;
      // With flatten the session shares the browser's socket, and commands reach the page by
      // carrying the session id. Commands sent without it, like Target.getTargets, go to the
      // browser itself.
      page_->send("Target.attachToTarget", Json{{"targetId", target_}, {"flatten", true}}, [&](const Json& r, const Json&) {
        session_ = r.value("sessionId", "");
        attached = true;
      });
      pump([&] { return attached; });
    }
    bool done = false;
    Json value;
    // returnByValue brings back the JSON value itself instead of a remote reference, and
    // awaitPromise waits for a promise first, so a test can evaluate a whole fetch chain and
    // compare its outcome.
    page_->send("Runtime.evaluate", Json{{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}},
                [&](const Json& r, const Json& e) {
                  // A protocol error, undefined and JavaScript null all end up as a null Json. The
                  // refused prompt in DefaultDialogsStayOpenOthersGoToTheHost relies on this when
                  // it compares with Json().
                  if (e.is_null() && r.contains("result")) value = r["result"].value("value", Json());
                  done = true;
                },
                session_);
    // No answer in time is a non-fatal failure that names the expression, and the caller gets
    // null. Because this pumps, events of the view may be handled while an evaluation is under
    // way.
    EXPECT_TRUE(pump([&] { return done; }, ms)) << expression;
    return value;
  }

  void sendPage(const std::string& method) {
    eval("1");  // attaches
    page_->send(method, Json::object(), nullptr, session_);
  }

  // Loaded once for the suite and not freed, so function pointers taken from it hold for all
  // tests.
  static inline HMODULE module_ = nullptr;
  static inline std::shared_ptr<Dispatcher> dispatcher_;
  CreateFn create_ = nullptr;
  HWND parent_ = nullptr;
  ComPtr<ICoreWebView2Environment> environment_;
  ComPtr<ICoreWebView2Controller> controller_;
  ComPtr<ICoreWebView2> webview_;
  // Keyed by the path without its leading slash, for example index.html.
  std::map<std::wstring, Resource> resources_;
  // target_ is read from the record by open(), and session_ is set when eval() first attaches. The
  // session id has meaning only on the connection in page_.
  std::string target_, session_;
  std::shared_ptr<CdpLink> page_;
};

TEST_F(StandIn, ExportsAnswerVersionsAsARuntimeWould) {
  auto version = reinterpret_cast<VersionFn>(reinterpret_cast<void*>(GetProcAddress(module_, "GetAvailableCoreWebView2BrowserVersionString")));
  auto compare = reinterpret_cast<CompareFn>(reinterpret_cast<void*>(GetProcAddress(module_, "CompareBrowserVersions")));
  // CreateCoreWebView2Environment is only checked for being exported. The tests here create
  // environments through the variant with options.
  ASSERT_TRUE(version && compare && GetProcAddress(module_, "CreateCoreWebView2Environment"));
  LPWSTR v = nullptr;
  ASSERT_HRESULT_SUCCEEDED(version(nullptr, &v));
  EXPECT_EQ(take(v), "120.0.0.0");
  struct Case {
    const wchar_t *a, *b;
    int expected;
  } cases[] = {{L"120.0.0.0", L"94.0.992.31", 1}, {L"94.0.992.31", L"120.0.0.0", -1}, {L"1.2.3.4", L"1.2.3.4", 0},
               {L"1.2.10.0", L"1.2.9.0", 1}};
  for (auto& c : cases) {
    // 99 is none of the expected results, so a call that succeeds without writing its answer is
    // still caught.
    int r = 99;
    EXPECT_HRESULT_SUCCEEDED(compare(c.a, c.b, &r));
    EXPECT_EQ(r, c.expected) << narrow(c.a) << " vs " << narrow(c.b);
  }
}

TEST_F(StandIn, CompletionsAndEventsRunLaterOnTheCreatorThread) {
  const DWORD me = GetCurrentThreadId();
  // Each flag notes whether any call of the handler ran inside the call that caused it.
  bool inCall = true, envOnThread = false, envInsideCall = false;
  HRESULT envResult = E_PENDING;
  // The data folder is passed here just to be found again in the record. The other tests pass
  // null.
  ASSERT_HRESULT_SUCCEEDED(create_(nullptr, L"C:\\velkor-test-data", nullptr,
      handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT, ICoreWebView2Environment*>(
          [&](HRESULT hr, ICoreWebView2Environment* env) {
            envResult = hr;
            envOnThread = GetCurrentThreadId() == me;
            // Or-ed in, so a later call outside cannot cover up an earlier one that came too soon.
            envInsideCall |= inCall;
            environment_ = env;
            return S_OK;
          }).get()));
  // From here on a callback is legitimate. Messages are not handled between the create call and
  // this line, so a callback that saw inCall as true ran inside the call itself.
  inCall = false;
  ASSERT_TRUE(pump([&] { return envResult != E_PENDING; }));
  EXPECT_TRUE(envOnThread);
  EXPECT_FALSE(envInsideCall);
  // COM calls the first single-threaded apartment of a process the main one, and the suite's
  // thread entered it in SetUpTestSuite.
  EXPECT_EQ(lastRecord("environment created").value("apartment", ""), "MAINSTA");
  EXPECT_EQ(lastRecord("environment created").value("userDataFolder", ""), "C:\\velkor-test-data");

  inCall = true;
  bool ctlInsideCall = false, ctlOnThread = false, haveController = false;
  ASSERT_HRESULT_SUCCEEDED(environment_->CreateCoreWebView2Controller(parent_,
      handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT, ICoreWebView2Controller*>(
          [&](HRESULT, ICoreWebView2Controller* c) {
            ctlInsideCall |= inCall;
            ctlOnThread = GetCurrentThreadId() == me;
            controller_ = c;
            haveController = true;
            return S_OK;
          }).get()));
  inCall = false;
  ASSERT_TRUE(pump([&] { return haveController; }));
  EXPECT_FALSE(ctlInsideCall);
  EXPECT_TRUE(ctlOnThread);
  ASSERT_HRESULT_SUCCEEDED(controller_->get_CoreWebView2(webview_.put()));

  // A script's completion and a navigation's events: none inside the call.
  inCall = true;
  bool scriptInside = false, startingInside = false;
  int scriptCalls = 0;
  std::wstring scriptId;
  webview_->AddScriptToExecuteOnDocumentCreated(L"1",
      handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, HRESULT, LPCWSTR>([&](HRESULT, LPCWSTR id) {
        scriptInside |= inCall;
        ++scriptCalls;
        // A null id becomes an empty string, and the wait below asks for a non-empty one, so a
        // completion without an id fails the test.
        scriptId = id ? id : L"";
        return S_OK;
      }).get());
  int starting = 0;
  EventRegistrationToken token;
  // Kept in a named pointer, unlike most handlers here, because its reference count is examined
  // further down.
  auto onStart = handler<ICoreWebView2NavigationStartingEventHandler, ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs*>(
      [&](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs*) {
        startingInside |= inCall;
        EXPECT_EQ(GetCurrentThreadId(), me);
        ++starting;
        return S_OK;
      });
  webview_->add_NavigationStarting(onStart.get(), &token);
  // This test does not call open(), so no page is served at this address. That does not matter,
  // since just the start of the navigation is awaited.
  webview_->Navigate(L"https://test.velkor.invalid/none");
  inCall = false;
  EXPECT_TRUE(pump([&] { return starting > 0 && !scriptId.empty(); }));
  EXPECT_FALSE(scriptInside);
  EXPECT_EQ(scriptCalls, 1);
  EXPECT_FALSE(startingInside);
  // The view holds the handler until it is removed, then lets it go.
  auto* raw = static_cast<Handler<ICoreWebView2NavigationStartingEventHandler, ICoreWebView2*,
                                  ICoreWebView2NavigationStartingEventArgs*>*>(onStart.get());
  // One reference is held by onStart and one by the view. Removing the handler must bring the
  // count back to 1, and so must closing the view.
  EXPECT_EQ(raw->refs.load(), 2u);
  webview_->remove_NavigationStarting(token);
  EXPECT_EQ(raw->refs.load(), 1u);
  // Kept again, then let go when the view closes.
  webview_->add_NavigationStarting(onStart.get(), &token);
  EXPECT_EQ(raw->refs.load(), 2u);
  controller_->Close();
  EXPECT_EQ(raw->refs.load(), 1u);
}

TEST_F(StandIn, ApartmentOtherThanSingleThreadedIsRefused) {
  HRESULT result = S_OK;
  bool called = false;
  // The refusal depends on the apartment of the calling thread, so the call is made on a fresh
  // thread that joins the multithreaded one. The join comes before the results are read, since the
  // thread writes to locals here.
  std::thread([&] {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    result = create_(nullptr, nullptr, nullptr,
        handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT, ICoreWebView2Environment*>(
            [&](HRESULT, ICoreWebView2Environment*) {
              called = true;
              return S_OK;
            }).get());
    // Pumps on the thread that made the call, where a mistaken completion would be delivered.
    settle(300);
    CoUninitialize();
  }).join();
  EXPECT_EQ(result, RPC_E_CHANGED_MODE);
  EXPECT_FALSE(called);
  // The refused attempt is recorded under the same name as a successful one, with the apartment it
  // came from.
  EXPECT_EQ(lastRecord("environment created").value("apartment", ""), "MTA");
}

TEST_F(StandIn, HostMessagesArriveAsTheParsedValue) {
  ASSERT_NO_FATAL_FAILURE(openPage());
  // One of each JSON kind that matters: object, array, string, number and null. The page must get
  // the parsed value, so "text" arrives as a string without its quotes.
  const char* cases[] = {R"({"kind":"answer","id":1,"envelope":{"ok":true}})", "[1,2,3]", R"("text")", "42", "null"};
  for (const char* json : cases) ASSERT_HRESULT_SUCCEEDED(webview_->PostWebMessageAsJson(widen(json).c_str())) << json;
  ASSERT_HRESULT_SUCCEEDED(webview_->PostWebMessageAsString(L"plain"));
  // Not JSON: refused, and nothing reaches the page.
  EXPECT_EQ(webview_->PostWebMessageAsJson(L"{not json"), E_INVALIDARG);
  Json got;
  // Five JSON messages and one plain string make 6. Each test of the condition is a round trip to
  // the page, since the messages may still be on their way.
  ASSERT_TRUE(pump([&] { return (got = eval("window.__got")).size() == 6; })) << got.dump();
  // Both sides go through the same dump, so spacing in the literals makes no difference.
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(json::dump(got[i]), json::dump(json::parse(cases[i]).value)) << i;
  EXPECT_EQ(got[5], "plain");
}

TEST_F(StandIn, PageMessagesReachWebMessageReceived) {
  ASSERT_NO_FATAL_FAILURE(openPage());
  struct Got {
    HRESULT asString;
    std::string text, json, source;
  };
  std::vector<Got> got;
  on<ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2WebMessageReceivedEventArgs>(
      &ICoreWebView2::add_WebMessageReceived, [&](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
        LPWSTR text = nullptr, json = nullptr, source = nullptr;
        Got g;
        // Succeeds only when the page posted a string. For other values it gives E_INVALIDARG and
        // text stays null, which take() turns into the empty string the cases expect.
        g.asString = args->TryGetWebMessageAsString(&text);
        args->get_WebMessageAsJson(&json);
        args->get_Source(&source);
        g.text = take(text);
        g.json = take(json);
        g.source = take(source);
        got.push_back(g);
        return S_OK;
      });
  struct Case {
    const char* post;
    HRESULT asString;
    // The JSON form is there for each kind of value, and a posted string keeps its quotes in it:
    // hello as text, "hello" as JSON.
    const char *text, *json;
  } cases[] = {{"'hello'", S_OK, "hello", R"("hello")"},
               {"{a: 1}", E_INVALIDARG, "", R"({"a":1})"},
               {"7", E_INVALIDARG, "", "7"},
               {"['x']", E_INVALIDARG, "", R"(["x"])"}};
  // Posted one after another, each evaluation finished before the next, so got can be compared
  // with cases by index. The trailing 1 gives the evaluation a plain result.
  for (auto& c : cases) eval(std::string("chrome.webview.postMessage(") + c.post + "); 1");
  ASSERT_TRUE(pump([&] { return got.size() == std::size(cases); })) << got.size();
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(got[i].asString, cases[i].asString) << cases[i].post;
    EXPECT_EQ(got[i].text, cases[i].text) << cases[i].post;
    EXPECT_EQ(got[i].json, cases[i].json) << cases[i].post;
    EXPECT_EQ(got[i].source, "https://test.velkor.invalid/index.html");
  }
}

TEST_F(StandIn, FilteredRequestsAreAnsweredFromTheClientsResponse) {
  // Set before openPage(), which replaces the index.html entry alone. The unusual status 201 and
  // the extra header show that the page receives the client's values and not defaults.
  resources_[L"data"] = Resource{201, L"Content-Type: text/plain\r\nX-Velkor: yes\r\n", "payload"};
  ASSERT_NO_FATAL_FAILURE(openPage());
  // "Reason" is the status text open() gives to each response it makes.
  EXPECT_EQ(eval("fetch('/data').then(async (r) => [r.status, r.statusText, r.headers.get('x-velkor'), await r.text()])"),
            Json::parse(R"([201, "Reason", "yes", "payload"])"));
  // No response given: the request goes to the network, where .invalid never resolves.
  EXPECT_EQ(eval("fetch('/missing').then(() => 'loaded', (e) => e.name)"), "TypeError");
}

TEST_F(StandIn, DocumentCreatedScriptsRunBeforeThePageEveryTime) {
  // This page has just the script that adds "page", so the expected list shows what ran before it.
  // window is new for each document, so a reload must give the same two entries and not four.
  resources_[L"index.html"].body = "<script>window.__order = (window.__order || []).concat('page');</script>";
  ASSERT_NO_FATAL_FAILURE(open());
  // No completion handler is given, and the script must still apply to the load that follows. The
  // typeof shows that chrome.webview is already there when such a script runs.
  webview_->AddScriptToExecuteOnDocumentCreated(
      L"window.__order = (window.__order || []).concat(typeof chrome.webview.postMessage + ' created');", nullptr);
  ASSERT_NO_FATAL_FAILURE(load(L"index.html"));
  const Json expected = Json::parse(R"(["function created", "page"])");
  EXPECT_EQ(eval("window.__order"), expected);
  bool completed = false;
  auto token = on<ICoreWebView2NavigationCompletedEventHandler, ICoreWebView2NavigationCompletedEventArgs>(
      &ICoreWebView2::add_NavigationCompleted, [&](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs*) {
        completed = true;
        return S_OK;
      });
  ASSERT_HRESULT_SUCCEEDED(webview_->Reload());
  ASSERT_TRUE(pump([&] { return completed; }));
  webview_->remove_NavigationCompleted(token);
  EXPECT_EQ(eval("window.__order"), expected);
  EXPECT_FALSE(lastRecord("Reload").empty());
}

// A variable of the stand-in's set for one test, then as it was.
class Knob {
 public:
  // The name is kept as a pointer, so it must outlive the object; the tests pass literals. Each
  // test declares its knobs before it creates an environment, so the setting is in place from the
  // start.
  Knob(const wchar_t* name, const wchar_t* value) : name_(name) {
    wchar_t buf[1024];
    const DWORD n = GetEnvironmentVariableW(name, buf, 1024);
    // An unset and an empty variable both return 0 and count as not set before.
    had_ = n > 0 && n < 1024;
    if (had_) before_.assign(buf, n);
    SetEnvironmentVariableW(name, value);
  }
  // A null value removes the variable, which is how one that was not set before is restored.
  ~Knob() { SetEnvironmentVariableW(name_, had_ ? before_.c_str() : nullptr); }

 private:
  const wchar_t* name_;
  std::wstring before_;
  bool had_ = false;
};

TEST_F(StandIn, ScriptsApplyOnlyToNavigationsAfterTheirCompletion) {
  // The delay must be longer than the first load takes. Only then does that load finish while the
  // script is still pending, which the check on completed confirms.
  Knob delay(L"VELKOR_TEST_WEBVIEW2_SCRIPT_DELAY_MS", L"700");
  resources_[L"index.html"].body = "<script>window.__order = (window.__order || []).concat('page');</script>";
  ASSERT_NO_FATAL_FAILURE(open());
  bool completed = false;
  webview_->AddScriptToExecuteOnDocumentCreated(L"window.__order = (window.__order || []).concat('created');",
      handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, HRESULT, LPCWSTR>([&](HRESULT, LPCWSTR) {
        completed = true;
        return S_OK;
      }).get());
  // Navigating at once does not wait for the script.
  ASSERT_NO_FATAL_FAILURE(load(L"index.html"));
  EXPECT_FALSE(completed);
  EXPECT_EQ(eval("window.__order"), Json::parse(R"(["page"])"));
  ASSERT_TRUE(pump([&] { return completed; }));
  ASSERT_NO_FATAL_FAILURE(load(L"index.html"));
  EXPECT_EQ(eval("window.__order"), Json::parse(R"(["created", "page"])"));
}

TEST_F(StandIn, CreationFailsOnDemandThroughItsHandler) {
  // Each entry names what fails, which attempt, and the result. With these two, the second
  // environment fails with 0x80004004, which is E_ABORT, and the second controller with
  // 0x8007139F, which is ERROR_INVALID_STATE as an HRESULT. The first and third attempts succeed.
  Knob fail(L"VELKOR_TEST_WEBVIEW2_FAIL", L"environment:2:0x80004004,controller:2:0x8007139F");
  auto environment = [&] {
    HRESULT result = E_PENDING;
    // The call itself still succeeds; the failure arrives through the handler, as a result paired
    // with a null object.
    EXPECT_HRESULT_SUCCEEDED(create_(nullptr, nullptr, nullptr,
        handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT, ICoreWebView2Environment*>(
            [&](HRESULT hr, ICoreWebView2Environment* env) {
              result = hr;
              // A failed attempt must not wipe out the environment kept from an earlier one.
              if (env) environment_ = env;
              EXPECT_EQ(env != nullptr, SUCCEEDED(hr));
              return S_OK;
            }).get()));
    EXPECT_TRUE(pump([&] { return result != E_PENDING; }));
    return result;
  };
  auto controller = [&] {
    HRESULT result = E_PENDING;
    EXPECT_HRESULT_SUCCEEDED(environment_->CreateCoreWebView2Controller(parent_,
        handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT, ICoreWebView2Controller*>(
            [&](HRESULT hr, ICoreWebView2Controller* c) {
              result = hr;
              EXPECT_EQ(c != nullptr, SUCCEEDED(hr));
              // Closed on the spot, since just the creation is of interest. controller_ stays
              // empty, so TearDown has nothing to close.
              if (c) c->Close();
              return S_OK;
            }).get()));
    EXPECT_TRUE(pump([&] { return result != E_PENDING; }));
    return result;
  };
  EXPECT_EQ(environment(), S_OK);
  EXPECT_EQ(environment(), E_ABORT);
  EXPECT_EQ(environment(), S_OK);
  EXPECT_EQ(controller(), S_OK);
  EXPECT_EQ(controller(), HRESULT_FROM_WIN32(ERROR_INVALID_STATE));
  EXPECT_EQ(controller(), S_OK);
  EXPECT_EQ(lastRecord("controller failed").value("error", ""), "0x8007139F");
}

TEST_F(StandIn, AnOlderRuntimeLacksInterfacesAndOffersAnUpdate) {
  // The list names single interfaces. _12 and _2 must still be answered, so leaving out a newer
  // one does not take the older ones with it.
  Knob without(L"VELKOR_TEST_WEBVIEW2_WITHOUT", L"ICoreWebView2_19,ICoreWebView2_13");
  Knob update(L"VELKOR_TEST_WEBVIEW2_NEW_VERSION_AFTER_MS", L"300");
  ASSERT_NO_FATAL_FAILURE(open());
  struct Case {
    IID iid;
    const char* name;
    bool there;
  } cases[] = {{__uuidof(ICoreWebView2_19), "_19", false}, {__uuidof(ICoreWebView2_13), "_13", false},
               {__uuidof(ICoreWebView2_12), "_12", true}, {__uuidof(ICoreWebView2_2), "_2", true}};
  for (auto& c : cases) {
    ComPtr<IUnknown> got;
    // Both the code and the pointer are checked: a refusal must also leave the pointer null.
    EXPECT_EQ(webview_->QueryInterface(c.iid, reinterpret_cast<void**>(got.put())), c.there ? S_OK : E_NOINTERFACE) << c.name;
    EXPECT_EQ(bool(got), c.there) << c.name;
  }
  int offered = 0;
  EventRegistrationToken token;
  ASSERT_HRESULT_SUCCEEDED(environment_->add_NewBrowserVersionAvailable(
      handler<ICoreWebView2NewBrowserVersionAvailableEventHandler, ICoreWebView2Environment*, IUnknown*>(
          [&](ICoreWebView2Environment* sender, IUnknown*) {
            EXPECT_EQ(sender, environment_.get());
            ++offered;
            return S_OK;
          }).get(),
      &token));
  EXPECT_TRUE(pump([&] { return offered > 0; }, 3000));
  // More than twice the 300 ms of the knob, so an offer that repeated would be counted.
  settle(700);
  EXPECT_EQ(offered, 1);

  // An environment made after the update runs it: there is nothing newer to announce.
  ComPtr<ICoreWebView2Environment> newer;
  ASSERT_HRESULT_SUCCEEDED(makeEnvironment(newer));
  ASSERT_HRESULT_SUCCEEDED(newer->add_NewBrowserVersionAvailable(
      handler<ICoreWebView2NewBrowserVersionAvailableEventHandler, ICoreWebView2Environment*, IUnknown*>(
          [&](ICoreWebView2Environment*, IUnknown*) {
            ++offered;
            return S_OK;
          }).get(),
      &token));
  // Again well over 300 ms. offered is shared by both handlers, so a value still at 1 means
  // neither was called since.
  settle(1000);
  EXPECT_EQ(offered, 1);
}

TEST_F(StandIn, UnresponsiveOnlyWhileTheWindowShowsAndAgainWhileItLasts) {
  Knob hang(L"VELKOR_TEST_WEBVIEW2_HANG_MS", L"400");
  ASSERT_NO_FATAL_FAILURE(openPage());
  // A copy of what the event's arguments say, with the time of arrival. The arguments are lent to
  // the handler, so it reads them out before it returns.
  struct Failure {
    COREWEBVIEW2_PROCESS_FAILED_KIND kind;
    COREWEBVIEW2_PROCESS_FAILED_REASON reason;
    int exitCode;
    std::string description;
    ULONGLONG at;
  };
  std::vector<Failure> failures;
  on<ICoreWebView2ProcessFailedEventHandler, ICoreWebView2ProcessFailedEventArgs>(
      &ICoreWebView2::add_ProcessFailed, [&](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
        Failure f{};
        args->get_ProcessFailedKind(&f.kind);
        ComPtr<ICoreWebView2ProcessFailedEventArgs2> args2;
        // The reason, exit code and description are on the second version of the arguments, which
        // has to be asked for.
        EXPECT_HRESULT_SUCCEEDED(
            args->QueryInterface(__uuidof(ICoreWebView2ProcessFailedEventArgs2), reinterpret_cast<void**>(args2.put())));
        if (args2) {
          args2->get_Reason(&f.reason);
          args2->get_ExitCode(&f.exitCode);
          LPWSTR d = nullptr;
          EXPECT_HRESULT_SUCCEEDED(args2->get_ProcessDescription(&d));
          f.description = take(d);
        }
        f.at = GetTickCount64();
        failures.push_back(f);
        return S_OK;
      });
  // The endless loop starts from a timer, so this evaluation can answer first. After it the page
  // never answers again, and eval() is of no more use in this test.
  eval("setTimeout(() => { for (;;) {} }, 0); 1");
  // Hidden: a hang no one can feel is not raised.
  settle(1200);
  EXPECT_TRUE(failures.empty());
  // Shows the window without activating it, which leaves the focus where it was.
  ShowWindow(parent_, SW_SHOWNOACTIVATE);
  ASSERT_TRUE(pump([&] { return failures.size() >= 2; }, 4000));
  for (auto& f : failures) {
    EXPECT_EQ(f.kind, COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE);
    EXPECT_EQ(f.reason, COREWEBVIEW2_PROCESS_FAILED_REASON_UNRESPONSIVE);
    // STILL_ACTIVE is what Windows reports for a process that has not ended: the renderer hangs
    // but is alive.
    EXPECT_EQ(f.exitCode, int(STILL_ACTIVE));
    EXPECT_EQ(f.description, "");
  }
  // Set below the 400 ms of the knob to leave room for timer granularity, yet high enough to tell
  // a repeated report from one event raised twice.
  EXPECT_GE(failures[1].at - failures[0].at, 300u);
  ComPtr<ICoreWebView2Environment11> env11;
  ASSERT_HRESULT_SUCCEEDED(
      environment_->QueryInterface(__uuidof(ICoreWebView2Environment11), reinterpret_cast<void**>(env11.put())));
  LPWSTR folder = nullptr;
  ASSERT_HRESULT_SUCCEEDED(env11->get_FailureReportFolderPath(&folder));
  EXPECT_FALSE(take(folder).empty());
}

TEST_F(StandIn, HostMessagesReachOnlyTheDocumentCurrentWhenPosted) {
  ASSERT_NO_FATAL_FAILURE(openPage());
  // The same page under a second name. Its script starts with an empty __got, so a message that
  // reaches the wrong document shows up there.
  resources_[L"second.html"] = resources_[L"index.html"];
  ASSERT_HRESULT_SUCCEEDED(webview_->PostWebMessageAsJson(L"\"first\""));
  EXPECT_TRUE(pump([&] { return eval("window.__got") == Json::parse(R"(["first"])"); }, 3000));
  // The old document is busy while the next one loads: a message posted now
  // is for the old one, never for its successor.
  eval("setTimeout(() => { const t = Date.now(); while (Date.now() - t < 1000) {} }, 0); 1");
  bool completed = false;
  auto token = on<ICoreWebView2NavigationCompletedEventHandler, ICoreWebView2NavigationCompletedEventArgs>(
      &ICoreWebView2::add_NavigationCompleted, [&](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs*) {
        completed = true;
        return S_OK;
      });
  ASSERT_HRESULT_SUCCEEDED(webview_->Navigate((std::wstring(kOrigin) + L"second.html").c_str()));
  ASSERT_HRESULT_SUCCEEDED(webview_->PostWebMessageAsJson(L"\"late\""));
  ASSERT_TRUE(pump([&] { return completed; }));
  webview_->remove_NavigationCompleted(token);
  // Leaves time for a message that was wrongly carried over to reach the new page.
  settle(300);
  // The path is checked together with the list, so an empty list from the wrong document cannot
  // pass.
  EXPECT_EQ(eval("location.pathname + ' ' + JSON.stringify(window.__got)"), "/second.html []");
  // The new document gets what is posted to it.
  ASSERT_HRESULT_SUCCEEDED(webview_->PostWebMessageAsJson(L"\"second\""));
  EXPECT_TRUE(pump([&] { return eval("window.__got") == Json::parse(R"(["second"])"); }, 3000));
}

TEST_F(StandIn, DefaultDialogsStayOpenOthersGoToTheHost) {
  ASSERT_NO_FATAL_FAILURE(openPage());
  ComPtr<ICoreWebView2Settings> settings;
  ASSERT_HRESULT_SUCCEEDED(webview_->get_Settings(settings.put()));
  // Off: the host decides, from the next document on.
  ASSERT_HRESULT_SUCCEEDED(settings->put_AreDefaultScriptDialogsEnabled(FALSE));
  bool accept = false;
  std::vector<COREWEBVIEW2_SCRIPT_DIALOG_KIND> kinds;
  on<ICoreWebView2ScriptDialogOpeningEventHandler, ICoreWebView2ScriptDialogOpeningEventArgs>(
      &ICoreWebView2::add_ScriptDialogOpening, [&](ICoreWebView2*, ICoreWebView2ScriptDialogOpeningEventArgs* args) {
        COREWEBVIEW2_SCRIPT_DIALOG_KIND kind;
        args->get_Kind(&kind);
        kinds.push_back(kind);
        // Set whether or not the dialog is accepted. The refused prompt must still give null, so
        // the text counts only along with Accept().
        if (kind == COREWEBVIEW2_SCRIPT_DIALOG_KIND_PROMPT) args->put_ResultText(L"typed");
        // Returning without Accept() refuses the dialog: confirm gives false and prompt gives
        // null.
        if (accept) args->Accept();
        return S_OK;
      });
  // The setting applies from the next document on, so the page is loaded again before dialogs are
  // tried.
  ASSERT_NO_FATAL_FAILURE(load(L"index.html"));
  struct Case {
    const char* call;
    bool accept;
    Json answer;
  } cases[] = {{"confirm('sure?')", true, true}, {"confirm('sure?')", false, false}, {"prompt('name', 'x')", true, "typed"},
               {"prompt('name', 'x')", false, Json()}};
  for (auto& c : cases) {
    accept = c.accept;
    EXPECT_EQ(eval(c.call), c.answer) << c.call << " " << c.accept;
  }
  EXPECT_EQ(kinds.size(), std::size(cases));
  // The defaults in these lookups are the opposite of what is expected, so a missing record fails
  // the check instead of passing by accident.
  EXPECT_EQ(lastRecord("dialog").value("open", true), false);

  // On (the default): the dialog stays open and the page waits behind it.
  ASSERT_HRESULT_SUCCEEDED(settings->put_AreDefaultScriptDialogsEnabled(TRUE));
  ASSERT_NO_FATAL_FAILURE(load(L"index.html"));
  kinds.clear();
  // alert blocks the page's script, so it runs from a timer and lets this evaluation answer first.
  eval("setTimeout(() => { window.__after = alert('hello'); }, 0); 1");
  ASSERT_TRUE(pump([&] { return lastRecord("dialog").value("open", false); }, 3000));
  EXPECT_EQ(lastRecord("dialog").value("message", ""), "hello");
  EXPECT_TRUE(kinds.empty());
  // Shared with the callback instead of captured by reference, because the reply may come when the
  // dialog goes away, after this test body has ended.
  auto answered = std::make_shared<bool>(false);
  page_->send("Runtime.evaluate", Json{{"expression", "1"}}, [answered](const Json&, const Json&) { *answered = true; },
              session_);
  // An evaluation normally answers far sooner than this, so no reply means that the page is really
  // held behind the dialog.
  settle(600);
  EXPECT_FALSE(*answered);
}

TEST_F(StandIn, NavigationEventsInTheDocumentedOrderWithTheirIds) {
  // A page without script, so that nothing but the navigation itself raises events.
  resources_[L"index.html"].body = "<!doctype html><p>page</p>";
  ASSERT_NO_FATAL_FAILURE(open());
  std::vector<std::string> seen;
  std::vector<std::string> uris;
  on<ICoreWebView2NavigationStartingEventHandler, ICoreWebView2NavigationStartingEventArgs>(
      &ICoreWebView2::add_NavigationStarting, [&](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* a) {
        UINT64 id = 0;
        a->get_NavigationId(&id);
        LPWSTR uri = nullptr;
        a->get_Uri(&uri);
        uris.push_back(take(uri));
        seen.push_back("starting " + std::to_string(id));
        return S_OK;
      });
  on<ICoreWebView2SourceChangedEventHandler, ICoreWebView2SourceChangedEventArgs>(
      &ICoreWebView2::add_SourceChanged, [&](ICoreWebView2*, ICoreWebView2SourceChangedEventArgs* a) {
        BOOL fresh = FALSE;
        a->get_IsNewDocument(&fresh);
        seen.push_back(fresh ? "source new" : "source same");
        return S_OK;
      });
  on<ICoreWebView2ContentLoadingEventHandler, ICoreWebView2ContentLoadingEventArgs>(
      &ICoreWebView2::add_ContentLoading, [&](ICoreWebView2*, ICoreWebView2ContentLoadingEventArgs* a) {
        UINT64 id = 0;
        a->get_NavigationId(&id);
        seen.push_back("content " + std::to_string(id));
        return S_OK;
      });
  // DOMContentLoaded belongs to ICoreWebView2_2, so on(), which takes members of the base
  // interface, cannot register it.
  ComPtr<ICoreWebView2_2> v2;
  ASSERT_HRESULT_SUCCEEDED(webview_->QueryInterface(__uuidof(ICoreWebView2_2), reinterpret_cast<void**>(v2.put())));
  EventRegistrationToken token;
  v2->add_DOMContentLoaded(handler<ICoreWebView2DOMContentLoadedEventHandler, ICoreWebView2*, ICoreWebView2DOMContentLoadedEventArgs*>(
                               [&](ICoreWebView2*, ICoreWebView2DOMContentLoadedEventArgs* a) {
                                 UINT64 id = 0;
                                 a->get_NavigationId(&id);
                                 seen.push_back("dom " + std::to_string(id));
                                 return S_OK;
                               }).get(),
                           &token);
  on<ICoreWebView2NavigationCompletedEventHandler, ICoreWebView2NavigationCompletedEventArgs>(
      &ICoreWebView2::add_NavigationCompleted, [&](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs* a) {
        UINT64 id = 0;
        a->get_NavigationId(&id);
        seen.push_back("completed " + std::to_string(id));
        return S_OK;
      });
  // The order matters: the #part address counts as a move within the document only because
  // index.html was loaded just before it.
  struct Case {
    std::wstring uri;
    bool newDocument;
  } cases[] = {{std::wstring(kOrigin) + L"index.html", true}, {std::wstring(kOrigin) + L"index.html#part", false},
               {L"data:text/html,<p>data</p>", true}, {L"about:blank", true}};
  for (auto& c : cases) {
    seen.clear();
    uris.clear();
    ASSERT_HRESULT_SUCCEEDED(webview_->Navigate(c.uri.c_str()));
    if (c.newDocument) {
      // rfind with position 0 tests for a prefix. The completed event is expected last, so the
      // sequence is compared once it has arrived.
      ASSERT_TRUE(pump([&] { return !seen.empty() && seen.back().rfind("completed", 0) == 0; })) << narrow(c.uri);
      ASSERT_EQ(seen.size(), 5u) << narrow(c.uri);
      // The id is cut from the first entry and expected in the others: had it been "starting 7",
      // then content, dom and completed must carry 7 too.
      const std::string id = seen[0].substr(std::string("starting ").size());
      EXPECT_EQ(seen, (std::vector<std::string>{"starting " + id, "source new", "content " + id, "dom " + id,
                                                "completed " + id}))
          << narrow(c.uri);
      // One start per navigation, with the address as it was given, also for data: and about:
      // addresses.
      EXPECT_EQ(uris, std::vector<std::string>{narrow(c.uri)});
    } else {
      // Within the document: the source changes, nothing loads.
      ASSERT_TRUE(pump([&] { return !seen.empty(); })) << narrow(c.uri);
      // Waits for events that should not follow, since the wait above already ends at the first
      // one.
      settle(300);
      EXPECT_EQ(seen, std::vector<std::string>{"source same"});
    }
  }
}

// A body stream that notes where and when it is read.
class StreamProbe final : public IStream {
 public:
  explicit StreamProbe(std::string data) : data_(std::move(data)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    // IStream derives from ISequentialStream, so the same pointer serves all three interfaces.
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IStream) || IsEqualIID(riid, IID_ISequentialStream)) {
      *out = static_cast<IStream*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG n = --refs_;
    if (!n) delete this;
    return n;
  }
  HRESULT STDMETHODCALLTYPE Read(void* buf, ULONG size, ULONG* got) override {
    // Each reader's thread is noted so that the test can compare it with the window's thread.
    readers.push_back(GetCurrentThreadId());
    readInHandler |= inHandler;
    // Limited to what is left. With the 13 bytes of "streamed body" and a request for 4096, the
    // first read copies 13 and returns S_FALSE, and a further one copies 0.
    const ULONG n = ULONG(std::min<size_t>(size, data_.size() - at_));
    memcpy(buf, data_.data() + at_, n);
    at_ += n;
    if (got) *got = n;
    return n < size ? S_FALSE : S_OK;
  }
  HRESULT STDMETHODCALLTYPE Write(const void*, ULONG, ULONG*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER, DWORD, ULARGE_INTEGER*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Commit(DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Revert() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Stat(STATSTG*, DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Clone(IStream**) override { return E_NOTIMPL; }
  std::vector<DWORD> readers;
  // inHandler is raised and lowered by the test around its work in the event handler.
  // readInHandler stays true once a read has fallen within that time.
  bool inHandler = false, readInHandler = false;

 private:
  // Atomic because references may be taken and dropped on the window's thread and on the reading
  // one.
  std::atomic<ULONG> refs_{1};
  std::string data_;
  size_t at_ = 0;
};

TEST_F(StandIn, ResponseBodiesAreReadLaterOffTheWindowThread) {
  ASSERT_NO_FATAL_FAILURE(openPage());
  auto probe = ComPtr<StreamProbe>::adopt(new StreamProbe("streamed body"));
  // This is a second handler next to the one from open(). That one finds no entry for "streamed"
  // and gives no response, which leaves the answer to this one.
  on<ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2WebResourceRequestedEventArgs>(
      &ICoreWebView2::add_WebResourceRequested, [&](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
        ComPtr<ICoreWebView2WebResourceRequest> request;
        args->get_Request(request.put());
        LPWSTR uri = nullptr;
        request->get_Uri(&uri);
        if (take(uri).find("/streamed") == std::string::npos) return S_OK;
        probe->inHandler = true;
        ComPtr<ICoreWebView2WebResourceResponse> response;
        environment_->CreateWebResourceResponse(probe.get(), 200, L"OK", L"Content-Type: text/plain", response.put());
        args->put_Response(response.get());
        probe->inHandler = false;
        return S_OK;
      });
  // The fetch resolves once the whole body has arrived, so the reads are done before readers is
  // looked at.
  EXPECT_EQ(eval("fetch('/streamed').then((r) => r.text())"), "streamed body");
  // Without a single entry the loop below would pass while checking nothing.
  ASSERT_FALSE(probe->readers.empty());
  for (DWORD t : probe->readers) EXPECT_NE(t, GetCurrentThreadId());
  EXPECT_FALSE(probe->readInHandler);
}

TEST_F(StandIn, TheViewIsAChildWindowOfItsParent) {
  // IsWindowVisible also looks at the parents, so a hidden parent would make the check after
  // put_IsVisible(FALSE) pass for the wrong reason.
  ShowWindow(parent_, SW_SHOW);
  ASSERT_NO_FATAL_FAILURE(open());
  HWND view = FindWindowExW(parent_, nullptr, L"VelkorWebView2StandInView", nullptr);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(GetParent(view), parent_);
  ASSERT_HRESULT_SUCCEEDED(controller_->put_Bounds(RECT{10, 20, 310, 220}));
  RECT r{};
  GetWindowRect(view, &r);
  // GetWindowRect gives screen coordinates. Mapped as two points into the parent's client area,
  // they can be compared with the bounds: 310 - 10 is 300 wide and 220 - 20 is 200 high.
  MapWindowPoints(HWND_DESKTOP, parent_, reinterpret_cast<POINT*>(&r), 2);
  EXPECT_EQ(r.left, 10);
  EXPECT_EQ(r.top, 20);
  EXPECT_EQ(r.right - r.left, 300);
  EXPECT_EQ(r.bottom - r.top, 200);
  // Puts the focus on the parent first, so that MoveFocus has to change something.
  SetFocus(parent_);
  ASSERT_HRESULT_SUCCEEDED(controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC));
  EXPECT_EQ(GetFocus(), view);
  ASSERT_HRESULT_SUCCEEDED(controller_->put_IsVisible(FALSE));
  EXPECT_FALSE(IsWindowVisible(view));
  ASSERT_HRESULT_SUCCEEDED(controller_->Close());
  EXPECT_FALSE(IsWindow(view));

  // A parent that goes before the view is made: the creation is aborted.
  HWND other = CreateWindowExW(0, L"STATIC", L"other", WS_OVERLAPPEDWINDOW, 0, 0, 200, 200, nullptr, nullptr, nullptr, nullptr);
  HRESULT result = E_PENDING;
  // Starts as true, so the handler must really have been given a null controller for the last
  // check to pass.
  bool gotController = true;
  ASSERT_HRESULT_SUCCEEDED(environment_->CreateCoreWebView2Controller(other,
      handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT, ICoreWebView2Controller*>(
          [&](HRESULT hr, ICoreWebView2Controller* c) {
            result = hr;
            gotController = c != nullptr;
            return S_OK;
          }).get()));
  // The creation call has returned but no messages have been handled since, so the parent
  // disappears before the completion can run.
  DestroyWindow(other);
  ASSERT_TRUE(pump([&] { return result != E_PENDING; }));
  EXPECT_EQ(result, E_ABORT);
  EXPECT_FALSE(gotController);
}

TEST_F(StandIn, CancelledNavigationNeverLeavesThePage) {
  ASSERT_NO_FATAL_FAILURE(openPage());
  std::vector<std::string> starting;
  // Registered after openPage() has finished loading, so the list holds just the navigations this
  // test causes.
  on<ICoreWebView2NavigationStartingEventHandler, ICoreWebView2NavigationStartingEventArgs>(
      &ICoreWebView2::add_NavigationStarting, [&](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
        LPWSTR uri = nullptr;
        args->get_Uri(&uri);
        starting.push_back(take(uri));
        if (starting.back().find("blocked") != std::string::npos) args->put_Cancel(TRUE);
        return S_OK;
      });
  // The navigation is started by the page, not by the host's Navigate, and must raise the event
  // all the same.
  eval("location.href = 'https://elsewhere.velkor.invalid/blocked'; 1");
  ASSERT_TRUE(pump([&] { return !starting.empty(); }));
  // Time for the page to leave after all, or for a second start to be raised. Both would show in
  // the checks below.
  settle(500);
  EXPECT_EQ(starting, std::vector<std::string>{"https://elsewhere.velkor.invalid/blocked"});
  EXPECT_EQ(eval("location.href"), "https://test.velkor.invalid/index.html");
  const Json line = lastRecord("NavigationStarting");
  EXPECT_EQ(line.value("uri", ""), "https://elsewhere.velkor.invalid/blocked");
  EXPECT_EQ(line.value("cancelled", false), true);
}

TEST_F(StandIn, WindowCloseAndHandledWindowOpen) {
  ASSERT_NO_FATAL_FAILURE(openPage());
  int closeRequested = 0;
  std::vector<std::string> opened;
  // This event has no argument type of its own, so IUnknown stands in its place.
  on<ICoreWebView2WindowCloseRequestedEventHandler, IUnknown>(&ICoreWebView2::add_WindowCloseRequested,
                                                              [&](ICoreWebView2*, IUnknown*) {
                                                                ++closeRequested;
                                                                return S_OK;
                                                              });
  on<ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2NewWindowRequestedEventArgs>(
      &ICoreWebView2::add_NewWindowRequested, [&](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
        LPWSTR uri = nullptr;
        args->get_Uri(&uri);
        opened.push_back(take(uri));
        // Handled but with no new window supplied, which must leave the popup closed. window.open
        // still ran in the page, so the browser may have made a target that has to go away again.
        args->put_Handled(TRUE);
        return S_OK;
      });
  // The event only tells the host of the page's wish. The page stays alive, as the evaluation of
  // window.open further down needs it to.
  eval("window.close(); 1");
  ASSERT_TRUE(pump([&] { return closeRequested == 1; }));
  eval("window.open('/popup.html'); 1");
  ASSERT_TRUE(pump([&] { return opened.size() == 1; }));
  EXPECT_EQ(opened[0], "https://test.velkor.invalid/popup.html");
  // Handled, no window given: none stays open.
  bool gone = pump([&] {
    bool answered = false, any = false;
    // Sent without a session, so the browser answers for all targets. A popup is a page whose
    // openerId is this view's target; the list is asked for repeatedly until none is left.
    page_->send("Target.getTargets", Json::object(), [&](const Json& r, const Json&) {
      for (auto& t : r.value("targetInfos", Json::array()))
        if (t.value("openerId", "") == target_ && t.value("type", "") == "page") any = true;
      answered = true;
    });
    pump([&] { return answered; });
    return !any;
  }, 5000);
  EXPECT_TRUE(gone);
  EXPECT_EQ(lastRecord("NewWindowRequested").value("handled", false), true);
}

TEST_F(StandIn, PermissionStateDecidesThePagesAnswer) {
  ASSERT_NO_FATAL_FAILURE(openPage());
  // Read by the handler at each request and set anew for each case, so one registration serves
  // them all.
  COREWEBVIEW2_PERMISSION_STATE next = COREWEBVIEW2_PERMISSION_STATE_DEFAULT;
  std::vector<COREWEBVIEW2_PERMISSION_KIND> kinds;
  on<ICoreWebView2PermissionRequestedEventHandler, ICoreWebView2PermissionRequestedEventArgs>(
      &ICoreWebView2::add_PermissionRequested, [&](ICoreWebView2*, ICoreWebView2PermissionRequestedEventArgs* args) {
        COREWEBVIEW2_PERMISSION_KIND kind;
        args->get_PermissionKind(&kind);
        kinds.push_back(kind);
        args->put_State(next);
        return S_OK;
      });
  struct Case {
    const char* request;
    COREWEBVIEW2_PERMISSION_STATE state;
    COREWEBVIEW2_PERMISSION_KIND kind;
    const char* answer;
    // With the default state the decision falls to a prompt that a headless browser cannot show,
    // so the record notes "prompt shown" instead. Allow and deny must leave it empty.
    const char* recordedPrompt;
  } cases[] = {
      {"Notification.requestPermission()", COREWEBVIEW2_PERMISSION_STATE_ALLOW, COREWEBVIEW2_PERMISSION_KIND_NOTIFICATIONS, "granted", ""},
      {"Notification.requestPermission()", COREWEBVIEW2_PERMISSION_STATE_DENY, COREWEBVIEW2_PERMISSION_KIND_NOTIFICATIONS, "denied", ""},
      {"Notification.requestPermission()", COREWEBVIEW2_PERMISSION_STATE_DEFAULT, COREWEBVIEW2_PERMISSION_KIND_NOTIFICATIONS, "default", "prompt shown"},
      {"navigator.clipboard.readText().then(() => 'read', (e) => e.name)", COREWEBVIEW2_PERMISSION_STATE_DENY, COREWEBVIEW2_PERMISSION_KIND_CLIPBOARD_READ, "NotAllowedError", ""},
      {"new Promise((ok) => navigator.geolocation.getCurrentPosition(() => ok('position'), (e) => ok('error ' + e.code)))",
       COREWEBVIEW2_PERMISSION_STATE_DENY, COREWEBVIEW2_PERMISSION_KIND_GEOLOCATION, "error 1", ""},
      {"navigator.mediaDevices.getUserMedia({video: true}).then(() => 'stream', (e) => e.name)",
       COREWEBVIEW2_PERMISSION_STATE_DENY, COREWEBVIEW2_PERMISSION_KIND_CAMERA, "NotAllowedError", ""},
  };
  for (auto& c : cases) {
    next = c.state;
    kinds.clear();
    EXPECT_EQ(eval(c.request), c.answer) << c.request;
    // Exactly one event for each request. The notification cases repeat the same request in the
    // same page, so an earlier answer must not be remembered.
    EXPECT_EQ(kinds, std::vector<COREWEBVIEW2_PERMISSION_KIND>{c.kind}) << c.request;
    EXPECT_EQ(lastRecord("permission").value("prompt", ""), c.recordedPrompt) << c.request;
  }
}

TEST_F(StandIn, HiddenPageSeesHiddenAndIsThrottledAfterTheDelay) {
  // Timer ticks: a frozen page leaves a gap in them.
  ASSERT_NO_FATAL_FAILURE(openPage("window.__ticks = []; setInterval(() => window.__ticks.push(Date.now()), 50);"));
  // Gives the longest pause between ticks and starts a new list at the present moment. An
  // evaluation whose result is ignored thus serves to begin a fresh measurement.
  const char* maxGap =
      "(() => { let g = 0; const t = window.__ticks; for (let i = 1; i < t.length; i++) g = Math.max(g, t[i] - t[i - 1]);"
      " window.__ticks = [Date.now()]; return g; })()";
  ICoreWebView2_19* v19 = nullptr;
  ASSERT_HRESULT_SUCCEEDED(webview_->QueryInterface(__uuidof(ICoreWebView2_19), reinterpret_cast<void**>(&v19)));
  auto view19 = ComPtr<ICoreWebView2_19>::adopt(v19);
  // Low memory use alone does not throttle.
  ASSERT_HRESULT_SUCCEEDED(view19->put_MemoryUsageTargetLevel(COREWEBVIEW2_MEMORY_USAGE_TARGET_LEVEL_LOW));
  eval(maxGap);
  // Longer than the 1000 ms after which a hidden page is throttled, so a throttle wrongly set off
  // by low memory use would have begun.
  settle(1600);
  EXPECT_LT(eval(maxGap).get<int>(), 500);
  EXPECT_TRUE(lastRecord("throttle").empty());

  ASSERT_HRESULT_SUCCEEDED(controller_->put_IsVisible(FALSE));
  // The page itself must notice: hidden, with exactly one visibilitychange event so far.
  EXPECT_EQ(eval("document.visibilityState + ' ' + document.hidden + ' ' + window.__vis"), "hidden true 1");
  eval(maxGap);
  // VELKOR_TEST_WEBVIEW2_HIDDEN_THROTTLE_MS is 1000 here.
  ASSERT_TRUE(pump([&] { return lastRecord("throttle").value("value", false); }, 3000));
  // The wait before this looks at the record file and not at the page, so the frozen page is left
  // alone. From here the freeze lasts at least another 1500 ms.
  settle(1500);
  ASSERT_HRESULT_SUCCEEDED(controller_->put_IsVisible(TRUE));
  EXPECT_EQ(lastRecord("throttle").value("value", true), false);
  EXPECT_EQ(eval("document.visibilityState + ' ' + window.__vis"), "visible 2");
  settle(300);  // the ticks after the gap
  // The timer runs every 50 ms, so a gap this long can only come from the freeze. 1300 leaves some
  // room below the 1500 ms waited.
  EXPECT_GE(eval(maxGap).get<int>(), 1300);
}

TEST_F(StandIn, RecordsWhatAHeadlessBrowserCannotShow) {
  // The documented first background, read when the controller is made.
  SetEnvironmentVariableW(L"WEBVIEW2_DEFAULT_BACKGROUND_COLOR", L"FF112233");
  // Called without ASSERT_NO_FATAL_FAILURE so that the variable is removed again even when opening
  // fails; the failure is checked right after that.
  openPage();
  SetEnvironmentVariableW(L"WEBVIEW2_DEFAULT_BACKGROUND_COLOR", nullptr);
  if (HasFatalFailure()) return;
  EXPECT_EQ(lastRecord("controller created").value("backgroundEnv", Json()), "FF112233");
  ComPtr<ICoreWebView2Controller2> c2;
  ASSERT_HRESULT_SUCCEEDED(controller_->QueryInterface(__uuidof(ICoreWebView2Controller2), reinterpret_cast<void**>(c2.put())));
  // An alpha of 128 is half transparent and must be refused, while the opaque 255 is taken. The
  // accepted colour 255, 1, 2, 3 is recorded in hexadecimal as FF010203.
  EXPECT_EQ(c2->put_DefaultBackgroundColor(COREWEBVIEW2_COLOR{128, 1, 2, 3}), E_INVALIDARG);
  EXPECT_HRESULT_SUCCEEDED(c2->put_DefaultBackgroundColor(COREWEBVIEW2_COLOR{255, 1, 2, 3}));
  controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_NEXT);
  controller_->NotifyParentWindowPositionChanged();
  ComPtr<ICoreWebView2Settings> settings;
  ASSERT_HRESULT_SUCCEEDED(webview_->get_Settings(settings.put()));
  ComPtr<ICoreWebView2Settings4> s4;
  ASSERT_HRESULT_SUCCEEDED(settings->QueryInterface(__uuidof(ICoreWebView2Settings4), reinterpret_cast<void**>(s4.put())));
  s4->put_IsPasswordAutosaveEnabled(FALSE);
  s4->put_IsGeneralAutofillEnabled(FALSE);
  BOOL autofill = TRUE;
  // Read back to show that the setting is stored as well as recorded.
  s4->get_IsGeneralAutofillEnabled(&autofill);
  EXPECT_FALSE(autofill);
  ComPtr<ICoreWebView2_13> v13;
  ASSERT_HRESULT_SUCCEEDED(webview_->QueryInterface(__uuidof(ICoreWebView2_13), reinterpret_cast<void**>(v13.put())));
  ComPtr<ICoreWebView2Profile> profile;
  ASSERT_HRESULT_SUCCEEDED(v13->get_Profile(profile.put()));
  ASSERT_HRESULT_SUCCEEDED(profile->put_PreferredColorScheme(COREWEBVIEW2_PREFERRED_COLOR_SCHEME_DARK));
  EXPECT_EQ(eval("matchMedia('(prefers-color-scheme: dark)').matches"), true);

  // Read once, after the last call of interest, and searched for each expected entry.
  auto lines = recordLines();
  // A line matches when it has all the wanted fields with equal values. It may have others, so the
  // expectations name only what matters to them.
  auto has = [&](const Json& wanted) {
    for (auto& l : lines) {
      bool all = true;
      for (auto& [k, v] : wanted.items()) all = all && l.contains(k) && l[k] == v;
      if (all) return true;
    }
    return false;
  };
  // beforeFirstNavigation is false because openPage() had navigated before the colour was set.
  const Json expected[] = {
      {{"call", "target"}, {"id", target_}},
      {{"call", "put_Bounds"}, {"right", 640}, {"bottom", 480}},
      {{"call", "Navigate"}, {"uri", "https://test.velkor.invalid/index.html"}},
      {{"call", "put_DefaultBackgroundColor"}, {"value", "FF010203"}, {"beforeFirstNavigation", false}},
      {{"call", "MoveFocus"}, {"reason", "next"}},
      {{"call", "NotifyParentWindowPositionChanged"}},
      {{"call", "setting"}, {"name", "IsPasswordAutosaveEnabled"}, {"value", false}},
      {{"call", "setting"}, {"name", "IsGeneralAutofillEnabled"}, {"value", false}},
      {{"call", "put_PreferredColorScheme"}, {"value", "dark"}},
  };
  for (auto& e : expected) EXPECT_TRUE(has(e)) << e.dump();
}

TEST_F(StandIn, DownloadsGoThroughDownloadStarting) {
  // The attachment header turns the request into a download instead of a page.
  resources_[L"file.bin"] =
      Resource{200, L"Content-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=file.bin", "bytes"};
  ASSERT_NO_FATAL_FAILURE(openPage());
  BOOL cancel = FALSE;
  int started = 0;
  ComPtr<ICoreWebView2_4> v4;
  ASSERT_HRESULT_SUCCEEDED(webview_->QueryInterface(__uuidof(ICoreWebView2_4), reinterpret_cast<void**>(v4.put())));
  EventRegistrationToken token;
  // DownloadStarting belongs to ICoreWebView2_4, so it is registered on that interface directly.
  // The handler reads cancel by reference and applies the value of the current case.
  v4->add_DownloadStarting(
      handler<ICoreWebView2DownloadStartingEventHandler, ICoreWebView2*, ICoreWebView2DownloadStartingEventArgs*>(
          [&](ICoreWebView2*, ICoreWebView2DownloadStartingEventArgs* args) {
            ++started;
            args->put_Cancel(cancel);
            return S_OK;
          }).get(),
      &token);
  struct Case {
    BOOL cancel;
    const char* ui;
  } cases[] = {{TRUE, ""}, {FALSE, "download UI shown"}};
  for (auto& c : cases) {
    cancel = c.cancel;
    const int before = started;
    ASSERT_NO_FATAL_FAILURE(load(L"index.html"));
    eval("const a = document.createElement('a'); a.href = '/file.bin'; a.download = 'file.bin';"
         "document.body.append(a); a.click(); 1");
    // Counted from before the click, so the download of the previous case cannot satisfy the wait.
    ASSERT_TRUE(pump([&] { return started == before + 1; })) << c.cancel;
    const Json line = lastRecord("download");
    // The default is the opposite of the expected value, so a record without this field fails the
    // check.
    EXPECT_EQ(line.value("cancelled", !c.cancel), bool(c.cancel));
    EXPECT_EQ(line.value("ui", ""), c.ui);
  }
}

// The three ways the browser's processes fail. Last in the file: it ends the
// browser, which run_standin_tests.py then starts again on the same address.
TEST_F(StandIn, ProcessFailuresAreRaisedByKind) {
  ASSERT_NO_FATAL_FAILURE(openPage());
  ShowWindow(parent_, SW_SHOWNOACTIVATE);  // a hang is felt only on screen
  std::vector<COREWEBVIEW2_PROCESS_FAILED_KIND> kinds;
  std::vector<COREWEBVIEW2_PROCESS_FAILED_REASON> reasons;
  HRESULT callInHandler = S_OK;
  on<ICoreWebView2ProcessFailedEventHandler, ICoreWebView2ProcessFailedEventArgs>(
      &ICoreWebView2::add_ProcessFailed, [&](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
        COREWEBVIEW2_PROCESS_FAILED_KIND kind;
        args->get_ProcessFailedKind(&kind);
        kinds.push_back(kind);
        ComPtr<ICoreWebView2ProcessFailedEventArgs2> args2;
        args->QueryInterface(__uuidof(ICoreWebView2ProcessFailedEventArgs2), reinterpret_cast<void**>(args2.put()));
        // A value the API does not define, so a missing second version of the arguments is not
        // taken for a real reason.
        COREWEBVIEW2_PROCESS_FAILED_REASON reason = COREWEBVIEW2_PROCESS_FAILED_REASON(-1);
        if (args2) args2->get_Reason(&reason);
        reasons.push_back(reason);
        // What a handler does is recorded as done inside it.
        if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE && reasons.size() == 1) {
          // Changes a setting from within the first hang report, which lets the test check that
          // the record names the handler the call was made in. The same change made outside must
          // carry no such mark.
          ComPtr<ICoreWebView2Settings> settings;
          if (SUCCEEDED(webview_->get_Settings(settings.put()))) settings->put_IsStatusBarEnabled(FALSE);
        }
        // A dead browser's objects already refuse calls here.
        if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED)
          callInHandler = webview_->Navigate(L"https://test.velkor.invalid/index.html");
        return S_OK;
      });
  // A page that stops answering (VELKOR_TEST_WEBVIEW2_HANG_MS is 1500 here).
  eval("setTimeout(() => { for (;;) {} }, 0); 1");
  // Four times the hang limit of 1500 ms.
  ASSERT_TRUE(pump([&] { return !kinds.empty(); }, 6000));
  EXPECT_EQ(kinds[0], COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE);
  EXPECT_EQ(lastRecord("setting").value("inHandler", ""), "ProcessFailed");
  {
    ComPtr<ICoreWebView2Settings> settings;
    ASSERT_HRESULT_SUCCEEDED(webview_->get_Settings(settings.put()));
    settings->put_IsStatusBarEnabled(TRUE);
    EXPECT_FALSE(lastRecord("setting").contains("inHandler"));
  }

  // The render process ends.
  kinds.clear();
  reasons.clear();
  // No callback is given: the process that would answer is the one that ends.
  page_->send("Page.crash", Json::object(), nullptr, session_);
  ASSERT_TRUE(pump([&] { return !kinds.empty(); }));
  EXPECT_EQ(kinds, std::vector{COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED});
  EXPECT_EQ(reasons, std::vector{COREWEBVIEW2_PROCESS_FAILED_REASON_CRASHED});

  // The browser ends: the old objects fail, a new environment finds the new browser.
  kinds.clear();
  reasons.clear();
  // Sent without a session, since it is meant for the browser as a whole. The link in page_ ends
  // with it.
  page_->send("Browser.close");
  ASSERT_TRUE(pump([&] { return !kinds.empty(); }));
  EXPECT_EQ(kinds, std::vector{COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED});
  EXPECT_EQ(reasons, std::vector{COREWEBVIEW2_PROCESS_FAILED_REASON_UNEXPECTED});
  // Starts as S_OK, so this shows both that the handler made its call and that the call was
  // refused.
  EXPECT_EQ(callInHandler, HRESULT_FROM_WIN32(ERROR_INVALID_STATE));
  EXPECT_EQ(webview_->Navigate(L"https://test.velkor.invalid/index.html"), HRESULT_FROM_WIN32(ERROR_INVALID_STATE));
  EXPECT_EQ(lastRecord("ProcessFailed").value("kind", ""), "BROWSER_PROCESS_EXITED");
  // The objects of the ended browser are let go here. With controller_ empty, TearDown does not
  // call Close() on it.
  page_.reset();
  controller_ = ComPtr<ICoreWebView2Controller>();
  webview_ = ComPtr<ICoreWebView2>();
  environment_ = ComPtr<ICoreWebView2Environment>();
  HRESULT again = E_FAIL;
  // The browser needs a moment to come back, so creation is tried up to 30 times with half a
  // second between attempts. again starts as E_FAIL to enter the loop, and an attempt without a
  // completion leaves E_PENDING, which is also a failure and leads to the next try.
  for (int i = 0; i < 30 && FAILED(again); ++i) {
    HRESULT result = E_PENDING;
    create_(nullptr, nullptr, nullptr,
            handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT, ICoreWebView2Environment*>(
                [&](HRESULT hr, ICoreWebView2Environment* env) {
                  result = hr;
                  environment_ = env;
                  return S_OK;
                }).get());
    pump([&] { return result != E_PENDING; });
    again = result;
    if (FAILED(again)) settle(500);
  }
  EXPECT_HRESULT_SUCCEEDED(again);
}

}  // namespace
}  // namespace velkor::standin
