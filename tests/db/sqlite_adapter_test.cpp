/*
 * Runs the SQLite adapter against real database files and an in-memory database, and compares
 * results mostly as JSON text. The fixture gives each test its own folder, and its helpers open
 * the adapter, run statements and report failures, so test bodies can concentrate on what they
 * compare. The tests cover conversion of values both ways, exact error texts, the one-statement
 * rule, read-only queries, row caps and opening paths. The threaded tests at the end cancel, share
 * and close an adapter in use, and use the captured log to learn when a statement has been handed
 * over.
 */
#include "db/sqlite/sqlite_adapter.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "support/temp_home.hpp"
#include "support/threaded_test.hpp"

namespace talvin::db {
namespace {

using base::Context;
using std::chrono::steady_clock;

// Counts to a billion: minutes of work, so only an interrupt ends it within the test's bounds.
// Returns once a line holding `part` has been logged.
void WaitForLine(const base::LogCapture& log, std::string_view part) {
  while (!log.Contains(part)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Gives a single row, and only after the whole recursion, so no early row can end it. Tests that
// wait for this statement in the log match its first words, WITH RECURSIVE; a change to the
// opening must be made there too.
constexpr std::string_view kLongQuery =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 1000000000) "
    "SELECT count(*) AS n FROM c";

// A failed conversion comes back as text starting with ERROR, so the comparison in the test fails
// and shows the cause. Finish takes the writer as an rvalue, hence the move.
std::string RowsJson(const QueryResult& r) {
  base::JsonWriter w;
  WriteRowsJson(w, r);
  auto text = std::move(w).Finish();
  return text ? *text : "ERROR: " + text.error().message();
}

// For checking one cell where the whole result would be too long to spell out. It has no path for
// a conversion error: callers pass values that have a JSON form, here integers, text and times.
std::string JsonOf(const Value& v) {
  base::JsonWriter w;
  v.WriteJson(w);
  return *std::move(w).Finish();
}

// GoogleTest builds a new fixture object for every test, so each starts with a new folder and the
// default test.db does not exist until Open makes it.
class SqliteAdapterTest : public ::testing::Test {
 protected:
  // Uses EXPECT because the fatal ASSERT macros can only be used in functions returning void. On
  // failure it returns null, so a caller has to check the pointer before using it.
  AdapterPtr Open(const std::string& name = "test.db") {
    auto adapter = NewSQLiteAdapter(dir_.Join(name));
    EXPECT_TRUE(adapter.ok()) << adapter.error().message();
    return adapter.ok() ? *adapter : nullptr;
  }

  // A failing ASSERT leaves only this helper: the test is marked as failed, but its body goes on
  // with the next line.
  void MustExec(DatabaseAdapter& db, std::string_view sql, const std::vector<Value>& params = {}) {
    auto r = db.Exec(Context::Background(), sql, params);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().message();
  }

  // On failure it records the error and returns an empty result, so a caller can read row_count
  // without checking first. Reading a cell still needs a row to be there.
  QueryResult MustQuery(DatabaseAdapter& db, std::string_view sql, const std::vector<Value>& params = {}) {
    auto r = db.Query(Context::Background(), sql, params);
    EXPECT_TRUE(r.ok()) << sql << ": " << r.error().message();
    return r.ok() ? *r : QueryResult{};
  }

  testing::TempDir dir_;
};

TEST_F(SqliteAdapterTest, ValuesOfEveryColumnKindReachJsonAsTheTableSays) {
  struct Case {
    const char* decl;
    const char* literal;
    std::string json;
  };
  // The declared type decides whether text is read as a time; the stored kind decides the rest. So
  // '2024-10-01' becomes a time in a DATE column but stays text in VARCHAR(10), and the integer
  // 1727774100 in a DATETIME column stays a number. Fractions lose trailing zeros (.250 becomes
  // .25) and anything past nine digits. Text that is not exactly a time, even by one trailing
  // blank, comes back as it was. In x'ff00' the first byte is not valid UTF-8 and becomes the
  // replacement character.
  const Case cases[] = {
      {"INTEGER", "42", "42"},
      {"INTEGER", "-9223372036854775808", "-9223372036854775808"},
      {"REAL", "2.5", "2.5"},
      {"REAL", "1e300", "1e+300"},
      {"TEXT", "'héllo <b>'", "\"héllo \\u003cb\\u003e\""},
      {"TEXT", "''", "\"\""},
      {"VARCHAR(10)", "'2024-10-01'", "\"2024-10-01\""},  // not a date column: stays text
      {"DATE", "'2024-10-01'", "\"2024-10-01T00:00:00Z\""},
      {"DATETIME", "'2024-10-01 09:15:00'", "\"2024-10-01T09:15:00Z\""},
      {"datetime", "'2024-10-01T09:15'", "\"2024-10-01T09:15:00Z\""},
      {"TIMESTAMP", "'2024-10-01 09:15:00.250'", "\"2024-10-01T09:15:00.25Z\""},
      {"TIMESTAMP", "'2024-10-01T09:15:00.123456789123Z'", "\"2024-10-01T09:15:00.123456789Z\""},
      {"TIMESTAMP", "'2024-10-01 09:15:00+02:00'", "\"2024-10-01T09:15:00+02:00\""},
      {"TIMESTAMP", "'2024-10-01 09:15:00-00:00'", "\"2024-10-01T09:15:00Z\""},
      {"DATE", "'2024-02-30'", "\"2024-02-30\""},  // no such day: the text
      {"DATE", "'yesterday'", "\"yesterday\""},
      {"DATETIME", "'2024-10-01 25:00:00'", "\"2024-10-01 25:00:00\""},
      {"DATETIME", "'2024-10-01 09:15:00 '", "\"2024-10-01 09:15:00 \""},
      {"DATETIME", "1727774100", "1727774100"},  // INTEGER storage stays a number
      {"DATETIME", "2.5", "2.5"},
      {"BLOB", "x'68690a'", "\"hi\\n\""},
      {"BLOB", "x'ff00'", "\"\\ufffd\\u0000\""},
      {"BLOB", "x''", "\"\""},
      {"INTEGER", "NULL", "null"},
      {"DATETIME", "NULL", "null"},
      {"", "'untyped'", "\"untyped\""},
  };
  AdapterPtr db = Open();
  ASSERT_TRUE(db);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.decl) + " " + c.literal);
    // The same table name is used with another declared type each round, so the previous one has
    // to go first.
    MustExec(*db, "DROP TABLE IF EXISTS v");
    MustExec(*db, std::string("CREATE TABLE v (x ") + c.decl + ")");
    MustExec(*db, std::string("INSERT INTO v VALUES (") + c.literal + ")");
    QueryResult r = MustQuery(*db, "SELECT x FROM v");
    ASSERT_EQ(r.row_count, 1);
    EXPECT_EQ(RowsJson(r), "[{\"x\":" + c.json + "}]");
  }
}

