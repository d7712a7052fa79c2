/*
 * Checks how a session table hands out, closes and forgets database adapters. Tests store an
 * adapter under an id, fetch it back, and close it either alone or with the rest. A counting
 * adapter shows how often Close really reached it, while a log capture shows what was reported on
 * the way. One test races two closes of one id, and the last one uses a real SQLite adapter to see
 * what a pointer taken before the close still does after it.
 */
#include "db/session_manager.hpp"

#include <atomic>
#include <barrier>
#include <thread>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "db/sqlite/sqlite_adapter.hpp"
#include "support/temp_home.hpp"
#include "support/threaded_test.hpp"

namespace talvin::db {
namespace {

// Stands in for an engine where only closing matters: counts its Close calls and fails them on request.
class CloseCountingAdapter final : public DatabaseAdapter {
 public:
  explicit CloseCountingAdapter(std::string close_error = "") : close_error_(std::move(close_error)) {}
  int closes() const { return closes_.load(); }

  // Counts before it looks at the error text, so a close that fails is counted as well. An empty
  // text means success.
  base::Status Close() override {
    ++closes_;
    if (!close_error_.empty()) return base::Error(close_error_);
    return base::Ok();
  }
  std::string EnsureLimit(std::string_view sql, int64_t) override { return std::string(sql); }
  base::Result<ExecResult> Exec(const base::Context&, std::string_view, const std::vector<Value>&) override {
    return base::Error("not a database");
  }
  SqlWithParams GetSchemaSql(std::string_view) override { return {}; }
  std::string ListTablesSql() override { return {}; }
  base::Result<QueryResult> Query(const base::Context&, std::string_view, const std::vector<Value>&, const QueryOptions&) override {
    return base::Error("not a database");
  }
  std::string QuoteIdentifier(std::string_view name) override { return std::string(name); }

 private:
  std::string close_error_;
  // Atomic because the racing test may reach Close from two threads; a plain int could lose a
  // second close, the very thing that test looks for.
  std::atomic<int> closes_{0};
};

TEST(SessionManagerTest, StoreGetCloseAndTheNotFoundError) {
  SessionManager sessions;
  auto adapter = std::make_shared<CloseCountingAdapter>();
  base::LogCapture log;
  sessions.Store("s1", adapter);
  EXPECT_TRUE(log.Has("[SessionManager] Stored session s1"));
  EXPECT_EQ(sessions.Get("s1"), adapter);
  EXPECT_EQ(sessions.Get("s2"), nullptr);

  ASSERT_TRUE(sessions.Close("s1").ok());
  EXPECT_TRUE(log.Has("[SessionManager] Closed session s1"));
  EXPECT_EQ(adapter->closes(), 1);
  EXPECT_EQ(sessions.Get("s1"), nullptr);

  // Emptied here so that the check for no lines covers the second close alone, not the lines of
  // the store and the first close.
  log.Clear();
  auto again = sessions.Close("s1");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "session s1 not found");
  EXPECT_TRUE(log.Lines().empty());
  EXPECT_EQ(adapter->closes(), 1);
}

TEST(SessionManagerTest, CloseReturnsTheAdaptersErrorAndTheEntryIsGoneAnyway) {
  SessionManager sessions;
  sessions.Store("bad", std::make_shared<CloseCountingAdapter>("disk on fire"));
  auto status = sessions.Close("bad");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "disk on fire");
  EXPECT_EQ(sessions.Get("bad"), nullptr);
}

THREADED_TEST(SessionManagerTest, TwoRacingClosesCloseTheAdapterExactlyOnce) {
  for (int round = 0; round < 200; ++round) {
    SessionManager sessions;
    auto adapter = std::make_shared<CloseCountingAdapter>();
    sessions.Store("s", adapter);
    // Both threads wait here until the other arrives, so that the two closes start as near
    // together as possible. The 200 rounds give the race many chances to show.
    std::barrier start(2);
    base::Status results[2];
    std::thread a([&] { start.arrive_and_wait(); results[0] = sessions.Close("s"); });
    std::thread b([&] { start.arrive_and_wait(); results[1] = sessions.Close("s"); });
    a.join();
    b.join();
    ASSERT_EQ(adapter->closes(), 1) << "round " << round;
    // Unequal results mean one success and one failure. Two successes, or two failures, would fail
    // here even if the adapter was closed once.
    ASSERT_NE(results[0].ok(), results[1].ok()) << "round " << round;
    const base::Status& loser = results[0].ok() ? results[1] : results[0];
    ASSERT_EQ(loser.error().message(), "session s not found");
  }
}

TEST(SessionManagerTest, CloseAllGoesOnPastAFailureAndEmptiesTheTable) {
  SessionManager sessions;
  {
    base::LogCapture log;
    sessions.CloseAll();
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"[SessionManager] All sessions closed"});
  }
  auto good1 = std::make_shared<CloseCountingAdapter>();
  auto bad = std::make_shared<CloseCountingAdapter>("boom");
  auto good2 = std::make_shared<CloseCountingAdapter>();
  // The failing adapter sits between two good ones by id, so stopping at the first error would
  // leave one of them unclosed whichever end an ordered walk started from.
  sessions.Store("a", good1);
  sessions.Store("b", bad);
  sessions.Store("c", good2);
  base::LogCapture log;
  sessions.CloseAll();
  EXPECT_EQ(good1->closes(), 1);
  EXPECT_EQ(bad->closes(), 1);
  EXPECT_EQ(good2->closes(), 1);
  EXPECT_TRUE(log.Has("[SessionManager] Error closing session b: boom"));
  ASSERT_FALSE(log.Lines().empty());
  EXPECT_EQ(log.Lines().back(), "[SessionManager] All sessions closed");
  for (const char* id : {"a", "b", "c"}) EXPECT_EQ(sessions.Get(id), nullptr) << id;
}

THREADED_TEST(SessionManagerTest, ClosingARealSessionWhileAnotherThreadStillHoldsItsAdapter) {
  testing::TempDir dir;
  auto opened = NewSQLiteAdapter(dir.Join("s.db"));
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  SessionManager sessions;
  sessions.Store("live", *opened);
  // Taken before the close, since afterwards the table no longer gives it out. The object must
  // outlive its entry: the later query has to return an error, not touch a destroyed adapter.
  AdapterPtr held = sessions.Get("live");
  ASSERT_TRUE(held->Query(base::Context::Background(), "SELECT 1").ok());
  ASSERT_TRUE(sessions.Close("live").ok());
  auto after = held->Query(base::Context::Background(), "SELECT 1");
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().message(), "query failed: database is closed");
}

}  // namespace
}  // namespace talvin::db
