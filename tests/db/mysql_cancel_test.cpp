// Cancellation, deadlines, Close during a running statement, and many threads on one MySQL adapter.
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "db/mysql/mysql_adapter.hpp"
#include "mysql_fixture.hpp"
#include "support/stalling_relay.hpp"
#include "support/threaded_test.hpp"

namespace talvin::db::testing {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kPrompt = 2s;  // generous bound for "ends within a fraction of a second"

std::string ConnectionId(const AdapterPtr& adapter) {
  auto r = adapter->Query(base::Context::Background(), "SELECT CONNECTION_ID() AS id");
  if (!r.ok() || r->row_count != 1) return "<failed>";
  return r->Get(0, "id")->ToString();
}

// Waits until the server shows connection `id` running a statement that starts with `prefix`.
bool WaitUntilRunning(const AdapterPtr& observer, const std::string& id, const std::string& prefix) {
  for (auto until = Clock::now() + 5s; Clock::now() < until; std::this_thread::sleep_for(10ms)) {
    auto r = observer->Query(base::Context::Background(),
                             "SELECT COUNT(*) AS n FROM information_schema.processlist WHERE id = ? AND info LIKE ?",
                             {Value(id), Value(prefix + "%")});
    if (r.ok() && r->Get(0, "n")->ToString() == "1") return true;
  }
  return false;
}

// Waits until the server no longer has more than `most` connections on database `db`.
bool WaitForConnections(const AdapterPtr& observer, const std::string& db, int most) {
  for (auto until = Clock::now() + 5s; Clock::now() < until; std::this_thread::sleep_for(20ms)) {
    auto r = observer->Query(base::Context::Background(),
                             "SELECT COUNT(*) AS n FROM information_schema.processlist WHERE db = ?", {Value(db)});
    if (r.ok() && std::stoi(r->Get(0, "n")->ToString()) <= most) return true;
  }
  return false;
}

struct Outcome {
  base::Error error;
  bool ok = false;
  Clock::duration took{};
};

THREADED_TEST_F(MySQLTest, CancelAndDeadlineEndASleepingStatement) {
  struct Case {
    const char* name;
    bool deadline;  // else: cancelled once the statement runs
    bool exec;
    bool prepared;
    std::string message;
  };
  const Case cases[] = {
      {"cancel query", false, false, false, "row iteration error: context canceled"},
      {"cancel prepared query", false, false, true, "row iteration error: context canceled"},
      {"cancel exec", false, true, false, "exec failed: context canceled"},
      {"deadline query", true, false, false, "row iteration error: context deadline exceeded"},
      {"deadline prepared exec", true, true, true, "exec failed: context deadline exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = ConnectionId(adapter_);
    auto [ctx, cancel] = c.deadline ? base::WithTimeout(base::Context::Background(), 300ms)
                                    : base::WithCancel(base::Context::Background());
    const char* sql = c.exec ? (c.prepared ? "DO SLEEP(?)" : "DO SLEEP(10)")
                             : (c.prepared ? "SELECT SLEEP(?) AS s" : "SELECT SLEEP(10) AS s");
    std::vector<Value> params;
    if (c.prepared) params.push_back(Value(10));

    Outcome out;
    base::LogCapture log;
    std::thread worker([&, ctx = ctx] {
      auto start = Clock::now();
      if (c.exec) {
        auto r = adapter_->Exec(ctx, sql, params);
        out.ok = r.ok();
        if (!r.ok()) out.error = r.error();
      } else {
        auto r = adapter_->Query(ctx, sql, params);
        out.ok = r.ok();
        if (!r.ok()) out.error = r.error();
      }
      out.took = Clock::now() - start;
    });
    auto cancelled_at = Clock::now();
    if (!c.deadline) {
      // A separate adapter watches the server, so the pool under test keeps its single connection.
      auto observer = NewMySQLAdapter(TestConfig());
      ASSERT_TRUE(observer.ok());
      EXPECT_TRUE(WaitUntilRunning(*observer, id, c.exec ? "DO SLEEP" : "SELECT SLEEP"));
      EXPECT_TRUE((*observer)->Close().ok());
      cancelled_at = Clock::now();
      cancel();
    }
    worker.join();
    auto ended_after = Clock::now() - cancelled_at;
    cancel();

    ASSERT_FALSE(out.ok);
    EXPECT_EQ(out.error.message(), c.message);
    EXPECT_EQ(out.error.kind(), c.deadline ? base::ErrorKind::kDeadlineExceeded : base::ErrorKind::kCanceled);
    EXPECT_LT(ended_after, kPrompt);
    EXPECT_LT(out.took, kPrompt + 5s);
    // The same connection answers the next call.
    EXPECT_EQ(ConnectionId(adapter_), id);
  }
}

TEST_F(MySQLTest, AnEndedContextRunsNothing) {
  OpenScratch();
  Exec(scratch_, "CREATE TABLE t (id INT)");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  base::LogCapture log;
  auto exec = scratch_->Exec(ctx, "INSERT INTO t VALUES (1)");
  ASSERT_FALSE(exec.ok());
  EXPECT_EQ(exec.error().message(), "exec failed: context canceled");
  EXPECT_TRUE(exec.error().IsCanceled());
  auto query = scratch_->Query(ctx, "SELECT 1");
  ASSERT_FALSE(query.ok());
  EXPECT_EQ(query.error().message(), "query failed: context canceled");
  EXPECT_TRUE(log.Has("[MySQL] Exec failed: context canceled"));
  EXPECT_TRUE(log.Has("[MySQL] Query failed: context canceled"));
  EXPECT_EQ(RowsJson(Query(scratch_, "SELECT COUNT(*) AS n FROM t")), R"([{"n":0}])");
}

THREADED_TEST_F(MySQLTest, CancelRightAsTheStatementStartsStillEndsIt) {
  // The kill may reach the server before the statement does; it is sent again while the call runs.
  for (int i = 0; i < 5; ++i) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    Outcome out;
    auto start = Clock::now();
    std::thread worker([&, ctx = ctx] {
      auto r = adapter_->Query(ctx, "SELECT SLEEP(10)");
      out.ok = r.ok();
      if (!r.ok()) out.error = r.error();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(i));
    cancel();
    worker.join();
    ASSERT_FALSE(out.ok) << "attempt " << i;
    EXPECT_TRUE(out.error.IsCanceled()) << out.error.message();
    EXPECT_TRUE(out.error.message().ends_with(": context canceled")) << out.error.message();
    EXPECT_LT(Clock::now() - start, kPrompt) << "attempt " << i;
  }
  EXPECT_EQ(RowsJson(Query(adapter_, "SELECT 1 AS one")), R"([{"one":1}])");
}

THREADED_TEST_F(MySQLTest, CloseEndsARunningStatementAndRefusesNewOnes) {
  auto opened = NewMySQLAdapter(TestConfig());
  ASSERT_TRUE(opened.ok());
  AdapterPtr adapter = *opened;
  const std::string id = ConnectionId(adapter);

  Outcome out;
  std::thread worker([&] {
    auto r = adapter->Query(base::Context::Background(), "SELECT SLEEP(10)");
    out.ok = r.ok();
    if (!r.ok()) out.error = r.error();
  });
  ASSERT_TRUE(WaitUntilRunning(adapter_, id, "SELECT SLEEP"));
  auto closed_at = Clock::now();
  EXPECT_TRUE(adapter->Close().ok());
  worker.join();
  EXPECT_LT(Clock::now() - closed_at, kPrompt);
  ASSERT_FALSE(out.ok);
  EXPECT_EQ(out.error.message(), "row iteration error: Error 1317 (70100): Query execution was interrupted");

  auto after = adapter->Query(base::Context::Background(), "SELECT 1");
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().message(), "query failed: database is closed");
  auto exec = adapter->Exec(base::Context::Background(), "DO 1");
  ASSERT_FALSE(exec.ok());
  EXPECT_EQ(exec.error().message(), "exec failed: database is closed");
  EXPECT_TRUE(adapter->Close().ok());  // a second Close is harmless

  // The connection that was in use is closed once its statement returned.
  bool gone = false;
  for (auto until = Clock::now() + 5s; !gone && Clock::now() < until; std::this_thread::sleep_for(20ms)) {
    auto r = adapter_->Query(base::Context::Background(),
                             "SELECT COUNT(*) AS n FROM information_schema.processlist WHERE id = ?", {Value(id)});
    gone = r.ok() && r->Get(0, "n")->ToString() == "0";
  }
  EXPECT_TRUE(gone);
}

THREADED_TEST_F(MySQLTest, ManyThreadsShareOneAdapter) {
  OpenScratch();
  constexpr int kThreads = 8;
  constexpr int kCalls = 30;
  std::atomic<int> wrong{0};
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        const int64_t k = t * 1000 + i;
        if (i % 10 == 9) {
          // Deadlines in between: their kills must hit only their own statements.
          auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30ms);
          auto r = scratch_->Query(ctx, "SELECT SLEEP(5)");
          cancel();
          if (r.ok() || !r.error().IsDeadlineExceeded()) {
            ++wrong;
            failures[t] = r.ok() ? "sleep was not interrupted" : r.error().message();
          }
          continue;
        }
        auto r = i % 2 == 0 ? scratch_->Query(base::Context::Background(), "SELECT ? AS n", {Value(k)})
                            : scratch_->Query(base::Context::Background(), fmt::format("SELECT {} AS n", k));
        if (!r.ok() || r->row_count != 1 || r->Get(0, "n")->ToString() != std::to_string(k)) {
          ++wrong;
          failures[t] = r.ok() ? RowsJson(*r) : r.error().message();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0) << ::testing::PrintToString(failures);
  // Afterwards at most two idle connections stay open.
  EXPECT_TRUE(WaitForConnections(adapter_, scratch_db_, 2));
}

