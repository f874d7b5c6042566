// The service manager over D-Bus, against a private dbus-daemon with a
// stand-in for systemd's manager, and StartCore's start-and-retry road.
#include <gtest/gtest.h>

#include <chrono>

#include "app/app.h"
#include "core/core_server.h"
#include "core/fake_systemd.h"
#include "core/service_control.h"
#include "platform/linux/systemd_service_manager.h"
#include "support/test_support.h"

namespace velkor {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* kUnit = "velkor.service";

// Gives each test its own daemon, fake manager and bus address, so no unit state carries over
// between tests.
class ServiceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A machine where the daemon cannot run skips these tests, whereas a fake that cannot take its
    // name fails them.
    if (!bus_.error().empty()) GTEST_SKIP() << bus_.error();
    // Has to be set before a test connects: sd-bus takes the system bus address from this
    // variable, and without it the tests would reach the machine's real systemd.
    env_ = std::make_unique<test::ScopedEnv>("DBUS_SYSTEM_BUS_ADDRESS", bus_.address().c_str());
    systemd_ = std::make_unique<test::FakeSystemd>(bus_.address());
    ASSERT_EQ(systemd_->error(), "");
  }
  // Runs after a skipped SetUp as well, when both pointers are null and the resets do nothing. The
  // fake disconnects here while its daemon is still up, as bus_ is destroyed later with the
  // fixture.
  void TearDown() override {
    systemd_.reset();
    env_.reset();
  }
  test::FakeUnit unitIn(const std::string& activeState, const std::string& freezer = "running") {
    test::FakeUnit u;
    u.activeState = activeState;
    u.freezerState = freezer;
    return u;
  }

  test::PrivateBus bus_;
  std::unique_ptr<test::ScopedEnv> env_;
  std::unique_ptr<test::FakeSystemd> systemd_;
};

struct StateCase {
  const char* name;
  bool installed;
  const char* activeState;
  const char* freezerState;
  const char* startErrorName;  // StartUnit refused with this, or nullptr
  const char* wantErr;         // nullptr: no error
  int wantStarts;
};

// Lets GoogleTest show a failing case by name instead of dumping the struct's bytes.
void PrintTo(const StateCase& c, std::ostream* os) { *os << c.name; }

class EnsureServiceRunning : public ServiceManagerTest, public ::testing::WithParamInterface<StateCase> {};

// The freezer state matters as well as the active state: "active" with "running" passes without a
// start, while "active" with "frozen" is reported as intermediate state 7. An unknown word such as
// "exploded" must surface as a query error and must not lead to a start.
const StateCase kStates[] = {
    {"Running", true, "active", "running", nullptr, nullptr, 0},
    {"ReloadingCountsAsRunning", true, "reloading", "running", nullptr, nullptr, 0},
    {"StoppedIsStarted", true, "inactive", "running", nullptr, nullptr, 1},
    {"FailedIsStarted", true, "failed", "running", nullptr, nullptr, 1},
    {"NotInstalled", false, "", "", nullptr,
     "service 'Velkor' not found or access denied: unit velkor.service not found", 0},
    {"StartRefused", true, "inactive", "running", "org.freedesktop.DBus.Error.AccessDenied",
     "failed to start service: Interactive authentication required. (access denied?)", 0},
    {"StartPending", true, "activating", "running", nullptr, "service is in an intermediate state (2), please wait",
     0},
    {"StopPending", true, "deactivating", "running", nullptr, "service is in an intermediate state (3), please wait",
     0},
    {"Thawing", true, "active", "thawing", nullptr, "service is in an intermediate state (5), please wait", 0},
    {"Freezing", true, "active", "freezing", nullptr, "service is in an intermediate state (6), please wait", 0},
    {"Paused", true, "active", "frozen", nullptr, "service is in an intermediate state (7), please wait", 0},
    {"UnknownState", true, "exploded", "running", nullptr,
     "failed to query service status: unknown unit state 'exploded'", 0},
};

TEST_P(EnsureServiceRunning, OverDBus) {
  const StateCase& c = GetParam();
  if (c.installed) {
    // A case that is not installed skips this block, so the fake has no entry for the unit and
    // reports it as missing.
    auto u = unitIn(c.activeState, c.freezerState);
    if (c.startErrorName) {
      u.startErrorName = c.startErrorName;
      u.startErrorMessage = "Interactive authentication required.";
    }
    systemd_->setUnit(kUnit, u);
  }
  auto manager = platform::makeSystemdServiceManager();

  Error err = core::ensureServiceRunning(manager.get(), "Velkor", milliseconds(0));

  // The whole message is compared, so a change of wording in the service code has to be repeated
  // in the table.
  if (c.wantErr) {
    EXPECT_EQ(err.message(), c.wantErr);
  } else {
    EXPECT_TRUE(err.ok()) << err.message();
  }
  // Shows that running and intermediate units are left alone. The refused start also expects 0,
  // because the fake returns its error before counting.
  if (c.installed) {
    EXPECT_EQ(systemd_->unit(kUnit).starts, c.wantStarts);
  }
}

// The name becomes part of the test's name, so each must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(States, EnsureServiceRunning, ::testing::ValuesIn(kStates),
                         [](const auto& info) { return std::string(info.param.name); });

