#include "simulator.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "common/constant_time.h"
#include "common/json.h"
#include "common/log.h"
#include "platform/cipher.h"
#include "platform/files.h"
#ifndef _WIN32
#include "platform/linux/folder_secrets_store.h"
#endif
#include "storage/crypto.h"
#include "storage/secrets.h"

namespace velkor::sim {
namespace {

using json::Json;
using Clock = std::chrono::steady_clock;

// Two lower-case digits per byte, high half first: 0xA7 gives 10 and 7, so "a7". randomHex(16) is
// therefore 32 characters long.
std::string randomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  // Ends the process when no random bytes can be had, because the buffer would otherwise yield a
  // predictable token.
  if (platform::secureRandom(reinterpret_cast<unsigned char*>(raw.data()), raw.size())) std::abort();
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// Compares in constant time, so the time taken does not tell how much of a guess was right.
bool sameSecret(const std::string& a, const std::string& b) { return constantTimeEqual(a, b); }

void reply(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(json::dump(body), "application/json");
}

// A scripted answer for one path, set through POST /__sim/inject.
struct Injection {
  // Waited before the scripted status, or before the normal answer when status is 0.
  int delayMs = 0;
  int status = 0;  // 0 = answer normally after the delay
  std::string body;
  // Wins over delayMs and status: the request gets no answer until the simulator stops or an hour
  // has passed.
  bool hang = false;
  int times = 0;  // answers this many requests, then is gone; 0 = until reset
};

struct Session {
  int64_t id = 0;
  std::string name;
  std::string token;
};

// A user with the sessions now open. The uuid is made when the simulator is constructed, so it
// differs from run to run.
struct Account {
  SimUser user;
  std::string uuid;
  std::vector<Session> sessions;
};

}  // namespace

// Only the domain depends on n: 3 gives "node3.sim.invalid". The ports are the same for every
// location, so it is the address that tells them apart.
LocationInfo simLocation(std::string name, std::string ip, int n) {
  LocationInfo l;
  l.Name = std::move(name);
  l.Domain = "node" + std::to_string(n) + ".sim.invalid";
  l.IPAddress = std::move(ip);
  l.VlessPort = 443;
  l.VmessPort = 8443;
  l.TrojanPort = 2443;
  l.VlessXTLSPort = 4443;
  l.VlessXTLSTorPort = 5443;
  return l;
}

std::vector<LocationInfo> defaultLocations() {
  return {simLocation("Frankfurt", "127.0.0.2", 1), simLocation("Amsterdam", "127.0.0.3", 2),
          simLocation("Helsinki", "127.0.0.4", 3), simLocation("New York", "127.0.0.5", 4)};
}

// Keys absent from the file leave cfg as it was. Users are added to those already there, while
// locations replace the list. On an error cfg may already hold part of the file, so the caller
// should not go on with it.
Error loadConfigFile(const std::string& path, SimConfig& cfg) {
  auto text = platform::readFile(path);
  if (!text.ok()) return Error::Wrap("failed to read config: %w", text.err);
  auto parsed = json::parse(text.value);
  if (!parsed.ok()) return Error::Wrap("failed to parse config: %w", parsed.err);
  const Json& j = parsed.value;
  if (!j.is_object()) return Error::New("config must be a JSON object");
  try {
    if (j.contains("users")) {
      for (const auto& u : j.at("users")) {
        cfg.users.push_back({u.at("username").get<std::string>(), u.at("password").get<std::string>(),
                             u.value("email", std::string())});
      }
    }
    if (j.contains("deviceLimit")) cfg.deviceLimit = j.at("deviceLimit").get<int>();
    if (j.contains("latestAppVersion")) cfg.latestAppVersion = j.at("latestAppVersion").get<std::string>();
    if (j.contains("startDelayMs")) cfg.startDelayMs = j.at("startDelayMs").get<int>();
    if (j.contains("locations")) {
      cfg.locations.clear();
      for (const auto& el : j.at("locations")) {
        LocationInfo l;
        if (auto e = decodeLocationInfo(el, l)) return Error::Wrap("bad location in config: %w", e);
        cfg.locations.push_back(l);
      }
    }
  } catch (const Json::exception& e) {
    // at() throws for a missing key and get() for a wrong type, such as "deviceLimit": "3"; both
    // end here as an ordinary error.
    return Error::New(std::string("bad config: ") + e.what());
  }
  return Error();
}

// State shared by the handlers of all three servers, which run on many threads. mu guards the
// accounts, injections, counters and tunnel state. cfg, serviceToken and storageKey are read
// without it: they are set before the first server thread starts and not changed afterwards.
struct Simulator::Impl {
  SimConfig cfg;
  httplib::Server account, core, ip;
  std::vector<std::thread> threads;
  int accountPort = 0, corePort = 0, ipPort = 0;

