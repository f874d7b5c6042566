// Work that outlives its call (post-sign-in persist, remote logout): every
// task runs, ended threads are joined as they end, and the drain waits for
// the ones still running.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "app/app.h"

namespace velkor::test {
namespace {

using namespace std::chrono_literals;

TEST(Background, EndedTasksAreJoinedAsTheyEndAndDrainWaitsForTheRest) {
  App app(Endpoints{}, PlatformServices{});
  std::atomic<int> ran{0};
  for (int i = 0; i < 50; ++i) {
    app.runInBackground([&] { ++ran; });
    auto until = std::chrono::steady_clock::now() + 5s;
    while ((ran.load() <= i || app.backgroundThreadsHeld() > 1) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(ran.load(), i + 1);
    ASSERT_LE(app.backgroundThreadsHeld(), 1u) << "after task " << i;
  }

  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  for (int i = 0; i < 8; ++i) app.runInBackground([&, gate] {
      gate.wait();
      ++ran;
    });
  EXPECT_GE(app.backgroundThreadsHeld(), 8u);
  std::thread opener([&] {
    std::this_thread::sleep_for(100ms);
    release.set_value();
  });
  app.drainBackground();
  EXPECT_EQ(ran.load(), 58);
  EXPECT_EQ(app.backgroundThreadsHeld(), 0u);
  opener.join();
}

}  // namespace
}  // namespace velkor::test
