// Bound calls' threads: a call never waits behind another, an idle thread is
// reused, and shutdown waits for the calls it has taken.
#include "desktop/gtk/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <utility>

namespace velkor::desktop::gtk {
namespace {

using namespace std::chrono_literals;

TEST(WorkerPool, CallsRunAtOnceEachOnAThreadOfItsOwn) {
  WorkerPool pool(2);
  // Four calls that can only finish together need four threads at once; a
  // queue behind busy or idle threads would never end. The second round
  // starts with idle threads waiting.
  for (int round = 0; round < 2; ++round) {
    std::atomic<int> arrived{0};
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    std::vector<std::future<std::thread::id>> ids;
    for (int i = 0; i < 4; ++i) {
      auto p = std::make_shared<std::promise<std::thread::id>>();
      ids.push_back(p->get_future());
      ASSERT_TRUE(pool.run([&arrived, &release, p, gate] {
        if (++arrived == 4) release.set_value();
        gate.wait();
        p->set_value(std::this_thread::get_id());
      }));
    }
    std::set<std::thread::id> distinct;
    for (auto& f : ids) {
      ASSERT_EQ(f.wait_for(10s), std::future_status::ready) << "round " << round;
      distinct.insert(f.get());
    }
    EXPECT_EQ(distinct.size(), 4u);
  }
}

TEST(WorkerPool, SequentialCallsReuseTheIdleThread) {
  WorkerPool pool;
  // Thread ids come back after a thread ends; a thread-local mark does not.
  static thread_local bool known = false;
  int threads = 0;
  for (int i = 0; i < 20; ++i) {
    std::promise<bool> p;
    auto f = p.get_future();
    ASSERT_TRUE(pool.run([&] { p.set_value(std::exchange(known, true)); }));
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    if (!f.get()) ++threads;
    // The thread is back waiting shortly after the call's closure returns.
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_LE(threads, 3);
}

TEST(WorkerPool, ShutdownWaitsForTakenCallsAndRefusesNewOnes) {
  WorkerPool pool;
  std::atomic<bool> finished{false};
  std::promise<void> started;
  ASSERT_TRUE(pool.run([&] {
    started.set_value();
    std::this_thread::sleep_for(200ms);
    finished = true;
  }));
  started.get_future().wait();
  pool.shutdown();
  EXPECT_TRUE(finished);
  bool ran = false;
  EXPECT_FALSE(pool.run([&] { ran = true; }));
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace velkor::desktop::gtk
