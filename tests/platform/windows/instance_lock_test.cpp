// The single-instance lock file, in-process and between whole processes.
#include "platform/instance_lock.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "platform/windows/win_error.h"
#include "support/win_test_support.h"

namespace velkor::test {
namespace {

using platform::win::widen;

TEST(WinInstanceLock, HeldFileCannotBeDeletedAndGoesOnRelease) {
  WinTempDir dir;
  const std::string lockFile = dir.file("velkor-app-instance.lock");
  auto first = platform::acquireInstanceLock(dir.path());
  ASSERT_TRUE(first.lock) << first.err.message();
  EXPECT_TRUE(pathExists(lockFile));

  // Others may read it, not delete it.
  HANDLE reader = CreateFileW(widen(lockFile).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(reader, INVALID_HANDLE_VALUE);
  if (reader != INVALID_HANDLE_VALUE) CloseHandle(reader);
  EXPECT_FALSE(DeleteFileW(widen(lockFile).c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));

  auto second = platform::acquireInstanceLock(dir.path());
  EXPECT_TRUE(second.heldElsewhere);
  EXPECT_FALSE(second.lock);
  EXPECT_TRUE(second.err.ok());

  first.lock->release();
  EXPECT_FALSE(pathExists(lockFile));
  EXPECT_TRUE(platform::acquireInstanceLock(dir.path()).lock);
}

TEST(WinInstanceLock, LeftoverFileNeverBlocksAndMissingFolderIsAnError) {
  WinTempDir dir;
  HANDLE h = CreateFileW(widen(dir.file("velkor-app-instance.lock")).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0,
                         nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  auto attempt = platform::acquireInstanceLock(dir.path());
  EXPECT_TRUE(attempt.lock) << attempt.err.message();

  auto noFolder = platform::acquireInstanceLock(dir.file("missing"));
  EXPECT_FALSE(noFolder.lock);
  EXPECT_FALSE(noFolder.heldElsewhere);
  EXPECT_TRUE(isNotExist(noFolder.err)) << noFolder.err.message();
}

// Whole processes: a second start ends with status 0 while the first holds
// the lock, and of 20 starts at once exactly one holds it.
TEST(WinInstanceLock, RacingStartsLeaveOneHolder) {
  WinTempDir dir;
  const std::string eventName = "Local\\velkor-lock-test-" + randomHex(6);
  HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, widen(eventName).c_str());
  ASSERT_NE(stop, nullptr);
  const std::string cmd = "\"" + programFolder() + "\\" VELKOR_LOCK_HELPER "\" \"" + dir.path() + "\" " + eventName;

  constexpr int kStarts = 20;
  std::vector<std::unique_ptr<ChildProcess>> children;
  for (int i = 0; i < kStarts; ++i) {
    children.push_back(std::make_unique<ChildProcess>(cmd));
    ASSERT_TRUE(children.back()->started());
  }
  // All but one end quietly; the holder runs on.
  int quiet = 0, running = 0;
  const ULONGLONG deadline = GetTickCount64() + 60000;
  do {
    quiet = running = 0;
    for (auto& c : children) {
      const long code = c->wait(0);
      if (code == -1) {
        ++running;
      } else {
        EXPECT_EQ(code, 0) << "exit status";
        if (code == 0) ++quiet;
      }
    }
    if (running > 1) Sleep(50);
  } while (running > 1 && GetTickCount64() < deadline);
  EXPECT_EQ(quiet, kStarts - 1);
  ASSERT_EQ(running, 1);

  // A later start is told the same.
  ChildProcess late(cmd);
  EXPECT_EQ(late.wait(30000), 0);

  SetEvent(stop);
  for (auto& c : children) {
    const long code = c->wait(30000);
    EXPECT_TRUE(code == 0 || code == 10) << "exit status " << code;
  }
  CloseHandle(stop);
  EXPECT_FALSE(pathExists(dir.file("velkor-app-instance.lock")));
}

}  // namespace
}  // namespace velkor::test
