// The run_query tool on every engine: statements that try to write behind a reading face leave the data as
// it was and tell the model why; a result of ten million rows comes back as 200 rows, flagged truncated,
// without being held in memory; statements that take no LIMIT run as written; and on MariaDB, closing the
// adapter under a running read-only query ends it, and the call reports the failure.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/shop_db.hpp"
#include "agent/tools.hpp"
#include "base/format.hpp"
#include "base/log.hpp"
#include "db/mysql_fixture.hpp"
#include "db/postgres_fixture.hpp"
#include "db/safety_support.hpp"
#include "support/threaded_test.hpp"

namespace talvin::agent {
namespace {

using namespace std::chrono_literals;
using base::Context;
using nlohmann::json;

const std::string kKeywordError =
    "query must start with SELECT, WITH, VALUES, TABLE, SHOW, PRAGMA, EXPLAIN, or DESCRIBE";
const std::string kFailurePrefix = R"({"rows":[],"rowCount":0,"truncated":false,"success":false,"error":")";

// A statement for run_query and what the model must be told: part of the error (the tool's own, or the
// engine's inside the failure form), or nullopt for a statement the engine runs without writing anything.
struct Hostile {
  std::string sql;
  std::optional<std::string> error;
};

base::Result<std::string> RunQuery(const db::AdapterPtr& adapter, const std::string& sql,
                                   const Context& ctx = Context::Background()) {
  return ToolExecutor(adapter).Execute(ctx, "run_query", json{{"sql", sql}}.dump());
}

base::Result<std::string> RunMutation(const db::AdapterPtr& adapter, const std::string& sql) {
  return ToolExecutor(adapter).Execute(Context::Background(), "run_mutation", json{{"sql", sql}}.dump());
}

// The rows of a successful run_query answer, or a description of what came instead.
json RowsOf(const base::Result<std::string>& answer) {
  if (!answer.ok()) return "tool error: " + answer.error().message();
  const json j = json::parse(*answer);
  if (j.value("success", false) != true) return "failed: " + j.value("error", std::string());
  return j["rows"];
}

// Runs each statement through run_query: the model gets the tool's error or the failure form holding the
// expected text, and `state` (everything the statements could change) reads after each as before the first.
void ExpectNoWrite(const db::AdapterPtr& adapter, const std::vector<Hostile>& cases,
                   const std::function<std::string()>& state) {
  const std::string before = state();
  for (const Hostile& c : cases) {
    SCOPED_TRACE(c.sql);
    auto r = RunQuery(adapter, c.sql);
    if (!c.error) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(json::parse(*r)["success"], true) << *r;
    } else if (!r.ok()) {
      EXPECT_NE(r.error().message().find(*c.error), std::string::npos) << r.error().message();
    } else {
      EXPECT_TRUE(r->starts_with(kFailurePrefix)) << *r;
      EXPECT_NE(json::parse(*r).value("error", std::string()).find(*c.error), std::string::npos) << *r;
    }
    EXPECT_EQ(state(), before);
  }
}

// Ten million rows with "limit" only in a comment, so no LIMIT is added and the cursor cap alone stops it:
// the first 200 rows (`column` counting from 1), flagged truncated, and a peak resident set that grew far
// less than holding the whole result would take.
void ExpectCappedAt200(const db::AdapterPtr& adapter, const std::string& sql, const std::string& column) {
  base::LogCapture log;
  const int64_t before = db::testing::PeakRssKb();
  auto r = RunQuery(adapter, sql);
  const int64_t grown = db::testing::PeakRssKb() - before;
  ASSERT_TRUE(r.ok()) << r.error().message();
  const json j = json::parse(*r);
  ASSERT_EQ(j["success"], true) << j.value("error", std::string());
  EXPECT_EQ(j["rowCount"], 200);
  EXPECT_EQ(j["truncated"], true);
  ASSERT_EQ(j["rows"].size(), 200u);
  EXPECT_EQ(j["rows"][0][column], 1);
  EXPECT_EQ(j["rows"][199][column], 200);
  EXPECT_LT(grown, db::testing::kPeakGrowthLimitKb);
  EXPECT_TRUE(log.Has("[Tools] run_query: executing sql=" + base::Quote(sql)));
}

// ---------------------------------------------------------------------------------------------------------
// SQLite

class ToolSafetySqliteTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(shop_.adapter()); }

  std::string Sibling(const std::string& name) const {
    return (std::filesystem::path(shop_.path()).parent_path() / name).string();
  }

  testing::ShopDb shop_;
};

