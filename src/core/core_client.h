#pragma once
// The client side of the core service: POST /start, POST /stop and GET
// /status on loopback, with the service token in X-Auth-Token. Stateless:
// every call stands alone.
#include <functional>
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "common/http.h"

namespace velkor::core {

class CoreClient {
 public:
  // `token` may be empty (the machine secrets had none); each call handles that.
  CoreClient(HttpClient& http, Context ctx, std::string baseUrl, std::string token);

  // Sends POST /start. When nothing listens, `ensureServiceRunning` is asked
  // to start the service and the request is sent once more.
  Result<std::string> start(const std::function<Error()>& ensureServiceRunning);
  Result<std::string> stop();
  Result<std::string> status();

 private:
  Result<HttpResponse> send(const char* method, const char* path, bool withToken);
  HttpClient& http_;
  Context ctx_;
  std::string baseUrl_;
  std::string token_;
};

}  // namespace velkor::core