TEST_F(SqliteAdapterTest, RowShapeNoRowsIsNullDuplicateNamesLaterWinsKeysSorted) {
  AdapterPtr db = Open();
  ASSERT_TRUE(db);
  // A result without rows is written as null, not as an empty array, and readers of the JSON have
  // to expect that.
  QueryResult none = MustQuery(*db, "SELECT 1 AS a WHERE 0");
  EXPECT_EQ(none.row_count, 0);
  EXPECT_FALSE(none.has_rows());
  EXPECT_EQ(RowsJson(none), "null");

  // Column b appears twice, with 1 and then 3. A JSON object can hold the name once, so the later
  // 3 stays, and the column list has each name once in sorted order, not in the order selected.
  QueryResult dup = MustQuery(*db, "SELECT 1 AS b, 2 AS a, 3 AS b");
  EXPECT_EQ(dup.columns, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(RowsJson(dup), R"([{"a":2,"b":3}])");
}

TEST_F(SqliteAdapterTest, ParametersBindEachValueKind) {
  AdapterPtr db = Open();
  ASSERT_TRUE(db);
  struct Case {
    Value param;
    std::string json;
  };
  // A bare parameter has no declared column type, so a time comes back as the text it was bound
  // as: 1727774100 is 09:15:00 UTC, and an offset of 7200 seconds makes it 11:15:00.5+02:00.
  // Decimals are bound as text too, which keeps the final zero of 12.30. SQLite has no boolean, so
  // true becomes 1.
  const Case cases[] = {
      {Value(), "null"},
      {Value(true), "1"},
      {Value(int64_t{-7}), "-7"},
      {Value(uint64_t{7}), "7"},
      {Value(2.5), "2.5"},
      {Value(Float32{0.5f}), "0.5"},
      {Value("it's"), "\"it's\""},
      {Value(Time{1727774100, 500000000, 7200, ""}), "\"2024-10-01 11:15:00.5+02:00\""},
      {Value(Decimal{"12.30"}), "\"12.30\""},
      {Value(nlohmann::json{{"k", 1}}), "\"{\\\"k\\\":1}\""},
      {Value(Bytes{"ab"}), "\"ab\""},
  };
  for (const auto& c : cases) {
    QueryResult r = MustQuery(*db, "SELECT ? AS p", {c.param});
    EXPECT_EQ(RowsJson(r), "[{\"p\":" + c.json + "}]") << c.param.ToString();
  }
  // A time bound into a DATETIME column reads back as the same instant and offset.
  MustExec(*db, "CREATE TABLE t (at DATETIME)");
  // The offset of -16200 seconds is four and a half hours behind UTC, so 09:15 is written as 04:45
  // with -04:30. The 123000000 nanoseconds become .123.
  const Time at{1727774100, 123000000, -16200, ""};
  MustExec(*db, "INSERT INTO t VALUES (?)", {Value(at)});
  QueryResult back = MustQuery(*db, "SELECT at FROM t");
  ASSERT_TRUE(back.has_rows());
  EXPECT_EQ(JsonOf(*back.Get(0, "at")), "\"2024-10-01T04:45:00.123-04:30\"");
}

TEST_F(SqliteAdapterTest, BadParametersAndSqlAreClearErrors) {
  AdapterPtr db = Open();
  ASSERT_TRUE(db);
  MustExec(*db, "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT NOT NULL)");
  struct Case {
    std::string sql;
    std::vector<Value> params;
    std::string error;
  };
  // Counts must match exactly, both too few and too many being refused. The last value, 2 to the
  // 63rd, is one more than the largest signed 64-bit integer, which is the widest integer SQLite
  // stores. Messages number parameters from 1.
  const Case query_cases[] = {
      {"SELEC 1", {}, "query failed: near \"SELEC\": syntax error"},
      {"SELECT * FROM missing", {}, "query failed: no such table: missing"},
      {"SELECT ?, ?", {Value(1)}, "query failed: expected 2 parameters, got 1"},
      {"SELECT 1", {Value(1)}, "query failed: expected 0 parameters, got 1"},
      {"SELECT ?", {Value(List{Value(1)})}, "query failed: parameter 1: a list cannot be bound as one SQLite value"},
      {"SELECT ?", {Value(uint64_t{1} << 63)},
       "query failed: parameter 1: uint64 values with high bit set are not supported"},
  };
  for (const auto& c : query_cases) {
    auto r = db->Query(Context::Background(), c.sql, c.params);
    ASSERT_FALSE(r.ok()) << c.sql;
    EXPECT_EQ(r.error().message(), c.error);
    // These errors must not look like a cancellation or a passed deadline, which callers can ask
    // about separately.
    EXPECT_EQ(r.error().kind(), base::ErrorKind::kOther);
  }
  base::LogCapture log;
  // The default Value is a null, so the parameter count is right and it is the table's own
  // constraint that refuses the row.
  auto e = db->Exec(Context::Background(), "INSERT INTO t (id, name) VALUES (?, ?)", {Value(1), Value()});
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().message(), "exec failed: NOT NULL constraint failed: t.name");
  EXPECT_TRUE(log.Has("[SQLite] Exec failed: NOT NULL constraint failed: t.name"));
  // Too many parameters for a single statement is caught before it runs: nothing is written.
  e = db->Exec(Context::Background(), "INSERT INTO t (id, name) VALUES (?, 'x');", {Value(1), Value(2)});
  EXPECT_EQ(e.error().message(), "exec failed: expected 1 parameters, got 2");
  // Covers both failed inserts above: neither the null name nor the surplus parameter left a row.
  EXPECT_EQ(MustQuery(*db, "SELECT * FROM t").row_count, 0);
  // The adapter stays usable after every failure.
  EXPECT_EQ(MustQuery(*db, "SELECT 1 AS one").row_count, 1);
}

