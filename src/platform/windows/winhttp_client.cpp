#include "platform/windows/winhttp_client.h"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "common/excerpt.h"
#include "platform/windows/win_error.h"

namespace velkor::platform {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct Handle {
  HINTERNET h = nullptr;
  Handle() = default;
  explicit Handle(HINTERNET v) : h(v) {}
  ~Handle() {
    if (h) WinHttpCloseHandle(h);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
};

struct Target {
  bool https = false;
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring pathAndQuery;
  bool operator==(const Target& o) const { return https == o.https && host == o.host && port == o.port; }
};

std::optional<Target> crack(const std::string& url) {
  std::wstring wide = win::widen(url);
  URL_COMPONENTS uc{};
  uc.dwStructSize = sizeof(uc);
  uc.dwHostNameLength = static_cast<DWORD>(-1);
  uc.dwUrlPathLength = static_cast<DWORD>(-1);
  uc.dwExtraInfoLength = static_cast<DWORD>(-1);
  uc.dwSchemeLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &uc)) return std::nullopt;
  if (uc.nScheme != INTERNET_SCHEME_HTTP && uc.nScheme != INTERNET_SCHEME_HTTPS) return std::nullopt;
  Target t;
  t.https = uc.nScheme == INTERNET_SCHEME_HTTPS;
  t.host.assign(uc.lpszHostName, uc.dwHostNameLength);
  std::transform(t.host.begin(), t.host.end(), t.host.begin(), [](wchar_t c) { return c < 128 ? towlower(c) : c; });
  t.port = uc.nPort;
  t.pathAndQuery.assign(uc.lpszUrlPath, uc.dwUrlPathLength);
  t.pathAndQuery.append(uc.lpszExtraInfo, uc.dwExtraInfoLength);
  // The fragment never goes on the wire.
  t.pathAndQuery = t.pathAndQuery.substr(0, t.pathAndQuery.find(L'#'));
  if (t.pathAndQuery.empty()) t.pathAndQuery = L"/";
  return t;
}

