// The real window under Xvfb + openbox, in a network namespace and a private
// session bus (run_sandboxed.sh): single instance, window geometry and frame,
// mini mode, close request, the tray menu over D-Bus and the tray's Exit.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <regex>
#include <thread>

#include "common/json.h"
#include "desktop/child_process.h"
#include "desktop/x_desktop.h"
#include "support/test_support.h"

namespace velkor::test {
namespace {

using namespace std::chrono_literals;

// Runs a shell command and returns what it writes to standard output. The exit status is dropped,
// so a failed popen, a failed command and one that prints nothing all come back as an empty
// string. It blocks until the command closes its output.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Polls f every 50 ms until it holds or the limit passes. Callers often assign captured variables
// inside f, so after the call those hold what the last poll saw, also on failure.
template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 10s) {
  // The steady clock keeps the limit right when the wall clock is changed.
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(50ms);
  }
  // One more try after the deadline, since the last sleep may have crossed it. A slow f can
  // therefore push the total time past the limit.
  return f();
}

// The core service on its fixed port (private to this network namespace).
class FakeCore {
 public:
  // The port is bound on the calling thread, so ok() has its final answer before the constructor
  // returns. Only the serving loop moves to the thread, and only if the bind worked.
  FakeCore() {
    svr_.Post("/stop", [this](const httplib::Request&, httplib::Response& res) {
      ++stops;
      res.set_content("stopped", "text/plain");
    });
    ok_ = svr_.bind_to_port("127.0.0.1", 43789);
    if (ok_) thread_ = std::thread([this] { svr_.listen_after_bind(); });
  }
  ~FakeCore() {
    // stop() makes listen_after_bind() return, without which the join would never end. After a
    // failed bind there is no thread to join.
    svr_.stop();
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return ok_; }
  // Raised on the server's side and read by the test thread, hence atomic.
  std::atomic<int> stops{0};

 private:
  httplib::Server svr_;
  bool ok_ = false;
  std::thread thread_;
};