TEST_F(SqliteAdapterTest, ExecCountsTheRowsItsStatementChanged) {
  AdapterPtr db = Open();
  ASSERT_TRUE(db);
  // What follows the first semicolon here is only a comment and empty statements, so it does not
  // count as a second statement.
  MustExec(*db, "CREATE TABLE t (id INTEGER PRIMARY KEY, n INTEGER);  -- trailing comment\n;;");
  // Three literal rows and one from the parameter make four.
  auto inserted = db->Exec(Context::Background(), "INSERT INTO t (n) VALUES (1), (2), (3), (?);", {Value(4)});
  ASSERT_TRUE(inserted.ok()) << inserted.error().message();
  EXPECT_EQ(inserted->rows_affected, 4);

  // Rows 3 and 4 match and become 30 and 40, which is why the last query of this test finds 40
  // under id 4.
  auto updated = db->Exec(Context::Background(), "UPDATE t SET n = n * 10 WHERE n >= ?", {Value(3)});
  ASSERT_TRUE(updated.ok());
  EXPECT_EQ(updated->rows_affected, 2);
  // A statement that changes nothing reports 0, not the count of the update before it.
  auto ddl = db->Exec(Context::Background(), "CREATE INDEX t_n ON t (n)");
  ASSERT_TRUE(ddl.ok());
  EXPECT_EQ(ddl->rows_affected, 0);
  EXPECT_EQ(RowsJson(MustQuery(*db, "SELECT n FROM t WHERE id = ?; /* done */ ", {Value(4)})), R"([{"n":40}])");
}

TEST_F(SqliteAdapterTest, ASecondStatementIsRefusedAndNothingOfTheTextRuns) {
  AdapterPtr db = Open();
  ASSERT_TRUE(db);
  MustExec(*db, "CREATE TABLE t (id INTEGER PRIMARY KEY, n INTEGER)");
  MustExec(*db, "INSERT INTO t (n) VALUES (1), (2)");
  const std::string stacked[] = {
      "INSERT INTO t (n) VALUES (3); DROP TABLE t",
      "DELETE FROM t; SELECT 1",
      "UPDATE t SET n = 0;\n-- then\nDELETE FROM t;",
      "DELETE FROM t; not even sql",  // a tail that does not parse is a second statement too
  };
  for (const std::string& sql : stacked) {
    SCOPED_TRACE(sql);
    // Run through Exec and Query in turn, as each has its own message prefix. The rows are read
    // again afterwards because an error alone would not show whether the first statement, often a
    // DELETE or UPDATE of the whole table, had already run.
    auto e = db->Exec(Context::Background(), sql);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().message(), "exec failed: only one statement at a time is allowed");
    auto q = db->Query(Context::Background(), sql);
    ASSERT_FALSE(q.ok());
    EXPECT_EQ(q.error().message(), "query failed: only one statement at a time is allowed");
    EXPECT_EQ(RowsJson(MustQuery(*db, "SELECT n FROM t ORDER BY id")), R"([{"n":1},{"n":2}])");
  }
  // Only blanks and comments: nothing runs, no rows, no error.
  EXPECT_EQ(MustQuery(*db, " ;; -- nothing\n/* at all */").row_count, 0);
  // Parameters are counted even when the text holds no statement: zero are expected, so one is an
  // error.
  auto none = db->Exec(Context::Background(), "-- nothing", {Value(1)});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "exec failed: expected 0 parameters, got 1");
}