  std::mutex mu;
  // Wakes handlers sleeping in pause() when stopping is set.
  std::condition_variable cv;
  bool stopping = false;
  std::map<std::string, Account> accounts;  // by user name
  std::map<std::string, Injection> injections;  // by request path
  // Requests seen, by path (all listeners), and the core's start and stop
  // requests in progress at once: a client should never have two out.
  std::map<std::string, int> requestCounts;
  // Raised in the pre-routing handler and lowered by coreCallEnded(); coreCallsMostOpen keeps the
  // highest value reached.
  int coreCallsOpen = 0;
  int coreCallsMostOpen = 0;
  int64_t nextSessionId = 1;
  // The simulated tunnel: up once `upAt` has passed after a /start.
  bool started = false;
  // Has a meaning only while started is true.
  Clock::time_point upAt;
  std::string serviceToken;
  std::string storageKey;

  explicit Impl(SimConfig c) : cfg(std::move(c)) {
    if (cfg.locations.empty()) cfg.locations = defaultLocations();
    if (cfg.controlToken.empty()) cfg.controlToken = randomHex(16);
    // Keyed by name, so a user listed twice keeps only the later entry and its password.
    for (const auto& u : cfg.users) accounts[u.username] = Account{u, randomUuid(), {}};
  }

  static std::string randomUuid() {
    // The 32 digits are cut into groups of 8, 4, 4, 4 and 12.
    const std::string h = randomHex(16);
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
  }

  // No timer flips the tunnel on; each call compares the clock with upAt. It locks mu, which is
  // not recursive, so it must not be called by code that already holds it.
  bool tunnelUp() {
    std::lock_guard<std::mutex> lock(mu);
    return started && Clock::now() >= upAt;
  }

  // Sleeps up to `ms`; false when the simulator stops first.
  bool pause(std::chrono::milliseconds ms) {
    std::unique_lock<std::mutex> lock(mu);
    // wait_for returns the predicate's value, true when stopping, hence the negation: true here
    // means the full time has passed.
    return !cv.wait_for(lock, ms, [this] { return stopping; });
  }

  // Applies an injection for the path; true when it answered the request.
  bool inject(const httplib::Request& req, httplib::Response& res) {
    // A copy, so that the waits below run without mu and other requests go on being served.
    Injection inj;
    {
      std::lock_guard<std::mutex> lock(mu);
      auto it = injections.find(req.path);
      if (it == injections.end()) return false;
      inj = it->second;
      // With times = 2 the first request leaves 1 and the second reaches 0 and removes the entry.
      // An entry set up with times = 0 fails the first test and stays until a reset.
      if (inj.times > 0 && --it->second.times == 0) injections.erase(it);
    }
    if (inj.hang) {
      pause(std::chrono::hours(1));
      res.status = 503;  // only seen when the simulator stops
      return true;
    }
    // A stop during the delay counts as answered, so the caller does no further work for this
    // request.
    if (inj.delayMs > 0 && !pause(std::chrono::milliseconds(inj.delayMs))) return true;
    // A pure delay: the request goes on to its normal handler.
    if (inj.status == 0) return false;
    res.status = inj.status;
    res.set_content(inj.body, "application/json");
    return true;
  }

