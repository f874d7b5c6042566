#pragma once
// The threads that run the page's bound calls, for every shell: at most
// kMaxThreads at once, started as calls need them; a call beyond that waits
// in a queue for the first thread to come free, and run() never blocks, so
// the window's thread never waits on a call. Calls end in any order. A
// thread left idle takes the next call (waking a waiting thread is far cheaper
// than starting one); beyond kMaxIdle idle threads, a thread ends.
//
// shutdown() is the end of the calls: no call starts after it, the calls
// still queued are dropped (their page is gone) and it returns once every
// running call has returned.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace velkor::desktop {

class WorkerPool {
 public:
  // The page's calls that can take long are few, one or two of a kind at a
  // time: a core start (tens of seconds), a stop, the status check, sign-in,
  // a session removal, the ping fan-out, the IP lookup, the open-file dialog
  // (as long as the user keeps it open), and at start-up every call that
  // waits for Startup. Even all of them at once leave threads free, so a
  // quick call (a settings save, the mini mode) never waits behind a slow
  // one; a burst of hundreds no longer means hundreds of threads.
  static constexpr size_t kMaxThreads = 16;
  static constexpr size_t kMaxIdle = 4;

  explicit WorkerPool(size_t maxThreads = kMaxThreads, size_t maxIdle = kMaxIdle);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `task` on a pool thread, now or once one is free. False (and `task`
  // dropped unrun) after shutdown().
  bool run(std::function<void()> task);

  // Refuses new tasks, drops the queued ones and waits for the running ones;
  // every thread has ended when it returns. Not from a task.
  void shutdown();

  // Threads alive now (running a task or idle).
  size_t threads() const;

 private:
  void loop();
  // Threads that have left their loop, to be joined outside the lock.
  std::vector<std::thread> takeExited();

  const size_t maxThreads_, maxIdle_;
  mutable std::mutex mu_;
  std::condition_variable work_, ended_;
  std::deque<std::function<void()>> queue_;
  size_t alive_ = 0, idle_ = 0;
  bool stopping_ = false;
  std::map<std::thread::id, std::thread> threads_;
  std::vector<std::thread::id> exited_;
};

}  // namespace velkor::desktop