// A StatusNotifierWatcher with a host, so the indicator exports its menu.
// It refuses the first `refusals` registrations, as a host still starting may.
class FakeWatcher {
 public:
  // Context and loop are made before the thread starts, so the destructor can use them however
  // early it runs. The constructor does not wait for the bus name to be owned: tests have to poll
  // item() until something has registered.
  explicit FakeWatcher(int refusals = 0) : refusals_(refusals) {
    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
    thread_ = std::thread([this] {
      GMainContext* ctx = ctx_;
      // GDBus delivers calls to the context that is the thread's default when the object is
      // registered. Without this push onCall and onGet would wait on the global context, which
      // this thread does not run.
      g_main_context_push_thread_default(ctx);
      // A connection of its own: the name and the object go with it.
      gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
      GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
          address, GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
      g_free(address);
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
      static const GDBusInterfaceVTable vtable = {&FakeWatcher::onCall, &FakeWatcher::onGet, nullptr, {}};
      // The object is registered before the name is requested, so a client that sees the name
      // appear finds the object already there.
      g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", info->interfaces[0], &vtable, this, nullptr,
                                        nullptr);
      g_bus_own_name_on_connection(bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE, nullptr,
                                   nullptr, nullptr, nullptr);
      g_main_loop_run(loop_);
      g_dbus_node_info_unref(info);
      // Closing the connection gives up the bus name, so that the next FakeWatcher in the same
      // process can take it.
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
      g_main_context_pop_thread_default(ctx);
    });
  }
  ~FakeWatcher() {
    // Quit from inside the loop: a quit before g_main_loop_run() would be lost.
    g_main_context_invoke(
        ctx_, +[](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    // The thread uses the loop and the context up to its end, so both are released only after the
    // join.
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
  }
  // The bus name and object path of the last registered item.
  std::pair<std::string, std::string> item() {
    // Both strings are copied under one lock, so they belong to the same registration. They are
    // empty until one has been accepted.
    std::lock_guard<std::mutex> lock(mu_);
    return {name_, path_};
  }
  // Registration requests seen, refused ones included.
  int registrations() {
    std::lock_guard<std::mutex> lock(mu_);
    return registrations_;
  }

 private:
  // GDBus checks incoming calls against this description, so onCall can unpack its parameters as a
  // single string. Only the first interface in it is registered.
  static constexpr const char* kXml = R"(<node><interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/></interface></node>)";

  // Runs on the loop's thread. Each path through it must answer the invocation exactly once; a
  // call left unanswered would keep the client waiting until its timeout.
  static void onCall(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                     GVariant* params, GDBusMethodInvocation* inv, gpointer data) {
    auto* self = static_cast<FakeWatcher*>(data);
    if (std::string(method) == "RegisterStatusNotifierItem") {
      const gchar* service = nullptr;
      g_variant_get(params, "(&s)", &service);
      std::lock_guard<std::mutex> lock(self->mu_);
      // With refusals_ = 1 the first request raises the count to 1, and 1 <= 1 refuses it; the
      // second gives 2 and is accepted. A refused request leaves name_ and path_ as they were, so
      // item() does not show it.
      if (++self->registrations_ <= self->refusals_) {
        g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.Failed", "not ready");
        return;
      }
      // A client may register with an object path or with a bus name. A path such as "/a/b" from
      // sender ":1.7" is stored as ":1.7" and "/a/b"; a bus name is stored with the conventional
      // path "/StatusNotifierItem".
      if (service && service[0] == '/') {
        self->name_ = sender;
        self->path_ = service;
      } else {
        self->name_ = service ? service : sender;
        self->path_ = "/StatusNotifierItem";
      }
    }
    // Also the answer to RegisterStatusNotifierHost, which is accepted and changes nothing.
    g_dbus_method_invocation_return_value(inv, nullptr);
  }
  // The returned variant is floating and GDBus takes it over, so nothing is released here.
  static GVariant* onGet(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* prop, GError**,
                         gpointer data) {
    auto* self = static_cast<FakeWatcher*>(data);
    std::string p = prop;
    if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (p == "ProtocolVersion") return g_variant_new_int32(0);
    std::lock_guard<std::mutex> lock(self->mu_);
    // An item is listed as bus name and path joined without a separator, for example ":1.7/a/b".
    // The variant copies the text, so the local string may go afterwards. With no item registered
    // the list is empty, not one empty string.
    std::string full = self->name_ + self->path_;
    const gchar* items[] = {full.c_str(), nullptr};
    return g_variant_new_strv(self->name_.empty() ? nullptr : items, self->name_.empty() ? 0 : 1);
  }

  const int refusals_;
  GMainContext* ctx_;
  GMainLoop* loop_;
  std::thread thread_;
  // Guards the count, the name and the path below, which the loop's thread writes and the test
  // thread reads.
  std::mutex mu_;
  int registrations_ = 0;
  std::string name_, path_;
};

// One first-level entry of the tray menu; clickMenu() sends the id back to the client to name the
// entry it clicks.
struct MenuEntry {
  int id;
  std::string label;  // "-" for a separator
  bool visible;
};

// The tray menu as a tray host reads it (com.canonical.dbusmenu).
std::vector<MenuEntry> readMenu(const std::pair<std::string, std::string>& item, std::string* menuPathOut = nullptr) {
  // Takes two calls: the item's Menu property gives the object path of the menu, then GetLayout on
  // that path gives the entries. A failure at either step yields an empty list, so tests can poll
  // until the expected number of entries is there.
  std::vector<MenuEntry> out;
  if (item.first.empty()) return out;
  // The session bus connection is shared within the process and each call hands out a reference,
  // so every way out below must drop one.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  // A reply of any type other than the one given counts as an error and comes back null, so the
  // unpacking below can rely on the shape.
  GVariant* prop = g_dbus_connection_call_sync(
      bus, item.first.c_str(), item.second.c_str(), "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
      5000, nullptr, nullptr);
  if (!prop) {
    g_object_unref(bus);
    return out;
  }
  GVariant* v = nullptr;
  g_variant_get(prop, "(v)", &v);
  // The string belongs to the variant, so it is copied before the variant is released.
  std::string menuPath = g_variant_get_string(v, nullptr);
  g_variant_unref(v);
  g_variant_unref(prop);
  if (menuPathOut) *menuPathOut = menuPath;
  // Asks for the whole tree below the root item 0 with no filter on property names, since label,
  // type and visibility are all read from this one reply.
  GVariant* layout = g_dbus_connection_call_sync(
      bus, item.first.c_str(), menuPath.c_str(), "com.canonical.dbusmenu", "GetLayout",
      g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), G_VARIANT_TYPE("(u(ia{sv}av))"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (layout) {
    // The reply holds a revision and the root item; the root is an id, its properties and its
    // children. Only those direct children are read, so entries of a submenu would not appear in
    // the result.
    GVariant* root = g_variant_get_child_value(layout, 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      // Each child comes wrapped in a variant and has to be unwrapped before its fields can be
      // read.
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      // dbusmenu leaves out properties that have their default value, so an entry with no
      // "visible" property is a visible one, and one with no label keeps the empty string.
      MenuEntry e{0, "", true};
      g_variant_get_child(child, 0, "i", &e.id);
      GVariant* props = g_variant_get_child_value(child, 1);
      const gchar* s = nullptr;
      if (g_variant_lookup(props, "label", "&s", &s)) e.label = s;
      // Checked after the label, so a separator reads as "-" whatever label it carries.
      if (g_variant_lookup(props, "type", "&s", &s) && std::string(s) == "separator") e.label = "-";
      // The "b" format writes a gboolean, which is as wide as an int; pointing it at the bool in
      // MenuEntry would write past that field.
      gboolean vis = TRUE;
      if (g_variant_lookup(props, "visible", "b", &vis)) e.visible = vis;
      out.push_back(e);
      g_variant_unref(props);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(layout);
  }
  g_object_unref(bus);
  return out;
}

// The unique bus name that exports the client's tray item, found without a
// watcher: the indicator library puts the item at a path made from its id.
std::string itemOwner() {
  // Asks each connection on the bus for the item's Id property. One that has no such object
  // answers with an error, which shows here as null, and the search moves on. An empty result
  // means that no connection exports the item yet.
  constexpr const char* kItemPath = "/org/ayatana/NotificationItem/velkor_vpn";
  std::string owner;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  GVariant* names = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "ListNames", nullptr, G_VARIANT_TYPE("(as)"),
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (names) {
    GVariantIter* it = nullptr;
    const gchar* name = nullptr;
    g_variant_get(names, "(as)", &it);
    while (owner.empty() && g_variant_iter_next(it, "&s", &name)) {
      // The list has both well-known and unique names. Unique ones start with a colon and every
      // connection has one, so skipping the rest loses no connection and asks none twice.
      if (name[0] != ':') continue;
      // A connection that does not answer holds up the search for at most 2 seconds.
      GVariant* id = g_dbus_connection_call_sync(
          bus, name, kItemPath, "org.freedesktop.DBus.Properties", "Get",
          g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Id"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
          2000, nullptr, nullptr);
      if (id) {
        owner = name;
        g_variant_unref(id);
      }
    }
    g_variant_iter_free(it);
    g_variant_unref(names);
  }
  g_object_unref(bus);
  return owner;
}

// Reads the menu afresh for the current ids and clicks the first entry with this label, hidden or
// not. False means either that no entry has the label or that the click got no reply, which also
// happens when the client ends first; tests that click "Exit" therefore accept an ended process
// too.
bool clickMenu(const std::pair<std::string, std::string>& item, const std::string& label) {
  std::string menuPath;
  for (const auto& e : readMenu(item, &menuPath)) {
    if (e.label != label) continue;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GVariant* r = g_dbus_connection_call_sync(
        bus, item.first.c_str(), menuPath.c_str(), "com.canonical.dbusmenu", "Event",
        g_variant_new("(isvu)", e.id, "clicked", g_variant_new_int32(0), 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
        nullptr, nullptr);
    g_object_unref(bus);
    if (r) g_variant_unref(r);
    return r != nullptr;
  }
  return false;
}

// The three recent locations' items, hidden until the page names some.
const std::string kNoRecent = "(hidden)|(hidden)|(hidden)|";

// Puts the menu on one line for comparison: a visible "Connect", a hidden "Disconnect" and a
// separator give "Connect|Disconnect(hidden)|-|". A hidden entry with no label gives "(hidden)|",
// the form used in kNoRecent.
std::string describe(const std::vector<MenuEntry>& menu) {
  std::string s;
  for (const auto& e : menu) s += e.label + (e.visible ? "" : "(hidden)") + "|";
  return s;
}

// Position and size are in screen pixels. A hidden window still has an entry, with mapped false,
// so tests have to check both that a window was found and that it is mapped.
struct WindowInfo {
  std::string id;
  int x = 0, y = 0, width = 0, height = 0;
  bool mapped = false;
};

// The client's top-level window (the largest one named "Velkor VPN").
std::optional<WindowInfo> clientWindow() {
  std::optional<WindowInfo> best;
  std::string ids = run("xdotool search --name '^Velkor VPN$' 2>/dev/null");
  std::istringstream in(ids);
  std::string id;
  while (in >> id) {
    std::string info = run("xwininfo -id " + id + " 2>/dev/null");
    std::smatch m;
    WindowInfo w;
    w.id = id;
    // Returns the number that follows the key in the xwininfo text, or 0 when the key is missing.
    // A window that vanished between the two commands thus gets width 0 and is dropped by the
    // width check below.
    auto num = [&](const char* key) {
      std::regex re(std::string(key) + R"(\s*(-?\d+))");
      return std::regex_search(info, m, re) ? std::stoi(m[1]) : 0;
    };
    w.x = num("Absolute upper-left X:");
    w.y = num("Absolute upper-left Y:");
    w.width = num("Width:");
    w.height = num("Height:");
    // IsViewable means that the window and all its ancestors are mapped.
    w.mapped = info.find("IsViewable") != std::string::npos;
    // The limit of 100 leaves out tiny windows of the same name while still letting the 380 pixel
    // mini mode through. On equal widths the first one found stays.
    if (w.width > 100 && (!best || w.width > best->width)) best = w;
  }
  return best;
}

// One X server with a window manager for the whole program.
class Desktop : public ::testing::Environment {
 public:
  void SetUp() override {
    // Outside the sandbox no X server is started; the tests then skip themselves in
    // WindowTest::SetUp. If the start fails, the fatal failure here keeps googletest from running
    // any test.
    if (!std::getenv("VELKOR_SANDBOXED")) return;
    const std::string why = desktop_.start();
    ASSERT_TRUE(why.empty()) << why;
  }
  // Also runs when SetUp returned early, so stop() must cope with a desktop that was never
  // started.
  void TearDown() override { desktop_.stop(); }

 private:
  XDesktop desktop_;
};

// Gives each test its own temporary folder, core service and tray host. They are built before
// SetUp runs and outlive the clients, which are locals of the test bodies.
class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("VELKOR_SANDBOXED")) GTEST_SKIP() << "run through run_sandboxed.sh";
    ASSERT_TRUE(core_.ok()) << "port 43789 is taken";
    // A fresh folder per test, passed to the client through VELKOR_SECRETS_DIR; it has to be
    // filled before the first client starts.
    secrets_ = dir_.path() + "/secrets";
    std::filesystem::create_directories(secrets_);
    MachineSecrets(secrets_, std::string(32, '\x09'), "svc-token");
    // Serves as XDG_RUNTIME_DIR, which by convention only its owner may open, hence the mode set
    // next. The tests look for the client's lock file in it.
    std::filesystem::create_directories(dir_.path() + "/run");
    ::chmod((dir_.path() + "/run").c_str(), 0700);
  }
  // Puts secrets, settings and the lock file under dir_, so that no test meets what another one
  // left behind.
  std::map<std::string, std::string> env() {
    return {{"VELKOR_SECRETS_DIR", secrets_},
            {"ProgramData", dir_.path() + "/programdata"},
            {"AppData", dir_.path() + "/appdata"},
            {"XDG_RUNTIME_DIR", dir_.path() + "/run"}};
  }
  // Entries in extra replace the defaults of the same name. All clients of a test write to the
  // same client.log, so log() cannot tell them apart.
  std::unique_ptr<ChildProcess> startClient(const std::map<std::string, std::string>& extra = {}) {
    auto e = env();
    for (auto& [k, v] : extra) e[k] = v;
    return std::make_unique<ChildProcess>(std::vector<std::string>{VELKOR_CLIENT_PATH}, e, dir_.file("client.log"));
  }
  std::string log() { return readFileOrEmpty(dir_.file("client.log")); }

  TempDir dir_;
  FakeCore core_;
  // Held by pointer so that a test can run without a tray host or swap in one that starts late or
  // refuses.
  std::unique_ptr<FakeWatcher> watcher_ = std::make_unique<FakeWatcher>();
  std::string secrets_;
};

TEST_F(WindowTest, OneInstanceRunsFramelessCentredWithItsTrayUntilExit) {
  // A lock file left by a crashed client must not block.
  writeFile(dir_.path() + "/run/velkor-app-instance.lock", "");
  std::vector<std::unique_ptr<ChildProcess>> clients;
  // All 20 are started before any is waited for, so they compete for the single instance.
  for (int i = 0; i < 20; ++i) clients.push_back(startClient());
  int running = 0, exitedZero = 0;
  ChildProcess* survivor = nullptr;
  // Starting 20 GTK programs at once takes a while on a small machine: wait
  // until all but one have ended, or give up after 40 s.
  eventually(
      [&] {
        // Every poll counts all the clients again, so the counters start from zero each time. The
        // survivor pointer is meaningful only once exactly one client is left, which the assertion
        // after the wait makes sure of.
        running = exitedZero = 0;
        for (auto& c : clients) {
          auto st = c->wait(0ms);
          if (!st) {
            ++running;
            survivor = c.get();
          } else if (*st == 0) {
            // A client that ended with another status is counted in neither number, so 1 running
            // and 19 here together account for all 20.
            ++exitedZero;
          }
        }
        // Stops at zero as well, so a run in which every client ended fails at once and not after
        // 40 s.
        return running <= 1;
      },
      40s);
  ASSERT_EQ(running, 1) << log();
  EXPECT_EQ(exitedZero, 19);

  std::optional<WindowInfo> w;
  ASSERT_TRUE(eventually([&] { return (w = clientWindow()) && w->mapped; })) << log();
  EXPECT_EQ(w->width, 1000);
  EXPECT_EQ(w->height, 600);
  // Centred on the 1280 by 800 screen: x = 280 / 2 = 140 and y = 200 / 2 = 100. A title bar or
  // border added by the window manager would shift these.
  EXPECT_EQ(w->x, (1280 - 1000) / 2);
  EXPECT_EQ(w->y, (800 - 600) / 2);
  std::string props = run("xprop -id " + w->id + " _MOTIF_WM_HINTS WM_NORMAL_HINTS WM_NAME");
  // The flag 0x2 says that the decorations field counts, and that field, the third, is 0: no
  // frame.
  EXPECT_NE(props.find("_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x2, 0x0, 0x0"), std::string::npos) << props;
  // Equal minimum and maximum sizes keep the user from resizing the window.
  EXPECT_NE(props.find("minimum size: 1000 by 600"), std::string::npos) << props;
  EXPECT_NE(props.find("maximum size: 1000 by 600"), std::string::npos) << props;

  // The tray menu as a host sees it.
  std::vector<MenuEntry> menu;
  // Nine entries: three recent locations, Connect, Disconnect, a separator, Show Window, a
  // separator and Exit. The item may register after the window is mapped, hence the polling.
  ASSERT_TRUE(eventually([&] { return (menu = readMenu(watcher_->item())).size() == 9; })) << describe(menu) << log();
  EXPECT_EQ(describe(menu), kNoRecent + "Connect|Disconnect(hidden)|-|Show Window|-|Exit|");

  // A close request (Alt+F4 under the window manager) hides; the process stays.
  run("xdotool windowactivate --sync " + w->id + " key --clearmodifiers alt+F4");
  EXPECT_TRUE(eventually([&] {
    auto hidden = clientWindow();
    return hidden && !hidden->mapped;
  })) << log();
  EXPECT_TRUE(survivor->running());
  ASSERT_TRUE(clickMenu(watcher_->item(), "Show Window"));
  EXPECT_TRUE(eventually([&] {
    auto shown = clientWindow();
    return shown && shown->mapped;
  }));

  // The client may quit before its reply to the click leaves: a click that
  // ends the process counts as delivered.
  ASSERT_TRUE(eventually([&] { return clickMenu(watcher_->item(), "Exit") || !survivor->running(); }))
      << describe(readMenu(watcher_->item())) << " item " << watcher_->item().first << watcher_->item().second;
  EXPECT_EQ(survivor->wait(15s), 0) << log();
  // One stop in total: the 19 clients that gave way to the survivor must not have stopped the core
  // it uses.
  EXPECT_EQ(core_.stops.load(), 1);
  EXPECT_FALSE(fileExists(dir_.path() + "/run/velkor-app-instance.lock"));
}

// Started by the system with the start-hidden argument: the page runs (it
// saves its settings) and the tray is up, but no window is mapped until the
// tray's "Show Window".
TEST_F(WindowTest, StartedHiddenShowsOnlyTheTrayUntilShowWindow) {
  auto client = std::make_unique<ChildProcess>(std::vector<std::string>{VELKOR_CLIENT_PATH, "--start-hidden"}, env(),
                                               dir_.file("client.log"));
  // The settings folder is new for this test, so the file can only come from this client's page.
  const std::string saved = dir_.path() + "/programdata/Velkor VPN/app_data.bin";
  ASSERT_TRUE(eventually([&] { return fileExists(saved); }, 30s)) << "the page never ran: " << log();
  std::vector<MenuEntry> menu;
  ASSERT_TRUE(eventually([&] { return (menu = readMenu(watcher_->item())).size() == 9; })) << describe(menu) << log();
  // Give a window that would show the time to do so.
  std::this_thread::sleep_for(1s);
  auto hidden = clientWindow();
  // Having no window at all and having an unmapped one are both fine here.
  EXPECT_TRUE(!hidden || !hidden->mapped) << "the window was mapped";

  ASSERT_TRUE(clickMenu(watcher_->item(), "Show Window"));
  std::optional<WindowInfo> w;
  ASSERT_TRUE(eventually([&] { return (w = clientWindow()) && w->mapped; })) << log();
  EXPECT_EQ(w->width, 1000);
  EXPECT_EQ(w->height, 600);
  EXPECT_EQ(w->x, (1280 - 1000) / 2);

  ASSERT_TRUE(eventually([&] { return clickMenu(watcher_->item(), "Exit") || !client->running(); }));
  EXPECT_EQ(client->wait(15s), 0) << log();
}

// Started hidden on a desktop with no tray host: nothing could reach the
// client (a second start only hands over to it), so the window shows.
TEST_F(WindowTest, StartedHiddenWithNoTrayHostShowsTheWindow) {
  // The destructor joins the host's thread, so the host has closed its connection before the
  // client starts.
  watcher_.reset();
  auto client = std::make_unique<ChildProcess>(std::vector<std::string>{VELKOR_CLIENT_PATH, "--start-hidden"}, env(),
                                               dir_.file("client.log"));
  std::optional<WindowInfo> w;
  ASSERT_TRUE(eventually([&] { return (w = clientWindow()) && w->mapped; }, 30s)) << log();
  EXPECT_EQ(w->width, 1000);
  EXPECT_NE(log().find("no tray host: showing the window"), std::string::npos) << log();
  // With no tray host there is no Exit entry to click, so the client is ended by a signal.
  client->signal(SIGTERM);
  EXPECT_EQ(client->wait(15s), 0) << log();
}

// A tray host that starts after the client, or that refuses the first
// registration, still gets the icon and its menu.
TEST_F(WindowTest, TrayReachesAHostThatStartsLateOrRefusesAtFirst) {
  struct Case {
    const char* name;
    bool late;
    int refusals;
  };
  // Both cases share one fixture, so each has to end its client before the next begins; otherwise
  // the next client would find an instance already running.
  for (const Case c : {Case{"host starts after the client", true, 0}, Case{"host refuses once", false, 1}}) {
    SCOPED_TRACE(c.name);
    // The old host must give up the bus name before a new one asks for it.
    watcher_.reset();
    if (!c.late) watcher_ = std::make_unique<FakeWatcher>(c.refusals);
    auto client = startClient();
    if (c.late) {
      // Waits until the client's item is on the bus, so the host really comes second. With no
      // watcher running, item() cannot tell this, hence the search by itemOwner().
      ASSERT_TRUE(eventually([&] { return !itemOwner().empty(); }, 40s)) << log();
      watcher_ = std::make_unique<FakeWatcher>(c.refusals);
    }
    std::vector<MenuEntry> menu;
    EXPECT_TRUE(eventually([&] { return (menu = readMenu(watcher_->item())).size() == 9; }, 40s))
        << describe(menu) << log();
    // At least one request beyond the refused ones: with one refusal the client must have asked
    // twice or more.
    EXPECT_GT(watcher_->registrations(), c.refusals);
    ASSERT_TRUE(eventually([&] { return clickMenu(watcher_->item(), "Exit") || !client->running(); })) << log();
    EXPECT_EQ(client->wait(15s), 0) << log();
  }
}

// The end of the session (SIGTERM) while the client is still starting: the
// start-up hook finishes first, the core is stopped, the lock goes, status 0.
TEST_F(WindowTest, EndOfSessionDuringStartUpEndsCleanly) {
  const std::string lock = dir_.path() + "/run/velkor-app-instance.lock";
  int runs = 0;
  // The delays aim the signal at different points of the start-up. They count from the moment the
  // lock file exists, which makes them depend less on how fast the process got going.
  for (auto delay : {20ms, 200ms, 800ms}) {
    SCOPED_TRACE(delay.count());
    auto client = startClient();
    ASSERT_TRUE(eventually([&] { return fileExists(lock); }, 20s)) << log();
    std::this_thread::sleep_for(delay);
    client->signal(SIGTERM);
    EXPECT_EQ(client->wait(15s), 0) << log();
    EXPECT_FALSE(fileExists(lock));
    ++runs;
  }
  // The same core serves all three rounds, so a client that failed to stop it, or stopped it
  // twice, would upset the total.
  EXPECT_EQ(core_.stops.load(), runs);
}

// Each case spoils one variable of the normal environment and expects both the exit status and a
// log line of its own, so that an end for some other reason does not pass.
TEST_F(WindowTest, FatalStartsEndWithStatusOne) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    const char* logged;
  };
  const Case cases[] = {
      {"lock folder missing", {{"XDG_RUNTIME_DIR", dir_.path() + "/no/such"}}, "failed to check for single instance: "},
      {"no storage key", {{"VELKOR_SECRETS_DIR", dir_.path() + "/empty"}},
       "CRITICAL: Could not obtain encryption key: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = startClient(c.env);
    EXPECT_EQ(client->wait(20s), 1);
    EXPECT_NE(log().find(c.logged), std::string::npos) << log();
  }
  EXPECT_EQ(core_.stops.load(), 0);  // no shutdown hook
}