TEST_F(SqliteAdapterTest, ReadOnlyQueriesChangeNothingAndLeaveTheConnectionWritable) {
  AdapterPtr db = Open();
  ASSERT_TRUE(db);
  MustExec(*db, "CREATE TABLE t (id INTEGER PRIMARY KEY, n INTEGER)");
  MustExec(*db, "INSERT INTO t (n) VALUES (1), (2), (3)");
  // Joins the type, name and SQL text of each schema object into one string, so an added, dropped
  // or altered table shows up as a difference from the text taken before the cases run.
  const std::string schema_sql = "SELECT group_concat(type || ':' || name || ':' || sql, '|') AS s FROM sqlite_master";
  const std::string schema_before = RowsJson(MustQuery(*db, schema_sql));
  const std::string other_db = dir_.Join("other.db");
  struct Case {
    std::string sql;
    std::string error;
  };
  const std::string readonly = "query failed: attempt to write a readonly database";
  const std::string stacked = "query failed: only one statement at a time is allowed";
  const std::string denied = "query failed: not authorized";
  const Case cases[] = {
      {"WITH d AS (DELETE FROM t RETURNING *) SELECT * FROM d", "query failed: near \"DELETE\": syntax error"},
      {"SELECT 1; DROP TABLE t", stacked},
      {"SELECT 1; DELETE FROM t", stacked},
      {"DELETE FROM t", readonly},
      {"INSERT INTO t (n) VALUES (9) RETURNING id", readonly},
      {"UPDATE t SET n = 0 RETURNING n", readonly},
      {"CREATE TABLE copy AS SELECT * FROM t", readonly},
      {"DROP TABLE t", readonly},
      {"PRAGMA user_version = 5", denied},
      {"PRAGMA user_version(5)", denied},
      {"PRAGMA journal_mode = WAL", denied},
      {"PRAGMA query_only = OFF", denied},
      {"PRAGMA writable_schema = ON", denied},
      {"PRAGMA wal_checkpoint", readonly},
      {"VACUUM", readonly},
      {"VACUUM INTO '" + other_db + "'", readonly},
      {"ATTACH '" + other_db + "' AS other", denied},
      {"BEGIN", denied},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto r = db->Query(Context::Background(), c.sql, {}, QueryOptions{.read_only = true});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
    // The state is read again after every case, through ordinary queries, so that a change is
    // pinned to the statement that made it. The three rows 1, 2 and 3 add up to 6.
    EXPECT_EQ(RowsJson(MustQuery(*db, "SELECT count(*) AS n, sum(n) AS total FROM t")), R"([{"n":3,"total":6}])");
    EXPECT_EQ(RowsJson(MustQuery(*db, schema_sql)), schema_before);
    EXPECT_EQ(RowsJson(MustQuery(*db, "PRAGMA user_version")), R"([{"user_version":0}])");
    EXPECT_EQ(RowsJson(MustQuery(*db, "PRAGMA journal_mode")), R"([{"journal_mode":"delete"}])");
    EXPECT_EQ(MustQuery(*db, "PRAGMA database_list").row_count, 1);  // nothing attached
  }
  // Both VACUUM INTO and ATTACH name this path, and either could have created the file.
  EXPECT_FALSE(std::filesystem::exists(other_db));

  // While a read-only statement runs, the engine itself refuses writes.
  auto during = db->Query(Context::Background(), "SELECT * FROM pragma_query_only", {}, QueryOptions{.read_only = true});
  ASSERT_TRUE(during.ok()) << during.error().message();
  EXPECT_EQ(RowsJson(*during), R"([{"query_only":1}])");
  // Reads work, including the reading pragmas that take an argument, and each keeps its rows.
  const std::pair<std::string, int64_t> reads[] = {
      {"SELECT n FROM t ORDER BY id", 3},
      {"WITH c AS (SELECT n FROM t) SELECT * FROM c", 3},
      {"PRAGMA table_info(t)", 2},
      {"SELECT * FROM pragma_table_info('t')", 2},
      {"PRAGMA user_version", 1},
  };
  for (const auto& [sql, rows] : reads) {
    SCOPED_TRACE(sql);
    auto r = db->Query(Context::Background(), sql, {}, QueryOptions{.read_only = true});
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->row_count, rows);
  }
  // query_only is undone on the same connection (the pool hands back the one idle connection): writes
  // and setting pragmas work again, after a success as after a refusal.
  EXPECT_EQ(RowsJson(MustQuery(*db, "PRAGMA query_only")), R"([{"query_only":0}])");
  MustExec(*db, "INSERT INTO t (n) VALUES (4)");
  ASSERT_FALSE(db->Query(Context::Background(), "DELETE FROM t", {}, QueryOptions{.read_only = true}).ok());
  MustExec(*db, "INSERT INTO t (n) VALUES (5)");
  // Three rows at the start and one insert on each side of the refused DELETE make five; a DELETE
  // that had run would leave only the last one.
  EXPECT_EQ(RowsJson(MustQuery(*db, "SELECT count(*) AS n FROM t")), R"([{"n":5}])");
}

