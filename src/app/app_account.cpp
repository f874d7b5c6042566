// App's account operations: sign-in, device sessions, validation, logout and
// the start-up check.
#include <algorithm>
#include <array>
#include <initializer_list>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "account/account_api.h"
#include "account/replies.h"
#include "account/version.h"
#include "app/app.h"
#include "common/excerpt.h"
#include "common/log.h"

namespace velkor {
namespace {

// These limits travel in the context. The client App builds for itself also has a limit of its own
// (10 seconds), and isTimeout recognises either.
constexpr auto kLoginDeadline = std::chrono::seconds(10);
constexpr auto kDeleteSessionDeadline = std::chrono::seconds(10);
constexpr auto kValidateDeadline = std::chrono::seconds(5);
constexpr auto kLogoutDeadline = std::chrono::seconds(5);
constexpr auto kStartupDeadline = std::chrono::seconds(15);

// accountRequest already declares the body as JSON, so only the flag and the text are added here.
HttpRequest jsonPost(const std::string& url, const json::Json& body) {
  HttpRequest req = accountRequest("POST", url);
  req.hasBody = true;
  req.body = json::dump(body);
  return req;
}

// The server's own text stays as it came, inside the translated frame.
std::string serverError(const i18n::Messages* m, int status, const std::string& body) {
  return i18n::translate(m, "Server error {status}: {body}", {{"status", std::to_string(status)}, {"body", bodyExcerpt(body)}});
}

// The outcome of one credentials POST: the decoded reply with its status, or
// the user-facing text of the step that failed.
struct CredentialsReply {
  int status = 0;
  ApiResponse reply;
  // Empty means that `reply` is decoded, whatever the status: a 401 with a well-formed JSON body
  // comes back with no error here, and the caller judges the status.
  std::string error;
};

// Sends `body`, reads and decodes the reply. Decoding comes before the status:
// a reply that does not decode is "Failed to parse server response." for the
// statuses in `parsedStatuses`, else the server's own status and text.
CredentialsReply postCredentials(const i18n::Messages* m, HttpClient& http, const Context& deadline,
                                 const std::string& url, const json::Json& body, const char* timedOutText,
                                 const char* networkText, std::initializer_list<int> parsedStatuses) {
  CredentialsReply out;
  auto resp = http.send(deadline, jsonPost(url, body));
  if (!resp.ok()) {
    // Both texts arrive untranslated and are looked up only now that the cause is known.
    out.error = i18n::translate(m, isTimeout(resp.err) ? timedOutText : networkText);
    return out;
  }
  // The send worked but reading the body failed; stop before an incomplete text is decoded and
  // reported as a parse failure.
  if (resp.value.bodyError) {
    out.error = i18n::translate(m, "Failed to read server response.");
    return out;
  }
  out.status = resp.value.status;
  // An error tests true, and one member of the wrong type is enough for it. An HTML page with
  // status 502 gives "Server error 502: " and an excerpt of the page; the same page with status
  // 200 gives the parse message, because both callers list 200.
  if (decodeReply(resp.value.body, out.reply)) {
    const bool parsed = std::find(parsedStatuses.begin(), parsedStatuses.end(), out.status) != parsedStatuses.end();
    out.error = parsed ? i18n::translate(m, "Failed to parse server response.") : serverError(m, out.status, resp.value.body);
  }
  return out;
}

}  // namespace

// Posts the credentials and, on 200, works in a fixed order: the token is saved, then the session
// name goes into memory, then the record is persisted in the background. A failure before the
// token is saved leaves the stored token and appData untouched.
LoginResult App::Login(const std::string& username, const std::string& password) {
  LoginResult out;
  const Context deadline = ctx.withTimeout(kLoginDeadline);
  json::Json body = json::Json::object();
  body["username"] = username;
  body["password"] = password;
  const i18n::Messages* m = platform_.messages.get();
  auto r = postCredentials(m, *httpClient, deadline, endpoints().accountBaseUrl + "/app/login", body,
                           i18n::N_("Login request timed out."),
                           i18n::N_("Network Error: Could not connect to the authentication service."), {200, 409});
  if (!r.error.empty()) {
    out.Error = r.error;
    return out;
  }
  const int status = r.status;
  ApiResponse& reply = r.reply;
  // A 409 hands back the service's error text together with its sessions, whose IDs are what
  // DeleteSessionWithCredentials takes.
  if (status == 409) {
    out.Error = reply.Error;
    out.Sessions = std::move(reply.Sessions);
    return out;
  }
  if (status != 200) {
    // The service's own text wins and stays untranslated. A 403 with the body {} has none, so it
    // gives "Authentication failed (Status 403)".
    out.Error = !reply.Error.empty()
                    ? reply.Error
                    : i18n::translate(m, "Authentication failed (Status {status})", {{"status", std::to_string(status)}});
    return out;
  }
  // ValidateSession and StartupCheck get the token back through readToken, so reporting success
  // without a saved one would leave the next check signed out.
  if (auto e = saveToken(reply.AppSessionToken)) {
    log::linef("CRITICAL: Login succeeded but failed to save token: %s", e.message().c_str());
    out.Error = i18n::translate(m, "Login successful, but could not save session locally.");
    return out;
  }
  {
    // The name must be in place before the persist starts, or the copy it writes could lack it.
    // The lock covers just the assignment, since persistAppData takes dataLock shared on its own
    // thread and would have to wait.
    std::unique_lock<std::shared_mutex> lock(dataLock);
    appData.SessionName = reply.SessionName;
  }
  // The file follows in the background; a failure there changes nothing the user sees.
  runInBackground([this] { (void)persistAppData(); });
  out.Success = true;
  out.SessionName = reply.SessionName;
  return out;
}

// Uses the credentials, not the stored token, so it also works while nobody is signed in, as after
// a 409 from Login. It changes neither the token nor appData.
DeleteSessionResult App::DeleteSessionWithCredentials(const std::string& username, const std::string& password,
                                                      int64_t sessionId) {
  DeleteSessionResult out;
  const Context deadline = ctx.withTimeout(kDeleteSessionDeadline);
  json::Json body = json::Json::object();
  body["username"] = username;
  body["password"] = password;
  body["session_id_to_delete"] = sessionId;
  const i18n::Messages* m = platform_.messages.get();
  // Only 200 is listed as a parsed status, so an undecodable 409 gives the server error text here,
  // while Login gives the parse message.
  auto r = postCredentials(m, *httpClient, deadline, endpoints().accountBaseUrl + "/app/delete-session", body,
                           i18n::N_("Delete session request timed out."),
                           i18n::N_("Connection to authentication service failed."), {200});
  if (!r.error.empty()) {
    out.Error = r.error;
    return out;
  }
  const int status = r.status;
  ApiResponse& reply = r.reply;
  if (status == 200) {
    out.Success = true;
    out.Sessions = std::move(reply.Sessions);
    return out;
  }
  out.Error = !reply.Error.empty()
                  ? reply.Error
                  : i18n::translate(m, "Failed to terminate session (Status {status})", {{"status", std::to_string(status)}});
  return out;
}

// Answers "valid", "invalid" or "unknown". The last is for failures that say nothing about the
// token, such as a timeout or a 500, so the caller can tell a bad connection from a rejected
// session. A missing or unreadable token is "invalid" without a request.
std::string App::ValidateSession() {
  auto token = readToken();
  if (!token.ok()) {
    log::linef("ValidateSession: Error reading token: %s", token.err.message().c_str());
    return "invalid";
  }
  if (token.value.empty()) return "invalid";
  auto r = getAuthenticatedDataWithContext(*httpClient, endpoints().accountBaseUrl, ctx.withTimeout(kValidateDeadline),
                                           token.value, "/app/account_info");
  // The status decides alone; the body of the account reply is not decoded.
  if (r.ok()) return "valid";
  if (r.err.is(errUnauthorized())) {
    log::line("ValidateSession: Token is invalid (Unauthorized).");
    return "invalid";
  }
  log::linef("ValidateSession: Error during validation call: %s", r.err.message().c_str());
  return "unknown";
}

// Forgets the session on this machine without waiting for the service. Token, memory and file are
// dealt with in turn, each even when an earlier step failed, and the first error in the order
// token, path, file is returned at the end.
Error App::LogoutAndForget() {
  // Read before deleteToken below, because the remote logout needs the value. If it cannot be
  // read, only the remote logout is skipped.
  auto token = readToken();
  if (!token.ok()) {
    log::linef("Could not read token during logout: %s", token.err.message().c_str());
  } else if (!token.value.empty()) {
    // The remote logout stands alone: its own deadline, not the application's,
    // and nobody waits for it.
    runInBackground([this, tok = token.value] {
      // The task has its own copy of the token, as the caller may have returned by now. `this`
      // stays valid because the destructor drains background work first.
      const Context deadline = Context::background().withTimeout(kLogoutDeadline);
      HttpRequest req = accountRequest("POST", endpoints().accountBaseUrl + "/app/logout");
      req.headers.emplace_back("X-App-Session-Token", tok);
      (void)httpClient->send(deadline, req);
    });
  }
  const Error tokenErr = deleteToken();
  // Reset memory before the file goes, so a persist racing with the logout
  // can only write the zero record, never the signed-in one. The user's
  // favourite and recent locations and their language are theirs, not the
  // account's: they stay, and with them a record that holds nothing else.
  AppData kept;
  uint64_t ticket = 0;
  {
    std::unique_lock<std::shared_mutex> lock(dataLock);
    kept.FavouriteLocations = std::move(appData.FavouriteLocations);
    kept.RecentLocations = std::move(appData.RecentLocations);
    kept.Language = std::move(appData.Language);
    // Assigning the whole record resets each member not moved into `kept`, including any added
    // later. It is a copy because `kept` is still needed for the file.
    appData = kept;
    // Taken while the lock is held, so no change to appData can slip in between the reset and its
    // place in the write order. appDataFile_ keeps the newest write, whichever finishes last.
    ticket = appDataFile_.ticket();
  }
  // With only a language chosen the file is rewritten; with all three empty it is removed.
  const bool keepFile = !kept.FavouriteLocations.empty() || !kept.RecentLocations.empty() || !kept.Language.empty();
  Error pathErr, removeErr;
  if (auto path = getConfigPath("app_data.bin"); !path.ok()) {
    log::linef("Error getting app data path for deletion: %s", path.err.message().c_str());
    pathErr = path.err;
  } else if (keepFile) {
    if (auto saved = writeRecord(kept, ticket); saved.err) {
      log::linef("Error replacing app data file: %s", saved.err.message().c_str());
      removeErr = saved.err;
    }
  } else if (auto e = appDataFile_.remove(ticket, path.value); e && !isNotExist(e)) {
    // A file that was not there counts as deleted and does not get this far.
    log::linef("Error deleting app data file: %s", e.message().c_str());
    removeErr = e;
  }
  if (tokenErr) return tokenErr;
  if (pathErr) return pathErr;
  return removeErr;
}

// Loads the stored record first, so each return has local data to give, then refreshes it with
// four parallel requests. A rejected token in any of them signs the user out, another failure
// keeps the local data and the sign-in, and only four good answers update the record and save it.
StartupData App::StartupCheck() {
  StartupData out;
  out.AppVersion = std::string(kAppVersion);
  out.IPInfo_ = GetMyIP();

  // A failed load gives an empty text, which fails to decode: defaults kept.
  auto stored = LoadAppData();
  AppData record = AppData::defaults();
  if (auto e = decodeAppDataInto(record, stored.ok() ? stored.value : std::string())) {
    log::linef("Warning: Could not unmarshal saved app data, using defaults. Error: %s", e.message().c_str());
  }
  {
    // Reading and decoding are done by now, so the exclusive lock covers just the copy.
    std::unique_lock<std::shared_mutex> lock(dataLock);
    appData = record;
  }
  out.InitialAppData = std::move(record);

  auto token = readToken();
  if (!token.ok()) {
    log::linef("Error reading token on startup: %s", token.err.message().c_str());
    return out;
  }
  if (token.value.empty()) return out;
  // A stored token counts as signed in until the service rejects it, so the client also starts
  // signed in when offline.
  out.IsLoggedIn = true;

  // One deadline for all four requests; released when this call returns.
  const Context deadline = ctx.withTimeout(kStartupDeadline);
  // In the order the outcomes are judged.
  static const std::array<const char*, 4> kPaths = {"/app/sessions/current", "/app/account_info", "/app/locations",
                                                    "/app/settings"};
  // Each worker writes only its own slot, so no lock is needed; the joins below make the results
  // visible to this thread.
  std::array<Result<std::string>, 4> results;
  {
    std::array<std::thread, 4> workers;
    for (size_t i = 0; i < kPaths.size(); ++i) {
      // `i` is captured by value because the loop changes it while threads run. The locals taken
      // by reference outlive the threads, which are joined before the block ends.
      workers[i] = std::thread([&, i] {
        results[i] = getAuthenticatedDataWithContext(*httpClient, endpoints().accountBaseUrl, deadline, token.value,
                                                     kPaths[i]);
      });
    }
    for (auto& w : workers) w.join();
  }

  // All four are searched for a rejection before other errors count: a timeout in slot 0 and a 401
  // in slot 2 still end the session.
  for (const auto& r : results) {
    if (r.err.is(errUnauthorized())) {
      // LogoutAndForget takes dataLock exclusively, so this thread must not hold it here.
      log::line("StartupCheck: Unauthorized API access, logging out.");
      (void)LogoutAndForget();
      out.IsLoggedIn = false;
      return out;
    }
  }
  bool anyFailed = false;
  for (const auto& r : results) {
    if (r.err) {
      anyFailed = true;
      log::linef("StartupCheck: API error: %s", r.err.message().c_str());
    }
  }
  // All or nothing: three good answers and one timeout leave appData as loaded, and the update
  // flag comes from the version saved earlier.
  if (anyFailed) {
    log::line("StartupCheck: Network errors during API calls, using potentially stale local data.");
    std::shared_lock<std::shared_mutex> lock(dataLock);
    out.IsUpdateAvailable = isUpdateAvailable(kAppVersion, appData.LatestAppVersion);
    return out;
  }

  // The indexes below follow kPaths, so a change of order there must be made here too.
  SessionNameResponse session;
  UserInfoResponse user;
  LocationsResponse locations;
  AppSettingsResponse settings;
  // A member that does not decode stays empty and empties its field.
  (void)decodeReply(results[0].value, session);
  (void)decodeReply(results[1].value, user);
  (void)decodeReply(results[2].value, locations);
  (void)decodeReply(results[3].value, settings);

  std::unique_lock<std::shared_mutex> lock(dataLock);
  // Only these five members come from the service; favourites, recent locations and language stay
  // as loaded.
  appData.Locations = std::move(locations.Locations);
  appData.UserUUID = std::move(locations.UserUUID);
  appData.LatestAppVersion = trimSpace(settings.LatestAppVersion);
  appData.SessionName = std::move(session.Name);
  appData.UserData = std::move(user.User);

  using Step = storage::PersistResult::Step;
  // Not persistAppData: it would take dataLock shared while this thread already holds it
  // exclusively, which a shared_mutex does not allow.
  const storage::PersistResult saved = persistRecord(appData);
  // A failed save is only logged, since memory already holds the fresh record and the caller still
  // gets it.
  switch (saved.step) {
    case Step::None: break;
    case Step::Encode: log::linef("Error marshaling updated app data: %s", saved.err.message().c_str()); break;
    case Step::Path: log::linef("Error getting path to save updated app data: %s", saved.err.message().c_str()); break;
    case Step::Seal: log::linef("Error encrypting updated app data: %s", saved.err.message().c_str()); break;
    case Step::Write: log::linef("Error writing updated app data: %s", saved.err.message().c_str()); break;
  }
  // Replaces the copy made before the requests, which lacks the refreshed members.
  out.InitialAppData = appData;
  // Running "Beta 0.1.41" against a latest "0.1.41" gives false, against "0.1.42" true, and
  // against an empty text false.
  out.IsUpdateAvailable = isUpdateAvailable(kAppVersion, appData.LatestAppVersion);
  return out;
}

}  // namespace velkor