// WebKitWebDriver drives the test-only build, so the page's own calls reach
// the real window.
class WebDriver {
 public:
  // Starts the driver and keeps asking for a session until a reply carries an id. Early tries may
  // fail because the driver is not listening yet. The result is not reported here, so callers must
  // check ok() first.
  WebDriver(const std::map<std::string, std::string>& env, const std::string& logFile) {
    // Derives a port between 20000 and 39999 from the process id, so that test programs running
    // side by side are unlikely to collide: process 45123 gets 20000 + 5123 = 25123.
    port_ = 20000 + (::getpid() % 20000);
    driver_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/WebKitWebDriver", "--port=" + std::to_string(port_)}, env, logFile);
    json::Json caps = {{"capabilities",
                        {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", VELKOR_AUTOMATION_PATH}}}}}}}};
    eventually([&] {
      auto r = post("/session", caps);
      if (r.contains("value") && r["value"].contains("sessionId")) session_ = r["value"]["sessionId"];
      return !session_.empty();
    });
  }
  bool ok() const { return !session_.empty(); }
  // Gives an empty value both when there is no answer and when the answer is not JSON, so callers
  // look for a key before they read it.
  json::Json post(const std::string& path, const json::Json& body) {
    httplib::Client c("127.0.0.1", port_);
    // A script's reply comes only once the page calls done(), so reading may take a while.
    c.set_read_timeout(30, 0);
    auto res = c.Post(path.c_str(), json::dump(body), "application/json");
    if (!res) return json::Json();
    auto p = json::parse(res->body);
    return p.ok() ? p.value : json::Json();
  }
  json::Json open(const std::string& url) { return post("/session/" + session_ + "/url", {{"url", url}}); }
  // Runs `body` with `done` in scope; returns what it passed to done().
  json::Json script(const std::string& body) {
    // WebDriver passes its callback after the script's own arguments. There are none, so the
    // callback is arguments[0]; adding an entry to args would move it.
    auto r = post("/session/" + session_ + "/execute/async",
                  {{"script", "const done = arguments[0];\n" + body}, {"args", json::Json::array()}});
    return r.contains("value") ? r["value"] : json::Json();
  }

 private:
  int port_ = 0;
  std::string session_;
  std::unique_ptr<ChildProcess> driver_;
};

TEST_F(WindowTest, PageDrivesMiniModeAndTheTraysConnectionState) {
  WebDriver driver(env(), dir_.file("client.log"));
  ASSERT_TRUE(driver.ok()) << log();
  driver.open("app://localhost/");
  std::optional<WindowInfo> w;
  ASSERT_TRUE(eventually([&] { return (w = clientWindow()) && w->mapped; })) << log();
  // Taken before the first change, so every step is compared with the original corner and a slow
  // drift would show.
  const int x = w->x, y = w->y;

  // Turns undefined into 'none', because JSON has no undefined and the reply could not be told
  // from null. A rejection is passed on as text too; otherwise done() would never be called and
  // the script would hang.
  auto setMini = [&](bool on) {
    return driver.script(std::string("velkor.app.SetMiniMode(") + (on ? "true" : "false") +
                         ").then((r) => done(r === undefined ? 'none' : r), (e) => done('rejected: ' + e));");
  };
  struct Step {
    bool mini;
    int width;
  };
  // The last step asks for mini mode while it is already on, which must change nothing.
  for (const Step s : {Step{true, 380}, Step{false, 1000}, Step{true, 380}, Step{true, 380}}) {
    SCOPED_TRACE(s.mini);
    EXPECT_EQ(setMini(s.mini), "none");
    // The promise may resolve before the window manager has applied the new size, so the width is
    // polled.
    EXPECT_TRUE(eventually([&] { return (w = clientWindow()) && w->width == s.width; }, 5s)) << w->width;
    EXPECT_EQ(w->height, 600);
    EXPECT_EQ(w->x, x);  // the top-left corner stays
    EXPECT_EQ(w->y, y);
  }
  // A value that is not a boolean must be rejected, and with a plain string as the reason, not an
  // Error object.
  EXPECT_EQ(driver.script("velkor.app.SetMiniMode('yes').then(() => done('resolved'), (e) => done(typeof e));"),
            "string");

  std::vector<MenuEntry> menu;
  ASSERT_TRUE(eventually([&] { return (menu = readMenu(watcher_->item())).size() == 9; })) << log();
  driver.script("velkor.events.emit('app:status', 'connected'); done(1);");
  EXPECT_TRUE(eventually([&] {
    return describe(menu = readMenu(watcher_->item())) == kNoRecent + "Connect(hidden)|Disconnect|-|Show Window|-|Exit|";
  })) << describe(menu);
  driver.script("velkor.events.emit('app:status', 'disconnected'); done(1);");
  EXPECT_TRUE(eventually([&] {
    return describe(menu = readMenu(watcher_->item())) == kNoRecent + "Connect|Disconnect(hidden)|-|Show Window|-|Exit|";
  })) << describe(menu);
  // Connecting: the wish is on, so the item cancels it.
  driver.script("velkor.events.emit('app:status', 'connecting'); done(1);");
  EXPECT_TRUE(eventually([&] {
    return describe(menu = readMenu(watcher_->item())) == kNoRecent + "Connect(hidden)|Disconnect|-|Show Window|-|Exit|";
  })) << describe(menu);

  // A burst of changes: the tray ends on the last one the page sent.
  driver.script(
      "for (let i = 0; i < 40; ++i) { velkor.events.emit('app:status', 'connected');"
      " velkor.events.emit('app:status', 'disconnected'); }"
      " velkor.events.emit('app:status', 'connected'); done(1);");
  const std::string connectedLook = kNoRecent + "Connect(hidden)|Disconnect|-|Show Window|-|Exit|";
  EXPECT_TRUE(eventually([&] { return describe(menu = readMenu(watcher_->item())) == connectedLook; }))
      << describe(menu);
  // The expected look can also appear for a moment in the middle of the burst, so a match alone
  // does not prove that it is the last one. After a pause it must still be there.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(describe(readMenu(watcher_->item())), connectedLook);

  // The tray's toggle reaches the page.
  driver.script("velkor.events.on('tray:toggle_connect', (...a) => { window.toggled = a.length + 1; }); done(1);");
  // The state is still connected, so this entry is hidden; clickMenu() sends the click all the
  // same.
  ASSERT_TRUE(clickMenu(watcher_->item(), "Connect"));
  // The handler stores the argument count plus one: 0 means it never ran, and 1 that it ran with
  // no arguments.
  EXPECT_TRUE(eventually([&] { return driver.script("done(window.toggled || 0);") == 1; }));

  // The page's recent locations: titles set in place over dbusmenu, and a
  // click names its location back to the page.
  driver.script("velkor.events.emit('app:status', 'disconnected');"
                " velkor.events.emit('app:recent_locations', 'Zürich', 'Oslo'); done(1);");
  // Two locations fill the first two entries; the third stays hidden with an empty label.
  const std::string recentLook = "Connect to Zürich|Connect to Oslo|(hidden)|Connect|Disconnect(hidden)|-|Show Window|-|Exit|";
  EXPECT_TRUE(eventually([&] { return describe(menu = readMenu(watcher_->item())) == recentLook; }))
      << describe(menu);
  driver.script(
      "velkor.events.on('tray:connect_location', (...a) => { window.connectTo = JSON.stringify(a); }); done(1);");
  ASSERT_TRUE(clickMenu(watcher_->item(), "Connect to Oslo"));
  // The page gets exactly one argument, the bare location name and not the entry's label "Connect
  // to Oslo".
  EXPECT_TRUE(eventually([&] { return driver.script("done(window.connectTo || '');") == "[\"Oslo\"]"; }));
  driver.script("velkor.events.emit('app:recent_locations', 'Lima'); done(1);");
  // With one location left, the second entry is only hidden and keeps its old title.
  EXPECT_TRUE(eventually([&] {
    return describe(menu = readMenu(watcher_->item())) ==
           "Connect to Lima|Connect to Oslo(hidden)|(hidden)|Connect|Disconnect(hidden)|-|Show Window|-|Exit|";
  })) << describe(menu);

  (void)clickMenu(watcher_->item(), "Exit");  // its reply may not leave before the client ends
  // The driver started this client, so the test has no process handle to wait on; the stop request
  // reaching the core shows that the shutdown ran.
  EXPECT_TRUE(eventually([&] { return core_.stops.load() == 1; }, 15s)) << log();
}

}  // namespace
}  // namespace velkor::test

// googletest takes ownership of the environment and deletes it, so it must come from new. It has
// to be added before RUN_ALL_TESTS(), which starts the desktop ahead of the first test and stops
// it after the last.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new velkor::test::Desktop);
  return RUN_ALL_TESTS();
}
