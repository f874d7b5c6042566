// The XDG autostart entry in a test home: written from the installed desktop
// entry (the package's own), checked by desktop-file-validate, read back and
// removed; and the ways writing it is refused.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "app/app.h"
#include "platform/linux/xdg_autostart.h"
#include "support/test_support.h"

namespace velkor {
namespace {

using test::fileExists;
using test::readFileOrEmpty;
using test::TempDir;
using test::writeFile;

const std::string kPackageEntry = readFileOrEmpty(VELKOR_PACKAGING_DIR "/velkor-vpn.desktop");

// A home with the package's desktop entry installed under data/applications.
struct Home {
  TempDir dir;
  std::string autostart() const { return dir.path() + "/config/autostart"; }
  std::string data() const { return dir.path() + "/data"; }
  Home() {
    ::mkdir(data().c_str(), 0755);
    ::mkdir((data() + "/applications").c_str(), 0755);
  }
  void install(const std::string& text) { writeFile(data() + "/applications/velkor-vpn.desktop", text); }
  platform::XdgAutostart autostartFor() const {
    return platform::XdgAutostart(autostart(), {dir.path() + "/empty", data()}, "velkor-vpn.desktop");
  }
};

// desktop-file-validate's exit status and output, or nullopt-like -1 when the tool is missing.
std::pair<int, std::string> validate(const std::string& path) {
  std::string out;
  FILE* p = ::popen(("desktop-file-validate '" + path + "' 2>&1").c_str(), "r");
  if (!p) return {-1, ""};
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int status = ::pclose(p);
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 127) return {-1, out};
  return {WEXITSTATUS(status), out};
}

TEST(XdgAutostart, WritesTheInstalledEntryWithTheArgumentAndRemovesIt) {
  ASSERT_NE(kPackageEntry.find("Exec=velkor-vpn\n"), std::string::npos) << "the package's entry changed";
  Home home;
  home.install(kPackageEntry);
  auto autostart = home.autostartFor();

  auto before = autostart.isEnabled();
  ASSERT_TRUE(before.ok()) << before.err.message();
  EXPECT_FALSE(before.value);

  ASSERT_FALSE(autostart.enable());
  const std::string written = readFileOrEmpty(home.autostart() + "/velkor-vpn.desktop");
  EXPECT_NE(written.find("\nExec=velkor-vpn --start-hidden\nTryExec=velkor-vpn\n"), std::string::npos) << written;
  EXPECT_NE(written.find("\nName=Velkor VPN\n"), std::string::npos) << written;
  struct stat st {};
  ASSERT_EQ(::stat((home.autostart() + "/velkor-vpn.desktop").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The folders it made are the user's alone, as the base-directory rules want.
  for (const std::string& folder : {home.dir.path() + "/config", home.autostart()}) {
    ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
  }

  auto [status, output] = validate(home.autostart() + "/velkor-vpn.desktop");
  if (status == -1) {
    ADD_FAILURE() << "desktop-file-validate is not installed (desktop-file-utils)";
  } else {
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(output, "") << "warnings or hints: " << output;
  }

  auto after = autostart.isEnabled();
  EXPECT_TRUE(after.ok() && after.value);
  ASSERT_FALSE(autostart.enable()) << "writing it again replaces it";

  ASSERT_FALSE(autostart.disable());
  EXPECT_FALSE(fileExists(home.autostart() + "/velkor-vpn.desktop"));
  EXPECT_FALSE(autostart.isEnabled().value);
  EXPECT_FALSE(autostart.disable()) << "removing what is not there is no error";
}

TEST(XdgAutostart, ShowsWhatIsReallyThere) {
  struct Case {
    const char* name;
    std::string entry;  // "" = no file
    bool enabled;
  };
  const Case cases[] = {
      {"no entry", "", false},
      {"an entry written by hand", "[Desktop Entry]\nType=Application\nName=V\nExec=velkor-vpn\n", true},
      {"switched off in the session's settings", "[Desktop Entry]\nType=Application\nName=V\nExec=velkor-vpn\nHidden=true\n", false},
      {"switched off the GNOME way", "[Desktop Entry]\nName=V\nExec=velkor-vpn\nX-GNOME-Autostart-enabled=false\n", false},
      {"Hidden in another group does not count", "[Desktop Entry]\nName=V\nExec=velkor-vpn\n[Desktop Action a]\nHidden=true\n", true},
      // Only an entry that starts the installed program is ours.
      {"a development build's path", "[Desktop Entry]\nName=V\nExec=/home/dev/velkor/build/velkor-vpn --start-hidden\n", false},
      {"another program under our name", "[Desktop Entry]\nName=V\nExec=\"other vpn\" --start-hidden\n", false},
      {"no Exec line", "[Desktop Entry]\nName=V\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Home home;
    home.install(kPackageEntry);
    if (!c.entry.empty()) {
      ::mkdir((home.dir.path() + "/config").c_str(), 0755);
      ::mkdir(home.autostart().c_str(), 0755);
      writeFile(home.autostart() + "/velkor-vpn.desktop", c.entry);
    }
    auto r = home.autostartFor().isEnabled();
    ASSERT_TRUE(r.ok()) << r.err.message();
    EXPECT_EQ(r.value, c.enabled);
  }
  // With the package removed, no entry starts the installed program.
  Home removed;
  ::mkdir((removed.dir.path() + "/config").c_str(), 0700);
  ::mkdir(removed.autostart().c_str(), 0700);
  writeFile(removed.autostart() + "/velkor-vpn.desktop", "[Desktop Entry]\nName=V\nExec=velkor-vpn --start-hidden\n");
  EXPECT_FALSE(removed.autostartFor().isEnabled().value);
}

TEST(XdgAutostart, RefusesWithAClearMessage) {
  struct Case {
    const char* name;
    std::function<void(Home&)> prepare;
    std::string want;
  };
  const Case cases[] = {
      {"no installed entry", [](Home&) {}, "the installed desktop entry velkor-vpn.desktop was not found in "},
      {"an installed entry without Exec", [](Home& h) { h.install("[Desktop Entry]\nType=Application\nName=V\n"); },
       "the installed desktop entry has no Exec line"},
      {"the autostart folder cannot be made (a file is in its place)",
       [](Home& h) {
         h.install(kPackageEntry);
         writeFile(h.dir.path() + "/config", "not a folder");
       },
       "mkdir "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Home home;
    c.prepare(home);
    Error e = home.autostartFor().enable();
    ASSERT_TRUE(e);
    EXPECT_EQ(e.message().rfind("cannot start with the system: ", 0), 0u) << e.message();
    EXPECT_NE(e.message().find(c.want), std::string::npos) << e.message();
    EXPECT_FALSE(fileExists(home.autostart() + "/velkor-vpn.desktop"));
  }
}

TEST(XdgAutostart, FollowsTheBaseDirectoryVariables) {
  Home home;
  home.install(kPackageEntry);
  const std::string config = home.dir.path() + "/xdg-config";
  test::ScopedEnv h("HOME", (home.dir.path() + "/home").c_str());
  test::ScopedEnv c("XDG_CONFIG_HOME", config.c_str());
  test::ScopedEnv dh("XDG_DATA_HOME", (home.dir.path() + "/nothing").c_str());
  test::ScopedEnv dd("XDG_DATA_DIRS", ("relative/ignored:" + home.data()).c_str());
  auto autostart = platform::XdgAutostart::fromEnvironment("velkor-vpn.desktop");
  EXPECT_EQ(autostart->entryPath(), config + "/autostart/velkor-vpn.desktop");
  ASSERT_FALSE(autostart->enable());
  EXPECT_TRUE(fileExists(config + "/autostart/velkor-vpn.desktop"));

  // Unset or relative (which the rules say to ignore): the home's .config.
  for (const char* value : {static_cast<const char*>(nullptr), "relative/config"}) {
    test::ScopedEnv other("XDG_CONFIG_HOME", value);
    EXPECT_EQ(platform::XdgAutostart::fromEnvironment("velkor-vpn.desktop")->entryPath(),
              home.dir.path() + "/home/.config/autostart/velkor-vpn.desktop")
        << (value ? value : "unset");
  }
}

// At each start an entry of ours from an older package is written as this
// one would write it; anything else is left alone.
TEST(XdgAutostart, RefreshRewritesOnlyAnOlderEntryOfOurs) {
  const std::string older = "[Desktop Entry]\nType=Application\nName=Velkor\nExec=velkor-vpn --start-hidden\n";
  const auto current = platform::autostartEntryText(kPackageEntry);
  ASSERT_TRUE(current.ok());
  struct Case {
    const char* name;
    std::string entry;  // "" = no file
    std::string after;  // "" = no file
  };
  const Case cases[] = {
      {"an older entry of ours", older, current.value},
      {"already current", current.value, current.value},
      {"switched off by the user", older + "Hidden=true\n", older + "Hidden=true\n"},
      {"another program's", "[Desktop Entry]\nName=V\nExec=/opt/other --start-hidden\n",
       "[Desktop Entry]\nName=V\nExec=/opt/other --start-hidden\n"},
      {"no entry", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Home home;
    home.install(kPackageEntry);
    ::mkdir((home.dir.path() + "/config").c_str(), 0700);
    ::mkdir(home.autostart().c_str(), 0700);
    const std::string path = home.autostart() + "/velkor-vpn.desktop";
    if (!c.entry.empty()) writeFile(path, c.entry);
    EXPECT_FALSE(home.autostartFor().refresh());
    EXPECT_EQ(fileExists(path), !c.after.empty());
    if (!c.after.empty()) {
      EXPECT_EQ(readFileOrEmpty(path), c.after);
    }
  }
}

// The bound operations over the entry: the state read back, and a refusal
// passed to the page as the error's text.
TEST(XdgAutostart, AppOperations) {
  Home home;
  PlatformServices services;
  auto autostart = std::make_shared<platform::XdgAutostart>(home.autostartFor());
  services.autostart = autostart;
  App app(Endpoints{}, services);
  Error refused = app.SetStartWithSystem(true);
  ASSERT_TRUE(refused);
  EXPECT_NE(refused.message().find("was not found"), std::string::npos);
  home.install(kPackageEntry);
  ASSERT_FALSE(app.SetStartWithSystem(true));
  EXPECT_TRUE(app.GetStartWithSystem().value);
  ASSERT_FALSE(app.SetStartWithSystem(false));
  EXPECT_FALSE(app.GetStartWithSystem().value);

  App without(Endpoints{}, PlatformServices{});
  EXPECT_FALSE(without.GetStartWithSystem().value);
  EXPECT_TRUE(without.SetStartWithSystem(true));
}

}  // namespace
}  // namespace velkor
