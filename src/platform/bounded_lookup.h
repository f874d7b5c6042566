#pragma once
// Host-name lookups for a probe run: several at once, and no longer than a
// budget, so one slow name cannot hold up the run (nor, through it, whoever
// waits on the run). The system resolver cannot be stopped: a lookup still
// running when the budget is spent keeps its thread until it ends by itself,
// with state of its own, and its answer is dropped.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.h"
#include "platform/detached_work.h"

namespace velkor::platform {

// Calls resolve(names[i], addrs[i]) for every i on at most `maxThreads`
// threads and returns within about `budget`. errs[i] is resolve's error, or
// a lookup error when it had not answered by then. `resolve` must touch only
// its arguments: it may outlive the call.
template <class Addr, class Resolve>
void lookUpAll(const std::vector<std::string>& names, size_t maxThreads, std::chrono::milliseconds budget,
               Resolve resolve, std::vector<Addr>& addrs, std::vector<Error>& errs) {
  const size_t n = names.size();
  addrs.assign(n, Addr{});
  errs.assign(n, Error());
  if (n == 0) return;
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> names;
    std::vector<Addr> addrs;
    std::vector<Error> errs;
    std::vector<char> done;
    size_t next = 0, left = 0;
    bool over = false;
  };
  auto st = std::make_shared<State>();
  st->names = names;
  st->addrs.resize(n);
  st->errs.resize(n);
  st->done.assign(n, 0);
  st->left = n;
  auto work = [st, resolve] {
    for (;;) {
      size_t k;
      {
        std::lock_guard<std::mutex> lock(st->mu);
        if (st->over || st->next == st->names.size()) return;
        k = st->next++;
      }
      Addr a{};
      Error e = resolve(st->names[k], a);
      {
        std::lock_guard<std::mutex> lock(st->mu);
        st->addrs[k] = a;
        st->errs[k] = std::move(e);
        st->done[k] = 1;
        --st->left;
      }
      st->cv.notify_all();
    }
  };
  size_t started = 0;
  for (size_t t = 0; t < std::min(n, maxThreads); ++t) started += runDetached(work) ? 1 : 0;
  // No thread to be had: the lookups run here, over the budget if they must.
  if (started == 0) work();
  std::unique_lock<std::mutex> lock(st->mu);
  st->cv.wait_for(lock, budget, [&] { return st->left == 0; });
  st->over = true;
  for (size_t i = 0; i < n; ++i) {
    if (st->done[i]) {
      addrs[i] = st->addrs[i];
      errs[i] = st->errs[i];
    } else {
      errs[i] = Error::New("lookup " + names[i] + ": no answer within " + std::to_string(budget.count()) + " ms");
    }
  }
}

}  // namespace velkor::platform
