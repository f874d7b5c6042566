#pragma once
// Cancellation and deadlines for operations, shaped after the application
// context: children derive shorter deadlines and end when their parent ends.
// A derived context is released (cancelled and detached from its parent) when
// the last handle to it goes away, so a deadline never outlives its operation.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/error.h"

namespace velkor {

// Identity errors, testable through any wrapping.
const Error& errDeadlineExceeded();  // "context deadline exceeded"
const Error& errCanceled();          // "context canceled"

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A root context: never cancelled, no deadline.
  static Context background();

  // A child that ends at `timeout` from now, or when this context ends.
  Context withTimeout(Clock::duration timeout) const;
  // A child that ends when cancel() is called, or when this context ends.
  Context withCancel() const;

  void cancel() const;
  // Ended: cancelled, deadline passed, or an ancestor ended.
  bool done() const;
  // Why it ended: errDeadlineExceeded(), errCanceled(), or no error.
  Error err() const;
  // The earliest deadline of this context and its ancestors.
  std::optional<Clock::time_point> deadline() const;
  // Time left before the deadline (nullopt when there is none).
  std::optional<Clock::duration> remaining() const;
  // Sleeps up to `d`; returns false when the context ended first.
  bool sleepFor(Clock::duration d) const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  Context derive(std::optional<Clock::time_point> deadline) const;
  std::shared_ptr<State> s_;
};

}  // namespace velkor