THREADED_TEST_F(SqliteAdapterTest, ReadOnlyIsUndoneWhenTheQueryIsCancelled) {
  AdapterPtr db = Open();
  ASSERT_TRUE(db);
  MustExec(*db, "CREATE TABLE t (x)");
  auto [ctx, cancel] = base::WithTimeout(Context::Background(), std::chrono::milliseconds(100));
  // The statement is cut off by the deadline in the middle of its work, so this checks that
  // read-only mode is also undone on the way out through an error. If it stayed on, the insert at
  // the end of the test would be refused.
  auto r = db->Query(ctx, kLongQuery, {}, QueryOptions{.read_only = true});
  cancel();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "query failed: context deadline exceeded");
  EXPECT_EQ(RowsJson(MustQuery(*db, "PRAGMA query_only")), R"([{"query_only":0}])");
  MustExec(*db, "INSERT INTO t VALUES (1)");
}

TEST_F(SqliteAdapterTest, MaxRowsStopsReadingAtTheCap) {
  AdapterPtr db = Open();
  ASSERT_TRUE(db);
  // Ten million rows; "limit" in the comment keeps EnsureLimit from adding one, so only the cap stops it.
  const std::string sql = db->EnsureLimit(
      "-- no limit here\n"
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 10000000) SELECT x FROM c",
      1001);
  // Makes sure of the test's own footing: with a LIMIT in the text, the query would stop at 1001
  // rows even if max_rows did nothing.
  ASSERT_FALSE(sql.ends_with("LIMIT 1001"));
  const auto start = steady_clock::now();
  auto r = db->Query(Context::Background(), sql, {}, QueryOptions{.read_only = true, .max_rows = 1001});
  const auto took = steady_clock::now() - start;
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->row_count, 1001);
  // Row indexes start at 0 and x at 1, so index 1000 holds 1001. This shows the cap kept the first
  // rows in order.
  EXPECT_EQ(*r->Get(1000, "x"), Value(int64_t{1001}));
  EXPECT_LT(took, std::chrono::seconds(5));  // reading all ten million takes far longer under the sanitizers

  // Fewer rows than the cap: all of them; a cap of 0 reads everything.
  auto few = db->Query(Context::Background(), "SELECT 1 AS a UNION ALL SELECT 2", {}, QueryOptions{.max_rows = 5});
  ASSERT_TRUE(few.ok());
  EXPECT_EQ(few->row_count, 2);
  // Passes no options at all; 3000 rows are well past the 1001 used above, so a cap applied by
  // default would show here.
  auto all = db->Query(Context::Background(),
                       "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 3000) SELECT x FROM c");
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->row_count, 3000);

  // A statement that takes no LIMIT still runs as EnsureLimit leaves it.
  MustExec(*db, "CREATE TABLE t (a, b)");
  const std::string pragma = db->EnsureLimit("PRAGMA table_info(t);", 1001);
  EXPECT_EQ(pragma, "PRAGMA table_info(t);");
  EXPECT_EQ(MustQuery(*db, pragma).row_count, 2);
}

TEST_F(SqliteAdapterTest, DoubleQuotesNameColumnsNeverStrings) {
  AdapterPtr db = Open();
  ASSERT_TRUE(db);
  // Schema statements still accept a double-quoted default, as older files may hold.
  MustExec(*db, "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT DEFAULT \"none\")");
  MustExec(*db, "INSERT INTO t (name) VALUES ('b'), ('a'), (NULL)");
  // Leaves name out, so the default applies and the row gets the text none. The explicit NULL in
  // the insert above does not trigger the default, which is why the final listing has both.
  MustExec(*db, "INSERT INTO t (id) VALUES (9)");
  EXPECT_EQ(RowsJson(MustQuery(*db, "SELECT \"name\" FROM t WHERE id = 9")), R"([{"name":"none"}])");
  // SQLite can be built or set to take an unknown double-quoted name as a string. A misspelt
  // column in ORDER BY would then sort by a constant and seem to work; here each such name must be
  // an error.
  const std::pair<std::string, std::string> cases[] = {
      {"SELECT * FROM t ORDER BY \"no_such_col\"", "query failed: no such column: no_such_col"},
      {"SELECT \"hello\" AS greeting", "query failed: no such column: hello"},
      {"SELECT * FROM t WHERE name = \"a\"", "query failed: no such column: a"},
  };
  for (const auto& [sql, error] : cases) {
    auto r = db->Query(Context::Background(), sql);
    ASSERT_FALSE(r.ok()) << sql;
    EXPECT_EQ(r.error().message(), error);
  }
  // Taken as a string, "x" would overwrite every name in the table, so Exec has to refuse it as
  // Query does. The listing below shows the old names, the null first, as SQLite sorts it.
  auto e = db->Exec(Context::Background(), "UPDATE t SET name = \"x\"");
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().message(), "exec failed: no such column: x");
  EXPECT_EQ(RowsJson(MustQuery(*db, "SELECT name FROM t ORDER BY \"name\"")),
            R"([{"name":null},{"name":"a"},{"name":"b"},{"name":"none"}])");
}