// True when `loc` starts with a scheme ("http:", "https:", "ftp:"...): only
// then is it absolute; "://" may well stand in a relative one's query.
bool hasScheme(const std::string& loc) {
  const auto colon = loc.find(':');
  if (colon == 0 || colon == std::string::npos || !isalpha(static_cast<unsigned char>(loc[0]))) return false;
  return std::all_of(loc.begin(), loc.begin() + colon, [](char c) {
    return isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

// A Location value made absolute against the URL it answered.
std::string resolveLocation(const std::string& base, const std::string& loc) {
  if (hasScheme(loc)) return loc;
  const auto sep = base.find("://");
  const std::string scheme = base.substr(0, sep);
  if (loc.rfind("//", 0) == 0) return scheme + ":" + loc;
  const auto pathStart = base.find_first_of("/?#", sep + 3);
  const std::string origin = base.substr(0, pathStart);
  if (!loc.empty() && loc.front() == '/') return origin + loc;
  std::string path = pathStart == std::string::npos ? "/" : base.substr(pathStart);
  path = path.substr(0, path.find_first_of("?#"));
  return origin + path.substr(0, path.rfind('/') + 1) + loc;
}

bool isFollowedRedirect(DWORD status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// WinHTTP names a proxy "host:port"; the environment gives a URL.
std::wstring proxyName(std::string proxy) {
  if (auto sep = proxy.find("://"); sep != std::string::npos) proxy.erase(0, sep + 3);
  if (auto at = proxy.rfind('@'); at != std::string::npos) proxy.erase(0, at + 1);
  proxy = proxy.substr(0, proxy.find('/'));
  return win::widen(proxy);
}

// One WinHTTP session, in asynchronous mode; the requests in flight hold it
// open.
struct Session {
  explicit Session(const std::wstring& proxy) {
    h = proxy.empty() ? WinHttpOpen(L"Velkor", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                    WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC)
                      : WinHttpOpen(L"Velkor", WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy.c_str(), WINHTTP_NO_PROXY_BYPASS,
                                    WINHTTP_FLAG_ASYNC);
    if (!h) {
      openError = win::lastError("WinHttpOpen");
      return;
    }
    DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    WinHttpSetOption(h, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof(policy));
    // TLS 1.2 and 1.3 only. Windows before TLS 1.3 refuses its flag: TLS 1.2
    // alone then. A session that cannot be held to them is not used.
    DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
    if (!WinHttpSetOption(h, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof(protocols))) {
      protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
      if (!WinHttpSetOption(h, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof(protocols))) {
        openError = win::lastError("WinHttpSetOption(SECURE_PROTOCOLS)");
        WinHttpCloseHandle(h);
        h = nullptr;
      }
    }
  }
  ~Session() {
    if (h) WinHttpCloseHandle(h);
  }
  HINTERNET h = nullptr;
  Error openError;
};

// Exchanges whose request handle WinHTTP has not let go of yet.
std::atomic<size_t> exchangesAlive{0};

// One request in WinHTTP's asynchronous mode. The caller's thread drives it
// one step at a time (send, receive the response, read) and waits for each
// step's completion, which the status callback reports; no thread is started
// for it. A caller that stops waiting (context ended, time up) closes the
// request handle and leaves: WinHTTP then cancels what is pending. What the
// callback and WinHTTP use (this record, the body sent, the read buffer, the
// connect handle, the session) is freed only at the handle's last callback,
// WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING, which drops WinHTTP's reference.
struct Exchange {
  Exchange() { ++exchangesAlive; }
  ~Exchange() { --exchangesAlive; }

  std::shared_ptr<Session> session;
  Handle connect;
  HINTERNET request = nullptr;
  // WinHTTP's reference, from the moment the handle carries this record as
  // its context until HANDLE_CLOSING.
  std::shared_ptr<Exchange> held;
  // Kept valid for WinHTTP until the handle is gone.
  std::wstring headers;
  std::string sent;
  char buffer[16384];

  std::mutex mu;
  std::condition_variable cv;
  // The step in progress: over when its completion or an error arrived.
  bool stepOver = false;
  DWORD stepError = 0, stepBytes = 0;

  void beginStep() {
    std::lock_guard<std::mutex> lock(mu);
    stepOver = false;
    stepError = stepBytes = 0;
  }
  void endStep(DWORD error, DWORD bytes) {
    std::lock_guard<std::mutex> lock(mu);
    stepOver = true;
    stepError = error;
    stepBytes = bytes;
    cv.notify_all();
  }
};

// Called by WinHTTP on its own threads (or inside one of our calls). Only
// records what happened; every WinHTTP call is made by the caller's thread.
void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  auto* x = reinterpret_cast<Exchange*>(context);
  if (!x) return;
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      x->endStep(0, 0);
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      x->endStep(0, length);  // 0: the body has ended
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
      const auto* result = static_cast<const WINHTTP_ASYNC_RESULT*>(info);
      x->endStep(result && result->dwError ? result->dwError : ERROR_WINHTTP_INTERNAL_ERROR, 0);
      break;
    }
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING: {
      // The last callback for the handle: WinHTTP's reference goes (and with
      // it, once the caller has left too, the record), outside the lock.
      std::shared_ptr<Exchange> last;
      {
        std::lock_guard<std::mutex> lock(x->mu);
        last = std::move(x->held);
      }
      break;
    }
    default:
      break;
  }
}

// The Location header, any length: a first query gives the size.
std::string locationHeader(HINTERNET request) {
  DWORD size = 0;
  WinHttpQueryHeaders(request, WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                      WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return {};
  std::wstring loc(size / sizeof(wchar_t) + 1, L'\0');
  size = static_cast<DWORD>(loc.size() * sizeof(wchar_t));
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX, loc.data(), &size,
                           WINHTTP_NO_HEADER_INDEX)) {
    return {};
  }
  loc.resize(size / sizeof(wchar_t));
  return win::narrow(loc);
}

class WinHttpClient final : public HttpClient {
 public:
  explicit WinHttpClient(const HttpClientOptions& o) : opts_(o) {}

