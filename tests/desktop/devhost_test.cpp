// The devhost over real HTTP: its token, the bound-operation table's argument
// rules, the window operations, the events and the tray, and its quit.
#include <gtest/gtest.h>
#include <httplib.h>

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/json.h"
#include "desktop/child_process.h"
#include "simulator.h"
#include "support/test_support.h"

namespace velkor::test {
namespace {

using namespace std::chrono_literals;

// The devhost under test: this build's, or the command line in
// VELKOR_TEST_DEVHOST (words separated by spaces), e.g. the Windows devhost
// run through scripts/wine-run.sh. VELKOR_TEST_WINE_RUN names that script when
// the devhost is the Windows one: its machine secrets then live in a registry
// key of the Wine prefix, it is asked to end with Ctrl+C (Wine turns SIGINT
// into that console event; SIGTERM ends a Wine process outright), and the
// system's error texts are Windows' own.
struct DevhostUnderTest {
  std::vector<std::string> command;
  std::string wineRun;
  bool windows() const { return !wineRun.empty(); }
  int endSignal() const { return windows() ? SIGINT : SIGTERM; }
};

const DevhostUnderTest& devhost() {
  static const DevhostUnderTest d = [] {
    DevhostUnderTest r;
    const char* cmd = std::getenv("VELKOR_TEST_DEVHOST");
    std::istringstream words(cmd && *cmd ? cmd : VELKOR_DEVHOST_PATH);
    for (std::string w; words >> w;) r.command.push_back(w);
    if (const char* w = std::getenv("VELKOR_TEST_WINE_RUN")) r.wineRun = w;
    return r;
  }();
  return d;
}

// Runs a Windows program of the Wine prefix (reg.exe) and waits for it.
int runInWine(std::vector<std::string> args) {
  args.insert(args.begin(), devhost().wineRun);
  ChildProcess p(args);
  return p.wait(60s).value_or(-1);
}

// The Windows devhost's registry key for a test, named after its folder.
std::string registryKeyFor(const TempDir& dir, const std::string& suffix = "") {
  return "HKCU\\Software\\VelkorTest\\" + std::filesystem::path(dir.path()).filename().string() + suffix;
}

// Machine secrets where the devhost reads them. The folder is always written
// (the provider simulator reads the key there too); for the Windows devhost
// the same two values also go into a registry key of the Wine prefix, removed
// again at the end.
class DevhostSecrets {
 public:
  DevhostSecrets(const TempDir& dir, const std::string& folder, const std::string& key, const std::string& token)
      : folder_(folder) {
    MachineSecrets(folder, key, token);
    if (!devhost().windows()) return;
    key_ = registryKeyFor(dir);
    std::string reg = "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER" +
                      key_.substr(std::string("HKCU").size()) + "]\r\n\"ServiceToken\"=\"" + token +
                      "\"\r\n\"AppSecret\"=hex:";
    static const char* hex = "0123456789abcdef";
    for (size_t i = 0; i < key.size(); ++i) {
      if (i) reg += ',';
      reg += hex[static_cast<unsigned char>(key[i]) >> 4];
      reg += hex[static_cast<unsigned char>(key[i]) & 15];
    }
    reg += "\r\n";
    writeFile(dir.file("secrets.reg"), reg);
    EXPECT_EQ(runInWine({"reg", "import", dir.file("secrets.reg")}), 0);
  }
  ~DevhostSecrets() {
    if (!key_.empty()) runInWine({"reg", "delete", key_, "/f"});
  }
  std::map<std::string, std::string> env() const {
    if (key_.empty()) return {{"VELKOR_SECRETS_DIR", folder_}};
    return {{"VELKOR_SECRETS_KEY", key_}};
  }