  // The server reads a request's body only after the pre-routing handler: an
  // answer given there to a request whose body is still on its way (clients
  // that send the body in a packet of its own, such as WinHTTP) would leave
  // that body to be read as the next request on the connection. Such requests
  // get their injected answer from their route's handler instead.
  static bool expectsBody(const httplib::Request& req) {
    // A chunked body announces no length, so the transfer header alone is enough. An explicit
    // length of 0 counts as no body.
    return req.has_header("Transfer-Encoding") ||
           (req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0");
  }
  // The counterpart of the test in the pre-routing handler. Exactly one of the two places calls
  // inject() for a request to a route that uses this, so it uses up one of the injection's times
  // and not two.
  bool injectAfterBody(const httplib::Request& req, httplib::Response& res) {
    return expectsBody(req) && inject(req, res);
  }

  // Compares the server's address as well as the path, so a /start sent to another listener is not
  // counted as a core call.
  bool isCoreCall(const httplib::Server& srv, const httplib::Request& req) const {
    return &srv == &core && (req.path == "/start" || req.path == "/stop");
  }

  void coreCallEnded() {
    std::lock_guard<std::mutex> lock(mu);
    --coreCallsOpen;
  }

  // Must be called once for each server. Injections and request counts are keyed by path alone, so
  // a control call made to any listener acts on all three.
  void installCommon(httplib::Server& srv) {
    srv.set_pre_routing_handler([this, &srv](const httplib::Request& req, httplib::Response& res) {
      // A prefix test. Control requests leave this handler before the counting and the injections,
      // so they do not show in the counts and no script can block a reset.
      if (req.path.rfind("/__sim/", 0) == 0) {
        // Any local program could reach these; only the simulator's users know the token.
        if (sameSecret(req.get_header_value(kSimTokenHeader), cfg.controlToken)) {
          return httplib::Server::HandlerResponse::Unhandled;
        }
        reply(res, 403, {{"error", std::string("missing or wrong ") + kSimTokenHeader}});
        return httplib::Server::HandlerResponse::Handled;
      }
      const bool coreCall = isCoreCall(srv, req);
      {
        std::lock_guard<std::mutex> lock(mu);
        ++requestCounts[req.path];
        // Counts the call before any delay or hang. If a second /stop arrives while a /start is
        // still held up, the open count goes from 1 to 2 and the maximum records 2.
        if (coreCall) coreCallsMostOpen = std::max(coreCallsMostOpen, ++coreCallsOpen);
      }
      if (!expectsBody(req) && inject(req, res)) {
        // Answered here, the request never reaches its route, whose CoreCallEnd would have lowered
        // the count.
        if (coreCall) coreCallEnded();
        return httplib::Server::HandlerResponse::Handled;
      }
      return httplib::Server::HandlerResponse::Unhandled;
    });
    // A new injection replaces an earlier one for the same path, including what was left of its
    // times.
    srv.Post("/__sim/inject", [this](const httplib::Request& req, httplib::Response& res) {
      auto j = json::parse(req.body);
      if (!j.ok() || !j.value.is_object() || !j.value.contains("path") || !j.value["path"].is_string()) {
        return reply(res, 400, {{"error", "expected {path, delayMs, status, body, hang}"}});
      }
      Injection inj;
      inj.delayMs = j.value.value("delayMs", 0);
      inj.status = j.value.value("status", 0);
      inj.hang = j.value.value("hang", false);
      inj.times = j.value.value("times", 0);
      const Json& body = j.value.contains("body") ? j.value["body"] : Json();
      // A string is sent as it stands, which lets a test answer with text that is not valid JSON.
      // Other values are serialised, and a missing or null body becomes empty.
      inj.body = body.is_string() ? body.get<std::string>() : body.is_null() ? "" : json::dump(body);
      std::lock_guard<std::mutex> lock(mu);
      injections[j.value["path"].get<std::string>()] = inj;
      reply(res, 200, {{"ok", true}});
    });
    // Clears only the scripts: sessions, counts and the tunnel keep their state. A request already
    // hanging works from its own copy and is not released.
    srv.Post("/__sim/reset", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu);
      injections.clear();
      reply(res, 200, {{"ok", true}});
    });
    srv.Get("/__sim/state", [this](const httplib::Request&, httplib::Response& res) {
      Json users = Json::object();
      // One lock for the whole snapshot, so its numbers belong together. The tunnel test is
      // written out below because tunnelUp() would lock mu again.
      std::lock_guard<std::mutex> lock(mu);
      for (const auto& [name, a] : accounts) users[name] = a.sessions.size();
      Json counts = Json::object();
      for (const auto& [p, n] : requestCounts) counts[p] = n;
      reply(res, 200,
            {{"tunnelUp", started && Clock::now() >= upAt},
             {"sessions", users},
             {"requests", counts},
             {"coreCallsMostOpen", coreCallsMostOpen}});
    });
    // Idle kept-alive connections must not hold up a stop.
    srv.set_keep_alive_timeout(1);
#ifndef _WIN32
    // The library's default, SO_REUSEPORT, lets a second simulator listen on
    // the same fixed port beside the first; the kernel then splits the
    // connections between the two. Only a restart over TIME_WAIT may reuse it.
    srv.set_socket_options([](socket_t sock) {
      int yes = 1;
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });
#endif
  }

