#include "common/context.h"

#include <algorithm>

namespace velkor {

const Error& errDeadlineExceeded() {
  static const Error e = Error::New("context deadline exceeded");
  return e;
}

const Error& errCanceled() {
  static const Error e = Error::New("context canceled");
  return e;
}

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  Error cause;
  std::optional<Clock::time_point> deadline;  // own deadline, already min'ed with parent's
  std::shared_ptr<State> parent;
  std::vector<std::weak_ptr<State>> children;

  void cancelWith(const Error& why) {
    std::vector<std::weak_ptr<State>> kids;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (cancelled) return;
      cancelled = true;
      cause = why;
      kids.swap(children);
    }
    cv.notify_all();
    for (auto& w : kids) {
      if (auto k = w.lock()) k->cancelWith(why);
    }
  }

  bool isDone() {
    std::lock_guard<std::mutex> lock(mu);
    return cancelled || (deadline && Clock::now() >= *deadline);
  }

  Error why() {
    std::lock_guard<std::mutex> lock(mu);
    if (cancelled) return cause;
    if (deadline && Clock::now() >= *deadline) return errDeadlineExceeded();
    return Error();
  }
};

Context Context::background() { return Context(std::make_shared<State>()); }

Context Context::derive(std::optional<Clock::time_point> dl) const {
  auto child = std::make_shared<State>();
  child->parent = s_;
  const auto pd = deadline();
  if (pd && (!dl || *pd < *dl)) dl = pd;
  child->deadline = dl;
  bool parentEnded = false;
  Error why;
  {
    std::lock_guard<std::mutex> lock(s_->mu);
    if (s_->cancelled) {
      parentEnded = true;
      why = s_->cause;
    } else {
      // Drop registrations of children that are gone.
      auto& v = s_->children;
      v.erase(std::remove_if(v.begin(), v.end(), [](auto& w) { return w.expired(); }), v.end());
      v.push_back(child);
    }
  }
  if (parentEnded) child->cancelWith(why);
  // Release on last handle: cancel the child so waiters wake and the parent
  // forgets it.
  std::shared_ptr<State> handle(child.get(), [child](State*) mutable {
    child->cancelWith(errCanceled());
    child.reset();
  });
  return Context(std::move(handle));
}

Context Context::withTimeout(Clock::duration timeout) const { return derive(Clock::now() + timeout); }

Context Context::withCancel() const { return derive(std::nullopt); }

void Context::cancel() const { s_->cancelWith(errCanceled()); }

bool Context::done() const { return s_->isDone(); }

Error Context::err() const { return s_->why(); }

std::optional<Context::Clock::time_point> Context::deadline() const {
  std::lock_guard<std::mutex> lock(s_->mu);
  return s_->deadline;
}

std::optional<Context::Clock::duration> Context::remaining() const {
  auto d = deadline();
  if (!d) return std::nullopt;
  auto left = *d - Clock::now();
  return left < Clock::duration::zero() ? Clock::duration::zero() : left;
}

bool Context::sleepFor(Clock::duration d) const {
  auto until = Clock::now() + d;
  std::unique_lock<std::mutex> lock(s_->mu);
  if (s_->deadline && *s_->deadline < until) {
    s_->cv.wait_until(lock, *s_->deadline, [&] { return s_->cancelled; });
    return false;
  }
  return !s_->cv.wait_until(lock, until, [&] { return s_->cancelled; });
}

}  // namespace velkor