// A server that takes the side connection but never answers its KILL QUERY (a relay holds it) cannot hang the
// cancelled call: the kill, sent while the statement's connection is locked, gives up after the side
// connection's read time-out, and the call ends when its statement does, with its result or the cancellation.
THREADED_TEST_F(MySQLTest, AKillTheServerNeverAnswersDoesNotHangTheCall) {
  talvin::testing::StallingRelay relay(talvin::testing::MySQLServer().port, [](std::string_view bytes) {
    return bytes.find("KILL QUERY") != std::string_view::npos;
  });
  ASSERT_GT(relay.port(), 0);
  MySQLConfig config = TestConfig();
  config.host = "127.0.0.1";
  config.port = relay.port();
  config.tls = "false";  // the relay must see the statement
  auto adapter = NewMySQLAdapter(config);
  ASSERT_TRUE(adapter.ok()) << adapter.error().message();
  const std::string id = ConnectionId(*adapter);

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto call = std::async(std::launch::async, [&adapter, ctx = ctx] {
    return (*adapter)->Query(ctx, "SELECT SLEEP(3) AS stalled_kill");
  });
  EXPECT_TRUE(WaitUntilRunning(adapter_, id, "SELECT SLEEP(3) AS stalled_kill"));
  cancel();
  const bool returned = call.wait_for(30s) == std::future_status::ready;
  relay.Close();  // lets a kill still waiting go, mended or not
  auto r = call.get();
  EXPECT_TRUE(returned) << "the call waited for the server's answer to KILL QUERY";
  EXPECT_GE(relay.stalled(), 1);
  // The kill never reached the server, so the statement may well have finished first.
  if (!r.ok()) {
    EXPECT_TRUE(r.error().IsCanceled()) << r.error().message();
  }
  EXPECT_TRUE((*adapter)->Close().ok());
}

}  // namespace
}  // namespace talvin::db::testing