  // --- account service -------------------------------------------------

  Account* checkCredentials(const Json& body) {
    // Types are checked before get(), so a malformed body ends as a failed login and not as an
    // exception.
    if (!body.is_object() || !body.contains("username") || !body.contains("password") ||
        !body["username"].is_string() || !body["password"].is_string()) {
      return nullptr;
    }
    auto it = accounts.find(body["username"].get<std::string>());
    if (it == accounts.end() || !sameSecret(it->second.user.password, body["password"].get<std::string>())) {
      return nullptr;
    }
    // Points into the accounts map, so the caller must hold mu for the call and for as long as it
    // uses the result.
    return &it->second;
  }

  static Json sessionList(const Account& a) {
    Json list = Json::array();
    // Lists id and name only; the session tokens are left out.
    for (const auto& s : a.sessions) list.push_back({{"id", s.id}, {"name", s.name}});
    return list;
  }

  // The account and session of a token, under `mu`.
  std::pair<Account*, Session*> bySessionToken(const std::string& token) {
    // A request without the header arrives here as an empty string and matches nobody.
    if (token.empty()) return {nullptr, nullptr};
    for (auto& [name, a] : accounts) {
      for (auto& s : a.sessions) {
        // Both pointers hold only while mu is held, and the session pointer only until that
        // account's session list changes.
        if (sameSecret(s.token, token)) return {&a, &s};
      }
    }
    return {nullptr, nullptr};
  }

  void installAccount() {
    installCommon(account);
    account.Post("/api/app/login", [this](const httplib::Request& req, httplib::Response& res) {
      // Comes before the lock: inject() takes mu itself and may sleep for a long time.
      if (injectAfterBody(req, res)) return;
      auto body = json::parse(req.body);
      std::lock_guard<std::mutex> lock(mu);
      Account* a = body.ok() ? checkCredentials(body.value) : nullptr;
      if (!a) return reply(res, 401, {{"status", "error"}, {"error", "Invalid username or password"}});
      // With a limit of 2, the third login gets 409. The answer lists the open sessions so that
      // the client can pick one to end through delete-session and try again.
      if (static_cast<int>(a->sessions.size()) >= cfg.deviceLimit) {
        log::linef("provider-sim: device limit reached for one account (%zu sessions)", a->sessions.size());
        return reply(res, 409,
                     {{"status", "error"},
                      {"error", "Device limit reached (" + std::to_string(cfg.deviceLimit) +
                                    " devices). End a session to sign in."},
                      {"sessions", sessionList(*a)}});
      }
      // Ids only count up and are not reused, so an old id cannot end a newer session by mistake.
      Session s{nextSessionId++, "", randomHex(32)};
      s.name = "Device " + std::to_string(s.id);
      a->sessions.push_back(s);
      log::linef("provider-sim: session %lld started", static_cast<long long>(s.id));
      reply(res, 200, {{"status", "ok"}, {"app_session_token", s.token}, {"session_name", s.name}});
    });
    // Asks for the password and not a session token, because a client turned away at the device
    // limit has no token yet.
    account.Post("/api/app/delete-session", [this](const httplib::Request& req, httplib::Response& res) {
      if (injectAfterBody(req, res)) return;
      auto body = json::parse(req.body);
      std::lock_guard<std::mutex> lock(mu);
      Account* a = body.ok() ? checkCredentials(body.value) : nullptr;
      if (!a) return reply(res, 401, {{"status", "error"}, {"error", "Invalid username or password"}});
      const Json& id = body.value.contains("session_id_to_delete") ? body.value["session_id_to_delete"] : Json();
      if (!id.is_number_integer()) return reply(res, 400, {{"status", "error"}, {"error", "session_id_to_delete is required"}});
      const int64_t want = id.get<int64_t>();
      auto it = std::find_if(a->sessions.begin(), a->sessions.end(), [&](const Session& s) { return s.id == want; });
      if (it == a->sessions.end()) return reply(res, 404, {{"status", "error"}, {"error", "Session not found"}});
      a->sessions.erase(it);
      log::linef("provider-sim: session %lld ended by the account owner", static_cast<long long>(want));
      reply(res, 200, {{"status", "ok"}, {"sessions", sessionList(*a)}});
    });
    account.Post("/api/app/logout", [this](const httplib::Request& req, httplib::Response& res) {
      if (injectAfterBody(req, res)) return;
      std::lock_guard<std::mutex> lock(mu);
      auto [a, s] = bySessionToken(req.get_header_value("X-App-Session-Token"));
      if (!a) return reply(res, 401, {{"error", "unauthorized"}});
      log::linef("provider-sim: session %lld logged out", static_cast<long long>(s->id));
      // Copied first: erase_if moves elements within the vector that s points into, so s->id
      // cannot be read during the removal.
      const int64_t id = s->id;
      std::erase_if(a->sessions, [&](const Session& x) { return x.id == id; });
      reply(res, 200, {{"status", "ok"}});
    });
    // Wraps a handler so that it runs only for a valid session token. fn is called with mu held,
    // which keeps its references valid but means it must not lock mu or call tunnelUp().
    auto authed = [this](std::function<Json(Account&, Session&)> fn) {
      return [this, fn](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard<std::mutex> lock(mu);
        auto [a, s] = bySessionToken(req.get_header_value("X-App-Session-Token"));
        if (!a) return reply(res, 401, {{"error", "unauthorized"}});
        reply(res, 200, fn(*a, *s));
      };
    };
    account.Get("/api/app/account_info", authed([](Account& a, Session&) {
                  return Json{{"status", "ok"},
                              {"user", {{"username", a.user.username}, {"email", a.user.email}, {"plan", "Simulated"}}}};
                }));
    account.Get("/api/app/sessions/current",
                authed([](Account&, Session& s) { return Json{{"session_name", s.name}}; }));
    // user_uuid belongs to the account, so all its sessions see the same one.
    account.Get("/api/app/locations", authed([this](Account& a, Session&) {
                  Json list = Json::array();
                  for (const auto& l : cfg.locations) list.push_back(toJson(l));
                  return Json{{"status", "ok"}, {"user_uuid", a.uuid}, {"locations", list}};
                }));
    account.Get("/api/app/settings",
                authed([this](Account&, Session&) { return Json{{"latest_app_version", cfg.latestAppVersion}}; }));
  }

