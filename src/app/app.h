#pragma once
// App: the one application object. Every bound operation and hook is an
// operation of it; the subsystems below do the work.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "account/records.h"
#include "app/endpoints.h"
#include "common/context.h"
#include "common/error.h"
#include "common/http.h"
#include "common/messages.h"
#include "platform/system_events.h"
#include "probes/records.h"
#include "storage/app_data.h"
#include "storage/sealed_file.h"

namespace velkor {
namespace platform {
class SecretsStore;
class ServiceManager;
class IcmpProber;
class WindowShell;
class Notifier;
class Autostart;
}  // namespace platform

// The operating-system services App needs, one implementation per platform.
struct PlatformServices {
  std::shared_ptr<platform::SecretsStore> secrets;
  std::shared_ptr<platform::ServiceManager> serviceManager;
  std::shared_ptr<platform::IcmpProber> icmp;
  // Desktop notifications; none: the message is only logged.
  std::shared_ptr<platform::Notifier> notifier;
  // The entry that starts the client with the user's session; none: the
  // setting reads off and cannot be turned on.
  std::shared_ptr<platform::Autostart> autostart;
  // The window shell; set by the desktop host before it runs (null in tests
  // that do not need window operations).
  platform::WindowShell* shell = nullptr;
  // The back end's texts in the user's language, shared with the tray; none:
  // English.
  std::shared_ptr<i18n::Messages> messages;
};

class App {
 public:
  App(Endpoints endpoints, PlatformServices platform);
  App(Endpoints endpoints, PlatformServices platform, std::unique_ptr<HttpClient> http,
      std::unique_ptr<HttpClient> ip);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Hooks (the window shell calls them; the page never does). Startup
  // returns the fatal error after logging its CRITICAL line; the host then
  // ends the process with status 1.
  Error Startup(Context ctx);
  // Stops the core under `ctx`: the application context may be cancelled by
  // then.
  void Shutdown(Context ctx);
  // Blocks until Startup has returned (bound calls are held back until then).
  void waitUntilStarted();

  // Storage.
  Result<std::string> LoadAppData();
  Error SaveAppData(const std::string& text);
  // Encodes the in-memory record (copied under dataLock held shared), seals
  // it and writes app_data.bin; the result names the step that failed.
  storage::PersistResult persistAppData();
  // The same for a copy taken by a caller that already holds dataLock.
  storage::PersistResult persistRecord(const AppData& copy);
  Result<std::string> getConfigPath(const std::string& name);
  Error saveToken(const std::string& token);
  Result<std::string> readToken();
  Error deleteToken();
  void cleanupOldFiles();

  // Account.
  StartupData StartupCheck();
  LoginResult Login(const std::string& username, const std::string& password);
  DeleteSessionResult DeleteSessionWithCredentials(const std::string& username, const std::string& password,
                                                   int64_t sessionId);
  std::string ValidateSession();
  Error LogoutAndForget();
  // Waits for work started in the background (remote logout, post-sign-in
  // persist) so that the process can end cleanly.
  void drainBackground();
  // Runs `task` on a thread of its own that drainBackground() waits for; the
  // thread is joined soon after it ends, not kept until the exit.
  void runInBackground(std::function<void()> task);
  // Background threads running or ended but not joined yet (at most one).
  size_t backgroundThreadsHeld() const;

  // Core service.
  Result<std::string> StartCore();
  Result<std::string> StopCore();
  Result<std::string> GetCoreStatus();
  Error ensureServiceIsRunning();

  // Probes.
  Result<std::vector<LocationWithPing>> GetLocationsWithPing();
  Result<std::string> FindFastestLocation();
  IPInfo GetMyIP();

  // Window operations.
  void SetMiniMode(bool mini);
  Result<std::string> LoadFile();
  void BrowserOpenURL(const std::string& url);
  // The page saw the tunnel go down without a stop: tell the user, even with
  // the window hidden. Without a notification service only a log line.
  void NotifyConnectionLost();
  // A loss the page is repairing, and its end: operations of our own.
  void NotifyReconnecting();
  void NotifyReconnected();
  // The system's watcher (or the devhost) tells the page: "app:system".
  void onSystemEvent(platform::SystemEvent e);
  // "offline" after the system last said so, else "online": a page that
  // loads later asks (an event before it listens is lost).
  std::string GetNetworkState() const;
  // "Start with the system": whether the system's entry is there, and
  // writing or removing it. Operations of our own beside the page's contract.
  Result<bool> GetStartWithSystem();
  Error SetStartWithSystem(bool on);
  // Language: the system's wishes, most wanted first (the page picks among
  // its catalogs), and the page's choice, which the back end's texts and the
  // tray follow at once.
  std::vector<std::string> GetSystemLanguages();
  void SetLanguage(const std::string& tag);

  const Endpoints& endpoints() const { return endpoints_; }
  PlatformServices& platform() { return platform_; }

  // Fields, as the design names them.
  Context ctx = Context::background();
  std::unique_ptr<HttpClient> httpClient;
  std::unique_ptr<HttpClient> ipClient;
  std::string serviceToken;
  std::string encryptionKey;
  AppData appData;
  mutable std::shared_mutex dataLock;

 private:
  struct Background;
  storage::PersistResult writeRecord(const AppData& copy, uint64_t ticket);
  Endpoints endpoints_;
  PlatformServices platform_;
  // Keep the newest write of each sealed file, whatever order writers finish in.
  storage::OrderedFile tokenFile_;
  storage::OrderedFile appDataFile_;
  std::atomic<bool> offline_{false};

 public:
  std::unique_ptr<Background> background_;
};

}  // namespace velkor
