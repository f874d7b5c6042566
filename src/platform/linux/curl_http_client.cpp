#include "platform/linux/curl_http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "common/excerpt.h"

namespace velkor {

namespace platform {
namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lowerAscii(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// What the easy handles of one client share: the DNS cache only. libcurl does
// not support a connection cache shared by transfers that run at the same
// time, so each easy handle keeps its own connections. TLS sessions stay per
// handle too: libcurl before 8.10 hands one OpenSSL session object to
// handshakes on several threads at once, and OpenSSL changes it while it
// resumes (a real race, seen under TSan); a pooled handle still resumes its
// own sessions.
class CurlShare {
 public:
  CurlShare() {
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlShare::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlShare::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  ~CurlShare() { curl_share_cleanup(share_); }
  CURLSH* get() const { return share_; }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<CurlShare*>(self)->mu_[static_cast<size_t>(data) % kLocks].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<CurlShare*>(self)->mu_[static_cast<size_t>(data) % kLocks].unlock();
  }
  static constexpr size_t kLocks = 8;
  CURLSH* share_;
  std::array<std::mutex, kLocks> mu_;
};

// Easy handles checked out one per request. A handle keeps the connections
// of its earlier requests, so reuse comes from handing the same handles out
// again; no two transfers ever touch one handle or one connection cache.
class HandlePool {
 public:
  explicit HandlePool(bool reuse) {
    if (reuse) share_ = std::make_unique<CurlShare>();
  }
  ~HandlePool() {
    for (CURL* h : idle_) curl_easy_cleanup(h);  // before the share they point at
  }
  HandlePool(const HandlePool&) = delete;
  HandlePool& operator=(const HandlePool&) = delete;

  CURL* acquire() {
    if (share_) {
      std::lock_guard<std::mutex> lock(mu_);
      if (!idle_.empty()) {
        CURL* h = idle_.back();
        idle_.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }
  void release(CURL* h) {
    if (share_) {
      std::lock_guard<std::mutex> lock(mu_);
      if (idle_.size() < kMaxIdle) {
        idle_.push_back(h);
        return;
      }
    }
    curl_easy_cleanup(h);
  }
  CURLSH* share() const { return share_ ? share_->get() : nullptr; }

 private:
  // More handles than requests that run at once buy nothing; beyond this a
  // burst's extra handles close their connections when done.
  static constexpr size_t kMaxIdle = 16;
  std::unique_ptr<CurlShare> share_;
  std::mutex mu_;
  std::vector<CURL*> idle_;
};

struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

std::optional<Origin> originOf(const std::string& url) {
  CURLU* u = curl_url();
  std::optional<Origin> out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char *scheme = nullptr, *host = nullptr, *port = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      out = Origin{lowerAscii(scheme), lowerAscii(host), port};
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return out;
}

bool sameOrigin(const std::string& a, const std::string& b) {
  auto oa = originOf(a), ob = originOf(b);
  return oa && ob && *oa == *ob;
}

bool isFollowedRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct Transfer {
  const Context* ctx;
  std::string body;
  size_t maxBody;
  bool tooLarge = false;
  int lastStatus = 0;
  bool finalHeadersDone = false;
};

size_t onWrite(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (t->body.size() + len > t->maxBody) {
    t->tooLarge = true;
    return 0;
  }
  t->body.append(data, len);
  return len;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  std::string_view line(data, len);
  if (line.rfind("HTTP/", 0) == 0) {
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) t->lastStatus = std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    t->finalHeadersDone = false;
  } else if (line == "\r\n" || line == "\n") {
    // Redirects are followed by hand, one transfer each: any final status ends the headers.
    if (t->lastStatus >= 200) t->finalHeadersDone = true;
  }
  return len;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->ctx->done() ? 1 : 0;
}

class CurlHttpClient final : public HttpClient {
 public:
  explicit CurlHttpClient(const HttpClientOptions& o) : opts_(o), pool_(o.reuseConnections) { globalInit(); }

  Result<HttpResponse> send(const Context& ctx, const HttpRequest& req) override {
    Result<HttpResponse> r;
    if (ctx.done()) {
      r.err = ctx.err().is(errDeadlineExceeded()) ? Error::Wrap("%w", errHttpTimeout())
                                                   : Error::Wrap("%w", ctx.err());
      return r;
    }
    if (Error bad = validateHeaders(req)) {
      r.err = Error::Wrap(req.method + " \"" + req.url + "\": %w", bad);
      return r;
    }
    CURL* h = pool_.acquire();
    if (!h) {
      r.err = Error::New("failed to create HTTP handle");
      return r;
    }
    r = sendOn(h, ctx, req);
    pool_.release(h);
    return r;
  }

 private:
  // One request and the redirects it may follow, every hop under one limit.
  Result<HttpResponse> sendOn(CURL* h, const Context& ctx, HttpRequest req) {
    const auto deadline = std::chrono::steady_clock::now() + opts_.timeout;
    for (int redirects = 0;; ++redirects) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      Hop hop = perform(h, ctx, req, std::max(left, std::chrono::milliseconds(1)));
      if (!hop.result.ok() || req.redirects == Redirects::None || !isFollowedRedirect(hop.result.value.status) ||
          hop.location.empty()) {
        return std::move(hop.result);
      }
      const std::string what = req.method + " \"" + req.url + "\": ";
      Result<HttpResponse> refused;
      if (redirects == kMaxRedirects) {
        refused.err = Error::New(what + "stopped after " + std::to_string(kMaxRedirects) + " redirects");
        return refused;
      }
      if (!sameOrigin(req.url, hop.location)) {
        refused.err = Error::New(what + "refused a redirect to another origin (" + bodyExcerpt(hop.location) + ")");
        return refused;
      }
      // Browsers' rules: 303 always, and 301/302 after a POST, go on as GET without the body.
      const long status = hop.result.value.status;
      if ((status == 303 && req.method != "HEAD") || ((status == 301 || status == 302) && req.method == "POST")) {
        req.method = "GET";
        req.hasBody = false;
        req.body.clear();
      }
      req.url = hop.location;
    }
  }

  struct Hop {
    Result<HttpResponse> result;
    std::string location;  // absolute, when the answer names one
  };

  Hop perform(CURL* h, const Context& ctx, const HttpRequest& req, std::chrono::milliseconds clientLeft) {
    Hop hop;
    Result<HttpResponse>& r = hop.result;
    Transfer t{&ctx, {}, opts_.maxBodyBytes};
    curl_slist* headers = nullptr;
    for (const auto& [k, v] : req.headers) headers = curl_slist_append(headers, (k + ": " + v).c_str());
    headers = curl_slist_append(headers, "Expect:");

    curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onWrite);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    if (!opts_.caFile.empty()) {
      curl_easy_setopt(h, CURLOPT_CAINFO, opts_.caFile.c_str());
      curl_easy_setopt(h, CURLOPT_CAPATH, static_cast<char*>(nullptr));
    }

    auto limit = clientLeft;
    bool ctxLimits = false;
    if (auto ctxLeft = ctx.remaining()) {
      auto leftMs = std::chrono::duration_cast<std::chrono::milliseconds>(*ctxLeft) + std::chrono::milliseconds(1);
      if (leftMs < limit) {
        limit = leftMs;
        ctxLimits = true;
      }
    }
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(1, limit.count())));