  // --- core service ----------------------------------------------------

  bool authorized(const httplib::Request& req, httplib::Response& res) {
    // An empty service token refuses every request; without this test a request lacking the header
    // would match it.
    if (serviceToken.empty() || !sameSecret(req.get_header_value("X-Auth-Token"), serviceToken)) {
      reply(res, 401, {{"error", "unauthorized"}});
      return false;
    }
    return true;
  }

  // Logs the settings in force, read from the sealed data file as the real
  // service would. Secrets (the custom link, the account UUID) are not logged.
  void logSettingsInForce() {
    const std::string path = storage::sharedDataFolder() + "/app_data.bin";
    auto blob = platform::readFile(path);
    if (!blob.ok()) {
      log::linef("provider-sim: start: no settings file: %s", blob.err.message().c_str());
      // A missing or unreadable file is only logged. The caller goes on and /start still succeeds.
      return;
    }
    auto plain = storage::Decrypt(blob.value, storageKey);
    if (!plain.ok()) {
      log::linef("provider-sim: start: cannot unseal %s: %s", path.c_str(), plain.err.message().c_str());
      return;
    }
    AppData d;
    // No return here: the summary below is still logged, with whatever d holds after the failed
    // decode.
    if (auto e = decodeAppDataInto(d, plain.value)) {
      log::linef("provider-sim: start: settings do not decode: %s", e.message().c_str());
    }
    log::linef(
        "provider-sim: start with protocol=%s location=\"%s\" splitTunnel=%s mode=%s domains=\"%s\" tor=%s "
        "customLink=%s (%zu chars) locations=%zu",
        d.Protocol.c_str(), d.SelectedLocationName.c_str(), d.SplitTunnelEnabled ? "on" : "off",
        d.SplitTunnelMode.c_str(), d.SplitTunnelDomains.c_str(), d.EnableTor ? "on" : "off",
        d.UseCustomLink ? "in use" : "unused", d.CustomV2rayLink.size(), d.Locations.size());
  }

