// Cancellation, deadlines, Close() during a running statement, and many threads on one adapter, against a
// real server running pg_sleep.
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "db/postgres/postgres_adapter.hpp"
#include "db/postgres_fixture.hpp"
#include "support/stalling_relay.hpp"
#include "support/threaded_test.hpp"

namespace talvin::db::testing {
namespace {

using namespace std::chrono_literals;
using base::Context;
using Clock = std::chrono::steady_clock;

// Statements sleep 10 s; an interrupted one must end well before that. This bound is generous on purpose.
constexpr auto kPromptly = 2s;

class PostgresCancelTest : public PostgresTest {
 protected:
  // Waits until the server shows `sql` running on some connection. It asks through an adapter of its own,
  // so the tested adapter's pool holds only the connections its own statements used.
  bool WaitUntilActive(const std::string& sql) {
    auto watcher = NewPostgresAdapter(talvin::testing::PostgresConnInfo());
    if (!watcher.ok()) return false;
    bool active = false;
    for (auto until = Clock::now() + 30s; !active && Clock::now() < until; std::this_thread::sleep_for(10ms)) {
      auto r = (*watcher)->Query(Context::Background(),
                                 "SELECT COUNT(*) AS n FROM pg_stat_activity WHERE state = 'active' AND query = $1",
                                 {Value(sql)});
      active = r.ok() && r->Get(0, "n")->ToString() == "1";
    }
    (void)(*watcher)->Close();
    return active;
  }
  int64_t BackendPid() {
    auto r = adapter_->Query(Context::Background(), "SELECT pg_backend_pid() AS pid");
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? r->Get(0, "pid")->As<int64_t>() : -1;
  }
};

THREADED_TEST_F(PostgresCancelTest, CancelEndsARunningQueryAndKeepsTheConnection) {
  const int64_t pid = BackendPid();
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  // Cancelled once the server runs it; the statement's text is this test's own.
  const std::string sql = "SELECT pg_sleep(10) AS " + ScratchName();
  std::thread canceller([this, &sql, cancel = cancel] {
    EXPECT_TRUE(WaitUntilActive(sql));
    cancel();
  });
  base::LogCapture log;
  auto r = adapter_->Query(ctx, sql);
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "row iteration error: context canceled");
  EXPECT_TRUE(r.error().IsCanceled());
  EXPECT_TRUE(log.Has("[Postgres] row iteration error: context canceled"));
  // The same connection answers the next statement: it was drained, not thrown away.
  EXPECT_EQ(BackendPid(), pid);
}

THREADED_TEST_F(PostgresCancelTest, DeadlineEndsARunningStatement) {
  for (bool exec : {false, true}) {
    auto [ctx, cancel] = base::WithTimeout(Context::Background(), 300ms);
    const auto start = Clock::now();
    base::Error error;
    if (exec) {
      auto r = adapter_->Exec(ctx, "SELECT pg_sleep(10)");
      ASSERT_FALSE(r.ok());
      error = r.error();
    } else {
      auto r = adapter_->Query(ctx, "SELECT pg_sleep(10)");
      ASSERT_FALSE(r.ok());
      error = r.error();
    }
    const auto took = Clock::now() - start;
    cancel();
    EXPECT_EQ(error.message(), exec ? "exec failed: context deadline exceeded"
                                    : "row iteration error: context deadline exceeded");
    EXPECT_TRUE(error.IsDeadlineExceeded());
    EXPECT_LT(took, kPromptly);
    auto next = adapter_->Query(Context::Background(), "SELECT 2 AS two");
    ASSERT_TRUE(next.ok()) << next.error().message();
    EXPECT_EQ(*next->Get(0, "two"), Value(int64_t{2}));
  }
}

TEST_F(PostgresCancelTest, AnEndedContextRunsNothing) {
  const std::string table = ScratchName();
  MustExec("CREATE TABLE " + table + " (id int)");
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  cancel();
  auto q = adapter_->Query(ctx, "SELECT 1");
  auto e = adapter_->Exec(ctx, "INSERT INTO " + table + " VALUES (1)");
  auto count = adapter_->Query(Context::Background(), "SELECT count(*) AS n FROM " + table);
  MustExec("DROP TABLE " + table);
  ASSERT_FALSE(q.ok());
  EXPECT_EQ(q.error().message(), "query failed: context canceled");
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().message(), "exec failed: context canceled");
  EXPECT_TRUE(e.error().IsCanceled());
  ASSERT_TRUE(count.ok()) << count.error().message();
  EXPECT_EQ(*count->Get(0, "n"), Value(int64_t{0}));
}