TEST_F(SqliteAdapterTest, OpeningCreatesMissingFileAndFailsAtPingForMissingFolder) {
  base::LogCapture log;
  const std::string path = dir_.Join("fresh.db");
  auto fresh = NewSQLiteAdapter(path);
  ASSERT_TRUE(fresh.ok()) << fresh.error().message();
  EXPECT_TRUE(std::filesystem::exists(path));
  // A new file has no tables, and listing them gives an empty result, not an error.
  EXPECT_EQ(MustQuery(**fresh, (*fresh)->ListTablesSql()).row_count, 0);
  EXPECT_TRUE(log.Has("[SQLite] opening database at " + path));
  EXPECT_TRUE(log.Has("[SQLite] pinging database"));
  EXPECT_TRUE(log.Has("[SQLite] connected OK"));
  ASSERT_TRUE((*fresh)->Close().ok());
  EXPECT_TRUE(log.Has("[SQLite] closing connection"));

  log.Clear();
  // SQLite creates a missing file but not the folders above it. The message names the ping, since
  // that is the step at which the failure is reported.
  auto missing = NewSQLiteAdapter(dir_.Join("no/such/folder/x.db"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "failed to ping sqlite: unable to open database file");
  EXPECT_TRUE(log.Has("[SQLite] ping failed: unable to open database file"));

  // A file that is not a database is found out by the ping too.
  std::ofstream(dir_.Join("notes.txt")) << "these are not the pages of a database, just some words\n"
                                        << std::string(200, 'x');
  // The stream above is a temporary that closes at the end of its statement, so the words are on
  // disk before this line opens the file.
  auto text = NewSQLiteAdapter(dir_.Join("notes.txt"));
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().message(), "failed to ping sqlite: file is not a database");

  // A setting with a bad value is reported as a failure to open, not to ping, and the message
  // quotes the value.
  auto bad = NewSQLiteAdapter(dir_.Join("x.db?_busy_timeout=soon"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "failed to open sqlite database: invalid _busy_timeout: \"soon\"");
}

TEST_F(SqliteAdapterTest, PathParametersAndUriForms) {
  // "?..." settings of a plain path apply to every connection; the file is the path before "?".
  auto fk = NewSQLiteAdapter(dir_.Join("fk.db") + "?_foreign_keys=1&_journal_mode=wal");
  ASSERT_TRUE(fk.ok()) << fk.error().message();
  EXPECT_TRUE(std::filesystem::exists(dir_.Join("fk.db")));
  MustExec(**fk, "CREATE TABLE p (id INTEGER PRIMARY KEY)");
  MustExec(**fk, "CREATE TABLE c (p INTEGER REFERENCES p (id))");
  auto orphan = (*fk)->Exec(Context::Background(), "INSERT INTO c VALUES (9)");
  ASSERT_FALSE(orphan.ok());
  EXPECT_EQ(orphan.error().message(), "exec failed: FOREIGN KEY constraint failed");
  EXPECT_EQ(RowsJson(MustQuery(**fk, "PRAGMA journal_mode")), R"([{"journal_mode":"wal"}])");
  // Closed before the file is opened again, so that the read-only adapter below is the only one on
  // it.
  ASSERT_TRUE((*fk)->Close().ok());

  // A URI is read by SQLite itself: mode=ro opens the same file read-only.
  auto ro = NewSQLiteAdapter("file:" + dir_.Join("fk.db") + "?mode=ro");
  ASSERT_TRUE(ro.ok()) << ro.error().message();
  // The two tables are p and c, made through the first adapter, which shows that the URI leads to
  // the same file.
  EXPECT_EQ(MustQuery(**ro, (*ro)->ListTablesSql()).row_count, 2);
  auto write = (*ro)->Exec(Context::Background(), "INSERT INTO p VALUES (1)");
  ASSERT_FALSE(write.ok());
  EXPECT_EQ(write.error().message(), "exec failed: attempt to write a readonly database");

  // An in-memory database is one database for the adapter, not one per connection.
  auto mem = NewSQLiteAdapter(":memory:");
  ASSERT_TRUE(mem.ok());
  MustExec(**mem, "CREATE TABLE m (x)");
  MustExec(**mem, "INSERT INTO m VALUES (1)");
  // Queries from four threads at once may need more than one connection. With a private in-memory
  // database for each, some would find no table m. The threads only count successes, and the total
  // is checked after all have been joined.
  std::vector<std::thread> threads;
  std::atomic<int> seen{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      auto r = (*mem)->Query(Context::Background(), "SELECT x FROM m");
      if (r.ok() && r->row_count == 1) ++seen;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(seen.load(), 4);
}

TEST_F(SqliteAdapterTest, ListsOrdinaryTablesOnlyAndQuotesAnyName) {
  AdapterPtr db = Open();
  ASSERT_TRUE(db);
  const std::string odd = "we\"ird.name";
  // Names are chosen around the filter on SQLite's own tables. SQLiteX and sqlite1 are left out of
  // the list whatever their letter case, while sqlit, one letter short, stays in. The view is not
  // listed, nor is sqlite_sequence, which SQLite makes by itself for the AUTOINCREMENT table.
  for (const std::string& ddl : {std::string("CREATE TABLE b (x)"), std::string("CREATE TABLE a (x)"),
                                 std::string("CREATE TABLE sqlit (x)"), std::string("CREATE TABLE SQLiteX (x)"),
                                 std::string("CREATE TABLE sqlite1 (x)"), std::string("CREATE VIEW v AS SELECT 1"),
                                 "CREATE TABLE " + db->QuoteIdentifier(odd) + " (x)",
                                 std::string("CREATE TABLE auto (id INTEGER PRIMARY KEY AUTOINCREMENT)")}) {
    MustExec(*db, ddl);
  }
  QueryResult tables = MustQuery(*db, db->ListTablesSql());
  EXPECT_EQ(RowsJson(tables), R"([{"table_name":"a"},{"table_name":"auto"},{"table_name":"b"},)"
                              R"({"table_name":"sqlit"},{"table_name":"we\"ird.name"}])");
  EXPECT_EQ(db->QuoteIdentifier(odd), "\"we\"\"ird.name\"");
  // Writing and reading back through the quoted name shows that the engine takes the quote and the
  // dot as parts of one table name.
  MustExec(*db, "INSERT INTO " + db->QuoteIdentifier(odd) + " VALUES (5)");
  EXPECT_EQ(RowsJson(MustQuery(*db, "SELECT x FROM " + db->QuoteIdentifier(odd))), R"([{"x":5}])");
}