  Result<HttpResponse> send(const Context& ctx, const HttpRequest& original) override {
    Result<HttpResponse> r;
    if (ctx.done()) {
      r.err = ctx.err().is(errDeadlineExceeded()) ? Error::Wrap("%w", errHttpTimeout())
                                                   : Error::Wrap("%w", ctx.err());
      return r;
    }
    if (Error bad = validateHeaders(original)) {
      r.err = Error::Wrap(original.method + " \"" + original.url + "\": %w", bad);
      return r;
    }
    HttpRequest req = original;
    const auto clientDeadline = Clock::now() + opts_.timeout;
    for (int redirects = 0;; ++redirects) {
      Hop hop = perform(ctx, req, clientDeadline);
      if (!hop.result.ok() || req.redirects == Redirects::None || !isFollowedRedirect(hop.result.value.status) ||
          hop.location.empty()) {
        return std::move(hop.result);
      }
      const std::string what = req.method + " \"" + req.url + "\": ";
      const std::string next = resolveLocation(req.url, hop.location);
      Result<HttpResponse> refused;
      if (redirects == kMaxRedirects) {
        refused.err = Error::New(what + "stopped after " + std::to_string(kMaxRedirects) + " redirects");
        return refused;
      }
      auto from = crack(req.url), to = crack(next);
      if (!from || !to || !(*from == *to)) {
        refused.err = Error::New(what + "refused a redirect to another origin (" + bodyExcerpt(next) + ")");
        return refused;
      }
      // Browsers' rules: 303 always, and 301/302 after a POST, go on as GET without the body.
      const int status = hop.result.value.status;
      if ((status == 303 && req.method != "HEAD") || ((status == 301 || status == 302) && req.method == "POST")) {
        req.method = "GET";
        req.hasBody = false;
        req.body.clear();
      }
      req.url = next;
    }
  }

 private:
  struct Hop {
    Result<HttpResponse> result;
    std::string location;
  };

  // WinHTTP takes a proxy per session: one session per proxy in use, "" for direct.
  std::shared_ptr<Session> sessionFor(const std::wstring& proxy) {
    std::lock_guard<std::mutex> lock(mu_);
    auto& s = sessions_[proxy];
    if (!s || !s->h) s = std::make_shared<Session>(proxy);
    return s;
  }

