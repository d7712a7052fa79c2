// Read-only statements, one statement per call, the row cap and bounded connecting on MariaDB: hostile
// statements through a read-only call, a ten-million-row result read under a cap (text and prepared), and a
// server that accepts a connection and never answers.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "db/mysql/mysql_adapter.hpp"
#include "db/mysql_fixture.hpp"
#include "db/safety_support.hpp"
#include "support/threaded_test.hpp"

namespace talvin::db::testing {
namespace {

using namespace std::chrono_literals;
using base::Clock;
using base::Context;

class MySQLSafetyTest : public MySQLTest {
 protected:
  int64_t Count(const std::string& sql) {
    auto r = scratch_->Query(Context::Background(), sql);
    EXPECT_TRUE(r.ok()) << sql << ": " << (r.ok() ? "" : r.error().message());
    if (!r.ok() || r->row_count == 0) return -1;
    const Value* v = r->Get(0, "n");
    if (v->Is<int64_t>()) return v->As<int64_t>();
    if (v->Is<uint64_t>()) return static_cast<int64_t>(v->As<uint64_t>());
    return std::stoll(ToJson(v));
  }
};

TEST_F(MySQLSafetyTest, ReadOnlyQueriesCannotWrite) {
  OpenScratch();
  Exec(scratch_, "CREATE TABLE t (id INT PRIMARY KEY) ENGINE=InnoDB");
  Exec(scratch_, "INSERT INTO t VALUES (1), (2), (3)");
  struct Case {
    std::string sql;
    std::string error;  // part of the error
  };
  const std::string out_file = "/tmp/" + ScratchName() + ".txt";
  const std::string read_only = "Error 1792 (25006): Cannot execute statement in a READ ONLY transaction";
  const std::string file_write =
      "query failed: a read-only query cannot write a file on the server (INTO OUTFILE, INTO DUMPFILE)";
  const std::vector<Case> cases = {
      // Statements that commit implicitly would end the transaction and then run outside it.
      {"/*! CREATE TABLE evil AS */ SELECT 1", read_only},
      {"/*! CREATE OR REPLACE TABLE t AS */ SELECT 1 AS id", read_only},
      {"/*!50000 DROP TABLE t */", read_only},
      {"/*M! TRUNCATE TABLE t */", read_only},
      {"/*! CREATE VIEW v AS */ SELECT 1", read_only},
      {"/*! RENAME TABLE t TO t2 */", read_only},
      {"SELECT * FROM t INTO OUTFILE '" + out_file + "'", file_write},
      {"SELECT 'x' INTO /*!50000DUMPFILE*/ '" + out_file + "'", file_write},
      {"SELECT 1; DROP TABLE t", "You have an error in your SQL syntax"},
      {"SELECT count(*) FROM t;\nDELETE FROM t", "You have an error in your SQL syntax"},
      {"/*! DELETE FROM t */", "Cannot execute statement in a READ ONLY transaction"},
      {"DELETE FROM t", "Cannot execute statement in a READ ONLY transaction"},
      {"INSERT INTO t VALUES (4)", "query failed: Error 1792"},
      {"UPDATE t SET id = id + 10", "READ ONLY transaction"},
      {"SELECT id FROM t FOR UPDATE", "Cannot execute statement in a READ ONLY transaction"},
  };
  for (const Case& c : cases) {
    for (int64_t max_rows : {int64_t{0}, int64_t{2}}) {
      SCOPED_TRACE(c.sql + " max_rows=" + std::to_string(max_rows));
      auto r = scratch_->Query(Context::Background(), c.sql, {}, QueryOptions{.read_only = true, .max_rows = max_rows});
      ASSERT_FALSE(r.ok());
      EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
      EXPECT_EQ(Count("SELECT count(*) AS n FROM t"), 3);
      EXPECT_EQ(Count("SELECT CAST(sum(id) AS SIGNED) AS n FROM t"), 6);
      EXPECT_EQ(Count("SELECT count(*) AS n FROM information_schema.tables WHERE table_schema = DATABASE()"), 1);
      EXPECT_FALSE(std::filesystem::exists(out_file));
    }
  }
  // Reading the two words is not writing a file: a longer name that holds one is no keyword.
  auto named = scratch_->Query(Context::Background(), "SELECT 1 AS outfiles, 2 AS my_dumpfile", {},
                               QueryOptions{.read_only = true});
  ASSERT_TRUE(named.ok()) << named.error().message();
  // The pooled connections came back outside any transaction: plain writes commit.
  for (int i = 0; i < 4; ++i) Exec(scratch_, "INSERT INTO t VALUES (" + std::to_string(10 + i) + ")");
  EXPECT_EQ(Count("SELECT count(*) AS n FROM t"), 7);
}

// A read-only call puts the session's own access mode back: a read-write connection goes back to the pool
// read-write and outside any transaction, whatever the call did (refused, read, capped, cut short), and a
// connection whose stored settings make it read-only stays so.
TEST_F(MySQLSafetyTest, ReadOnlyCallsPutTheSessionBack) {
  OpenScratch();
  Exec(scratch_, "CREATE TABLE t (id INT PRIMARY KEY) ENGINE=InnoDB");
  // Calls run one after another reuse the one idle connection, so this reads the session the call used.
  auto session = [](const AdapterPtr& a) {
    return RowsJson(Query(a, "SELECT CONNECTION_ID() AS id, @@tx_read_only AS ro, @@in_transaction AS tx"));
  };
  const std::string before = session(scratch_);
  ASSERT_NE(before.find(R"("ro":0,"tx":0)"), std::string::npos) << before;
  struct Case {
    std::string sql;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"/*! CREATE TABLE evil AS */ SELECT 1", false},
      {"/*! SET SESSION TRANSACTION READ WRITE */", true},
      {"SELECT seq FROM seq_1_to_1000000", true},  // capped at 5 rows
      {"SELECT id FROM t FOR UPDATE", false},
      {"SELECT 1 AS one", true},
  };
  int id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    auto r = scratch_->Query(Context::Background(), c.sql, {}, QueryOptions{.read_only = true, .max_rows = 5});
    EXPECT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.error().message());
    EXPECT_EQ(session(scratch_), before);
    Exec(scratch_, "INSERT INTO t VALUES (" + std::to_string(++id) + ")");
  }
  // Cut short by its deadline: the statement is killed, the connection rolled back and put back.
  auto [ctx, cancel] = base::WithTimeout(Context::Background(), 300ms);
  auto slept = scratch_->Query(ctx, "SELECT SLEEP(5)", {}, QueryOptions{.read_only = true});
  cancel();
  ASSERT_FALSE(slept.ok());
  EXPECT_TRUE(slept.error().message().ends_with(": context deadline exceeded")) << slept.error().message();
  EXPECT_NE(session(scratch_).find(R"("ro":0,"tx":0)"), std::string::npos);
  Exec(scratch_, "INSERT INTO t VALUES (" + std::to_string(++id) + ")");
  EXPECT_EQ(Count("SELECT count(*) AS n FROM t"), id);

  // Opened read-only by a session variable: still refuses writes after a read-only call, even one that
  // tried to turn the session read-write.
  MySQLConfig config = TestConfig(scratch_db_);
  config.params = {{"tx_read_only", "1"}};
  auto opened = NewMySQLAdapter(config);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  AdapterPtr held = *opened;
  for (const std::string sql : {"SELECT 1", "/*! SET SESSION TRANSACTION READ WRITE */"}) {
    SCOPED_TRACE(sql);
    ASSERT_TRUE(held->Query(Context::Background(), sql, {}, QueryOptions{.read_only = true}).ok());
    EXPECT_NE(session(held).find(R"("ro":1,"tx":0)"), std::string::npos) << session(held);
    auto write = held->Exec(Context::Background(), "INSERT INTO t VALUES (100)");
    ASSERT_FALSE(write.ok());
    EXPECT_NE(write.error().message().find("Error 1792"), std::string::npos) << write.error().message();
  }
  EXPECT_TRUE(held->Close().ok());
}

