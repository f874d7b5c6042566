#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/app.h"
#include "platform/linux/folder_secrets_store.h"
#include "build_config.h"
#include "storage/secrets.h"
#include "support/test_support.h"

namespace velkor {
namespace {

using test::TempDir;
using test::writeFile;

TEST(MachineSecrets, EncryptionKeyTable) {
  struct Case {
    const char* name;
    const char* file;  // value file written, nullptr for none
    std::string bytes;
    std::string want;  // "" = accepted
  };
  const Case cases[] = {
      {"32 bytes of any content", "AppSecret.bin", std::string(32, '\0'), ""},
      {"31 bytes", "AppSecret.bin", std::string(31, 'a'), "invalid secret key length in registry"},
      {"33 bytes", "AppSecret.bin", std::string(33, 'a'), "invalid secret key length in registry"},
      {"stored as a string", "AppSecret.sz", std::string(32, 'a'),
       "failed to read app secret from registry: value AppSecret is not of binary type"},
      {"absent", nullptr, "", "failed to read app secret from registry: value AppSecret not found in "},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (c.file) writeFile(dir.file(c.file), c.bytes);
    auto store = platform::makeFolderSecretsStore(dir.path());
    auto key = storage::getEncryptionKey(*store);
    if (c.want.empty()) {
      EXPECT_TRUE(key.ok()) << c.name << ": " << key.err.message();
      EXPECT_EQ(key.value, c.bytes) << c.name;
    } else {
      EXPECT_FALSE(key.ok()) << c.name;
      EXPECT_EQ(key.err.message().rfind(c.want, 0), 0u) << c.name << ": " << key.err.message();
    }
  }
}

TEST(MachineSecrets, MissingFolderNamesTheLikelyCause) {
  auto store = platform::makeFolderSecretsStore("/nonexistent/velkor-secrets");
  auto key = storage::getEncryptionKey(*store);
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.err.message().rfind("failed to open registry key (is the service installed?): ", 0), 0u);
  EXPECT_TRUE(isNotExist(key.err));
  // The token read returns the store's own error, unwrapped.
  auto tok = storage::readServiceToken(*store);
  EXPECT_EQ(tok.err.message().rfind("open /nonexistent/velkor-secrets", 0), 0u);
}

TEST(MachineSecrets, ServiceTokenTypes) {
  TempDir dir;
  auto store = platform::makeFolderSecretsStore(dir.path());
  EXPECT_FALSE(storage::readServiceToken(*store).ok());
  writeFile(dir.file("ServiceToken.expand_sz"), "%SYSTEMROOT%-tok");  // read without expansion
  EXPECT_EQ(storage::readServiceToken(*store).value, "%SYSTEMROOT%-tok");
  writeFile(dir.file("ServiceToken.sz"), "plain-tok");
  EXPECT_EQ(storage::readServiceToken(*store).value, "plain-tok");

  TempDir bin;
  writeFile(bin.file("ServiceToken.bin"), "tok");
  auto r = storage::readServiceToken(*platform::makeFolderSecretsStore(bin.path()));
  EXPECT_EQ(r.err.message(), "value ServiceToken is not of string type");
}

TEST(MachineSecrets, StringValueDropsOneTrailingNewline) {
  struct Case {
    const char* file;
    std::string bytes;
    std::string want;
  };
  const Case cases[] = {
      {"ServiceToken.sz", "tok\n", "tok"},  // echo tok > ServiceToken.sz
      {"ServiceToken.sz", "tok\n\n", "tok\n"},
      {"ServiceToken.sz", "tok\r\n", "tok\r"},
      {"ServiceToken.sz", "\n", ""},
      {"ServiceToken.sz", " tok ", " tok "},
      {"ServiceToken.sz", "t\nok", "t\nok"},
      {"ServiceToken.expand_sz", "%X%\n", "%X%"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    writeFile(dir.file(c.file), c.bytes);
    auto r = storage::readServiceToken(*platform::makeFolderSecretsStore(dir.path()));
    EXPECT_TRUE(r.ok()) << c.file << " " << testing::PrintToString(c.bytes);
    EXPECT_EQ(r.value, c.want) << c.file << " " << testing::PrintToString(c.bytes);
  }
  // Binary values are taken byte for byte: a key may end in 0x0a.
  TempDir dir;
  const std::string key = std::string(31, 'k') + "\n";
  writeFile(dir.file("AppSecret.bin"), key);
  EXPECT_EQ(storage::getEncryptionKey(*platform::makeFolderSecretsStore(dir.path())).value, key);
}

TEST(MachineSecrets, StartupRefusesToRunWithoutKey) {
  TempDir dir;
  test::ScopedEnv pd("ProgramData", dir.file("pd").c_str());
  ::mkdir(dir.file("secrets").c_str(), 0755);
  writeFile(dir.file("secrets/ServiceToken.sz"), "tok");
  PlatformServices p;
  p.secrets = platform::makeFolderSecretsStore(dir.file("secrets"));
  App app(Endpoints{}, std::move(p));
  test::LogCapture logs;
  auto err = app.Startup(Context::background());
  ASSERT_TRUE(err);
  EXPECT_TRUE(logs.contains("CRITICAL: Could not obtain encryption key: failed to read app secret from registry: "));
  EXPECT_TRUE(logs.contains(". Please ensure the service is installed correctly."));
  EXPECT_EQ(app.serviceToken, "tok");
}

TEST(SharedDataFolder, FollowsProgramData) {
  {
    test::ScopedEnv pd("ProgramData", "/srv/pd");
    EXPECT_EQ(storage::sharedDataFolder(), "/srv/pd/Velkor VPN");
  }
  {
    test::ScopedEnv pd("ProgramData", "");
    EXPECT_EQ(storage::sharedDataFolder(), std::string(build::kProgramDataDefault) + "/Velkor VPN");
  }
}

}  // namespace
}  // namespace velkor
