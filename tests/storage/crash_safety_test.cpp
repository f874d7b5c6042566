// A writer killed at random moments never leaves a torn or half-written file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <vector>

#include "storage/crypto.h"
#include "storage/storage_fixture.h"

namespace velkor {
namespace {

TEST(CrashSafety, SealedFilesSurviveSigkillAtRandomMoments) {
  test::StorageFixture f;
  f.start();
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> delayUs(0, 8000);
  constexpr int kRounds = 300;
  int sawData = 0;
  for (int round = 0; round < kRounds; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[0]);
      for (int i = 0;; ++i) {
        json::Json j{{"customV2rayLink", strformat("round-%d-%d", round, i)},
                     {"splitTunnelCustom", std::string(1500, 'x')}};
        (void)f.app->SaveAppData(j.dump());
        (void)f.app->saveToken(strformat("token-%d-%d", round, i));
        if (i == 0) {
          (void)!::write(ready[1], "r", 1);  // writing is under way: the kill may land anywhere now
          ::close(ready[1]);
        }
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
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
  EXPECT_EQ(sawData, kRounds);

  // Killed saves leave temporary files; the next start sweeps them away.
  f.app->cleanupOldFiles();
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(f.dataDir())) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"app_data.bin", "token.bin"}));
}

}  // namespace
}  // namespace velkor