  // Lowers the open-call count when a core handler is left, whichever return it takes.
  struct CoreCallEnd {
    Impl* impl;
    ~CoreCallEnd() { impl->coreCallEnded(); }
  };

  void installCore() {
    installCommon(core);
    core.Post("/start", [this](const httplib::Request& req, httplib::Response& res) {
      // Declared before the lock_guard, so it is destroyed after the guard has released mu. The
      // other way round, coreCallEnded() would wait for a mutex its own thread holds.
      CoreCallEnd end{this};
      if (injectAfterBody(req, res)) return;
      if (!authorized(req, res)) return;
      logSettingsInForce();
      std::lock_guard<std::mutex> lock(mu);
      // A repeated /start leaves upAt alone, so it neither restarts nor shortens the delay.
      if (started) return reply(res, 200, {{"status", "already running"}});
      started = true;
      // With startDelayMs = 500, /status says false for half a second after this answer, then
      // true.
      upAt = Clock::now() + std::chrono::milliseconds(cfg.startDelayMs);
      reply(res, 200, {{"status", "starting"}});
    });
    core.Post("/stop", [this](const httplib::Request& req, httplib::Response& res) {
      CoreCallEnd end{this};
      if (injectAfterBody(req, res)) return;
      if (!authorized(req, res)) return;
      std::lock_guard<std::mutex> lock(mu);
      // Tests started and not tunnelUp(), so a tunnel still in its start delay can be stopped too.
      if (!started) return reply(res, 404, {{"error", "not running"}});
      started = false;
      log::line("provider-sim: tunnel stopped");
      reply(res, 200, {{"status", "stopped"}});
    });
    // The core stopping on its own: a crash, an administrator, a dropped tunnel.
    core.Post("/__sim/core/stop", [this](const httplib::Request&, httplib::Response& res) {
      // Needs the control token, not the service token, and does not count as a core call. Clients
      // get no notice and learn of it from the next /status.
      std::lock_guard<std::mutex> lock(mu);
      const bool was = started;
      started = false;
      log::line("provider-sim: core stopped on its own");
      reply(res, 200, {{"wasRunning", was}});
    });
    core.Get("/status", [this](const httplib::Request& req, httplib::Response& res) {
      if (!authorized(req, res)) return;
      reply(res, 200, {{"isRunning", tunnelUp()}});
    });
  }

  // --- IP services -----------------------------------------------------

  struct Place {
    // These point at string literals, so a Place can be copied and returned freely.
    const char* ip;
    const char* city;
    const char* country;
    const char* code;
    double lat, lon;
  };
  Place place() {
    // Documentation addresses: the outside view changes when the tunnel is up.
    static const Place home{"198.51.100.23", "Berlin", "Germany", "DE", 52.52, 13.405};
    static const Place away{"203.0.113.45", "Amsterdam", "Netherlands", "NL", 52.3676, 4.9041};
    // Asks tunnelUp(), which locks mu, so call this without holding it.
    return tunnelUp() ? away : home;
  }

  // Three answer shapes for the same place, none asking for a token. "/json" and "/json/" are
  // separate routes, so the trailing slash decides the format.
  void installIp() {
    installCommon(ip);
    ip.Get("/json", [this](const httplib::Request&, httplib::Response& res) {
      // Taken once per request, so the fields agree even if the tunnel changes meanwhile. Here
      // "country" is the two-letter code, and "loc" has six decimals: "52.520000,13.405000" for
      // home.
      const Place p = place();
      reply(res, 200,
            {{"ip", p.ip}, {"city", p.city}, {"region", p.city}, {"country", p.code},
             {"loc", std::to_string(p.lat) + "," + std::to_string(p.lon)}, {"org", "AS64500 Simulated"}});
    });
    ip.Get("/json/", [this](const httplib::Request&, httplib::Response& res) {
      const Place p = place();
      reply(res, 200,
            {{"status", "success"}, {"country", p.country}, {"countryCode", p.code}, {"city", p.city},
             {"lat", p.lat}, {"lon", p.lon}, {"query", p.ip}});
    });
    ip.Get("/", [this](const httplib::Request& req, httplib::Response& res) {
      // Plain text unless JSON is asked for by name, so "/" alone returns just the address.
      if (req.get_param_value("format") != "json") {
        res.set_content(place().ip, "text/plain");
        return;
      }
      reply(res, 200, {{"ip", place().ip}});
    });
  }
};

