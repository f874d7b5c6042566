// StartCore, StopCore and GetCoreStatus against a real HTTP server on loopback.
#include <gtest/gtest.h>

#include "app/app.h"
#include "core/core_server.h"
#include "support/test_support.h"

namespace velkor {
namespace {

using test::CoreServer;

enum class Op { Start, Stop, Status };
enum class Peer { Answers, Refuses };

struct Case {
  const char* name;
  Op op;
  bool token;
  Peer peer;
  int status;            // the server's answer (Answers)
  const char* body;      // the server's body
  const char* wantText;  // result text when no error is wanted
  const char* wantErr;   // error text, or nullptr
  int wantRequests;      // requests the server saw
  const char* wantLog;   // a log line that must appear, or nullptr
};

const char* kStopped = R"({"status":"stopped or not running"})";

const Case kCases[] = {
    {"StartNoToken", Op::Start, false, Peer::Answers, 200, "ok", nullptr, "service token is not loaded", 0, nullptr},
    {"StopNoTokenSendsWithoutHeader", Op::Stop, false, Peer::Answers, 200, "stopped", "stopped", nullptr, 1,
     "Warning: Service token not loaded, attempting to stop core anyway."},
    {"StatusNoToken", Op::Status, false, Peer::Answers, 200, "{}",
     R"({"isRunning": false, "error": "service token not loaded"})", nullptr, 0, nullptr},

    {"Start200", Op::Start, true, Peer::Answers, 200, "started", "started", nullptr, 1, nullptr},
    {"Stop200", Op::Stop, true, Peer::Answers, 200, R"({"status":"stopped"})", R"({"status":"stopped"})", nullptr, 1,
     nullptr},
    {"Status200NotJsonUnchanged", Op::Status, true, Peer::Answers, 200, "not json {", "not json {", nullptr, 1,
     nullptr},

    {"Start404", Op::Start, true, Peer::Answers, 404, "nope", nullptr, "service returned error: nope", 1, nullptr},
    {"Stop404", Op::Stop, true, Peer::Answers, 404, "nope", kStopped, nullptr, 1,
     "StopCore: Service returned 404, assuming core was not running."},
    {"Status404", Op::Status, true, Peer::Answers, 404, "nope",
     R"({"isRunning": false, "error": "status endpoint not found"})", nullptr, 1, nullptr},

    {"Start500", Op::Start, true, Peer::Answers, 500, "boom", nullptr, "service returned error: boom", 1, nullptr},
    {"Stop401", Op::Stop, true, Peer::Answers, 401, "bad token", nullptr, "service returned error 401: bad token", 1,
     nullptr},
    {"Status503", Op::Status, true, Peer::Answers, 503, "busy", nullptr, "service returned error 503: busy", 1,
     nullptr},

    {"StopRefused", Op::Stop, true, Peer::Refuses, 0, "", kStopped, nullptr, 0,
     "StopCore: Connection refused, assuming service is not running."},
    {"StatusRefused", Op::Status, true, Peer::Refuses, 0, "", R"({"isRunning": false, "error": "connection refused"})",
     nullptr, 0, nullptr},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class CoreClientTable : public ::testing::TestWithParam<Case> {};

Result<std::string> run(App& app, Op op) {
  switch (op) {
    case Op::Start:
      return app.StartCore();
    case Op::Stop:
      return app.StopCore();
    case Op::Status:
      return app.GetCoreStatus();
  }
  return {};
}

const char* pathOf(Op op) { return op == Op::Start ? "/start" : op == Op::Stop ? "/stop" : "/status"; }

TEST_P(CoreClientTable, Answers) {
  const Case& c = GetParam();
  CoreServer server;
  server.answer(pathOf(c.op), {c.status, c.body, {}});
  if (c.peer == Peer::Answers) {
    ASSERT_TRUE(server.start());
  }
  Endpoints e;
  e.coreUrl = server.url();  // localhost: both loopback addresses are tried
  App app(e, PlatformServices{});
  if (c.token) app.serviceToken = "svc-token";
  test::LogCapture logs;

  auto r = run(app, c.op);

  if (c.wantErr) {
    EXPECT_EQ(r.err.message(), c.wantErr);
  } else {
    ASSERT_TRUE(r.ok()) << r.err.message();
    EXPECT_EQ(r.value, c.wantText);
  }
  server.stop();
  auto seen = server.seen();
  ASSERT_EQ(static_cast<int>(seen.size()), c.wantRequests);
  for (const auto& s : seen) {
    EXPECT_EQ(s.path, pathOf(c.op));
    EXPECT_EQ(s.method, c.op == Op::Status ? "GET" : "POST");
    EXPECT_EQ(s.hasToken, c.token);
    if (c.token) {
      EXPECT_EQ(s.token, "svc-token");
    }
  }
  if (c.wantLog) {
    EXPECT_TRUE(logs.contains(c.wantLog)) << logs.joined();
  }
}

INSTANTIATE_TEST_SUITE_P(Core, CoreClientTable, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A refused connection is special; any other failure (here the application
// context's deadline while the service hangs) reaches the caller as it is.
TEST(CoreClient, OtherFailuresAreReturnedNotMaskedAsRefused) {
  CoreServer server;
  server.answer("/stop", {200, "late", std::chrono::milliseconds(1500)});
  server.answer("/status", {200, "late", std::chrono::milliseconds(1500)});
  ASSERT_TRUE(server.start());
  Endpoints e;
  e.coreUrl = server.url();
  App app(e, PlatformServices{});
  app.serviceToken = "svc-token";
  app.ctx = Context::background().withTimeout(std::chrono::milliseconds(300));

  auto stop = app.StopCore();
  auto status = app.GetCoreStatus();
  EXPECT_TRUE(stop.err.is(errHttpTimeout())) << stop.err.message();
  EXPECT_TRUE(status.err.is(errHttpTimeout())) << status.err.message();
  EXPECT_EQ(stop.value, "");
  EXPECT_EQ(status.value, "");
}

TEST(CoreClient, ShutdownStopsTheCoreAndIgnoresTheOutcome) {
  CoreServer server;
  server.answer("/stop", {500, "fail", {}});
  ASSERT_TRUE(server.start());
  Endpoints e;
  e.coreUrl = server.url();
  App app(e, PlatformServices{});
  app.serviceToken = "svc-token";

  app.Shutdown(Context::background());

  server.stop();
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/stop");
}

}  // namespace
}  // namespace velkor
