// Bound calls' threads (both shells): calls run at once up to the bound and
// queue beyond it, an idle thread is reused, and shutdown waits for the calls
// running and drops those still queued. Built for Linux and for Windows.
#include "desktop/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <utility>

namespace velkor::desktop {
namespace {

using namespace std::chrono_literals;

// Tasks that hold until released, counting how many run at once.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  size_t running = 0, mostAtOnce = 0, mostThreads = 0, finished = 0;

  std::function<void()> task(WorkerPool& pool) {
    return [this, &pool] {
      std::unique_lock<std::mutex> lock(mu);
      ++running;
      mostAtOnce = std::max(mostAtOnce, running);
      mostThreads = std::max(mostThreads, pool.threads());
      cv.notify_all();
      cv.wait(lock, [&] { return open; });
      --running;
      ++finished;
      cv.notify_all();
    };
  }
  // Waits until `pred` holds (false when it did not within `limit`).
  template <class Pred>
  bool waitFor(Pred pred, std::chrono::milliseconds limit = 10s) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, limit, pred);
  }
  void release() {
    std::lock_guard<std::mutex> lock(mu);
    open = true;
    cv.notify_all();
  }
};

// Opens the gate when the test leaves, before the pool it is declared after
// waits for its threads: a failed check must not hang the test.
struct OpenAtEnd {
  Gate& gate;
  ~OpenAtEnd() { gate.release(); }
};

TEST(WorkerPool, CallsRunAtOnceEachOnAThreadOfItsOwn) {
  WorkerPool pool(4, 2);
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

// The shells' own pool: a burst three times its bound runs the bound at once,
// queues the rest without blocking the caller, and every call still runs.
TEST(WorkerPool, ABurstNeverRunsMoreThanTheBoundAtOnce) {
  static_assert(WorkerPool::kMaxThreads >= 8, "a few slow calls must leave threads for quick ones");
  const size_t bound = WorkerPool::kMaxThreads, burst = 3 * bound;
  Gate gate;
  WorkerPool pool;
  OpenAtEnd openAtEnd{gate};
  for (size_t i = 0; i < burst; ++i) ASSERT_TRUE(pool.run(gate.task(pool)));
  ASSERT_TRUE(gate.waitFor([&] { return gate.running == bound; })) << gate.running << " running";
  // The rest stay queued while every thread is busy.
  EXPECT_FALSE(gate.waitFor([&] { return gate.running > bound; }, 200ms)) << gate.running << " running";
  EXPECT_EQ(pool.threads(), bound);
  gate.release();
  ASSERT_TRUE(gate.waitFor([&] { return gate.finished == burst; })) << gate.finished << " finished";
  EXPECT_EQ(gate.mostAtOnce, bound);
  EXPECT_LE(gate.mostThreads, bound);
  pool.shutdown();
  EXPECT_EQ(pool.threads(), 0u);
}

TEST(WorkerPool, ShutdownWaitsForRunningCallsDropsQueuedOnesAndRefusesNewOnes) {
  Gate gate;
  WorkerPool pool(2, 2);
  ASSERT_TRUE(pool.run(gate.task(pool)));
  ASSERT_TRUE(pool.run(gate.task(pool)));
  ASSERT_TRUE(gate.waitFor([&] { return gate.running == 2; }));
  // Each queued call holds a mark that counts itself gone when the call is
  // destroyed, run or not.
  std::atomic<int> queuedRan{0};
  size_t queuedGone = 0;
  struct Mark {
    Gate& gate;
    size_t& gone;
    ~Mark() {
      std::lock_guard<std::mutex> lock(gate.mu);
      ++gone;
      gate.cv.notify_all();
    }
  };
  for (int i = 0; i < 3; ++i) {
    auto mark = std::make_shared<Mark>(gate, queuedGone);
    ASSERT_TRUE(pool.run([&queuedRan, mark] { ++queuedRan; }));
  }

  auto ended = std::async(std::launch::async, [&] {
    pool.shutdown();
    std::lock_guard<std::mutex> lock(gate.mu);
    return gate.finished;
  });
  OpenAtEnd openAtEnd{gate};  // before `ended` waits for the shutdown
  // The queued calls are dropped at once; the running ones hold shutdown.
  EXPECT_TRUE(gate.waitFor([&] { return queuedGone == 3; }));
  EXPECT_EQ(ended.wait_for(200ms), std::future_status::timeout);
  EXPECT_FALSE(pool.run([&queuedRan] { ++queuedRan; }));
  gate.release();
  ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(ended.get(), 2u) << "shutdown returned before the running calls had";
  EXPECT_EQ(queuedRan.load(), 0);
  EXPECT_EQ(pool.threads(), 0u);
}

}  // namespace
}  // namespace velkor::desktop
