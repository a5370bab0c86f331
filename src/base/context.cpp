/*
 * Keeps the context tree as shared State nodes: a child holds its parent through a shared pointer,
 * while a parent holds only weak pointers to its children, so it does not keep them alive.
 * Cancellation is a flag set under each node's mutex and pushed down by cancelTree. wait() sleeps
 * on the node's own condition variable until the earlier of its wait time and the effective
 * deadline.
 */
#include "base/context.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace base {

const ErrorKind kCanceled{"canceled"};
const ErrorKind kDeadlineExceeded{"deadline"};

// One node of the context tree. A cancel walks down to every live child so
// that waits on any descendant wake up at once. Deadlines are not pushed
// down: each node computes its effective deadline from its ancestors.
struct Context::State {
  std::shared_ptr<State> parent;
  std::optional<MonoTime> ownDeadline;
  std::mutex mu;
  std::condition_variable cv;
  bool canceled = false;
  std::vector<std::weak_ptr<State>> children;

  std::optional<MonoTime> deadline() const {
    std::optional<MonoTime> d = ownDeadline;
    // Takes the earliest along the chain: a child with its own deadline at 10 s under a parent at
    // 5 s answers 5 s.
    for (auto p = parent; p; p = p->parent)
      if (p->ownDeadline && (!d || *p->ownDeadline < *d)) d = p->ownDeadline;
    return d;
  }

  bool isCanceled() {
    // Walks up, so a node reports canceled even when only an ancestor's flag is set; it locks one
    // node at a time.
    for (State* s = this; s; s = s->parent.get()) {
      std::lock_guard<std::mutex> lk(s->mu);
      if (s->canceled) return true;
    }
    return false;
  }

  void cancelTree() {
    std::vector<std::weak_ptr<State>> kids;
    {
      std::lock_guard<std::mutex> lk(mu);
      canceled = true;
      // Children are copied and the lock is dropped before recursing, so no two nodes' mutexes are
      // held at once.
      kids = children;
    }
    cv.notify_all();
    for (auto& w : kids)
      if (auto k = w.lock()) k->cancelTree();
  }
};

namespace {
std::shared_ptr<Context::State> child(const std::shared_ptr<Context::State>& parent,
                                      std::optional<MonoTime> deadline) {
  auto s = std::make_shared<Context::State>();
  s->parent = parent;
  s->ownDeadline = deadline;
  // Checked before the new node is registered, so a child made under an already canceled parent
  // starts canceled.
  bool parentCanceled = parent->isCanceled();
  {
    std::lock_guard<std::mutex> lk(parent->mu);
    auto& kids = parent->children;
    // Expired children are pruned on each new child, so the list grows only with children still
    // held somewhere.
    kids.erase(std::remove_if(kids.begin(), kids.end(), [](const auto& w) { return w.expired(); }),
               kids.end());
    kids.push_back(s);
  }
  if (parentCanceled) s->canceled = true;
  return s;
}
}  // namespace

Context Context::Background() { return Context(std::make_shared<State>()); }

Context Context::withDeadline(MonoTime deadline) const { return Context(child(s_, deadline)); }

Context Context::withTimeout(std::chrono::nanoseconds timeout) const {
  return withDeadline(MonoClock::now() + timeout);
}

Context Context::withCancel() const { return Context(child(s_, std::nullopt)); }

void Context::cancel() const { s_->cancelTree(); }

std::optional<MonoTime> Context::deadline() const { return s_->deadline(); }

std::optional<std::chrono::nanoseconds> Context::remaining() const {
  auto d = deadline();
  if (!d) return std::nullopt;
  auto left = *d - MonoClock::now();
  return std::max(std::chrono::nanoseconds(0), std::chrono::duration_cast<std::chrono::nanoseconds>(left));
}

Error Context::err() const {
  if (s_->isCanceled()) return Error::Kind(kCanceled, "context canceled");
  if (auto d = deadline(); d && MonoClock::now() >= *d)
    return Error::Kind(kDeadlineExceeded, "context deadline exceeded");
  return Error();
}

Error Context::wait(std::chrono::nanoseconds d) const {
  const MonoTime until = MonoClock::now() + d;
  for (;;) {
    if (auto e = err()) return e;
    MonoTime now = MonoClock::now();
    if (now >= until) return Error();
    MonoTime wake = until;
    // Sleeps no later than the effective deadline, so err() reports it as soon as it passes; until
    // is fixed once, so spurious wakeups do not extend the wait.
    if (auto dl = deadline(); dl && *dl < wake) wake = *dl;
    std::unique_lock<std::mutex> lk(s_->mu);
    // Rechecked under the node's lock: cancelTree sets the flag under the same lock before
    // notifying, so a cancel either shows here or wakes the wait below.
    if (s_->canceled) continue;
    s_->cv.wait_until(lk, wake);
  }
}

void Context::waitDone() const {
  // The loop ends on the context itself; what one wait returns adds nothing.
  while (!done()) (void)wait(std::chrono::hours(24));
}

}  // namespace base
