#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include "platform/files.h"
#include "storage/crypto.h"
#include "storage/storage_fixture.h"

namespace velkor {
namespace {

using test::fileExists;
using test::readFileOrEmpty;
using test::writeFile;

TEST(TokenStore, RoundTripIsSealedWithMode0600) {
  test::StorageFixture f;
  f.start();
  ASSERT_FALSE(f.app->saveToken("session-abc"));
  const std::string blob = readFileOrEmpty(f.tokenPath());
  EXPECT_EQ(blob.size(), 11u + 28u);
  EXPECT_EQ(blob.find("session-abc"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(f.tokenPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(f.dataDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(f.app->readToken().value, "session-abc");
}

TEST(TokenStore, ReadTable) {
  struct Case {
    const char* name;
    bool writeIt;
    std::string content;  // raw file bytes
    std::string wantToken;
    std::string wantErr;
    bool wantDeleted;
    std::string wantLog;
  };
  const std::string key(32, '\x2a');  // the fixture's key
  const Case cases[] = {
      {"no file", false, "", "", "", false, ""},
      {"five bytes", true, "abcde", "", "failed to decrypt token: ciphertext too short", true,
       "Warning: Failed to decrypt saved token: ciphertext too short. Deleting corrupt token file."},
      {"sealed under another key", true, storage::Encrypt("tok", std::string(32, 'z')).value, "",
       "failed to decrypt token: cipher: message authentication failed", true,
       "Warning: Failed to decrypt saved token: cipher: message authentication failed. Deleting corrupt token file."},
      {"sealed empty token", true, storage::Encrypt("", key).value, "", "", false, ""},
  };
  for (const auto& c : cases) {
    test::StorageFixture f;
    f.start();
    if (c.writeIt) writeFile(f.tokenPath(), c.content);
    test::LogCapture logs;
    auto r = f.app->readToken();
    EXPECT_EQ(r.value, c.wantToken) << c.name;
    EXPECT_EQ(r.err.message(), c.wantErr) << c.name;
    EXPECT_EQ(!fileExists(f.tokenPath()), c.wantDeleted || !c.writeIt) << c.name;
    if (!c.wantLog.empty()) {
      EXPECT_TRUE(logs.contains(c.wantLog)) << c.name << "\n" << logs.joined();
      // The next read finds no file: the empty token and no error.
      auto again = f.app->readToken();
      EXPECT_TRUE(again.ok() && again.value.empty()) << c.name;
    } else {
      EXPECT_TRUE(logs.lines().empty()) << c.name << "\n" << logs.joined();
    }
  }
}

TEST(TokenStore, WithoutKeyAndDelete) {
  test::StorageFixture f;  // not started: no key loaded
  EXPECT_EQ(f.app->saveToken("x").message(), "cannot save token: encryption key not available");
  EXPECT_EQ(f.app->readToken().err.message(), "cannot read token: encryption key not available");
  test::LogCapture logs;
  EXPECT_FALSE(f.app->deleteToken());  // no file, no key needed
  EXPECT_TRUE(logs.lines().empty());
  f.start();
  ASSERT_FALSE(f.app->saveToken("first"));
  ASSERT_FALSE(f.app->saveToken("second"));
  EXPECT_EQ(f.app->readToken().value, "second");
  // Leftovers that may hold an earlier token: an interrupted save of this
  // process and the staging file of older versions.
  const std::string leftover = f.dataDir() + strformat("/.token.bin.%d-0123456789abcdef.tmp", ::getpid());
  writeFile(leftover, storage::Encrypt("first", f.secrets.key).value);
  writeFile(f.tokenPath() + ".next", storage::Encrypt("first", f.secrets.key).value);
  EXPECT_FALSE(f.app->deleteToken());
  EXPECT_FALSE(fileExists(f.tokenPath()));
  EXPECT_FALSE(fileExists(leftover));
  EXPECT_FALSE(fileExists(f.tokenPath() + ".next"));
}

TEST(TokenStore, SecretsNeverReachTheLog) {
  test::StorageFixture f;
  test::LogCapture logs;
  f.start();
  ASSERT_FALSE(f.app->saveToken("very-secret-session"));
  writeFile(f.tokenPath(), "short");
  (void)f.app->readToken();
  const std::string all = logs.joined();
  EXPECT_EQ(all.find("very-secret-session"), std::string::npos);
  EXPECT_EQ(all.find(f.secrets.key), std::string::npos);
  EXPECT_EQ(all.find("svc-token"), std::string::npos);
}

TEST(CleanupOldFiles, RemovesListedFilesAndKeepsTheRest) {
  test::StorageFixture f;
  const std::string old = f.tmp.file("appdata") + "/velkor";
  ASSERT_FALSE(platform::mkdirAll(old));
  for (const char* n : {"settings.bin", "token.cfg", "cache.json", "cache.bin", "app_data.bin", "token.bin", "notes.txt"}) {
    writeFile(old + "/" + n, "x");
  }
  ASSERT_FALSE(platform::mkdirAll(f.dataDir()));
  for (const char* n : {"settings.bin", "token.cfg", "cache.json", "cache.bin", "token.bin", "app_data.bin"}) {
    writeFile(f.dataDir() + "/" + n, "x");
  }
  f.start();  // runs the cleanup
  for (const char* n : {"settings.bin", "token.cfg", "cache.json", "cache.bin", "app_data.bin", "token.bin"}) {
    EXPECT_FALSE(fileExists(old + "/" + n)) << n;
  }
  EXPECT_TRUE(fileExists(old + "/notes.txt"));
  for (const char* n : {"settings.bin", "token.cfg", "cache.json", "cache.bin"}) {
    EXPECT_FALSE(fileExists(f.dataDir() + "/" + n)) << n;
  }
  EXPECT_TRUE(fileExists(f.tokenPath()));
  EXPECT_TRUE(fileExists(f.appDataPath()));

  // Without the extra file the old folder goes too.
  ::unlink((old + "/notes.txt").c_str());
  f.app->cleanupOldFiles();
  EXPECT_FALSE(fileExists(old));
}

}  // namespace
}  // namespace velkor
