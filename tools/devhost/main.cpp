// velkor-devhost: the real App and the bound-operation table behind an
// in-memory window and tray, served on 127.0.0.1 for browser tests and
// development. Never shipped.
#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <thread>

#include "app/app.h"
#include "app/bridge.h"
#include "app/bridge_script.h"
#include "common/constant_time.h"
#include "common/log.h"
#include "desktop/embedded_assets.h"
#include "desktop/page_messages.h"
#include "desktop/page_policy.h"
#include "memory_shell.h"
#include "platform/cipher.h"
#include "platform/development_services.h"
#include "platform/end_requests.h"
#include "platform/library_search.h"
#include "tray/tray.h"

using namespace velkor;

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Each variable overrides its build setting on its own; an empty one counts as unset.
Endpoints endpointsFromEnvironment() {
  Endpoints e = Endpoints::fromBuildSettings();
  if (auto v = env("VELKOR_ACCOUNT_URL"); !v.empty()) e.accountBaseUrl = v;
  if (auto v = env("VELKOR_CORE_URL"); !v.empty()) e.coreUrl = v;
  if (auto v = env("VELKOR_IP_URLS"); !v.empty()) {
    std::stringstream in(v);
    std::string url;
    // The variable replaces the whole list: with three slots, "a,b" leaves the third empty instead
    // of keeping its built-in address. Entries beyond the last slot are ignored.
    for (size_t i = 0; i < e.ipUrls.size(); ++i) e.ipUrls[i].clear();
    for (size_t i = 0; i < e.ipUrls.size() && std::getline(in, url, ','); ++i) e.ipUrls[i] = url;
  }
  return e;
}

std::string randomToken() {
  unsigned char bytes[16];
  if (platform::secureRandom(bytes, sizeof bytes)) return "";
  static const char* hex = "0123456789abcdef";
  std::string t;
  for (unsigned char b : bytes) {
    // High half first, then low: the byte 0x3f becomes "3f", so 16 bytes make 32 characters.
    t += hex[b >> 4];
    t += hex[b & 15];
  }
  return t;
}

void sendJson(httplib::Response& res, int status, const json::Json& body) {
  res.status = status;
  res.set_content(json::dump(body), "application/json");
}

json::Json errorBody(const std::string& text) { return json::Json{{"ok", false}, {"error", text}}; }

constexpr const char* kCookie = "velkor_devhost";

// Compared in constant time, so the delay of an answer does not tell how much of a guess was
// right.
bool sameToken(const std::string& given, const std::string& token) { return constantTimeEqual(given, token); }

// Every POST carries the token in X-Devhost-Token: a cookie or a query is
// sent along by the browser for any page that posts here, a header is not.
// A GET may carry it as ?token= or in the cookie set on the first page load
// (the page's own assets and its event stream).
bool authorised(const httplib::Request& req, const std::string& token) {
  if (sameToken(req.get_header_value("X-Devhost-Token"), token)) return true;
  if (req.method != "GET") return false;
  if (req.has_param("token") && sameToken(req.get_param_value("token"), token)) return true;
  const std::string cookies = req.get_header_value("Cookie");
  const std::string name = std::string(kCookie) + "=";
  size_t pos = 0;
  // Walks the cookies between semicolons: "a=1; velkor_devhost=T" gives "a=1", then
  // "velkor_devhost=T" once its leading space is gone. After the last item pos lies past the end
  // and the loop stops.
  while (pos < cookies.size()) {
    size_t end = cookies.find(';', pos);
    if (end == std::string::npos) end = cookies.size();
    std::string item = cookies.substr(pos, end - pos);
    while (!item.empty() && item.front() == ' ') item.erase(0, 1);
    // Matches only at the start of the item, so a cookie whose name merely ends in ours does not
    // count.
    if (item.rfind(name, 0) == 0 && sameToken(item.substr(name.size()), token)) return true;
    pos = end + 1;
  }
  return false;
}

// The bridge comes as a script file of the page's own origin, so the page's
// policy needs no inline script.
std::string pageWithBridge(std::string html) {
  std::string tag = "<script src=\"/bridge/page.js\"></script>";
  // Only for searching, as tags may be written in either case. Lowering works byte by byte, so a
  // position found here is valid in html.
  std::string lower = html;
  for (auto& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  size_t head = lower.find("<head");
  if (head != std::string::npos) {
    size_t close = lower.find('>', head);
    // Directly after the opening tag, so the bridge is there before the scripts that follow it.
    if (close != std::string::npos) return html.insert(close + 1, tag);
  }
  return tag + html;
}

void pageHeaders(httplib::Response& res) {
  res.set_header("Content-Security-Policy", shell::kContentSecurityPolicy);
  res.set_header("X-Content-Type-Options", shell::kContentTypeOptions);
}

}  // namespace