// Both queries go through one service object, so a state remembered from the first would fail the
// second. No wait is needed: the fake switches to "active" before it replies to StartUnit.
TEST_F(ServiceManagerTest, StartedServiceIsSeenRunningByTheNextQuery) {
  systemd_->setUnit(kUnit, unitIn("inactive"));
  auto manager = platform::makeSystemdServiceManager();
  auto conn = manager->connect();
  ASSERT_TRUE(conn.ok()) << conn.err.message();
  auto svc = conn.value->openService("Velkor");
  ASSERT_TRUE(svc.ok()) << svc.err.message();
  EXPECT_EQ(svc.value->queryState().value, platform::ServiceState::Stopped);
  ASSERT_TRUE(svc.value->start().ok());
  EXPECT_EQ(svc.value->queryState().value, platform::ServiceState::Running);
}

// The folder exists but the socket does not, so connecting fails with ENOENT. That number has to
// survive the added text; only the start of the message is compared, since the rest comes from
// below.
TEST(ServiceManagerNoBus, ConnectFailureIsReported) {
  test::TempDir dir;
  const std::string addr = "unix:path=" + dir.file("no-such-socket");
  test::ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", addr.c_str());
  auto manager = platform::makeSystemdServiceManager();
  Error err = core::ensureServiceRunning(manager.get(), "Velkor", milliseconds(0));
  EXPECT_EQ(err.message().rfind("failed to connect to service manager: ", 0), 0u) << err.message();
  EXPECT_EQ(err.errnum(), ENOENT);
}

// StartCore end to end: the core service refuses, the manager starts the
// unit, the request is repeated once.
class StartCoreWithManager : public ServiceManagerTest {
 protected:
  // Call it after SetUp has set the bus address. The token is filled in by hand.
  std::unique_ptr<App> app(const std::string& url) {
    Endpoints e;
    e.coreUrl = url;
    PlatformServices p;
    p.serviceManager = platform::makeSystemdServiceManager();
    auto a = std::make_unique<App>(e, p);
    a->serviceToken = "svc-token";
    return a;
  }
};

TEST_F(StartCoreWithManager, RefusedThenStartedThenAnswered) {
  // Not listening yet, though its URL is already usable, so the first request is refused.
  test::CoreServer core;
  core.answer("/start", {200, R"({"status":"started"})", {}});
  auto u = unitIn("inactive");
  // The fake runs this on its bus thread before replying, so the server has been started by the
  // time the client learns of the success. It refers to a local that is gone before systemd_ is,
  // so nothing may start the unit after the test body.
  u.onStart = [&] { core.start(); };  // the unit's process begins to listen
  systemd_->setUnit(kUnit, u);
  auto a = app(core.url());
  test::LogCapture logs;

  const auto t0 = Clock::now();
  auto r = a->StartCore();
  const auto took = Clock::now() - t0;

  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(r.value, R"({"status":"started"})");
  EXPECT_EQ(systemd_->unit(kUnit).starts, 1);
  EXPECT_GE(took, milliseconds(2000));  // the fixed pause after a start
  // The refused attempt never reached the server, so the retry is the one request recorded.
  EXPECT_EQ(core.seen().size(), 1u);
  EXPECT_TRUE(logs.contains("Connection refused. Attempting to start service...")) << logs.joined();
  EXPECT_TRUE(logs.contains("Service start initiated. Retrying connection...")) << logs.joined();
}

// An active unit needs no start, so the second attempt follows at once and is refused too. The
// error must still be recognised as a refused connection behind its added prefix.
TEST_F(StartCoreWithManager, RunningButNotListeningIsRetriedAtOnceAndFails) {
  test::CoreServer core;  // never listens: refused twice
  systemd_->setUnit(kUnit, unitIn("active"));
  auto a = app(core.url());

  const auto t0 = Clock::now();
  auto r = a->StartCore();
  const auto took = Clock::now() - t0;

  EXPECT_TRUE(r.err.is(errConnectionRefused())) << r.err.message();
  EXPECT_EQ(r.err.message().rfind("Service restarted, but connection failed: ", 0), 0u) << r.err.message();
  // Well under the 2000 ms pause that follows a start, so a pause taken by mistake would show.
  EXPECT_LT(took, milliseconds(1500));  // no pause: nothing was started
  EXPECT_EQ(systemd_->unit(kUnit).starts, 0);
}

// The Russian text says that the service is stopped and could not be started, and suggests running
// as administrator. The inner English reason has to appear unchanged both in it and in the log.
TEST_F(StartCoreWithManager, ManagerFailureComesBackInsideTheRussianText) {
  test::CoreServer core;
  auto a = app(core.url());  // no unit: not installed
  test::LogCapture logs;

  auto r = a->StartCore();

  const std::string inner = "service 'Velkor' not found or access denied: unit velkor.service not found";
  EXPECT_EQ(r.err.message(),
            "Служба остановлена. Не удалось запустить: " + inner + " (попробуйте запуск от имени администратора?)");
  EXPECT_TRUE(logs.contains("Failed to start service: " + inner)) << logs.joined();
  EXPECT_TRUE(isNotExist(r.err));  // the system's reason stays reachable through the wrapping
}

}  // namespace
}  // namespace velkor
