#include "desktop/worker_pool.h"

namespace velkor::desktop {

WorkerPool::WorkerPool(size_t maxThreads, size_t maxIdle)
    : maxThreads_(maxThreads > 0 ? maxThreads : 1), maxIdle_(maxIdle) {}

WorkerPool::~WorkerPool() { shutdown(); }

bool WorkerPool::run(std::function<void()> task) {
  std::vector<std::thread> finished;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return false;
    finished = takeExited();
    queue_.push_back(std::move(task));
    if (idle_ >= queue_.size()) {
      // A waiting thread takes it.
      work_.notify_one();
    } else if (alive_ < maxThreads_) {
      try {
        std::thread t([this] { loop(); });
        threads_.emplace(t.get_id(), std::move(t));
      } catch (...) {
        queue_.pop_back();
        throw;
      }
      ++alive_;
    }
    // Else every thread is busy: the first to finish takes it from the queue.
  }
  for (auto& t : finished) t.join();
  return true;
}

void WorkerPool::loop() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_ || idle_ >= maxIdle_) break;
      ++idle_;
      work_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      --idle_;
      continue;
    }
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // what it holds goes before the lock is taken
    lock.lock();
  }
  --alive_;
  exited_.push_back(std::this_thread::get_id());
  ended_.notify_all();
}

void WorkerPool::shutdown() {
  std::deque<std::function<void()>> dropped;
  std::map<std::thread::id, std::thread> all;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    dropped.swap(queue_);
    all.swap(threads_);
    exited_.clear();
    work_.notify_all();
  }
  dropped.clear();
  for (auto& entry : all) entry.second.join();
  // Threads that another caller of shutdown() is joining are waited for too.
  std::unique_lock<std::mutex> lock(mu_);
  ended_.wait(lock, [&] { return alive_ == 0; });
}

size_t WorkerPool::threads() const {
  std::lock_guard<std::mutex> lock(mu_);
  return alive_;
}

std::vector<std::thread> WorkerPool::takeExited() {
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

}  // namespace velkor::desktop
