#pragma once
// The one hand-off from worker threads to the GTK main thread: closures run
// there in the order they were posted. After close() nothing more runs and
// synchronous callers get their fallback at once.
#include <glib.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace velkor::desktop::gtk {

class MainLoopQueue {
 public:
  MainLoopQueue() : mainThread_(std::this_thread::get_id()) {}
  ~MainLoopQueue() { close(); }
  MainLoopQueue(const MainLoopQueue&) = delete;
  MainLoopQueue& operator=(const MainLoopQueue&) = delete;

  bool onMainThread() const { return std::this_thread::get_id() == mainThread_; }

  void post(std::function<void()> fn) { push({std::move(fn), nullptr}); }

  // Runs `fn` on the main thread and waits for it (directly when called
  // there). Returns `fallback` when the loop has ended first.
  template <class T>
  T invoke(std::function<T()> fn, T fallback) {
    if (onMainThread()) return fn();
    struct Slot {
      std::mutex m;
      std::condition_variable cv;
      bool done = false;
      T value;
    };
    auto slot = std::make_shared<Slot>();
    slot->value = fallback;
    auto finish = [slot](const T* v) {
      std::lock_guard<std::mutex> lock(slot->m);
      if (v) slot->value = *v;
      slot->done = true;
      slot->cv.notify_all();
    };
    if (!push({[fn, finish] {
                 T v = fn();
                 finish(&v);
               },
               [finish] { finish(nullptr); }})) {
      return fallback;
    }
    std::unique_lock<std::mutex> lock(slot->m);
    slot->cv.wait(lock, [&] { return slot->done; });
    return slot->value;
  }

  void run(std::function<void()> fn) {
    invoke<bool>(
        [fn] {
          fn();
          return true;
        },
        false);
  }

  void close() {
    std::deque<Entry> dropped;
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
      dropped.swap(pending_);
    }
    for (auto& e : dropped) {
      if (e.abandon) e.abandon();
    }
  }

 private:
  struct Entry {
    std::function<void()> run;
    std::function<void()> abandon;
  };

  bool push(Entry e) {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return false;
    bool wake = pending_.empty();
    pending_.push_back(std::move(e));
    if (wake) g_idle_add_full(G_PRIORITY_DEFAULT, &MainLoopQueue::drain, this, nullptr);
    return true;
  }

  static gboolean drain(gpointer self) {
    auto* q = static_cast<MainLoopQueue*>(self);
    std::deque<Entry> batch;
    {
      std::lock_guard<std::mutex> lock(q->mu_);
      batch.swap(q->pending_);
    }
    for (auto& e : batch) e.run();
    return G_SOURCE_REMOVE;
  }

  std::thread::id mainThread_;
  std::mutex mu_;
  bool closed_ = false;
  std::deque<Entry> pending_;
};

}  // namespace velkor::desktop::gtk
