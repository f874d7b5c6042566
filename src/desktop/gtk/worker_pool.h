#pragma once
// Threads for bound calls: every task runs on a thread of its own at once,
// never queued behind another, but a thread left idle by an earlier call is
// woken instead of starting a new one. A new thread can wait milliseconds
// for a processor on a busy machine; waking a waiting one is far cheaper.
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace velkor::desktop::gtk {

class WorkerPool {
 public:
  // Up to `maxIdle` threads wait for work between calls; more end.
  explicit WorkerPool(size_t maxIdle = 4) : maxIdle_(maxIdle) {}
  ~WorkerPool() { shutdown(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // False (and `task` not run) after shutdown().
  bool run(std::function<void()> task) {
    std::vector<std::thread> finished;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) return false;
      finished = takeExited();
      if (idle_ > handoff_.size()) {
        handoff_.push_back(std::move(task));
        cv_.notify_one();
      } else {
        std::thread t([this, first = std::move(task)]() mutable { loop(std::move(first)); });
        auto id = t.get_id();
        threads_.emplace(id, std::move(t));
      }
    }
    for (auto& t : finished) t.join();
    return true;
  }

  // Waits for every task taken, then ends every thread.
  void shutdown() {
    std::map<std::thread::id, std::thread> all;
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
      cv_.notify_all();
      all.swap(threads_);
    }
    for (auto& [id, t] : all) {
      if (t.joinable() && id != std::this_thread::get_id()) t.join();
    }
  }

 private:
  void loop(std::function<void()> task) {
    for (;;) {
      task();
      task = nullptr;
      std::unique_lock<std::mutex> lock(mu_);
      if (stopping_ || idle_ >= maxIdle_) {
        exited_.push_back(std::this_thread::get_id());
        return;
      }
      ++idle_;
      cv_.wait(lock, [&] { return stopping_ || !handoff_.empty(); });
      --idle_;
      if (handoff_.empty()) {
        exited_.push_back(std::this_thread::get_id());
        return;
      }
      task = std::move(handoff_.front());
      handoff_.pop_front();
    }
  }

  // Threads that have left their loop, to be joined outside the lock.
  std::vector<std::thread> takeExited() {
    std::vector<std::thread> out;
    for (auto id : exited_) {
      auto it = threads_.find(id);
      if (it == threads_.end()) continue;
      out.push_back(std::move(it->second));
      threads_.erase(it);
    }
    exited_.clear();
    return out;
  }

  const size_t maxIdle_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> handoff_;
  size_t idle_ = 0;
  bool stopping_ = false;
  std::map<std::thread::id, std::thread> threads_;
  std::vector<std::thread::id> exited_;
};

}  // namespace velkor::desktop::gtk