 private:
  std::string folder_;
  std::string key_;
};

// Plays the core service and the other outside parties: records every
// request, answers /stop and /status, 404 for the rest.
class FakeServices {
 public:
  FakeServices() {
    svr_.Post("/stop", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_content("stopped", "text/plain");
    });
    svr_.set_error_handler([](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    svr_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.status = 404;
    });
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
  }
  ~FakeServices() {
    svr_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::pair<std::string, std::string>> requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  void record(const httplib::Request& req) {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.emplace_back(req.method + " " + req.path, req.get_header_value("X-Auth-Token"));
  }
  httplib::Server svr_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> requests_;
};

struct Reply {
  int status = 0;
  json::Json body;
};

// LoadFile's error for a file that is not there; the system's own text ends it.
void expectNotFound(const json::Json& envelope, const std::string& path) {
  EXPECT_EQ(envelope["ok"], false);
  const std::string head = "failed to read file '" + path + "': open " + path + ": ";
  const std::string text = envelope.value("error", "");
  if (devhost().windows()) {
    EXPECT_EQ(text.rfind(head, 0), 0u) << text;
    EXPECT_GT(text.size(), head.size()) << text;
  } else {
    EXPECT_EQ(text, head + "No such file or directory");
  }
}

class DevhostTest : public ::testing::Test {
 protected:
  void SetUp() override { start(); }

  void writeSecrets() {
    secrets_ = dir_.path() + "/secrets";
    std::filesystem::create_directories(secrets_);
    machineSecrets_ = std::make_unique<DevhostSecrets>(dir_, secrets_, std::string(32, '\x07'), "svc-token");
  }

  void start() {
    writeSecrets();
    const std::string fake = services_.url();
    start({{"VELKOR_ACCOUNT_URL", fake + "/api"},
           {"VELKOR_IP_URLS", fake + "/ip1," + fake + "/ip2," + fake + "/ip3"},
           {"VELKOR_CORE_URL", fake}});
  }

  void start(std::map<std::string, std::string> env) {
    std::filesystem::create_directories(dir_.path() + "/run");
    env.merge(machineSecrets_->env());
    env.insert({{"ProgramData", dir_.path() + "/programdata"},
                {"AppData", dir_.path() + "/appdata"},
                {"XDG_RUNTIME_DIR", dir_.path() + "/run"},
                {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + dir_.path() + "/no-bus"}});
    host_ = std::make_unique<ChildProcess>(devhost().command, env, dir_.file("stderr.log"));
    auto line = host_->readLine(10s);
    if (!line) return;
    // VELKOR_DEVHOST http://127.0.0.1:PORT/?token=TOKEN
    ASSERT_EQ(line->rfind("VELKOR_DEVHOST http://127.0.0.1:", 0), 0u) << *line;
    auto url = line->substr(std::string("VELKOR_DEVHOST ").size());
    port_ = std::stoi(url.substr(std::string("http://127.0.0.1:").size()));
    token_ = url.substr(url.find("token=") + 6);
  }

  Reply request(const std::string& method, const std::string& path, const std::string& body = "",
                bool withToken = true) {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(20, 0);
    httplib::Headers h;
    if (withToken) h.emplace("X-Devhost-Token", token_);
    auto res = method == "GET" ? c.Get(path.c_str(), h) : c.Post(path.c_str(), h, body, "application/json");
    Reply r;
    if (!res) return r;
    r.status = res->status;
    auto parsed = json::parse(res->body);
    r.body = parsed.ok() ? parsed.value : json::Json(res->body);
    return r;
  }
  Reply call(const std::string& op, const std::string& args) { return request("POST", "/bridge/call/" + op, args); }
  json::Json state() { return request("GET", "/devhost/state").body; }
  bool trayVisible(const std::string& title) {
    const json::Json s = state();
    for (auto& i : s["tray"]["items"]) {
      if (i["title"] == title) return i["visible"].get<bool>();
    }
    ADD_FAILURE() << "no tray item " << title;
    return false;
  }
  // The tray starts after Startup; wait for its menu (the three recent
  // locations' items, hidden, then Connect, Disconnect, Show Window, Exit).
  void waitForTray() {
    for (int i = 0; i < 250 && state()["tray"]["items"].size() < 7; ++i) std::this_thread::sleep_for(20ms);
    ASSERT_EQ(state()["tray"]["items"].size(), 7u);
  }

