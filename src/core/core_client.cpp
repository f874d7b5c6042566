#include "core/core_client.h"

#include "common/excerpt.h"
#include "common/log.h"

namespace velkor::core {
namespace {

constexpr const char* kStoppedText = R"({"status":"stopped or not running"})";
constexpr const char* kNoTokenStatus = R"({"isRunning": false, "error": "service token not loaded"})";
constexpr const char* kRefusedStatus = R"({"isRunning": false, "error": "connection refused"})";
constexpr const char* kNoStatusEndpoint = R"({"isRunning": false, "error": "status endpoint not found"})";

bool refused(const Error& e) { return e.is(errConnectionRefused()); }

template <class T>
Result<T> fail(Error e) {
  Result<T> r;
  r.err = std::move(e);
  return r;
}

Result<std::string> text(std::string s) {
  Result<std::string> r;
  r.value = std::move(s);
  return r;
}

}  // namespace

CoreClient::CoreClient(HttpClient& http, Context ctx, std::string baseUrl, std::string token)
    : http_(http), ctx_(std::move(ctx)), baseUrl_(std::move(baseUrl)), token_(std::move(token)) {}

Result<HttpResponse> CoreClient::send(const char* method, const char* path, bool withToken) {
  HttpRequest req;
  req.method = method;
  req.url = baseUrl_ + path;
  // The service token goes to the local service and nowhere else.
  req.redirects = Redirects::None;
  req.direct = true;
  if (withToken) req.headers.emplace_back("X-Auth-Token", token_);
  return http_.send(ctx_, req);
}

Result<std::string> CoreClient::start(const std::function<Error()>& ensureServiceRunning) {
  if (token_.empty()) return fail<std::string>(Error::New("service token is not loaded"));
  auto resp = send("POST", "/start", true);
  if (!resp.ok()) {
    if (!refused(resp.err)) return fail<std::string>(resp.err);
    log::line("Connection refused. Attempting to start service...");
    if (Error e = ensureServiceRunning()) {
      log::linef("Failed to start service: %s", e.message().c_str());
      return fail<std::string>(Error::Wrap(
          "Служба остановлена. Не удалось запустить: %w (попробуйте запуск от имени администратора?)", e));
    }
    log::line("Service start initiated. Retrying connection...");
    resp = send("POST", "/start", true);
    if (!resp.ok()) return fail<std::string>(Error::Wrap("Service restarted, but connection failed: %w", resp.err));
  }
  if (resp.value.bodyError) return fail<std::string>(resp.value.bodyError);
  if (resp.value.status == 200) return text(std::move(resp.value.body));
  return fail<std::string>(Error::New("service returned error: " + bodyExcerpt(resp.value.body)));
}

Result<std::string> CoreClient::stop() {
  if (token_.empty()) log::line("Warning: Service token not loaded, attempting to stop core anyway.");
  auto resp = send("POST", "/stop", !token_.empty());
  if (!resp.ok()) {
    if (!refused(resp.err)) return fail<std::string>(resp.err);
    log::line("StopCore: Connection refused, assuming service is not running.");
    return text(kStoppedText);
  }
  if (resp.value.bodyError) return fail<std::string>(resp.value.bodyError);
  if (resp.value.status == 200) return text(std::move(resp.value.body));
  if (resp.value.status == 404) {
    log::line("StopCore: Service returned 404, assuming core was not running.");
    return text(kStoppedText);
  }
  return fail<std::string>(
      Error::New(strformat("service returned error %d: ", resp.value.status) + bodyExcerpt(resp.value.body)));
}

Result<std::string> CoreClient::status() {
  if (token_.empty()) return text(kNoTokenStatus);
  auto resp = send("GET", "/status", true);
  if (!resp.ok()) {
    if (!refused(resp.err)) return fail<std::string>(resp.err);
    return text(kRefusedStatus);
  }
  if (resp.value.bodyError) return fail<std::string>(resp.value.bodyError);
  if (resp.value.status == 200) return text(std::move(resp.value.body));
  if (resp.value.status == 404) return text(kNoStatusEndpoint);
  return fail<std::string>(
      Error::New(strformat("service returned error %d: ", resp.value.status) + bodyExcerpt(resp.value.body)));
}

}  // namespace velkor::core
