#include "app/app.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/log.h"
#include "platform/http_client.h"
#include "platform/secrets_store.h"
#include "storage/secrets.h"

namespace velkor {

// Threads for work that outlives its call; joined by drainBackground() and
// by the destructor, so nothing touches App after it is gone.
struct App::Background {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::thread> threads;
  bool started = false;
};

namespace {
HttpClientOptions accountClientOptions() {
  HttpClientOptions o;
  o.timeout = std::chrono::seconds(10);
  o.reuseConnections = true;
  o.proxyFromEnvironment = true;
  return o;
}
HttpClientOptions ipClientOptions() {
  HttpClientOptions o;
  o.timeout = std::chrono::seconds(5);
  o.reuseConnections = false;
  o.proxyFromEnvironment = false;
  return o;
}
}  // namespace

App::App(Endpoints endpoints, PlatformServices platform)
    : App(std::move(endpoints), std::move(platform), platform::makeHttpClient(accountClientOptions()),
          platform::makeHttpClient(ipClientOptions())) {}

App::App(Endpoints endpoints, PlatformServices platform, std::unique_ptr<HttpClient> http,
         std::unique_ptr<HttpClient> ip)
    : httpClient(std::move(http)),
      ipClient(std::move(ip)),
      endpoints_(std::move(endpoints)),
      platform_(std::move(platform)),
      background_(std::make_unique<Background>()) {}

App::~App() { drainBackground(); }

Error App::Startup(Context c) {
  ctx = c;
  if (platform_.secrets) {
    if (auto tok = storage::readServiceToken(*platform_.secrets); tok.ok()) serviceToken = tok.value;
  }
  Result<std::string> key;
  if (platform_.secrets) {
    key = storage::getEncryptionKey(*platform_.secrets);
  } else {
    key.err = Error::New("no machine-secrets store");
  }
  if (!key.ok()) {
    log::linef("CRITICAL: Could not obtain encryption key: %s. Please ensure the service is installed correctly.",
               key.err.message().c_str());
    return key.err;
  }
  encryptionKey = key.value;
  cleanupOldFiles();
  {
    std::lock_guard<std::mutex> lock(background_->mu);
    background_->started = true;
  }
  background_->cv.notify_all();
  return Error();
}

void App::waitUntilStarted() {
  std::unique_lock<std::mutex> lock(background_->mu);
  background_->cv.wait(lock, [&] { return background_->started; });
}

void App::runInBackground(std::function<void()> task) {
  std::lock_guard<std::mutex> lock(background_->mu);
  background_->threads.emplace_back(std::move(task));
}

void App::drainBackground() {
  for (;;) {
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(background_->mu);
      threads.swap(background_->threads);
    }
    if (threads.empty()) return;
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
  }
}

}  // namespace velkor