// Close() while a statement runs: the statement ends with the server's cancel error, later calls are
// refused, and no connection of the adapter stays open on the server.
THREADED_TEST_F(PostgresCancelTest, CloseEndsRunningStatementsAndReleasesConnections) {
  const std::string app = ScratchName();
  auto closing = NewPostgresAdapter(talvin::testing::PostgresConnInfo() + " application_name=" + app);
  ASSERT_TRUE(closing.ok()) << closing.error().message();
  AdapterPtr victim = *closing;
  base::Result<QueryResult> slow = base::Error("not run");
  Clock::duration took{};
  std::thread runner([&] {
    const auto start = Clock::now();
    slow = victim->Query(Context::Background(), "SELECT pg_sleep(10)");
    took = Clock::now() - start;
  });
  // Wait until the server runs the sleep, then close.
  const std::string active_sql =
      "SELECT count(*) AS n FROM pg_stat_activity WHERE application_name = '" + app + "' AND state = 'active'";
  for (int i = 0; i < 100; ++i) {
    auto active = adapter_->Query(Context::Background(), active_sql);
    if (active.ok() && *active->Get(0, "n") == Value(int64_t{1})) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(victim->Close().ok());
  runner.join();
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(slow.error().message(),
            "row iteration error: ERROR: canceling statement due to user request (SQLSTATE 57014)");
  EXPECT_LT(took, kPromptly);
  auto after = victim->Query(Context::Background(), "SELECT 1");
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().message(), "query failed: closed pool");
  // The server sees the disconnects shortly after.
  const std::string open_sql = "SELECT count(*) AS n FROM pg_stat_activity WHERE application_name = '" + app + "'";
  Value open;
  for (int i = 0; i < 100; ++i) {
    auto r = adapter_->Query(Context::Background(), open_sql);
    ASSERT_TRUE(r.ok()) << r.error().message();
    open = *r->Get(0, "n");
    if (open == Value(int64_t{0})) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(open, Value(int64_t{0}));
}

// Many threads share one adapter; every answer belongs to its question, and the pool stays within its
// bound of connections.
THREADED_TEST_F(PostgresCancelTest, ManyThreadsShareOneAdapter) {
  const std::string app = ScratchName();
  auto shared = NewPostgresAdapter(talvin::testing::PostgresConnInfo() + " application_name=" + app);
  ASSERT_TRUE(shared.ok()) << shared.error().message();
  constexpr int kThreads = 16;
  constexpr int kRounds = 20;
  std::atomic<int> failures{0};
  std::atomic<int64_t> most_connections{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const int64_t n = t * 1000 + i;
        auto r = (*shared)->Query(
            Context::Background(),
            "SELECT $1::bigint AS n, pg_sleep(0.005)::text AS s, (SELECT count(*) FROM pg_stat_activity "
            "WHERE application_name = $2) AS conns",
            {Value(n), Value(app)});
        if (!r.ok() || *r->Get(0, "n") != Value(n)) {
          ++failures;
          continue;
        }
        int64_t conns = r->Get(0, "conns")->As<int64_t>();
        int64_t seen = most_connections.load();
        while (conns > seen && !most_connections.compare_exchange_weak(seen, conns)) {
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  const int64_t bound = std::max<int64_t>(4, std::thread::hardware_concurrency());
  EXPECT_LE(most_connections.load(), bound);
  EXPECT_GE(most_connections.load(), 1);
  ASSERT_TRUE((*shared)->Close().ok());
}

// A server that never answers the cancel request (a relay holds it) cannot hang the cancelled call: the
// request goes out on the side, and the call ends when its statement does (or its grace period runs out).
THREADED_TEST_F(PostgresCancelTest, ACancelRequestTheServerNeverAnswersDoesNotHangTheCall) {
  const auto pg = talvin::testing::PostgresServer();
  // A cancel request is a 16-byte packet whose second word is the code 80877102.
  talvin::testing::StallingRelay relay(pg.port, [](std::string_view bytes) {
    return bytes.size() >= 8 && bytes.substr(4, 4) == std::string_view("\x04\xd2\x16\x2e", 4);
  });
  ASSERT_GT(relay.port(), 0);
  auto adapter = NewPostgresAdapter(fmt::format("host=127.0.0.1 port={} user={} password={} dbname={} sslmode=disable",
                                                relay.port(), pg.user, pg.password, pg.database));
  ASSERT_TRUE(adapter.ok()) << adapter.error().message();

  const std::string sql = "SELECT pg_sleep(3) AS stalled_cancel";
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  auto call = std::async(std::launch::async, [&adapter, &sql, ctx = ctx] { return (*adapter)->Query(ctx, sql); });
  EXPECT_TRUE(WaitUntilActive(sql));
  cancel();
  const bool returned = call.wait_for(30s) == std::future_status::ready;
  relay.Close();  // lets a cancel request still waiting go, mended or not
  auto r = call.get();
  EXPECT_TRUE(returned) << "the call waited for the server's answer to its cancel request";
  EXPECT_EQ(relay.stalled(), 1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "row iteration error: context canceled");
  EXPECT_TRUE((*adapter)->Close().ok());
}

// Each new connection sets DateStyle ISO when the server uses another; a server that never answers that
// statement fails the connect at its time-out instead of hanging it.
THREADED_TEST(PostgresConnectStallTest, ADateStyleStatementTheServerNeverAnswersTimesOut) {
  REQUIRE_POSTGRES();
  const auto pg = talvin::testing::PostgresServer();
  talvin::testing::StallingRelay relay(pg.port, [](std::string_view bytes) {
    return bytes.find("SET DateStyle") != std::string_view::npos;
  });
  ASSERT_GT(relay.port(), 0);
  const std::string conn = fmt::format(
      "host=127.0.0.1 port={} user={} password={} dbname={} sslmode=disable options='-c DateStyle=SQL'",
      relay.port(), pg.user, pg.password, pg.database);
  auto opening = std::async(std::launch::async, [&conn] {
    return NewPostgresAdapter(conn, Context::Background(), std::chrono::milliseconds(1500));
  });
  const bool returned = opening.wait_for(30s) == std::future_status::ready;
  relay.Close();  // lets a connect still waiting go, mended or not
  auto adapter = opening.get();
  EXPECT_TRUE(returned) << "the connect waited for the server's answer to SET DateStyle";
  EXPECT_EQ(relay.stalled(), 1);
  ASSERT_FALSE(adapter.ok());
  EXPECT_EQ(adapter.error().message(), "failed to ping postgres: timeout expired: the server did not answer within 1500 ms");
}

}  // namespace
}  // namespace talvin::db::testing