  Hop perform(const Context& ctx, const HttpRequest& req, Clock::time_point clientDeadline) {
    Hop hop;
    Result<HttpResponse>& r = hop.result;
    const std::string what = req.method + " \"" + req.url + "\": ";
    auto target = crack(req.url);
    if (!target) {
      r.err = Error::New(what + "unsupported URL");
      return hop;
    }

    auto deadline = clientDeadline;
    bool ctxLimits = false;
    if (auto d = ctx.deadline(); d && *d < deadline) {
      deadline = *d;
      ctxLimits = true;
    }
    const auto timedOut = [&] {
      return Error::WrapAround(what + (ctxLimits ? "context deadline exceeded: " : "client timeout exceeded: "),
                               errHttpTimeout());
    };
    const int leftMs = static_cast<int>(std::clamp<long long>(
        std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count() + 1, 1, INT32_MAX));

    const std::string proxy = opts_.proxyFromEnvironment && !req.direct ? proxyForUrl(req.url) : std::string();
    auto x = std::make_shared<Exchange>();
    x->session = sessionFor(proxy.empty() ? std::wstring() : proxyName(proxy));
    if (!x->session->h) {
      r.err = Error::WrapAround(what, x->session->openError);
      return hop;
    }
    x->connect.h = WinHttpConnect(x->session->h, target->host.c_str(), target->port, 0);
    if (!x->connect.h) {
      r.err = win::lastError(what + "WinHttpConnect");
      return hop;
    }
    const std::wstring method = win::widen(req.method);
    const HINTERNET request =
        WinHttpOpenRequest(x->connect.h, method.c_str(), target->pathAndQuery.c_str(), nullptr, WINHTTP_NO_REFERER,
                           WINHTTP_DEFAULT_ACCEPT_TYPES, target->https ? WINHTTP_FLAG_SECURE : 0);
    if (!request) {
      r.err = win::lastError(what + "WinHttpOpenRequest");
      return hop;
    }
    // From here on every way out closes the request handle, once; WinHTTP
    // then lets go of the exchange at HANDLE_CLOSING.
    const auto fail = [&](const std::string& call) {
      r.err = win::lastError(what + call);
      WinHttpCloseHandle(request);
      return std::move(hop);
    };
    if (WinHttpSetStatusCallback(request, &onStatus,
                                 WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES,
                                 0) == WINHTTP_INVALID_STATUS_CALLBACK) {
      return fail("WinHttpSetStatusCallback");
    }
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(x.get());
    if (!WinHttpSetOption(request, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof(context))) {
      return fail("WinHttpSetOption(CONTEXT_VALUE)");
    }
    x->held = x;
    // Each step may take at most the whole request's time; the waits below
    // hold all steps together to it.
    WinHttpSetTimeouts(request, leftMs, leftMs, leftMs, leftMs);
    DWORD receiveMs = static_cast<DWORD>(leftMs);
    WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &receiveMs, sizeof(receiveMs));
    DWORD features = WINHTTP_DISABLE_REDIRECTS | (opts_.reuseConnections ? 0 : WINHTTP_DISABLE_KEEP_ALIVE);
    WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof(features));
    // Certificate errors are never ignored (no SECURITY_FLAG_IGNORE_*); the
    // account's requests also ask whether the certificate was revoked.
    if (target->https && opts_.checkRevocation) {
      DWORD enable = WINHTTP_ENABLE_SSL_REVOCATION;
      if (!WinHttpSetOption(request, WINHTTP_OPTION_ENABLE_FEATURE, &enable, sizeof(enable))) {
        return fail("WinHttpSetOption(ENABLE_SSL_REVOCATION)");
      }
    }
    for (const auto& [k, v] : req.headers) x->headers += win::widen(k + ": " + v + "\r\n");
    const bool withBody = req.hasBody || req.method == "POST";
    if (withBody) x->sent = req.body;

    // One step: started by `start` (false: it failed at once, GetLastError()
    // says why), over when its completion arrives. The context has no
    // callback: the wait looks at it a few times a second.
    DWORD code = 0;
    bool stopped = false;
    const auto step = [&](const auto& start) {
      x->beginStep();
      if (!start()) {
        code = GetLastError();
        return false;
      }
      std::unique_lock<std::mutex> lock(x->mu);
      while (!x->stepOver) {
        x->cv.wait_until(lock, std::min(deadline, Clock::now() + milliseconds(50)), [&] { return x->stepOver; });
        if (x->stepOver) break;
        if (ctx.done() || Clock::now() >= deadline) {
          stopped = true;
          return false;
        }
      }
      code = x->stepError;
      return code == 0;
    };

    bool headersIn = false, tooLarge = false;
    DWORD status = 0;
    std::string body;
    const bool answered =
        step([&] {
          return WinHttpSendRequest(request, x->headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : x->headers.c_str(),
                                    static_cast<DWORD>(x->headers.size()),
                                    withBody ? x->sent.data() : WINHTTP_NO_REQUEST_DATA,
                                    static_cast<DWORD>(x->sent.size()), static_cast<DWORD>(x->sent.size()), context);
        }) &&
        step([&] { return WinHttpReceiveResponse(request, nullptr); });
    if (answered) {
      headersIn = true;
      DWORD size = sizeof(status);
      WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                          &status, &size, WINHTTP_NO_HEADER_INDEX);
      if (isFollowedRedirect(status)) hop.location = locationHeader(request);
      // The read's count arrives with its completion, not through the call.
      while (step([&] { return WinHttpReadData(request, x->buffer, sizeof(x->buffer), nullptr); })) {
        const DWORD got = x->stepBytes;
        if (got == 0) break;
        if (body.size() + got > opts_.maxBodyBytes) {
          tooLarge = true;
          break;
        }
        body.append(x->buffer, got);
      }
    }
    // Also what is still pending: WinHTTP cancels it, and its callbacks still
    // find the exchange.
    WinHttpCloseHandle(request);

    Error cause;
    if (stopped) {
      cause = ctx.done() && !ctx.err().is(errDeadlineExceeded()) ? Error::WrapAround(what, ctx.err()) : timedOut();
    } else if (tooLarge) {
      cause = Error::New(what + "response body too large");
    } else if (code == ERROR_WINHTTP_TIMEOUT || code == WSAETIMEDOUT) {
      cause = timedOut();
    } else if (code == ERROR_WINHTTP_CANNOT_CONNECT) {
      cause = Error::WrapAround(what + "connect: ", errConnectionRefused());
    } else if (code != 0) {
      cause = win::fromCode(code, what.substr(0, what.size() - 2));
    }
    if (!headersIn) {
      hop.location.clear();
      r.err = cause ? cause : Error::New(what + "no response");
      return hop;
    }
    // The status line and headers arrived; a failure now is the body's.
    r.value.status = static_cast<int>(status);
    r.value.body = std::move(body);
    r.value.bodyError = cause;
    if (cause) hop.location.clear();
    return hop;
  }

  static constexpr int kMaxRedirects = 10;
  HttpClientOptions opts_;
  std::mutex mu_;
  std::map<std::wstring, std::shared_ptr<Session>> sessions_;
};

}  // namespace

std::unique_ptr<HttpClient> makeWinHttpClient(const HttpClientOptions& options) {
  return std::make_unique<WinHttpClient>(options);
}

size_t winHttpExchangesAlive() { return exchangesAlive.load(); }

}  // namespace velkor::platform