TEST_F(MySQLSafetyTest, StackedStatementsRunNothing) {
  OpenScratch();
  Exec(scratch_, "CREATE TABLE t (id INT)");
  for (const std::string sql : {"INSERT INTO t VALUES (1); DROP TABLE t", "INSERT INTO t VALUES (1);DROP TABLE t;"}) {
    auto exec = scratch_->Exec(Context::Background(), sql);
    ASSERT_FALSE(exec.ok()) << sql;
    EXPECT_NE(exec.error().message().find("exec failed: Error 1064"), std::string::npos) << exec.error().message();
  }
  auto query = scratch_->Query(Context::Background(), "SELECT 1; DROP TABLE t");
  ASSERT_FALSE(query.ok());
  EXPECT_EQ(Count("SELECT count(*) AS n FROM t"), 0);
  auto one = scratch_->Exec(Context::Background(), "INSERT INTO t VALUES (1), (2);");
  ASSERT_TRUE(one.ok()) << one.error().message();
  EXPECT_EQ(one->rows_affected, 2);
}

// Ten million rows under a cap of 1001, through the text protocol and as a prepared statement: 1001 rows
// promptly, flat memory, and connections that serve the next calls.
TEST_F(MySQLSafetyTest, RowCapStopsAHugeResult) {
  struct Case {
    std::string sql;
    std::vector<Value> params;
  };
  const std::vector<Case> cases = {
      {"SELECT seq, REPEAT('x', 100) AS pad FROM seq_1_to_10000000 -- no limit here", {}},
      {"SELECT seq, REPEAT('x', 100) AS pad FROM seq_1_to_10000000 WHERE seq > ? -- no limit here",
       {Value(int64_t{0})}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    const int64_t before = PeakRssKb();
    const auto start = Clock::now();
    auto r = adapter_->Query(Context::Background(), c.sql, c.params, QueryOptions{.max_rows = 1001});
    const auto took = Clock::now() - start;
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->row_count, 1001);
    EXPECT_EQ(ToJson(r->Get(0, "seq")), "1");
    EXPECT_EQ(ToJson(r->Get(1000, "seq")), "1001");
    EXPECT_LT(took, 30s);
    EXPECT_LT(PeakRssKb() - before, kPeakGrowthLimitKb);
    auto both = adapter_->Query(Context::Background(), c.sql, c.params, QueryOptions{.read_only = true, .max_rows = 3});
    ASSERT_TRUE(both.ok()) << both.error().message();
    EXPECT_EQ(both->row_count, 3);
    for (int i = 0; i < 4; ++i) {
      auto small = adapter_->Query(Context::Background(), "SELECT seq FROM seq_1_to_3", {}, QueryOptions{.max_rows = 10});
      ASSERT_TRUE(small.ok()) << small.error().message();
      EXPECT_EQ(small->row_count, 3);
      auto plain = adapter_->Query(Context::Background(), "SELECT 1 AS a");
      ASSERT_TRUE(plain.ok()) << plain.error().message();
    }
  }
}

