// Context: a deadline and a cancellation signal handed to every wait,
// request and child process. Children take the earlier of their own and their
// parent's deadline, and end when the parent ends.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "base/error.h"

namespace base {

using MonoClock = std::chrono::steady_clock;
using MonoTime = MonoClock::time_point;

extern const ErrorKind kCanceled;          // "context canceled"
extern const ErrorKind kDeadlineExceeded;  // "context deadline exceeded"

class Context {
 public:
  // A context that never ends on its own.
  static Context Background();

  // Children. A child ends when its parent ends, when its own deadline
  // passes, or when it is cancelled.
  Context withDeadline(MonoTime deadline) const;
  Context withTimeout(std::chrono::nanoseconds timeout) const;
  Context withCancel() const;

  // Ends this context and every child with "context canceled".
  void cancel() const;

  // The effective deadline (the earliest along the chain), if any.
  std::optional<MonoTime> deadline() const;
  // Time left before the deadline (nullopt: none; zero when passed).
  std::optional<std::chrono::nanoseconds> remaining() const;

  bool done() const { return static_cast<bool>(err()); }
  // Empty while running; "context canceled" or "context deadline exceeded".
  Error err() const;

  // Waits for `d` of real time or until the context ends, whichever is
  // first. Returns the context's error when it ended the wait.
  Error wait(std::chrono::nanoseconds d) const;
  // Waits until the context ends.
  void waitDone() const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace base
