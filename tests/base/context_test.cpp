#include "base/context.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "support/threaded_test.hpp"

namespace talvin::base {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundNeverEnds) {
  auto ctx = Context::Background();
  EXPECT_FALSE(ctx.Done());
  EXPECT_FALSE(ctx.Err().has_value());
  EXPECT_FALSE(ctx.Deadline().has_value());
  EXPECT_FALSE(ctx.WaitFor(1ms));
}

TEST(ContextTest, CancelEndsTheContextAndItsChildrenButNotItsParent) {
  auto parent = WithCancel(Context::Background());
  auto child = WithCancel(parent.ctx);
  auto grandchild = WithTimeout(child.ctx, 1h);
  child.cancel();
  EXPECT_FALSE(parent.ctx.Done());
  ASSERT_TRUE(child.ctx.Err());
  EXPECT_EQ(child.ctx.Err()->message(), "context canceled");
  EXPECT_TRUE(child.ctx.Err()->IsCanceled());
  ASSERT_TRUE(grandchild.ctx.Err());
  EXPECT_TRUE(grandchild.ctx.Err()->IsCanceled());
  child.cancel();  // a second cancel is harmless
  auto late = WithCancel(child.ctx);
  EXPECT_TRUE(late.ctx.Done()) << "a child of an ended context is born ended";
}

THREADED_TEST(ContextTest, DeadlinePassesAndIsInherited) {
  auto ctx = WithTimeout(Context::Background(), 30ms);
  auto child = WithTimeout(ctx.ctx, 1h);
  EXPECT_EQ(child.ctx.Deadline(), ctx.ctx.Deadline()) << "the earlier deadline wins";
  EXPECT_TRUE(child.ctx.WaitFor(5s));
  ASSERT_TRUE(ctx.ctx.Err());
  EXPECT_EQ(ctx.ctx.Err()->message(), "context deadline exceeded");
  EXPECT_TRUE(child.ctx.Err()->IsDeadlineExceeded());
  auto past = WithTimeout(Context::Background(), -1s);
  EXPECT_TRUE(past.ctx.Err()->IsDeadlineExceeded());
}

THREADED_TEST(ContextTest, OnCancelRunsOnceAndRegistrationsCanBeWithdrawn) {
  auto c = WithCancel(Context::Background());
  std::atomic<int> fired{0}, withdrawn{0};
  auto keep = c.ctx.OnCancel([&] { ++fired; });
  {
    auto gone = c.ctx.OnCancel([&] { ++withdrawn; });
  }
  c.cancel();
  c.cancel();
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(withdrawn, 0);
  int immediate = 0;
  auto after = c.ctx.OnCancel([&] { ++immediate; });
  EXPECT_EQ(immediate, 1) << "registering on an ended context runs the callback at once";
}

THREADED_TEST(ContextTest, WithdrawingWaitsForARunningCallback) {
  auto c = WithCancel(Context::Background());
  std::atomic<bool> started{false}, finished{false};
  auto reg = c.ctx.OnCancel([&] {
    started = true;
    std::this_thread::sleep_for(100ms);
    finished = true;
  });
  std::thread canceller([&] { c.cancel(); });
  while (!started) std::this_thread::yield();
  reg.Reset();
  EXPECT_TRUE(finished) << "Reset returned while the callback still ran";
  canceller.join();
}

THREADED_TEST(ContextTest, CallbackMayWithdrawItsOwnRegistration) {
  auto c = WithCancel(Context::Background());
  CancelRegistration reg;
  reg = c.ctx.OnCancel([&] { reg.Reset(); });
  c.cancel();  // must not deadlock
  SUCCEED();
}

THREADED_TEST(ContextTest, ManyThreadsCancelAndWaitAtOnce) {
  for (int round = 0; round < 20; ++round) {
    auto c = WithCancel(Context::Background());
    std::atomic<int> fired{0};
    auto reg = c.ctx.OnCancel([&] { ++fired; });
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { c.ctx.Wait(); });
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { c.cancel(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(fired, 1);
  }
}

}  // namespace
}  // namespace talvin::base