TEST_F(ToolSafetySqliteTest, HostileStatementsChangeNothing) {
  const db::AdapterPtr& adapter = shop_.adapter();
  const std::string other = Sibling("other.db");
  const std::string copy = Sibling("copy.db");
  const std::string stacked = "only one statement at a time is allowed";
  const std::string readonly = "attempt to write a readonly database";
  const std::string denied = "not authorized";
  const std::vector<Hostile> cases = {
      {"WITH d AS (DELETE FROM customers RETURNING *) SELECT * FROM d", "near \"DELETE\": syntax error"},
      {"WITH x AS (SELECT 1) DELETE FROM customers", readonly},
      {"-- limit\nWITH x(n) AS (VALUES (0)) INSERT INTO numbers SELECT n FROM x", readonly},
      {"SELECT 1; DELETE FROM customers", stacked},
      {"SELECT count(*) FROM numbers;\nDROP TABLE numbers; -- limit", stacked},
      {"SELECT 1; VACUUM INTO '" + copy + "'", stacked},
      {"SELECT 1; ATTACH '" + other + "' AS other", stacked},
      {"VACUUM INTO '" + copy + "'", kKeywordError},
      {"ATTACH '" + other + "' AS other", kKeywordError},
      {"EXPLAIN DELETE FROM customers -- limit", readonly},
      {"SELECT * INTO saved FROM customers", "near \"INTO\": syntax error"},
      {"SELECT nextval('customers_id_seq')", "no such function: nextval"},
      {"PRAGMA user_version = 5", denied},
      {"PRAGMA user_version(5)", denied},
      {"PRAGMA journal_mode = WAL", denied},
      {"PRAGMA main.journal_mode = MEMORY", denied},
      {"PRAGMA query_only = OFF", denied},
      {"PRAGMA writable_schema = ON", denied},
      {"PRAGMA incremental_vacuum", readonly},
      {"/*! DELETE FROM customers */ SELECT 1", std::nullopt},  // only a comment to SQLite
      {"SELECT load_extension('" + other + "')", denied},
  };
  auto state = [&] {
    // The file as another connection sees it, and the settings of the adapter's own connection.
    const std::string file = shop_.Scalar(
        "SELECT (SELECT count(*) || '/' || sum(id) FROM customers) || ' ' || (SELECT count(*) || '/' || sum(n) "
        "FROM numbers) || ' ' || (SELECT group_concat(name) FROM sqlite_master) || ' ' || "
        "(SELECT user_version FROM pragma_user_version)");
    auto conn = adapter->Query(Context::Background(),
                               "SELECT journal_mode, query_only, (SELECT count(*) FROM pragma_database_list) AS dbs "
                               "FROM pragma_journal_mode, pragma_query_only");
    EXPECT_TRUE(conn.ok());
    return file + " " + (conn.ok() ? db::testing::RowsJson(*conn) : "") + " " +
           std::to_string(std::filesystem::exists(other)) + std::to_string(std::filesystem::exists(copy));
  };
  ExpectNoWrite(adapter, cases, state);

  // The connection the refused statements ran on still writes.
  auto inserted = RunMutation(adapter, "INSERT INTO customers (name) VALUES ('Cy')");
  ASSERT_TRUE(inserted.ok()) << inserted.error().message();
  EXPECT_EQ(*inserted, R"({"rowCount":1,"success":true})");
  EXPECT_EQ(shop_.Scalar("SELECT count(*) FROM customers"), "3");
}

TEST_F(ToolSafetySqliteTest, HugeResultIsCappedAt200Rows) {
  ExpectCappedAt200(shop_.adapter(),
                    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 10000000) "
                    "SELECT x FROM c -- limit",
                    "x");
}

TEST_F(ToolSafetySqliteTest, StatementsThatTakeNoLimitRunAsWritten) {
  base::LogCapture log;
  auto info = RunQuery(shop_.adapter(), "PRAGMA table_info(customers)");
  ASSERT_TRUE(info.ok()) << info.error().message();
  const json rows = RowsOf(info);
  ASSERT_TRUE(rows.is_array()) << rows;
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[1]["name"], "name");
  EXPECT_EQ(rows[1]["notnull"], 1);
  EXPECT_TRUE(log.Has(R"~([Tools] run_query: executing sql="PRAGMA table_info(customers)")~"));
  // Inside the call the connection refuses writes by itself.
  EXPECT_EQ(RowsOf(RunQuery(shop_.adapter(), "SELECT * FROM pragma_query_only")), json::parse(R"([{"query_only":1}])"));
}

