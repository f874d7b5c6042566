// A writer killed at random moments never leaves a torn or half-written file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "storage/crypto.h"
#include "storage/storage_fixture.h"

namespace velkor {
namespace {

TEST(CrashSafety, SealedFilesSurviveSigkillAtRandomMoments) {
  test::StorageFixture f;
  f.start();
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> delayUs(200, 15000);
  constexpr int kRounds = 300;
  int sawData = 0;
  for (int round = 0; round < kRounds; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0;; ++i) {
        json::Json j{{"customV2rayLink", strformat("round-%d-%d", round, i)},
                     {"splitTunnelCustom", std::string(1500, 'x')}};
        (void)f.app->SaveAppData(j.dump());
        (void)f.app->saveToken(strformat("token-%d-%d", round, i));
      }
      ::_exit(0);
    }
    ::usleep(static_cast<useconds_t>(delayUs(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);

    if (test::fileExists(f.appDataPath())) {
      auto plain = storage::Decrypt(test::readFileOrEmpty(f.appDataPath()), f.secrets.key);
      ASSERT_TRUE(plain.ok()) << "round " << round << ": " << plain.err.message();
      auto j = json::parse(plain.value);
      ASSERT_TRUE(j.ok()) << "round " << round;
      EXPECT_EQ(j.value["splitTunnelCustom"].get<std::string>().size(), 1500u);
      ++sawData;
    }
    if (test::fileExists(f.tokenPath())) {
      auto tok = storage::Decrypt(test::readFileOrEmpty(f.tokenPath()), f.secrets.key);
      ASSERT_TRUE(tok.ok()) << "round " << round << ": " << tok.err.message();
      EXPECT_EQ(tok.value.rfind("token-", 0), 0u);
    }
  }
  EXPECT_GT(sawData, kRounds / 2);
  // The next start clears temporary files that killed writers left behind.
  f.app->cleanupOldFiles();
  for (const auto& e : std::filesystem::directory_iterator(f.dataDir())) {
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
  }
}

}  // namespace
}  // namespace velkor