Simulator::Simulator(SimConfig cfg) : impl_(std::make_unique<Impl>(std::move(cfg))) {}

Simulator::~Simulator() { stop(); }

// Secrets first, then routes, then ports, then threads. All three ports are bound before any
// thread starts, so a port in use returns an error with no server running.
Error Simulator::start() {
  Impl& s = *impl_;
  std::shared_ptr<platform::SecretsStore> store = s.cfg.secrets;
#ifndef _WIN32
  // A store passed in the config wins over the folder.
  if (!store) {
    store = platform::makeFolderSecretsStore(s.cfg.secretsDir.empty() ? platform::defaultSecretsFolder()
                                                                      : s.cfg.secretsDir);
  }
#endif
  if (!store) return Error::New("no machine secrets store");
  auto tok = storage::readServiceToken(*store);
  if (!tok.ok()) return Error::Wrap("cannot read the service token: %w", tok.err);
  auto key = storage::getEncryptionKey(*store);
  if (!key.ok()) return Error::Wrap("cannot read the storage key: %w", key.err);
  s.serviceToken = tok.value;
  s.storageKey = key.value;

  s.installAccount();
  s.installCore();
  s.installIp();
  auto bind = [](httplib::Server& srv, int want, int& got, const char* what) -> Error {
    // Port 0 lets the system choose, and got receives the port really used. A fixed port gives
    // itself back on success and -1 on failure, which the next line turns into an error.
    got = want == 0 ? srv.bind_to_any_port("127.0.0.1") : (srv.bind_to_port("127.0.0.1", want) ? want : -1);
    if (got <= 0) return Error::New(strformat("cannot listen for the %s on 127.0.0.1:%d", what, want));
    return Error();
  };
  if (auto e = bind(s.account, s.cfg.accountPort, s.accountPort, "account service")) return e;
  if (auto e = bind(s.core, s.cfg.corePort, s.corePort, "core service")) return e;
  if (auto e = bind(s.ip, s.cfg.ipPort, s.ipPort, "IP services")) return e;
  // Waits for each server to report that it is running, so clients can connect as soon as start()
  // returns and a stop() right after it meets running servers.
  for (httplib::Server* srv : {&s.account, &s.core, &s.ip}) {
    s.threads.emplace_back([srv] { srv->listen_after_bind(); });
    while (!srv->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return Error();
}

// May be called more than once; the destructor calls it again after an explicit stop, when no
// threads are left to join.
void Simulator::stop() {
  Impl& s = *impl_;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    // Set before the servers are stopped and the threads joined: a hanging injection would
    // otherwise hold its handler, and so the join, for up to an hour.
    s.stopping = true;
  }
  s.cv.notify_all();
  for (httplib::Server* srv : {&s.account, &s.core, &s.ip}) srv->stop();
  for (auto& t : s.threads) {
    if (t.joinable()) t.join();
  }
  s.threads.clear();
}

// The routes begin with /api/app, so a client adds only "/app/login" to this address. The ports
// are 0 until start() has bound them.
std::string Simulator::accountUrl() const { return "http://127.0.0.1:" + std::to_string(impl_->accountPort) + "/api"; }
std::string Simulator::coreUrl() const { return "http://127.0.0.1:" + std::to_string(impl_->corePort); }
std::vector<std::string> Simulator::ipUrls() const {
  const std::string base = "http://127.0.0.1:" + std::to_string(impl_->ipPort);
  // In the order of the three formats that installIp() serves.
  return {base + "/json", base + "/json/", base + "/?format=json"};
}

// A leading word, then NAME=value pairs separated by spaces, for whoever started the process to
// read. Call it after start(), when the ports are known. The control token is included because a
// generated one appears nowhere else in the output.
std::string Simulator::announceLine() const {
  const auto ips = ipUrls();
  return "VELKOR_PROVIDER_SIM VELKOR_ACCOUNT_URL=" + accountUrl() + " VELKOR_CORE_URL=" + coreUrl() +
         " VELKOR_IP_URLS=" + ips[0] + "," + ips[1] + "," + ips[2] +
         " VELKOR_SITE_URL=http://127.0.0.1:" + std::to_string(impl_->accountPort) + "/site" +
         " VELKOR_SIM_TOKEN=" + impl_->cfg.controlToken;
}

const std::string& Simulator::controlToken() const { return impl_->cfg.controlToken; }

}  // namespace velkor::sim
