#pragma once
// An App wired to a temporary machine-secrets folder and shared data folder.
#include <memory>
#include <string>

#include "app/app.h"
#include "platform/linux/folder_secrets_store.h"
#include "support/test_support.h"

namespace velkor::test {

struct StorageFixture {
  TempDir tmp;
  ScopedEnv programData{"ProgramData", tmp.file("programdata").c_str()};
  ScopedEnv appDataEnv{"AppData", tmp.file("appdata").c_str()};
  MachineSecrets secrets{tmp.file("secrets")};
  std::unique_ptr<App> app;

  StorageFixture() {
    PlatformServices p;
    p.secrets = platform::makeFolderSecretsStore(secrets.dir);
    app = std::make_unique<App>(Endpoints{}, std::move(p));
  }
  void start() {
    auto err = app->Startup(Context::background());
    if (err) throw std::runtime_error(err.message());
  }
  std::string dataDir() const { return tmp.file("programdata") + "/Velkor VPN"; }
  std::string tokenPath() const { return dataDir() + "/token.bin"; }
  std::string appDataPath() const { return dataDir() + "/app_data.bin"; }
};

}  // namespace velkor::test