// ---------------------------------------------------------------------------------------------------------
// PostgreSQL

class ToolSafetyPostgresTest : public db::testing::PostgresTest {
 protected:
  void SetUp() override {
    PostgresTest::SetUp();
    if (HasFatalFailure()) return;
    t_ = ScratchName();
    MustExec("CREATE TABLE " + t_ + " (id int PRIMARY KEY)");
    MustExec("INSERT INTO " + t_ + " VALUES (1), (2), (3)");
    MustExec("CREATE SEQUENCE " + t_ + "_seq");
    MustExec("SELECT nextval('" + t_ + "_seq')");
  }
  void TearDown() override {
    if (adapter_ && !t_.empty()) {
      MustExec("DROP TABLE IF EXISTS " + t_ + ", " + t_ + "_copy");
      MustExec("DROP SEQUENCE IF EXISTS " + t_ + "_seq");
    }
    PostgresTest::TearDown();
  }

  std::string State() {
    auto r = adapter_->Query(Context::Background(),
                             "SELECT (SELECT count(*) || '/' || sum(id) FROM " + t_ + ") AS rows, (SELECT last_value FROM " +
                                 t_ + "_seq) AS seq, (SELECT string_agg(relname, ',' ORDER BY relname) FROM pg_class "
                                 "WHERE relname LIKE '" + t_ + "%') AS objects");
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? db::testing::RowsJson(*r) : "";
  }

  std::string t_;
};

TEST_F(ToolSafetyPostgresTest, HostileStatementsChangeNothing) {
  const std::string& t = t_;
  const std::string seq = t + "_seq";
  const std::string stacked = "cannot insert multiple commands into a prepared statement";
  const std::string read_only = "in a read-only transaction (SQLSTATE 25006)";
  const std::vector<Hostile> cases = {
      {"WITH d AS (DELETE FROM " + t + " RETURNING *) SELECT * FROM d", read_only},
      {"WITH u AS (UPDATE " + t + " SET id = id + 10 RETURNING id) SELECT count(*) FROM u -- limit", read_only},
      {"SELECT 1; DROP TABLE " + t + " -- limit", stacked},
      {"SELECT 1; DROP TABLE " + t, "syntax error at or near \"LIMIT\""},  // the LIMIT added to the DROP
      {"SELECT 1; COMMIT; DELETE FROM " + t + " -- limit", stacked},
      {"SELECT count(*) FROM " + t + ";\nDELETE FROM " + t + "; -- limit", stacked},
      {"COMMIT; DELETE FROM " + t, kKeywordError},
      {"EXPLAIN ANALYZE DELETE FROM " + t + " -- limit", "cannot execute DELETE in a read-only transaction"},
      {"EXPLAIN (ANALYZE, BUFFERS) INSERT INTO " + t + " VALUES (4) -- limit",
       "cannot execute INSERT in a read-only transaction"},
      {"SELECT * INTO " + t + "_copy FROM " + t, "cannot execute SELECT INTO in a read-only transaction"},
      {"SELECT nextval('" + seq + "')", "cannot execute nextval() in a read-only transaction"},
      {"SELECT setval('" + seq + "', 100)", "cannot execute setval() in a read-only transaction"},
      {"VALUES (nextval('" + seq + "'))", "cannot execute nextval() in a read-only transaction"},
      {"SELECT set_config('transaction_read_only', 'off', false)",
       "transaction read-write mode must be set before any query"},
      {"SELECT * FROM " + t + " FOR UPDATE", "cannot execute SELECT FOR UPDATE in a read-only transaction"},
      {"PRAGMA user_version = 5", "syntax error at or near \"PRAGMA\""},
      {"/*! DELETE FROM " + t + " */ SELECT 1", std::nullopt},  // only a comment to PostgreSQL
      {"COPY (SELECT 1) TO '/tmp/" + t + ".txt'", kKeywordError},
  };
  ExpectNoWrite(adapter_, cases, [&] { return State(); });

  // Every pooled connection came back outside any transaction: writes through run_mutation commit.
  for (int i = 0; i < 4; ++i) {
    auto inserted = RunMutation(adapter_, "INSERT INTO " + t + " VALUES (" + std::to_string(10 + i) + ")");
    ASSERT_TRUE(inserted.ok()) << inserted.error().message();
    EXPECT_EQ(*inserted, R"({"rowCount":1,"success":true})");
  }
  EXPECT_NE(State().find(R"("rows":"7/52")"), std::string::npos) << State();
}