int main() {
  // Libraries only from the program's folder and System32 on Windows, before
  // anything loads one.
  if (Error err = platform::restrictLibrarySearch()) log::linef("Warning: %s", err.message().c_str());
  // A request to end (a signal, a console event) ends the session as the
  // tray's Exit does, even one that comes while the devhost is starting.
  platform::holdEndRequests();

  const std::string token = randomToken();
  // A missing header reads as an empty string, so an empty token must never reach authorised().
  if (token.empty()) {
    log::line("failed to make the devhost token");
    return 1;
  }

  auto system = platform::makeDevelopmentServices();
  if (!system.ok()) {
    log::line(system.err.message());
    return 1;
  }
  PlatformServices services;
  services.messages = desktop::pageMessages();
  services.secrets = system.value.secrets;
  services.serviceManager = system.value.serviceManager;
  services.icmp = system.value.icmp;
  // Kept here as well as in services, so the /devhost routes can show and change what the app
  // sees.
  auto notifier = std::make_shared<devhost::MemoryNotifier>();
  services.notifier = notifier;
  auto autostart = std::make_shared<devhost::MemoryAutostart>();
  services.autostart = autostart;
  App app(endpointsFromEnvironment(), services);
  bridge::Bridge bridge(app);
  devhost::EventStreams streams;
  devhost::MemoryShell shell(streams);
  // The app gets the address of a local, so its background work has to be drained before main
  // returns.
  app.platform().shell = &shell;
  devhost::MemoryTray facility;
  tray::Tray tray(facility, shell, std::string(assets::iconFor(64)), services.messages);

  // Carries the token for the page's own calls, which is why the script is served only to
  // authorised requests.
  const std::string script = bridge::pageScript(bridge::Transport::Http, bridge.operations(), token);
  // Used by /devhost/quit and by the watcher of end requests. It only asks for the end; the main
  // thread does the teardown after waitForQuit().
  auto quitAll = [&] {
    facility.quit();  // as the tray's Exit: the exit hook asks the shell to quit
    shell.quit();
  };

  httplib::Server svr;
  // An open event stream holds a pool thread for as long as it lasts, so the pool must be large
  // enough to leave threads for ordinary calls.
  svr.new_task_queue = [] { return new httplib::ThreadPool(64); };
  // Runs before routing, so the handlers below do not check the token themselves. Unhandled lets
  // the request go on to its route; Handled ends it with the 403.
  svr.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
    pageHeaders(res);  // every answer, the page's and its assets' among them
    if (authorised(req, token)) return httplib::Server::HandlerResponse::Unhandled;
    sendJson(res, 403, errorBody("forbidden"));
    return httplib::Server::HandlerResponse::Handled;
  });

  auto servePage = [&](const httplib::Request& req, httplib::Response& res) {
    const assets::Asset* a = assets::find("index.html");
    if (!a) {
      sendJson(res, 404, errorBody("no page"));
      return;
    }
    if (sameToken(req.get_param_value("token"), token)) {
      // HttpOnly hides the cookie from scripts, and SameSite=Strict keeps it off requests that
      // other sites start.
      res.set_header("Set-Cookie", std::string(kCookie) + "=" + token + "; Path=/; HttpOnly; SameSite=Strict");
    }
    res.set_header("Cache-Control", "no-store");
    res.set_content(pageWithBridge(std::string(a->data)), std::string(a->mime).c_str());
  };
  svr.Get("/bridge/page.js", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_content(script, "text/javascript; charset=utf-8");
  });
  svr.Get("/", servePage);
  svr.Get("/index.html", servePage);
  svr.Get(R"(/assets/(.+))", [&](const httplib::Request& req, httplib::Response& res) {
    // The route's capture lacks the prefix, so it is put back: /assets/app.js is looked up as
    // "assets/app.js".
    const assets::Asset* a = assets::find("assets/" + std::string(req.matches[1]));
    if (!a) {
      sendJson(res, 404, errorBody("not found"));
      return;
    }
    res.set_header("Cache-Control", "no-store");
    res.set_content(std::string(a->data), std::string(a->mime).c_str());
  });

  svr.Post(R"(/bridge/call/([^/]+))", [&](const httplib::Request& req, httplib::Response& res) {
    std::string op = req.matches[1];
    if (!bridge.has(op)) {
      sendJson(res, 404, errorBody("unknown operation " + op));
      return;
    }
    bridge::Outcome o = bridge.callText(op, req.body);
    // Any outcome but bad arguments answers 200, so a caller must read the envelope to learn how
    // the operation went.
    sendJson(res, o.status == bridge::Status::BadArguments ? 400 : 200, bridge::envelope(o));
  });

  svr.Get("/bridge/events", [&](const httplib::Request&, httplib::Response& res) {
    // Both lambdas below hold their own copy, since this handler returns before the provider first
    // runs.
    auto stream = streams.open();
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "text/event-stream",
        [stream](size_t, httplib::DataSink& sink) {
          std::deque<std::string> frames;
          {
            std::unique_lock<std::mutex> lock(stream->mu);
            // Ends on a new frame, on closing or after 10 seconds. The time limit makes a quiet
            // stream write now and then, which is how a client that has gone is noticed.
            stream->cv.wait_for(lock, std::chrono::seconds(10),
                                [&] { return !stream->frames.empty() || stream->closed; });
            // A closed stream still sends the frames it has left; the call after that ends it.
            if (stream->closed && stream->frames.empty()) return false;
            // Taken out under the lock and written without it, so a slow client does not hold up
            // whoever adds frames.
            frames.swap(stream->frames);
          }
          // A line that starts with a colon is a comment in an event stream, so the page sees no
          // event.
          if (frames.empty()) frames.push_back(": keep-alive\n\n");
          for (const auto& f : frames) {
            if (!sink.write(f.data(), f.size())) return false;
          }
          return true;
        },
        [&streams, stream](bool) { streams.close(stream); });
  });

  svr.Post(R"(/bridge/emit/([^/]+))", [&](const httplib::Request& req, httplib::Response& res) {
    // An empty body means an event without data.
    auto data = json::parse(req.body.empty() ? "[]" : req.body);
    if (!data.ok() || !data.value.is_array()) {
      sendJson(res, 400, errorBody("event data must be a JSON array"));
      return;
    }
    if (!shell.dispatch(req.matches[1], data.value)) {
      sendJson(res, 503, errorBody("the window is closed"));
      return;
    }
    sendJson(res, 200, json::Json{{"ok", true}});
  });
  // The page's window buttons and drag (no window to move here).
  svr.Post(R"(/bridge/window/(minimise|hide))", [&](const httplib::Request& req, httplib::Response& res) {
    if (req.matches[1] == "minimise") {
      shell.minimise();
    } else {
      shell.hide();
    }
    sendJson(res, 200, json::Json{{"ok", true}});
  });
  svr.Post("/bridge/drag", [&](const httplib::Request&, httplib::Response& res) {
    sendJson(res, 200, json::Json{{"ok", true}});
  });

  svr.Get("/devhost/state", [&](const httplib::Request&, httplib::Response& res) {
    sendJson(res, 200,
             json::Json{{"window", shell.windowState()},
                        {"tray", facility.state()},
                        {"openedUrls", shell.openedUrls()},
                        {"notifications", notifier->state()},
                        {"autostart", autostart->state()}});
  });
  svr.Post("/devhost/next-file", [&](const httplib::Request& req, httplib::Response& res) {
    auto body = json::parse(req.body);
    if (!body.ok() || !body.value.is_object()) {
      sendJson(res, 400, errorBody("expected {\"path\":...}, {\"cancel\":true} or {\"error\":...}"));
      return;
    }
    const json::Json& b = body.value;
    // Stays untouched for a cancel, with neither a path nor an error. A path wins over an error
    // and an error over a cancel; an empty path counts as none, so {"path":"","cancel":true} is a
    // cancel.
    platform::FileDialogResult answer;
    if (b.contains("path") && b["path"].is_string() && !b["path"].get<std::string>().empty()) {
      answer.value = b["path"].get<std::string>();
    } else if (b.contains("error") && b["error"].is_string()) {
      answer.err = Error::New(b["error"].get<std::string>());
    } else if (!(b.contains("cancel") && b["cancel"] == true)) {
      sendJson(res, 400, errorBody("expected {\"path\":...}, {\"cancel\":true} or {\"error\":...}"));
      return;
    }
    shell.queueFileAnswer(std::move(answer));
    sendJson(res, 200, json::Json{{"ok", true}});
  });
  svr.Post(R"(/devhost/tray/(.+))", [&](const httplib::Request& req, httplib::Response& res) {
    // false keeps a plus sign in the title instead of turning it into a space.
    std::string title = httplib::detail::decode_url(req.matches[1], false);
    switch (facility.click(title)) {
      case devhost::MemoryTray::ClickResult::Clicked:
        sendJson(res, 200, json::Json{{"ok", true}});
        return;
      case devhost::MemoryTray::ClickResult::NoSuchItem:
        sendJson(res, 404, errorBody("no tray item " + title));
        return;
      case devhost::MemoryTray::ClickResult::Hidden:
        sendJson(res, 409, errorBody("tray item is hidden: " + title));
        return;
      case devhost::MemoryTray::ClickResult::NotReady:
        sendJson(res, 503, errorBody("the tray is not ready"));
        return;
    }
  });
  svr.Post("/devhost/autostart", [&](const httplib::Request& req, httplib::Response& res) {
    auto body = json::parse(req.body);
    if (!body.ok() || !body.value.is_object() || !body.value.contains("enabled") || !body.value["enabled"].is_boolean()) {
      sendJson(res, 400, errorBody("expected {\"enabled\":bool,\"refusal\":\"...\"}"));
      return;
    }
    const json::Json& b = body.value;
    // Unlike enabled, a missing or non-text refusal is no error and becomes an empty string.
    autostart->set(b["enabled"].get<bool>(),
                   b.contains("refusal") && b["refusal"].is_string() ? b["refusal"].get<std::string>() : "");
    sendJson(res, 200, json::Json{{"ok", true}});
  });
  // As the system's watcher would hand it to App.
  svr.Post(R"(/devhost/system/([^/]+))", [&](const httplib::Request& req, httplib::Response& res) {
    auto e = platform::systemEventFromName(std::string(req.matches[1]));
    if (!e) {
      sendJson(res, 404, errorBody("unknown system event " + std::string(req.matches[1])));
      return;
    }
    // Called on the request's own thread, so the 204 goes out only after the app has returned from
    // the event.
    app.onSystemEvent(*e);
    res.status = 204;
  });
  svr.Post("/devhost/quit", [&](const httplib::Request&, httplib::Response& res) {
    sendJson(res, 200, json::Json{{"ok", true}});
    // Teardown cannot run here: it joins the server, which in turn waits for the pool thread
    // running this handler.
    quitAll();
  });

  // The system picks a free port, so several devhosts can run side by side. The socket already
  // listens when the address is printed, so a reader may connect at once.
  int port = svr.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    log::line("failed to bind 127.0.0.1");
    return 1;
  }
  std::thread server([&] { svr.listen_after_bind(); });
  // endl flushes: on a pipe the line would otherwise stay in the buffer, and a program waiting for
  // the address would not get it.
  std::cout << "VELKOR_DEVHOST http://127.0.0.1:" << port << "/?token=" << token << std::endl;

  auto endRequests = platform::watchEndRequests(quitAll);

  // Cancelled when quitting, so calls in flight end instead of holding up the exit.
  const Context appContext = Context::background().withCancel();
  // Set by the startup thread and read here only after startup.join(), so it needs no lock.
  std::thread trayThread;
  // On a thread of its own, so that main already waits for a quit and can cancel a start that
  // takes long.
  std::thread startup([&] {
    if (app.Startup(appContext)) {
      std::fflush(stderr);
      // Leaves without destructors or exit handlers, as main and the server are still running on
      // other threads; hence the flush of stderr by hand.
      std::_Exit(1);
    }
    trayThread = std::thread([&tray, ctx = appContext] { tray.runSystray(ctx); });
  });

  shell.waitForQuit();
  // The order from here on matters. Cancelling first lets a start in progress return, and only
  // after the join is it settled whether there is a tray thread.
  appContext.cancel();
  startup.join();
  app.Shutdown(Context::background());
  // Asked for again, because the tray thread may have started after quitAll ran, or the shell may
  // have quit without it; the join below needs the tray to end.
  facility.quit();
  if (trayThread.joinable()) trayThread.join();
  // An open stream would go on sending keep-alives from its pool thread, and server.join() waits
  // for those threads.
  streams.closeAll();
  svr.stop();
  server.join();
  // After the server has been joined, no request can start further background work.
  app.drainBackground();
  // Kept until now, so an end request that comes during the teardown still has its watcher.
  endRequests.reset();
  return 0;
}
