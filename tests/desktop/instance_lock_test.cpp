// The single-instance lock in-process (the race between whole processes is
// in the window tests).
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/instance_lock.h"
#include "support/test_support.h"

namespace velkor::test {
namespace {

TEST(InstanceLock, SecondHolderIsToldAnotherInstanceRuns) {
  TempDir dir;
  auto first = platform::acquireInstanceLock(dir.path());
  ASSERT_TRUE(first.lock) << first.err.message();
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("velkor-app-instance.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto second = platform::acquireInstanceLock(dir.path());
  EXPECT_TRUE(second.heldElsewhere);
  EXPECT_FALSE(second.lock);
  EXPECT_TRUE(second.err.ok());

  first.lock->release();
  EXPECT_FALSE(fileExists(dir.file("velkor-app-instance.lock")));
  auto third = platform::acquireInstanceLock(dir.path());
  EXPECT_TRUE(third.lock);
}

TEST(InstanceLock, FileLeftByACrashedProcessDoesNotBlock) {
  TempDir dir;
  writeFile(dir.file("velkor-app-instance.lock"), "");
  auto attempt = platform::acquireInstanceLock(dir.path());
  EXPECT_TRUE(attempt.lock) << attempt.err.message();
}

TEST(InstanceLock, WhatCannotBeLockedIsAnError) {
  TempDir dir;
  // A symlink planted at the lock's path is never followed.
  writeFile(dir.file("target"), "keep");
  ASSERT_EQ(::symlink(dir.file("target").c_str(), dir.file("velkor-app-instance.lock").c_str()), 0);
  auto viaLink = platform::acquireInstanceLock(dir.path());
  EXPECT_FALSE(viaLink.lock);
  EXPECT_FALSE(viaLink.heldElsewhere);
  EXPECT_FALSE(viaLink.err.ok());
  EXPECT_EQ(readFileOrEmpty(dir.file("target")), "keep");

  auto noFolder = platform::acquireInstanceLock(dir.file("missing"));
  EXPECT_FALSE(noFolder.lock);
  EXPECT_FALSE(noFolder.err.ok());
}

TEST(InstanceLock, WithoutARuntimeFolderTheSharedFolderHoldsOneLockPerUser) {
  TempDir dir;
  const std::string mine = "velkor-app-instance-" + std::to_string(::geteuid()) + ".lock";
  {
    ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
    ScopedEnv tmp("TMPDIR", dir.path().c_str());
    auto attempt = platform::acquireUserInstanceLock();
    ASSERT_TRUE(attempt.lock) << attempt.err.message();
    EXPECT_TRUE(fileExists(dir.file(mine)));
    EXPECT_FALSE(fileExists(dir.file("velkor-app-instance.lock")));
    attempt.lock->release();
  }
  {
    ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().c_str());
    auto attempt = platform::acquireUserInstanceLock();
    ASSERT_TRUE(attempt.lock) << attempt.err.message();
    EXPECT_TRUE(fileExists(dir.file("velkor-app-instance.lock")));
  }
}

TEST(InstanceLock, AFileOwnedByAnotherUserIsRefused) {
  TempDir dir;
  const std::string planted = dir.file("velkor-app-instance.lock");
  writeFile(planted, "");
  ::chmod(planted.c_str(), 0666);
  const uid_t other = ::geteuid() == 65534 ? 65533 : 65534;
  if (::chown(planted.c_str(), other, other) != 0) GTEST_SKIP() << "cannot give a file to another user here";
  auto attempt = platform::acquireInstanceLock(dir.path());
  EXPECT_FALSE(attempt.lock);
  EXPECT_FALSE(attempt.heldElsewhere);
  EXPECT_NE(attempt.err.message().find("owned by another user"), std::string::npos) << attempt.err.message();
  EXPECT_TRUE(fileExists(planted));
}

}  // namespace
}  // namespace velkor::test