  TempDir dir_;
  FakeServices services_;
  std::string secrets_;
  std::unique_ptr<DevhostSecrets> machineSecrets_;
  std::unique_ptr<ChildProcess> host_;
  int port_ = 0;
  std::string token_;
};

TEST_F(DevhostTest, EveryRequestNeedsTheToken) {
  httplib::Client c("127.0.0.1", port_);
  EXPECT_EQ(c.Get("/devhost/state")->status, 403);
  EXPECT_EQ(c.Get("/devhost/state", {{"X-Devhost-Token", "wrong"}})->status, 403);
  EXPECT_EQ(c.Post("/bridge/call/SetMiniMode", "[true]", "application/json")->status, 403);
  EXPECT_EQ(c.Get("/devhost/state", {{"X-Devhost-Token", token_ + "0"}})->status, 403);
  EXPECT_EQ(c.Get("/devhost/state", {{"X-Devhost-Token", token_.substr(1)}})->status, 403);
  // A POST needs the header: the cookie and the query come with any page's form.
  const std::string cookie = "velkor_devhost=" + token_;
  EXPECT_EQ(c.Post(("/bridge/call/SetMiniMode?token=" + token_).c_str(), "[true]", "application/json")->status, 403);
  EXPECT_EQ(c.Post("/bridge/call/SetMiniMode", {{"Cookie", cookie}}, "[true]", "application/json")->status, 403);
  EXPECT_EQ(c.Post("/devhost/quit", {{"Cookie", cookie}}, "", "application/json")->status, 403);
  EXPECT_EQ(c.Get("/devhost/state", {{"Cookie", "a=b; " + cookie}})->status, 200);
  EXPECT_EQ(c.Get("/devhost/state", {{"Cookie", "x" + cookie}})->status, 403);
  EXPECT_EQ(c.Get(("/devhost/state?token=" + token_).c_str())->status, 200);
  EXPECT_EQ(c.Get("/devhost/state", {{"X-Devhost-Token", token_}})->status, 200);
  // The page comes with the bridge in front of its own scripts, as a file of
  // its own origin: the page's policy allows no inline script.
  auto page = c.Get(("/?token=" + token_).c_str());
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->get_header_value("Content-Type").find("text/html"), std::string::npos);
  EXPECT_LT(page->body.find("<script src=\"/bridge/page.js\">"), page->body.find("</head>"));
  EXPECT_EQ(page->body.find("<script>"), std::string::npos);
  for (const char* path : {"/", "/bridge/page.js", "/assets/no-such-file"}) {
    SCOPED_TRACE(path);
    auto r = c.Get(path, {{"X-Devhost-Token", token_}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->get_header_value("Content-Security-Policy").rfind("default-src 'self';", 0), 0u);
    EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff");
  }
  EXPECT_NE(c.Get("/bridge/page.js", {{"X-Devhost-Token", token_}})->body.find("window.velkor"), std::string::npos);
  // Its own assets load with the cookie that page set.
  EXPECT_NE(page->get_header_value("Set-Cookie").find(token_), std::string::npos);
}

TEST_F(DevhostTest, ArgumentsThatDoNotDecodeAreRejectedWithoutRunning) {
  struct Case {
    const char* op;
    const char* args;
    int status;
  };
  const Case cases[] = {
      {"SetMiniMode", "[\"yes\"]", 400},
      {"SetMiniMode", "[1]", 400},
      {"SetMiniMode", "[]", 400},
      {"SetMiniMode", "[true, true]", 400},
      {"SetMiniMode", "{\"mini\":true}", 400},
      {"SetMiniMode", "[tru", 400},
      {"DeleteSessionWithCredentials", "[\"u\",\"p\",1.5]", 400},
      {"DeleteSessionWithCredentials", "[\"u\",\"p\",2.0]", 400},
      {"DeleteSessionWithCredentials", "[\"u\",\"p\",\"7\"]", 400},
      {"DeleteSessionWithCredentials", "[\"u\",\"p\",9223372036854775808]", 400},
      {"DeleteSessionWithCredentials", "[\"u\",\"p\"]", 400},
      {"Login", "[\"u\",null]", 400},
      {"BrowserOpenURL", "[\"https://a.example/\",\"https://b.example/\"]", 400},
      {"BrowserOpenURL", "[7]", 400},
      {"NoSuchOperation", "[]", 404},
      {"startupCheck", "[]", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + c.args);
    Reply r = call(c.op, c.args);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 400) {
      EXPECT_EQ(r.body["ok"], false);
      EXPECT_TRUE(r.body["error"].is_string() && !r.body["error"].get<std::string>().empty());
    }
  }
  // Nothing ran: the window kept its size and no URL was opened.
  auto s = state();
  EXPECT_EQ(s["window"]["width"], 1000);
  EXPECT_EQ(s["openedUrls"].size(), 0u);
}

TEST_F(DevhostTest, MalformedRequestsAreRefusedAndTheDevhostCarriesOn) {
  struct Case {
    const char* path;
    const char* body;
    int status;
  };
  const Case cases[] = {
      {"/devhost/next-file", R"({"path":5})", 400},
      {"/devhost/next-file", R"({"cancel":"yes"})", 400},
      {"/devhost/next-file", R"({"error":{"a":1}})", 400},
      {"/devhost/next-file", "[]", 400},
      {"/devhost/next-file", "nul", 400},
      {"/bridge/emit/app:status", R"({"0":"connected"})", 400},
      {"/bridge/emit/app:status", "[1e999]", 400},
      {"/bridge/emit/app:status", "[", 400},
      {"/bridge/call/SetMiniMode", "[1e999]", 400},
      {"/bridge/call/DeleteSessionWithCredentials", R"(["u","p",1e300])", 400},
      {"/bridge/call/DeleteSessionWithCredentials", R"(["u","p",-99999999999999999999])", 400},
      {"/bridge/call/Login", R"([{"u":1},["p"]])", 400},
      {"/bridge/drag", "garbage", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body);
    EXPECT_EQ(request("POST", c.path, c.body).status, c.status);
  }
  EXPECT_EQ(request("GET", "/devhost/state").status, 200);
  EXPECT_TRUE(host_->running());
}

TEST_F(DevhostTest, MiniModeEndsInTheSameStateEitherWay) {
  struct Step {
    bool mini;
    int width, minWidth, maxWidth;
  };
  // At start: 1000 × 600 with min = max = 1000 × 600.
  const Step steps[] = {{true, 380, 380, 380}, {true, 380, 380, 380}, {false, 1000, 1000, 0},
                        {false, 1000, 1000, 0}, {true, 380, 380, 380}};
  for (const auto& s : steps) {
    Reply r = call("SetMiniMode", s.mini ? "[true]" : "[false]");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, json::parse(R"({"ok":true,"result":null})").value);
    auto w = state()["window"];
    EXPECT_EQ(w["width"], s.width);
    EXPECT_EQ(w["height"], 600);
    EXPECT_EQ(w["minWidth"], s.minWidth);
    EXPECT_EQ(w["minHeight"], 600);
    EXPECT_EQ(w["maxWidth"], s.maxWidth);
    EXPECT_EQ(w["maxHeight"], s.maxWidth ? 600 : 0);
  }
}

