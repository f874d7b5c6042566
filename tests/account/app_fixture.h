#pragma once
// An App with the product's two HTTP clients, machine secrets in a temporary
// folder, and scripted account and IP services on loopback.
#include <gtest/gtest.h>

#include <memory>

#include "account/loopback_server.h"
#include "app/app.h"
#include "platform/files.h"
#include "storage/crypto.h"
#include "support/test_support.h"

namespace velkor::test {

class AppFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    programData_ = std::make_unique<ScopedEnv>("ProgramData", tmp.path().c_str());
    appDataEnv_ = std::make_unique<ScopedEnv>("AppData", (tmp.path() + "/roaming").c_str());
    secrets = std::make_unique<MachineSecrets>(tmp.file("secrets"));
    ip.on("/json", answer(200, R"({"ip":"198.51.100.7","city":"Berlin","country":"DE"})"));
    app = makeApp();
    ASSERT_TRUE(app->Startup(Context::background()).ok());
  }
  void TearDown() override { app.reset(); }

  std::unique_ptr<App> makeApp() {
    Endpoints e;
    e.accountBaseUrl = account.url("/api");
    e.ipUrls = {ip.url("/json"), ip.url("/json/"), ip.url("/?format=json")};
    e.coreUrl = coreUrl;
    PlatformServices p;
    p.secrets = secretsStoreFor(*secrets);
    return std::make_unique<App>(e, p);
  }

  std::string dataPath(const std::string& name) const { return tmp.path() + "/Velkor VPN/" + name; }
  // The plaintext of a sealed file, or nullopt when it is absent or unseals not.
  std::optional<std::string> unsealed(const std::string& name) const {
    if (!fileExists(dataPath(name))) return std::nullopt;
    auto r = storage::Decrypt(readFileOrEmpty(dataPath(name)), secrets->key);
    if (!r.ok()) return std::nullopt;
    return r.value;
  }
  void storeToken(const std::string& token) { ASSERT_TRUE(app->saveToken(token).ok()); }
  void storeAppData(const std::string& text) {
    ASSERT_TRUE(platform::mkdirAll(tmp.path() + "/Velkor VPN").ok());
    writeFile(dataPath("app_data.bin"), storage::Encrypt(text, secrets->key).value);
  }

  std::string coreUrl = "http://127.0.0.1:1";  // set in a derived fixture's constructor
  TempDir tmp;
  std::unique_ptr<ScopedEnv> programData_, appDataEnv_;
  std::unique_ptr<MachineSecrets> secrets;
  LoopbackServer account;
  LoopbackServer ip;
  std::unique_ptr<App> app;
};

}  // namespace velkor::test