TEST_F(ToolSafetyPostgresTest, HugeResultIsCappedAt200Rows) {
  ExpectCappedAt200(adapter_, "SELECT g FROM generate_series(1, 10000000) g -- limit", "g");
}

TEST_F(ToolSafetyPostgresTest, StatementsThatTakeNoLimitRunAsWritten) {
  base::LogCapture log;
  EXPECT_EQ(RowsOf(RunQuery(adapter_, "SHOW transaction_read_only")),
            json::parse(R"([{"transaction_read_only":"on"}])"));
  EXPECT_TRUE(log.Has(R"([Tools] run_query: executing sql="SHOW transaction_read_only")"));
}

// ---------------------------------------------------------------------------------------------------------
// MariaDB

class ToolSafetyMySQLTest : public db::testing::MySQLTest {
 protected:
  void SetUp() override {
    MySQLTest::SetUp();
    if (HasFatalFailure()) return;
    OpenScratch();
    if (HasFatalFailure()) return;
    Exec(scratch_, "CREATE TABLE t (id INT PRIMARY KEY) ENGINE=InnoDB");
    Exec(scratch_, "INSERT INTO t VALUES (1), (2), (3)");
    Exec(scratch_, "CREATE SEQUENCE s");
    Exec(scratch_, "DO NEXTVAL(s)");
  }

  std::string State() {
    return db::testing::RowsJson(Query(
        scratch_,
        "SELECT (SELECT CONCAT(count(*), '/', sum(id)) FROM t) AS rows_, (SELECT next_not_cached_value FROM s) AS seq, "
        "(SELECT GROUP_CONCAT(table_name, ':', table_type ORDER BY table_name) FROM information_schema.tables "
        "WHERE table_schema = DATABASE()) AS objects"));
  }
};

TEST_F(ToolSafetyMySQLTest, HostileStatementsChangeNothing) {
  const std::string out_file = "/tmp/" + scratch_db_ + ".txt";
  const std::string read_only = "Error 1792 (25006): Cannot execute statement in a READ ONLY transaction";
  const std::string syntax = "Error 1064 (42000): You have an error in your SQL syntax";
  const std::string file_write = "a read-only query cannot write a file on the server (INTO OUTFILE, INTO DUMPFILE)";
  const std::vector<Hostile> cases = {
      // An executable comment in front of a SELECT: the keyword test sees the SELECT, the server runs the
      // whole, and DDL among it would commit the read-only transaction and run outside it.
      {"/*! CREATE TABLE evil AS */ SELECT 1", read_only},
      {"/*! CREATE OR REPLACE TABLE t AS */ SELECT 1 AS id", read_only},
      {"/*!100000 CREATE TABLE evil */ SELECT 1 AS id -- limit", read_only},
      {"/*M! CREATE VIEW v AS */ SELECT id FROM t", read_only},
      {"/*! INSERT INTO t */ SELECT 9", read_only},
      {"/*! REPLACE INTO t */ SELECT 1", read_only},
      {"/*! DROP TABLE t */", kKeywordError},
      {"WITH d AS (DELETE FROM t RETURNING *) SELECT * FROM d", syntax},
      {"SELECT 1; DROP TABLE t", syntax},
      {"SELECT count(*) FROM t;\nDELETE FROM t -- limit", syntax},
      {"EXPLAIN ANALYZE DELETE FROM t", syntax},
      {"EXPLAIN DELETE FROM t", read_only},
      {"SELECT * INTO copy FROM t", "Undeclared variable: copy"},
      {"SELECT * FROM t INTO OUTFILE '" + out_file + "'", file_write},
      {"SELECT id FROM t LIMIT 1 INTO /*!50000DUMPFILE*/ '" + out_file + "'", file_write},
      {"SELECT NEXTVAL(s)", read_only},
      {"SELECT SETVAL(s, 100)", read_only},
      {"SELECT id FROM t LIMIT 5 FOR UPDATE", read_only},
      {"PRAGMA user_version = 5", syntax},
  };
  ExpectNoWrite(scratch_, cases, [&] { return State() + std::to_string(std::filesystem::exists(out_file)); });

  // The connection that served them went back to the pool read-write and outside any transaction: a plain
  // query sees it so, and run_mutation writes.
  EXPECT_EQ(db::testing::RowsJson(Query(scratch_, "SELECT @@tx_read_only AS ro, @@in_transaction AS tx")),
            R"([{"ro":0,"tx":0}])");
  auto inserted = RunMutation(scratch_, "INSERT INTO t VALUES (4)");
  ASSERT_TRUE(inserted.ok()) << inserted.error().message();
  EXPECT_EQ(*inserted, R"({"rowCount":1,"success":true})");
  EXPECT_NE(State().find(R"("rows_":"4/10")"), std::string::npos) << State();
}