    if (req.method == "POST") {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.c_str());
    } else if (req.method != "GET") {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
      if (req.hasBody) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.c_str());
      }
    }

    if (CURLSH* share = pool_.share()) {
      curl_easy_setopt(h, CURLOPT_SHARE, share);
    } else {
      curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
      curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    }
    const bool viaProxy = opts_.proxyFromEnvironment && !req.direct;
    const std::string proxy = viaProxy ? proxyForUrl(req.url) : std::string();
    curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());  // "" = direct, environment ignored

    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);

    const CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    long osErrno = 0;
    curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osErrno);
    char* location = nullptr;
    if (rc == CURLE_OK && curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) {
      hop.location = location;
    }
    // Nothing of this transfer (buffers, callbacks' data) may outlive it in the handle.
    curl_easy_reset(h);
    curl_slist_free_all(headers);

    std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    const std::string what = req.method + " \"" + req.url + "\": ";
    if (rc == CURLE_OK) {
      r.value.status = static_cast<int>(status);
      r.value.body = std::move(t.body);
      return hop;
    }
    Error cause;
    if (rc == CURLE_OPERATION_TIMEDOUT || (rc == CURLE_ABORTED_BY_CALLBACK && ctx.err().is(errDeadlineExceeded()))) {
      cause = Error::Wrap(what + (ctxLimits || rc == CURLE_ABORTED_BY_CALLBACK ? "context deadline exceeded: %w"
                                                                                 : "client timeout exceeded: %w"),
                          errHttpTimeout());
    } else if (rc == CURLE_ABORTED_BY_CALLBACK) {
      cause = Error::Wrap(what + "%w", ctx.err());
    } else if (rc == CURLE_COULDNT_CONNECT && osErrno == ECONNREFUSED) {
      cause = Error::Wrap(what + "dial tcp: connect: %w", errConnectionRefused());
    } else if (t.tooLarge) {
      cause = Error::New(what + "response body too large");
    } else {
      cause = Error::New(what + detail);
    }
    if (t.finalHeadersDone && status > 0) {
      // The answer arrived; only its body failed.
      r.value.status = static_cast<int>(status);
      r.value.body = std::move(t.body);
      r.value.bodyError = cause;
      return hop;
    }
    r.err = cause;
    return hop;
  }

  static constexpr int kMaxRedirects = 10;
  HttpClientOptions opts_;
  HandlePool pool_;
};

}  // namespace

std::unique_ptr<HttpClient> makeCurlHttpClient(const HttpClientOptions& options) {
  return std::make_unique<CurlHttpClient>(options);
}

}  // namespace platform
}  // namespace velkor
