// The approval manager: decisions reach only their own waiting turn, and nothing a late or repeated
// decision does can block its caller or change an outcome already settled.
#include "agent/approval.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "support/threaded_test.hpp"

namespace talvin::agent {
namespace {

using namespace std::chrono_literals;

const base::Context kBackground = base::Context::Background();

// Waits for `f` at most a second; a call that blocks longer fails the test instead of hanging it.
template <typename T>
T Within1s(std::future<T>& f) {
  if (f.wait_for(1s) != std::future_status::ready) {
    ADD_FAILURE() << "call still blocked after 1 s";
    std::abort();
  }
  return f.get();
}

TEST(ApprovalManagerTest, DecisionReachesTheWaitingRequest) {
  for (bool approved : {true, false}) {
    ApprovalManager mgr;
    base::LogCapture log;
    auto waiting = std::async(std::launch::async, [&] {
      return mgr.Request(kBackground, "call-1", [&] { EXPECT_TRUE(mgr.Resolve("call-1", approved).ok()); });
    });
    EXPECT_EQ(Within1s(waiting), approved);
    EXPECT_TRUE(log.Has("[Approval] Request: waiting for user decision callId=call-1"));
    EXPECT_TRUE(log.Has(fmt::format("[Approval] Resolve: callId=call-1 approved={}", approved)));
    EXPECT_TRUE(log.Has(fmt::format("[Approval] Request: resolved callId=call-1 approved={}", approved)));
    // Settled: the identifier is no longer pending.
    auto again = mgr.Resolve("call-1", true);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message(), "no pending approval: call-1");
  }
}

TEST(ApprovalManagerTest, UnknownIdentifier) {
  ApprovalManager mgr;
  base::LogCapture log;
  auto r = mgr.Resolve("never-issued", true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "no pending approval: never-issued");
  EXPECT_TRUE(log.Has("[Approval] Resolve: no pending request for callId=never-issued"));
}

TEST(ApprovalManagerTest, TwoTurnsWaitingAtOnceEachGetTheirOwnDecision) {
  ApprovalManager mgr;
  std::promise<void> a_filed, b_filed;
  auto a = std::async(std::launch::async, [&] { return mgr.Request(kBackground, "a", [&] { a_filed.set_value(); }); });
  auto b = std::async(std::launch::async, [&] { return mgr.Request(kBackground, "b", [&] { b_filed.set_value(); }); });
  a_filed.get_future().wait();
  b_filed.get_future().wait();

  ASSERT_TRUE(mgr.Resolve("b", false).ok());
  EXPECT_FALSE(Within1s(b));
  EXPECT_EQ(a.wait_for(50ms), std::future_status::timeout) << "a decision for b released a";
  ASSERT_TRUE(mgr.Resolve("a", true).ok());
  EXPECT_TRUE(Within1s(a));
}

THREADED_TEST(ApprovalManagerTest, CancelWhileWaitingReturnsFalseAndForgetsTheCall) {
  ApprovalManager mgr;
  base::LogCapture log;
  auto run = base::WithCancel(kBackground);
  std::promise<void> filed;
  auto waiting = std::async(std::launch::async, [&] {
    return mgr.Request(run.ctx, "c1", [&] { filed.set_value(); });
  });
  filed.get_future().wait();
  run.cancel();
  EXPECT_FALSE(Within1s(waiting));
  EXPECT_TRUE(log.Has("[Approval] Request: context cancelled callId=c1"));
  auto late = mgr.Resolve("c1", true);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message(), "no pending approval: c1");
}

THREADED_TEST(ApprovalManagerTest, AlreadyCancelledContextStillAnnouncesThenRefuses) {
  ApprovalManager mgr;
  auto run = base::WithCancel(kBackground);
  run.cancel();
  bool announced = false;
  auto waiting = std::async(std::launch::async, [&] { return mgr.Request(run.ctx, "c2", [&] { announced = true; }); });
  EXPECT_FALSE(Within1s(waiting));
  EXPECT_TRUE(announced);
}

TEST(ApprovalManagerTest, DecisionAfterTheTimeOutIsRefusedWithoutBlocking) {
  ApprovalManager mgr(std::chrono::milliseconds(50));
  base::LogCapture log;
  auto waiting = std::async(std::launch::async, [&] { return mgr.Request(kBackground, "slow"); });
  EXPECT_FALSE(Within1s(waiting));
  EXPECT_TRUE(log.Has("[Approval] Request: timed out callId=slow (5 min)"));
  auto late = std::async(std::launch::async, [&] { return mgr.Resolve("slow", true); });
  auto r = Within1s(late);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "no pending approval: slow");
}

TEST(ApprovalManagerTest, SecondDecisionForOneCallNeverBlocksAndChangesNothing) {
  ApprovalManager mgr;
  std::promise<void> filed;
  std::promise<void> release;
  auto waiting = std::async(std::launch::async, [&] {
    return mgr.Request(kBackground, "twice", [&] {
      filed.set_value();
      release.get_future().wait();  // both decisions arrive before the wait begins
    });
  });
  filed.get_future().wait();
  auto first = std::async(std::launch::async, [&] { return mgr.Resolve("twice", true); });
  EXPECT_TRUE(Within1s(first).ok());
  auto second = std::async(std::launch::async, [&] { return mgr.Resolve("twice", false); });
  auto r = Within1s(second);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "no pending approval: twice");
  release.set_value();
  EXPECT_TRUE(Within1s(waiting));
}

// Decisions racing the time-out and the cancellation from other threads: each Request settles once, and no
// Resolve waits on anything.
THREADED_TEST(ApprovalManagerTest, ManyRacingDecisions) {
  ApprovalManager mgr(std::chrono::milliseconds(20));
  constexpr int kTurns = 16;
  std::vector<std::future<bool>> turns;
  std::vector<base::CancelableContext> runs;
  for (int i = 0; i < kTurns; ++i) runs.push_back(base::WithCancel(kBackground));
  for (int i = 0; i < kTurns; ++i) {
    turns.push_back(std::async(std::launch::async, [&, i] { return mgr.Request(runs[i].ctx, std::to_string(i)); }));
  }
  std::vector<std::thread> deciders;
  std::atomic<int> accepted = 0;
  for (int i = 0; i < kTurns; ++i) {
    deciders.emplace_back([&, i] {
      std::this_thread::sleep_for(std::chrono::milliseconds(i));
      if (i % 3 == 0) runs[i].cancel();
      // On a loaded machine the decision may come before its Request is filed (then the first is refused
      // and the second may be the one that settles it); what must never happen is two accepted decisions.
      const bool first = mgr.Resolve(std::to_string(i), true).ok();
      const bool second = mgr.Resolve(std::to_string(i), false).ok();
      if (first && second) ADD_FAILURE() << "second decision accepted for " << i;
      if (first) ++accepted;
    });
  }
  for (auto& t : deciders) t.join();
  int approved = 0;
  for (auto& t : turns) approved += Within1s(t) ? 1 : 0;
  EXPECT_EQ(approved, accepted.load());
  for (auto& run : runs) run.cancel();
}

}  // namespace
}  // namespace talvin::agent