TEST_F(SqliteAdapterTest, SchemaQueryReportsTypesNullabilityDefaultsAndKeys) {
  AdapterPtr db = Open();
  ASSERT_TRUE(db);
  // The key is made of a and c, but only a is declared NOT NULL. SQLite allows nulls in such a key
  // column, so c is expected as nullable and part of the key at once. The key flag is 1 for both
  // columns, not their position in the key, and defaults come back as SQL source, so 'x' keeps its
  // quotes.
  MustExec(*db, "CREATE TABLE s (a INTEGER NOT NULL, b TEXT DEFAULT 'x', c REAL, d DATETIME DEFAULT CURRENT_TIMESTAMP,"
                " PRIMARY KEY (a, c))");
  SqlWithParams schema = db->GetSchemaSql("s");
  ASSERT_EQ(schema.params.size(), 1u);
  QueryResult r = MustQuery(*db, schema.sql, schema.params);
  EXPECT_EQ(RowsJson(r),
            R"([{"column_default":null,"column_name":"a","data_type":"INTEGER","is_nullable":0,"is_primary_key":1},)"
            R"({"column_default":"'x'","column_name":"b","data_type":"TEXT","is_nullable":1,"is_primary_key":0},)"
            R"({"column_default":null,"column_name":"c","data_type":"REAL","is_nullable":1,"is_primary_key":1},)"
            R"({"column_default":"CURRENT_TIMESTAMP","column_name":"d","data_type":"DATETIME","is_nullable":1,)"
            R"("is_primary_key":0}])");
  // An unknown table gives no rows and no error, so a caller has to tell by the empty result.
  EXPECT_EQ(MustQuery(*db, db->GetSchemaSql("nope").sql, db->GetSchemaSql("nope").params).row_count, 0);
}

TEST_F(SqliteAdapterTest, ChinookTablesSchemaAndQueries) {
  const std::string copy = dir_.Join("chinook.db");
  // Works on a copy, so the shared sample file is never opened by the adapter. The permissions are
  // set on the next line because a copied file may take over a read-only mode.
  std::filesystem::copy_file(std::string(TALVIN_SHARED_DATA_DIR) + "/chinook/Chinook_Sqlite.sqlite", copy);
  std::filesystem::permissions(copy, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto opened = NewSQLiteAdapter(copy);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  DatabaseAdapter& db = **opened;

  EXPECT_EQ(RowsJson(MustQuery(db, db.ListTablesSql())),
            R"([{"table_name":"Album"},{"table_name":"Artist"},{"table_name":"Customer"},)"
            R"({"table_name":"Employee"},{"table_name":"Genre"},{"table_name":"Invoice"},)"
            R"({"table_name":"InvoiceLine"},{"table_name":"MediaType"},{"table_name":"Playlist"},)"
            R"({"table_name":"PlaylistTrack"},{"table_name":"Track"}])");

  SqlWithParams schema = db.GetSchemaSql("Employee");
  QueryResult cols = MustQuery(db, schema.sql, schema.params);
  // The cells below are picked by row number, counted from 0, so they rely on the schema query
  // giving columns in the order the table declares them: 3 is the fourth column, Title.
  ASSERT_EQ(cols.row_count, 15);
  EXPECT_EQ(JsonOf(*cols.Get(0, "column_name")), "\"EmployeeId\"");
  EXPECT_EQ(JsonOf(*cols.Get(0, "is_primary_key")), "1");
  EXPECT_EQ(JsonOf(*cols.Get(0, "is_nullable")), "0");
  EXPECT_EQ(JsonOf(*cols.Get(3, "column_name")), "\"Title\"");
  EXPECT_EQ(JsonOf(*cols.Get(3, "data_type")), "\"NVARCHAR(30)\"");
  EXPECT_EQ(JsonOf(*cols.Get(3, "is_nullable")), "1");
  EXPECT_EQ(JsonOf(*cols.Get(5, "data_type")), "\"DATETIME\"");

  QueryResult count = MustQuery(db, "SELECT count(*) AS tracks FROM Track");
  EXPECT_EQ(RowsJson(count), R"([{"tracks":3503}])");

  // The keys in the expected text are in sorted order, not in that of the SELECT, the missing
  // state is null, and the DATETIME column comes out as a UTC time.
  QueryResult invoice = MustQuery(db, "SELECT InvoiceId, InvoiceDate, BillingState, Total FROM Invoice WHERE InvoiceId = ?",
                                  {Value(1)});
  EXPECT_EQ(RowsJson(invoice),
            R"([{"BillingState":null,"InvoiceDate":"2021-01-01T00:00:00Z","InvoiceId":1,"Total":1.98}])");

  // The final semicolon and line feed have to be removed before LIMIT 3 is added, or the statement
  // would be broken. Sorting by name after the count gives artists with equal counts a fixed
  // order.
  QueryResult top = MustQuery(db, db.EnsureLimit(
      "SELECT ar.Name AS artist, count(*) AS albums FROM Artist ar JOIN Album al ON al.ArtistId = ar.ArtistId "
      "GROUP BY ar.ArtistId ORDER BY albums DESC, ar.Name;\n", 3));
  EXPECT_EQ(RowsJson(top), R"([{"albums":21,"artist":"Iron Maiden"},{"albums":14,"artist":"Led Zeppelin"},)"
                           R"({"albums":11,"artist":"Deep Purple"}])");
  // 59 is below the limit of 1001, so this is the complete table.
  EXPECT_EQ(MustQuery(db, "SELECT * FROM Customer LIMIT 1001").row_count, 59);
}

THREADED_TEST_F(SqliteAdapterTest, CancelAndDeadlineInterruptALongQueryAndTheAdapterGoesOn) {
  AdapterPtr db = Open();
  ASSERT_TRUE(db);
  {
    auto [ctx, cancel] = base::WithCancel(Context::Background());
    // The capture has to exist before the query starts: the waiting thread has no time limit and
    // would never finish if the line were logged unseen.
    base::LogCapture log;
    // Cancelled once the adapter has logged the statement, on its way into SQLite.
    std::thread canceller([&log, cancel = cancel] {
      WaitForLine(log, "[SQLite] Query: sql=\"WITH RECURSIVE");
      cancel();
    });
    auto r = db->Query(ctx, kLongQuery);
    // Joined before the first ASSERT, because a failing one returns from the test, and destroying
    // a thread that is still joinable ends the whole process.
    canceller.join();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "query failed: context canceled");
    EXPECT_TRUE(r.error().IsCanceled());
    EXPECT_TRUE(log.Has("[SQLite] Query failed: context canceled"));
  }
  {
    auto [ctx, cancel] = base::WithTimeout(Context::Background(), std::chrono::milliseconds(150));
    // Here the interrupted statement is a write. The table must be gone with it, which the empty
    // sqlite_master at the end of the test confirms.
    auto r = db->Exec(ctx, std::string("CREATE TABLE big AS ") + std::string(kLongQuery));
    cancel();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "exec failed: context deadline exceeded");
    EXPECT_TRUE(r.error().IsDeadlineExceeded());
  }
  {
    // A context that has ended already: nothing runs.
    auto [ctx, cancel] = base::WithCancel(Context::Background());
    // Cancelled before the call, so even a statement that would finish at once must be refused.
    cancel();
    auto r = db->Exec(ctx, "CREATE TABLE never (x)");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "exec failed: context canceled");
  }
  EXPECT_EQ(RowsJson(MustQuery(*db, "SELECT 1 AS ok")), R"([{"ok":1}])");
  EXPECT_EQ(MustQuery(*db, "SELECT name FROM sqlite_master").row_count, 0);  // neither table was made
}