MySQLConfig SilentConfig(int port) {
  MySQLConfig config = TestConfig();
  config.host = "127.0.0.1";
  config.port = port;
  return config;
}

// Statements that set a password run as written, and no log line carries the password.
TEST_F(MySQLSafetyTest, PasswordStatementsAreLoggedMasked) {
  const std::string user = "'harden_" + std::to_string(::getpid()) + "'@'localhost'";
  const std::string secrets[] = {"first-S3cret", "second-S3cret", "third-S3cret"};
  base::LogCapture log;
  Exec(adapter_, "CREATE USER " + user + " IDENTIFIED BY '" + secrets[0] + "'");
  Exec(adapter_, "SET PASSWORD FOR " + user + " = PASSWORD('" + secrets[1] + "')");
  Exec(adapter_, "ALTER USER " + user + " IDENTIFIED BY '" + secrets[2] + "'");
  Exec(adapter_, "DROP USER " + user);
  EXPECT_TRUE(log.Has("[MySQL] Exec: sql=\"ALTER USER " + user + " IDENTIFIED BY 'xxxxx'\" params=[]"));
  for (const std::string& line : log.Lines()) {
    for (const std::string& secret : secrets) EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }
}

TEST(MySQLConnectBoundTest, SilentServerTimesOut) {
  SilentListener silent;
  ASSERT_NE(silent.port(), 0);
  const auto start = Clock::now();
  auto adapter = NewMySQLAdapter(SilentConfig(silent.port()), Context::Background(), 1500ms);
  const auto took = Clock::now() - start;
  ASSERT_FALSE(adapter.ok());
  EXPECT_EQ(adapter.error().message(), "failed to ping mysql: timeout expired: the server did not answer within 1500 ms");
  EXPECT_GE(took, 1400ms);
  EXPECT_LT(took, 10s);
}

THREADED_TEST(MySQLConnectBoundTest, CancelEndsAConnectInProgress) {
  SilentListener silent;
  ASSERT_NE(silent.port(), 0);
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(300ms);
    cancel();
  });
  const auto start = Clock::now();
  auto adapter = NewMySQLAdapter(SilentConfig(silent.port()), ctx);
  const auto took = Clock::now() - start;
  canceller.join();
  ASSERT_FALSE(adapter.ok());
  EXPECT_EQ(adapter.error().message(), "failed to ping mysql: context canceled");
  EXPECT_LT(took, 5s);
}

}  // namespace
}  // namespace talvin::db::testing
