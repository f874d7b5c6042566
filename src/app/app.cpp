#include "app/app.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "common/log.h"
#include "platform/autostart.h"
#include "platform/http_client.h"
#include "platform/secrets_store.h"
#include "storage/secrets.h"

namespace velkor {

// Threads for work that outlives its call. A task that ends joins the one
// that ended before it and leaves itself to be joined by the next, so at most
// one ended thread waits to be joined; drainBackground() and the destructor
// wait for the rest, so nothing touches App after it is gone.
struct App::Background {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::thread::id, std::thread> running;
  std::thread ended;
  bool started = false;
};

namespace {
HttpClientOptions accountClientOptions() {
  HttpClientOptions o;
  o.timeout = std::chrono::seconds(10);
  o.reuseConnections = true;
  o.proxyFromEnvironment = true;
  o.checkRevocation = true;
  return o;
}
HttpClientOptions ipClientOptions() {
  HttpClientOptions o;
  o.timeout = std::chrono::seconds(5);
  o.reuseConnections = false;
  o.proxyFromEnvironment = false;
  o.maxBodyBytes = 64 * 1024;  // an address and a place name need far less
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
  if (platform::Autostart* autostart = platform_.autostart.get()) {
    if (Error e = autostart->refresh()) log::linef("%s", e.message().c_str());
  }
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
  Background* b = background_.get();
  std::lock_guard<std::mutex> lock(b->mu);
  // The thread looks itself up under `mu`, which is held until it is listed.
  std::thread t([b, task = std::move(task)] {
    task();
    std::thread previous;
    {
      std::lock_guard<std::mutex> lock(b->mu);
      auto self = b->running.find(std::this_thread::get_id());
      previous = std::move(b->ended);
      b->ended = std::move(self->second);
      b->running.erase(self);
      // Under the lock: once it is released, App may be gone.
      b->cv.notify_all();
    }
    if (previous.joinable()) previous.join();
  });
  const auto id = t.get_id();
  b->running.emplace(id, std::move(t));
}

size_t App::backgroundThreadsHeld() const {
  std::lock_guard<std::mutex> lock(background_->mu);
  return background_->running.size() + (background_->ended.joinable() ? 1 : 0);
}

void App::drainBackground() {
  std::thread last;
  {
    std::unique_lock<std::mutex> lock(background_->mu);
    background_->cv.wait(lock, [&] { return background_->running.empty(); });
    last = std::move(background_->ended);
  }
  // The last one to end joined every earlier one.
  if (last.joinable()) last.join();
}

}  // namespace velkor
