// Read-only statements, one statement per call, the row cap and bounded connecting, against the test server:
// hostile statements that try to write through a read-only call, a ten-million-row result read under a cap,
// and servers that accept a connection and never answer.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "db/postgres/postgres_adapter.hpp"
#include "db/postgres_fixture.hpp"
#include "db/safety_support.hpp"
#include "support/threaded_test.hpp"

namespace talvin::db::testing {
namespace {

using namespace std::chrono_literals;
using base::Clock;
using base::Context;

class PostgresSafetyTest : public PostgresTest {
 protected:
  int64_t Count(const std::string& sql) {
    auto r = adapter_->Query(Context::Background(), sql);
    EXPECT_TRUE(r.ok()) << sql << ": " << (r.ok() ? "" : r.error().message());
    if (!r.ok()) return -1;
    return r->Get(0, "n")->As<int64_t>();
  }
};

// Statements that write behind a reading face: each fails with an error and leaves the table, the sequence
// and the catalogue as they were.
TEST_F(PostgresSafetyTest, ReadOnlyQueriesCannotWrite) {
  const std::string t = ScratchName();
  const std::string seq = t + "_seq";
  const std::string copy = t + "_copy";
  MustExec("CREATE TABLE " + t + " (id int PRIMARY KEY)");
  MustExec("INSERT INTO " + t + " VALUES (1), (2), (3)");
  MustExec("CREATE SEQUENCE " + seq);
  MustExec("SELECT nextval('" + seq + "')");
  struct Case {
    std::string sql;
    std::string error;  // part of the error
  };
  const std::vector<Case> cases = {
      {"WITH d AS (DELETE FROM " + t + " RETURNING *) SELECT * FROM d", "read-only transaction (SQLSTATE 25006)"},
      {"SELECT 1; DROP TABLE " + t, "cannot insert multiple commands into a prepared statement"},
      {"SELECT count(*) FROM " + t + ";\nDELETE FROM " + t + ";", "cannot insert multiple commands"},
      {"EXPLAIN ANALYZE DELETE FROM " + t, "cannot execute DELETE in a read-only transaction"},
      {"SELECT * INTO " + copy + " FROM " + t, "cannot execute SELECT INTO in a read-only transaction"},
      {"SELECT nextval('" + seq + "')", "cannot execute nextval() in a read-only transaction"},
      {"SELECT setval('" + seq + "', 100)", "cannot execute setval() in a read-only transaction"},
      {"SELECT * FROM " + t + " FOR UPDATE", "read-only transaction"},
      {"INSERT INTO " + t + " VALUES (4)", "cannot execute INSERT in a read-only transaction (SQLSTATE 25006)"},
      {"DROP TABLE " + t, "read-only transaction"},
      {"COMMIT; DELETE FROM " + t, "cannot insert multiple commands"},
  };
  for (const Case& c : cases) {
    for (int64_t max_rows : {int64_t{0}, int64_t{2}}) {
      SCOPED_TRACE(c.sql + " max_rows=" + std::to_string(max_rows));
      auto r = adapter_->Query(Context::Background(), c.sql, {}, QueryOptions{.read_only = true, .max_rows = max_rows});
      ASSERT_FALSE(r.ok());
      EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
      EXPECT_EQ(Count("SELECT count(*) AS n FROM " + t), 3);
      EXPECT_EQ(Count("SELECT last_value AS n FROM " + seq), 1);
      EXPECT_EQ(Count("SELECT count(*) AS n FROM pg_class WHERE relname = '" + copy + "'"), 0);
    }
  }
  // Reading works, trailing semicolons and blanks are no second statement, and the pooled connections
  // came back outside any transaction: a plain write afterwards commits.
  auto read = adapter_->Query(Context::Background(), "SELECT id FROM " + t + " ORDER BY id ;  ;\n ", {},
                              QueryOptions{.read_only = true});
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(read->row_count, 3);
  for (int i = 0; i < 6; ++i) MustExec("INSERT INTO " + t + " VALUES (" + std::to_string(10 + i) + ")");
  EXPECT_EQ(Count("SELECT count(*) AS n FROM " + t), 9);
  MustExec("DROP TABLE " + t);
  MustExec("DROP SEQUENCE " + seq);
}

// Query and Exec run one statement: a stacked text runs not even its first part.
TEST_F(PostgresSafetyTest, StackedStatementsRunNothing) {
  const std::string t = ScratchName();
  MustExec("CREATE TABLE " + t + " (id int)");
  auto exec = adapter_->Exec(Context::Background(), "INSERT INTO " + t + " VALUES (1); DROP TABLE " + t);
  ASSERT_FALSE(exec.ok());
  EXPECT_EQ(exec.error().message(),
            "exec failed: ERROR: cannot insert multiple commands into a prepared statement (SQLSTATE 42601)");
  auto query = adapter_->Query(Context::Background(), "SELECT 1; DROP TABLE " + t);
  ASSERT_FALSE(query.ok());
  EXPECT_EQ(Count("SELECT count(*) AS n FROM " + t), 0);
  auto one = adapter_->Exec(Context::Background(), "INSERT INTO " + t + " VALUES (1), (2);\n");
  ASSERT_TRUE(one.ok()) << one.error().message();
  EXPECT_EQ(one->rows_affected, 2);
  MustExec("DROP TABLE " + t);
}

// Ten million rows under a cap of 1001: the first 1001 come back promptly, memory stays flat, and the
// connection serves the next call.
TEST_F(PostgresSafetyTest, RowCapStopsAHugeResult) {
  const int64_t before = PeakRssKb();
  const auto start = Clock::now();
  auto r = adapter_->Query(Context::Background(),
                           "SELECT g, repeat('x', 100) AS pad FROM generate_series(1, 10000000) g -- no limit here", {},
                           QueryOptions{.max_rows = 1001});
  const auto took = Clock::now() - start;
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->row_count, 1001);
  EXPECT_EQ(*r->Get(0, "g"), Value(int64_t{1}));
  EXPECT_EQ(*r->Get(1000, "g"), Value(int64_t{1001}));
  EXPECT_LT(took, 30s);
  EXPECT_LT(PeakRssKb() - before, kPeakGrowthLimitKb);
  // Capped and read-only together, then plain calls: every connection is usable.
  auto both = adapter_->Query(Context::Background(), "SELECT g FROM generate_series(1, 5000000) g", {},
                              QueryOptions{.read_only = true, .max_rows = 3});
  ASSERT_TRUE(both.ok()) << both.error().message();
  EXPECT_EQ(both->row_count, 3);
  for (int i = 0; i < 8; ++i) {
    auto small = adapter_->Query(Context::Background(), "SELECT g FROM generate_series(1, 3) g", {},
                                 QueryOptions{.max_rows = 10});
    ASSERT_TRUE(small.ok()) << small.error().message();
    EXPECT_EQ(small->row_count, 3);
    auto none = adapter_->Query(Context::Background(), "SELECT 1 AS a WHERE false", {}, QueryOptions{.max_rows = 10});
    ASSERT_TRUE(none.ok()) << none.error().message();
    EXPECT_EQ(none->row_count, 0);
    EXPECT_EQ(none->columns, std::vector<std::string>{"a"});
  }
}

// Statements that set a password run as written, and no log line carries the password.
TEST_F(PostgresSafetyTest, PasswordStatementsAreLoggedMasked) {
  const std::string role = ScratchName();
  const std::string secrets[] = {"first-S3cret", "second-S3cret"};
  base::LogCapture log;
  MustExec("CREATE ROLE " + role + " LOGIN PASSWORD '" + secrets[0] + "'");
  MustExec("ALTER ROLE " + role + " WITH ENCRYPTED PASSWORD $pw$" + secrets[1] + "$pw$ VALID UNTIL 'infinity'");
  MustExec("DROP ROLE " + role);
  EXPECT_TRUE(log.Has("[Postgres] Exec: sql=\"CREATE ROLE " + role + " LOGIN PASSWORD 'xxxxx'\" params=[]"));
  for (const std::string& line : log.Lines()) {
    for (const std::string& secret : secrets) EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }
}

TEST(PostgresConnectBoundTest, SilentServerTimesOut) {
  SilentListener silent;
  ASSERT_NE(silent.port(), 0);
  const std::string conn =
      "host=127.0.0.1 port=" + std::to_string(silent.port()) + " user=u dbname=d sslmode=disable";
  const auto start = Clock::now();
  auto adapter = NewPostgresAdapter(conn, Context::Background(), 1500ms);
  const auto took = Clock::now() - start;
  ASSERT_FALSE(adapter.ok());
  EXPECT_EQ(adapter.error().message(), "failed to ping postgres: timeout expired: the server did not answer within 1500 ms");
  EXPECT_GE(took, 1400ms);
  EXPECT_LT(took, 10s);
}

THREADED_TEST(PostgresConnectBoundTest, CancelEndsAConnectInProgress) {
  SilentListener silent;
  ASSERT_NE(silent.port(), 0);
  const std::string conn =
      "host=127.0.0.1 port=" + std::to_string(silent.port()) + " user=u dbname=d sslmode=disable";
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(300ms);
    cancel();
  });
  const auto start = Clock::now();
  auto adapter = NewPostgresAdapter(conn, ctx);  // the default time-out is far away
  const auto took = Clock::now() - start;
  canceller.join();
  ASSERT_FALSE(adapter.ok());
  EXPECT_EQ(adapter.error().message(), "failed to ping postgres: context canceled");
  EXPECT_LT(took, 5s);
}

}  // namespace
}  // namespace talvin::db::testing