THREADED_TEST_F(SqliteAdapterTest, ManyThreadsShareOneAdapter) {
  AdapterPtr db = Open();
  ASSERT_TRUE(db);
  MustExec(*db, "CREATE TABLE t (thread INTEGER, i INTEGER)");
  constexpr int kThreads = 8;
  constexpr int kRounds = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        auto w = db->Exec(Context::Background(), "INSERT INTO t VALUES (?, ?)", {Value(t), Value(i)});
        auto r = db->Query(Context::Background(), "SELECT count(*) AS n FROM t WHERE thread = ?", {Value(t)});
        // Each thread counts only rows with its own number, so after its insert in round i it must
        // find i + 1 whatever the others do. This also checks that a finished write is seen by the
        // next read, whichever connection serves it. The cell is read last, once both calls are
        // known to have worked.
        if (!w.ok() || !r.ok() || *r->Get(0, "n") != Value(int64_t{i + 1})) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // Eight threads of 25 rounds make 200 rows, so no insert was lost or doubled.
  EXPECT_EQ(RowsJson(MustQuery(*db, "SELECT count(*) AS n FROM t")), "[{\"n\":" + std::to_string(kThreads * kRounds) + "}]");
}

THREADED_TEST_F(SqliteAdapterTest, CloseWhileAQueryRunsEndsItAndLaterCallsFail) {
  AdapterPtr db = Open();
  ASSERT_TRUE(db);
  MustQuery(*db, "SELECT 1");  // leaves an idle connection behind as well
  // Filled by the worker thread and read only after the join, which is what makes access without a
  // lock correct.
  std::optional<base::Result<QueryResult>> running;
  base::LogCapture log;
  std::thread worker([&] { running.emplace(db->Query(Context::Background(), kLongQuery)); });
  // Closed once the adapter has logged the statement, on its way into SQLite.
  WaitForLine(log, "[SQLite] Query: sql=\"WITH RECURSIVE");
  ASSERT_TRUE(db->Close().ok());
  worker.join();
  ASSERT_TRUE(running.has_value());
  ASSERT_FALSE(running->ok());
  // Interrupted while it runs; in the rare case the close came between the log line and taking a
  // connection, refused as closed. Either way it ends, and never runs to its end.
  const std::string& message = running->error().message();
  EXPECT_TRUE(message == "query failed: interrupted" || message == "query failed: database is closed") << message;

  // Unlike the running query, a call made after the close has one possible message, as no
  // connection can be taken any more.
  auto after = db->Query(Context::Background(), "SELECT 1");
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().message(), "query failed: database is closed");
  EXPECT_TRUE(db->Close().ok());  // a second Close does no harm
}

}  // namespace
}  // namespace talvin::db