TEST_F(DevhostTest, LoadFileAnswersWithTheFileOrTheDialogsOutcome) {
  writeFile(dir_.file("domains.txt"), "a.example\r\nb.example\n");
  writeFile(dir_.file("latin1.txt"), std::string("caf\xe9\n", 5));
  writeFile(dir_.file("empty.txt"), "");
  struct Case {
    json::Json answer;
    json::Json expected;  // the envelope
  };
  const std::string missing = dir_.file("missing.txt");
  const Case cases[] = {
      {{{"path", dir_.file("domains.txt")}}, {{"ok", true}, {"result", "a.example\r\nb.example\n"}}},
      {{{"path", dir_.file("latin1.txt")}}, {{"ok", true}, {"result", "caf\xef\xbf\xbd\n"}}},
      {{{"path", dir_.file("empty.txt")}}, {{"ok", true}, {"result", ""}}},
      {{{"cancel", true}}, {{"ok", true}, {"result", ""}}},
      {{{"error", "dialog broke"}}, {{"ok", false}, {"error", "dialog broke"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.dump());
    ASSERT_EQ(request("POST", "/devhost/next-file", c.answer.dump()).status, 200);
    Reply r = call("LoadFile", "[]");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.expected);
  }
  ASSERT_EQ(request("POST", "/devhost/next-file", json::Json{{"path", missing}}.dump()).status, 200);
  expectNotFound(call("LoadFile", "[]").body, missing);
}

TEST_F(DevhostTest, LoadFileReadsOnlyRegularFilesUpTo4MiB) {
  const std::string fifo = dir_.file("domains-%w.txt");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string big = dir_.file("big.txt"), limit = dir_.file("limit.txt"), oddName = dir_.file("100%w%s.txt");
  writeFile(big, std::string((4 << 20) + 1, 'a'));
  writeFile(limit, std::string(4 << 20, 'b'));
  struct Case {
    std::string path;
    std::string error;  // empty: read; kNotFound: the system's own error
  };
  const std::string kNotFound = "\x01not found";
  const Case cases[] = {
      {fifo, fifo + " is not a regular file"},  // never waits for a writer
      {"/dev/zero", "/dev/zero is not a regular file"},
      {dir_.path(), dir_.path() + " is not a regular file"},
      {big, big + " is larger than 4194304 bytes"},
      {oddName, kNotFound},
      {limit, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ASSERT_EQ(request("POST", "/devhost/next-file", json::Json{{"path", c.path}}.dump()).status, 200);
    Reply r = call("LoadFile", "[]");
    ASSERT_EQ(r.status, 200);
    if (c.error.empty()) {
      EXPECT_EQ(r.body["ok"], true);
      EXPECT_EQ(r.body["result"].get<std::string>().size(), size_t(4 << 20));
    } else if (c.error == kNotFound) {
      expectNotFound(r.body, c.path);
    } else {
      EXPECT_EQ(r.body["error"], "failed to read file '" + c.path + "': " + c.error);
    }
  }
}

TEST_F(DevhostTest, OnlyWebAddressesAreOpened) {
  const char* urls[] = {"https://velkor.example/register", "http://velkor.example/download",
                        "javascript:alert(1)", "file:///etc/passwd", "HTTPS://velkor.example/x", "https:"};
  for (const char* u : urls) {
    EXPECT_EQ(call("BrowserOpenURL", json::Json::array({u}).dump()).status, 200) << u;
  }
  EXPECT_EQ(state()["openedUrls"],
            json::Json::array({"https://velkor.example/register", "http://velkor.example/download",
                               "HTTPS://velkor.example/x"}));
}

TEST_F(DevhostTest, TrayAndPageTalkThroughTheTwoEvents) {
  waitForTray();
  EXPECT_EQ(state()["tray"]["tooltip"], "Velkor VPN");
  EXPECT_TRUE(trayVisible("Connect"));
  EXPECT_FALSE(trayVisible("Disconnect"));

  // The page's end of "tray:toggle_connect": the server-sent-events stream.
  std::mutex mu;
  std::string received;
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    httplib::Client c("127.0.0.1", port_);
    c.Get(("/bridge/events?token=" + token_).c_str(), [&](const char* data, size_t n) {
      std::lock_guard<std::mutex> lock(mu);
      received.append(data, n);
      return !stop.load();
    });
  });
  auto receivedHas = [&](const std::string& text) {
    for (int i = 0; i < 250; ++i) {
      {
        std::lock_guard<std::mutex> lock(mu);
        if (received.find(text) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  };
  std::this_thread::sleep_for(200ms);  // the stream is open
  EXPECT_EQ(request("POST", "/devhost/tray/Connect").status, 200);
  EXPECT_TRUE(receivedHas("event: tray:toggle_connect\ndata: []\n\n"));
  EXPECT_EQ(request("POST", "/devhost/tray/Disconnect").status, 409);  // hidden
  EXPECT_EQ(request("POST", "/devhost/tray/Nothing").status, 404);

  struct Status {
    const char* data;
    bool disconnectShown;
  };
  const Status statuses[] = {
      {"[\"connected\"]", true}, {"[]", true},  {"[42]", true}, {"[\"disconnected\"]", false},
      {"[\"connecting\"]", true},  // the wish is on: choosing it cancels
      {"[\"connected\",\"x\"]", true}, {"[\"\"]", false}, {"[\"Connected\"]", false},
  };
  for (const auto& s : statuses) {
    SCOPED_TRACE(s.data);
    EXPECT_EQ(request("POST", "/bridge/emit/app:status", s.data).status, 200);
    EXPECT_EQ(trayVisible("Disconnect"), s.disconnectShown);
    EXPECT_EQ(trayVisible("Connect"), !s.disconnectShown);
  }
  EXPECT_EQ(request("POST", "/bridge/emit/app:status", "\"connected\"").status, 400);

  // Hidden by the page's close button, shown again by the tray.
  request("POST", "/bridge/window/hide");
  EXPECT_EQ(state()["window"]["visible"], false);
  request("POST", "/bridge/window/minimise");
  EXPECT_EQ(request("POST", "/devhost/tray/Show%20Window").status, 200);
  for (int i = 0; i < 100 && state()["window"]["visible"] != true; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(state()["window"]["visible"], true);
  EXPECT_EQ(state()["window"]["minimised"], false);

  // The system's events reach the page as the watcher would send them.
  for (const char* name : {"suspending", "resumed", "network-changed", "offline", "online"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(request("POST", std::string("/devhost/system/") + name).status, 204);
    EXPECT_TRUE(receivedHas(std::string("event: app:system\ndata: [\"") + name + "\"]\n\n"));
  }
  EXPECT_EQ(request("POST", "/devhost/system/docked").status, 404);
  EXPECT_EQ(request("POST", "/devhost/system/Resumed").status, 404);

  stop = true;
  request("POST", "/bridge/emit/nothing", "[]");
  EXPECT_EQ(request("POST", "/devhost/tray/Connect").status, 200);  // wakes the stream so it sees `stop`
  reader.join();
}

TEST_F(DevhostTest, TrayExitStopsTheCoreAndEndsWithStatusZero) {
  waitForTray();
  EXPECT_EQ(request("POST", "/devhost/tray/Exit").status, 200);
  EXPECT_EQ(host_->wait(15s), 0);
  auto reqs = services_.requests();
  EXPECT_NE(std::find(reqs.begin(), reqs.end(), std::make_pair(std::string("POST /stop"), std::string("svc-token"))),
            reqs.end());
}

TEST_F(DevhostTest, QuitEndsLikeTheTraysExit) {
  EXPECT_EQ(request("POST", "/devhost/quit").status, 200);
  EXPECT_EQ(host_->wait(15s), 0);
  auto reqs = services_.requests();
  EXPECT_EQ(std::count_if(reqs.begin(), reqs.end(), [](auto& r) { return r.first == "POST /stop"; }), 1);
}

// The same against the provider simulator, whose answers can be held back.
class DevhostSimTest : public DevhostTest {
 protected:
  void SetUp() override {
    writeSecrets();
    sim::SimConfig cfg;
    cfg.secretsDir = secrets_;
    cfg.startDelayMs = 0;
    sim_ = std::make_unique<sim::Simulator>(cfg);
    ASSERT_TRUE(sim_->start().ok());
    const auto ips = sim_->ipUrls();
    start({{"VELKOR_ACCOUNT_URL", sim_->accountUrl()},
           {"VELKOR_SITE_URL", sim_->coreUrl()},
           {"VELKOR_IP_URLS", ips[0] + "," + ips[1] + "," + ips[2]},
           {"VELKOR_CORE_URL", sim_->coreUrl()}});
  }
  void TearDown() override {
    host_.reset();
    sim_.reset();
  }
  // Scripts the simulator: `path` waits `delayMs`, or never answers.
  void inject(const std::string& path, int delayMs, bool hang = false) {
    httplib::Client c("127.0.0.1", std::stoi(sim_->coreUrl().substr(sim_->coreUrl().rfind(':') + 1)));
    auto res = c.Post("/__sim/inject", {{sim::kSimTokenHeader, sim_->controlToken()}},
                      json::dump({{"path", path}, {"delayMs", delayMs}, {"hang", hang}}), "application/json");
    ASSERT_TRUE(res && res->status == 200);
  }
  bool tunnelUp() {
    httplib::Client c("127.0.0.1", std::stoi(sim_->coreUrl().substr(sim_->coreUrl().rfind(':') + 1)));
    auto res = c.Get("/__sim/state", {{sim::kSimTokenHeader, sim_->controlToken()}});
    return res && json::parse(res->body).value.value("tunnelUp", false);
  }
  std::unique_ptr<sim::Simulator> sim_;
};

// A signal ends the session as the tray's Exit does: calls still in flight are
// cancelled, the core is stopped, and the process is gone within the stop
// request's 10 s limit plus a second, whatever else still hangs.
TEST_F(DevhostSimTest, SignalDuringStartupOrCallsInFlightEndsWithinTheStopLimit) {
  // Every IP service hangs, so the page's start-up check would wait for ever.
  for (const char* p : {"/json", "/json/", "/"}) inject(p, 0, true);
  EXPECT_EQ(call("StartCore", "[]").status, 200);
  for (int i = 0; i < 100 && !tunnelUp(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(tunnelUp());
  std::thread pending([&] { (void)call("StartupCheck", "[]"); });
  std::this_thread::sleep_for(300ms);
  auto t0 = std::chrono::steady_clock::now();
  host_->signal(devhost().endSignal());
  EXPECT_EQ(host_->wait(3s), 0) << readFileOrEmpty(dir_.file("stderr.log"));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_FALSE(tunnelUp());  // the shutdown hook stopped it
  pending.join();
}

TEST_F(DevhostSimTest, SignalWhileTheCoreHangsEndsAfterTheStopLimit) {
  inject("/stop", 0, true);
  // At once, while Startup may still be running.
  auto t0 = std::chrono::steady_clock::now();
  host_->signal(devhost().endSignal());
  EXPECT_EQ(host_->wait(12s), 0) << readFileOrEmpty(dir_.file("stderr.log"));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 9500ms);
  EXPECT_LT(took, 11s);
}

TEST(DevhostStartup, MissingStorageKeyIsFatal) {
  TempDir dir;
  ChildProcess host(devhost().command,
                    {{"VELKOR_SECRETS_DIR", dir.path() + "/none"},
                     {"VELKOR_SECRETS_KEY", registryKeyFor(dir, "-none")},
                     {"ProgramData", dir.path()},
                     {"VELKOR_CORE_URL", "http://127.0.0.1:9"}},
                    dir.file("stderr.log"));
  EXPECT_EQ(host.wait(15s), 1);
  EXPECT_NE(readFileOrEmpty(dir.file("stderr.log")).find("CRITICAL: Could not obtain encryption key: "),
            std::string::npos);
}

}  // namespace
}  // namespace velkor::test
