/*
 * Tests base::Context deadlines and cancellation. A child's deadline is the earlier of its own and
 * its parent's. An expired deadline ends a wait early with kDeadlineExceeded. A cancel reaches
 * waiting descendants with kCanceled. A wait that only runs out its time returns no error.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(Context, ChildTakesTheEarlierDeadline) {
  auto root = base::Context::Background();
  EXPECT_FALSE(root.deadline().has_value());
  auto parent = root.withTimeout(1h);
  // shorter's one second ends before parent's hour, so it keeps its own; longer asks for two hours
  // and is held to parent's deadline.
  auto shorter = parent.withTimeout(1s);
  auto longer = parent.withTimeout(2h);
  EXPECT_EQ(longer.deadline(), parent.deadline());
  EXPECT_LT(*shorter.deadline(), *parent.deadline());
  EXPECT_FALSE(shorter.done());
}

TEST(Context, ExpiredDeadlineEndsWaitsWithItsText) {
  auto ctx = base::Context::Background().withTimeout(30ms);
  auto start = base::MonoClock::now();
  // The wait asks for 10s but the 30ms deadline ends it; the 5s bound only shows it did not run
  // the full time.
  auto err = ctx.wait(10s);
  EXPECT_LT(base::MonoClock::now() - start, 5s);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.is(base::kDeadlineExceeded));
  EXPECT_EQ(err.text(), "context deadline exceeded");
  EXPECT_EQ(ctx.remaining(), std::chrono::nanoseconds(0));
}

TEST(Context, CancelReachesWaitingGrandchildren) {
  auto parent = base::Context::Background().withCancel();
  auto grandchild = parent.withTimeout(1h).withCancel();
  base::Error seen;
  std::thread waiter([&] { seen = grandchild.wait(1h); });
  // The sleep lets the waiter block in wait() before the cancel comes from this thread.
  std::this_thread::sleep_for(20ms);
  parent.cancel();
  waiter.join();
  EXPECT_TRUE(seen.is(base::kCanceled));
  EXPECT_EQ(seen.text(), "context canceled");
  // A child made after the cancel is born ended; a sibling branch is not hit.
  EXPECT_TRUE(parent.withCancel().done());
  EXPECT_FALSE(base::Context::Background().withCancel().done());
}

TEST(Context, WaitReturnsSuccessWhenTheTimeRunsOut) {
  auto ctx = base::Context::Background().withTimeout(1h);
  // A false Error means success: the 5ms ran out well before the hour-long deadline.
  EXPECT_FALSE(ctx.wait(5ms));
}

}  // namespace