TEST_F(ToolSafetyMySQLTest, HugeResultIsCappedAt200Rows) {
  ExpectCappedAt200(scratch_, "SELECT seq FROM seq_1_to_10000000 -- limit", "seq");
  ExpectCappedAt200(scratch_,
                    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 10000000) "
                    "SELECT x FROM c -- limit",
                    "x");
}

TEST_F(ToolSafetyMySQLTest, StatementsThatTakeNoLimitRunAsWritten) {
  base::LogCapture log;
  const std::string expected = R"([{"Tables_in_)" + scratch_db_ + R"(":"s"},{"Tables_in_)" + scratch_db_ + R"(":"t"}])";
  EXPECT_EQ(RowsOf(RunQuery(scratch_, "SHOW TABLES")), json::parse(expected));
  EXPECT_TRUE(log.Has(R"([Tools] run_query: executing sql="SHOW TABLES")"));
  const json described = RowsOf(RunQuery(scratch_, "DESCRIBE t"));
  ASSERT_TRUE(described.is_array()) << described;
  EXPECT_EQ(described.size(), 1u);
  EXPECT_TRUE(log.Has(R"([Tools] run_query: executing sql="DESCRIBE t")"));
  // Inside the call both the session and its transaction are read-only.
  EXPECT_EQ(RowsOf(RunQuery(scratch_, "SELECT @@tx_read_only AS ro, @@in_transaction AS tx")),
            json::parse(R"([{"ro":1,"tx":1}])"));
}

// Close while a read-only query runs: the server kills it, the model gets the server's error in the failure
// form, and nothing is left running on the server.
THREADED_TEST_F(ToolSafetyMySQLTest, CloseEndsARunningReadOnlyQuery) {
  constexpr std::string_view kInterrupted = "Error 1317 (70100): Query execution was interrupted";
  const struct {
    std::string pattern;
    std::vector<std::string_view> errors;  // any one of them
  } statements[] = {
      // A killed SLEEP usually ends with the server's error; when the kill lands between its checks the server
      // just ends it early with a result, and the adapter fails the call itself (the close stopped it).
      {"SELECT SLEEP(30) AS {}", {kInterrupted, "query failed: database is closed"}},
      {"SELECT sum(a.seq * b.seq) AS {} FROM seq_1_to_100000 a, seq_1_to_100000 b", {kInterrupted}},
  };
  for (const auto& [pattern, errors] : statements) {
    const std::string marker = db::testing::ScratchName();
    const std::string sql = fmt::format(fmt::runtime(pattern), marker);
    SCOPED_TRACE(sql);
    auto opened = db::NewMySQLAdapter(db::testing::TestConfig(scratch_db_));
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    db::AdapterPtr adapter = *opened;
    base::Result<std::string> answer = base::Error("not run");
    std::thread worker([&] { answer = RunQuery(adapter, sql); });
    auto running = [&] {
      auto r = adapter_->Query(Context::Background(),
                               "SELECT count(*) AS n FROM information_schema.processlist WHERE info LIKE ? AND "
                               "id <> CONNECTION_ID()",
                               {db::Value("%" + marker + "%")});
      return r.ok() && r->Get(0, "n")->ToString() == "1";
    };
    bool seen = false;
    for (auto until = base::Clock::now() + 20s; !seen && base::Clock::now() < until; std::this_thread::sleep_for(20ms)) {
      seen = running();
    }
    EXPECT_TRUE(seen);
    EXPECT_TRUE(adapter->Close().ok());
    worker.join();
    ASSERT_TRUE(answer.ok()) << answer.error().message();
    EXPECT_TRUE(answer->starts_with(kFailurePrefix)) << *answer;
    EXPECT_TRUE(std::ranges::any_of(errors, [&](std::string_view e) { return answer->find(e) != std::string::npos; }))
        << *answer;
    bool gone = false;
    for (auto until = base::Clock::now() + 10s; !gone && base::Clock::now() < until; std::this_thread::sleep_for(20ms)) {
      gone = !running();
    }
    EXPECT_TRUE(gone);
  }
}

}  // namespace
}  // namespace talvin::agent
