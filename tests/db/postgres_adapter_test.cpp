// The PostgreSQL adapter on the Chinook sample and on scratch tables: listing and describing tables, real
// queries, statements and their counts, and the error texts of failed statements.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "db/postgres/postgres_adapter.hpp"
#include "db/postgres_fixture.hpp"

namespace talvin::db::testing {
namespace {

using base::Context;

// Sends statements through adapter_ to a live PostgreSQL server and compares rows, counts, log
// lines and error texts with exact expectations. Tests that need tables of their own name them
// with ScratchName() and create and drop them with MustExec. Several fetch their results first,
// drop the objects next and assert last, because a failed ASSERT leaves the test at once and would
// skip the cleanup. Cells are read by row index and column name through a pointer, and this helper
// turns a missing or non-text cell into "<not text>", so a comparison fails instead of
// dereferencing null.
std::string Text(const Value* v) { return v != nullptr && v->Is<std::string>() ? v->As<std::string>() : "<not text>"; }

class PostgresAdapterTest : public PostgresTest {};

TEST_F(PostgresAdapterTest, ListsTheBaseTablesOfSchemaPublicOnly) {
  const std::string schema = ScratchName();
  MustExec("CREATE SCHEMA " + schema);
  MustExec("CREATE TABLE " + schema + ".hidden (id int)");
  // The view's name starts with "talvin_", like the scratch tables that the loop below filters
  // out.
  const std::string view = "talvin_v_" + ScratchName().substr(9);
  MustExec("CREATE VIEW " + view + " AS SELECT 1 AS one");
  auto result = adapter_->Query(Context::Background(), adapter_->ListTablesSql());
  // "hidden" exists only in the other schema, so a lookup that ignored schemas would find its id
  // column.
  auto hidden = adapter_->Query(Context::Background(), adapter_->GetSchemaSql("hidden").sql,
                                adapter_->GetSchemaSql("hidden").params);
  // Both results are already held in memory, so the objects can go before the first ASSERT.
  // CASCADE takes the table inside the schema with it.
  MustExec("DROP SCHEMA " + schema + " CASCADE");
  MustExec("DROP VIEW " + view);
  ASSERT_TRUE(result.ok()) << result.error().message();
  std::vector<std::string> tables;
  for (size_t i = 0; i < static_cast<size_t>(result->row_count); ++i) {
    std::string name = Text(result->Get(i, "table_name"));
    // Has to come before the filter: the view's own prefix would make the next line drop it, and a
    // listed view would go unnoticed.
    EXPECT_NE(name, view);
    if (!name.starts_with("talvin_")) tables.push_back(name);  // other test runs' scratch tables
  }
  // Comparing vectors checks the order too, so the listing has to come back sorted by name.
  EXPECT_EQ(tables, (std::vector<std::string>{"album", "artist", "customer", "employee", "genre", "invoice",
                                              "invoice_line", "media_type", "playlist", "playlist_track",
                                              "track"}));
  ASSERT_TRUE(hidden.ok()) << hidden.error().message();
  // A table that is not found is an empty result and not an error.
  EXPECT_EQ(hidden->row_count, 0);
  EXPECT_FALSE(hidden->has_rows());
}

TEST_F(PostgresAdapterTest, DescribesColumnsWithKeysNullabilityAndDefaults) {
  const std::string table = ScratchName();
  MustExec("CREATE TABLE " + table +
           " (id serial PRIMARY KEY, name varchar(40) NOT NULL DEFAULT 'x', note text, qty int DEFAULT 3)");
  SqlWithParams schema = adapter_->GetSchemaSql(table);
  ASSERT_EQ(schema.params.size(), 1u);
  auto result = adapter_->Query(Context::Background(), schema.sql, schema.params);
  MustExec("DROP TABLE " + table);
  ASSERT_TRUE(result.ok()) << result.error().message();
  ASSERT_EQ(result->row_count, 4);
  // Column names come back in alphabetical order, as do the keys of the invoice JSON further down.
  EXPECT_EQ(result->columns, (std::vector<std::string>{"character_maximum_length", "column_default", "column_name",
                                                       "data_type", "is_nullable", "is_primary_key"}));
  struct Expected {
    const char* name;
    const char* type;
    bool nullable;
    // Value() stands for SQL NULL here: no default, or no length limit.
    Value default_value;
    Value max_length;
    bool primary;
  };
  // Rows are expected in the order the columns were declared. Defaults are the text of the
  // server's expression, so qty gives the string "3" and not a number, and name carries its cast.
  // A serial column draws from a sequence called table_column_seq. PostgreSQL shortens such names
  // beyond 63 bytes, so the scratch name has to leave room for "_id_seq".
  const std::vector<Expected> expected = {
      {"id", "integer", false, Value("nextval('" + table + "_id_seq'::regclass)"), Value(), true},
      {"name", "character varying", false, Value("'x'::character varying"), Value(int64_t{40}), false},
      {"note", "text", true, Value(), Value(), false},
      {"qty", "integer", true, Value("3"), Value(), false},
  };
  for (size_t i = 0; i < expected.size(); ++i) {
    const Expected& e = expected[i];
    EXPECT_EQ(Text(result->Get(i, "column_name")), e.name);
    EXPECT_EQ(Text(result->Get(i, "data_type")), e.type) << e.name;
    EXPECT_EQ(*result->Get(i, "is_nullable"), Value(e.nullable)) << e.name;
    EXPECT_EQ(*result->Get(i, "column_default"), e.default_value) << e.name;
    EXPECT_EQ(*result->Get(i, "character_maximum_length"), e.max_length) << e.name;
    EXPECT_EQ(*result->Get(i, "is_primary_key"), Value(e.primary)) << e.name;
  }
}

TEST_F(PostgresAdapterTest, DescribesAChinookTable) {
  SqlWithParams schema = adapter_->GetSchemaSql("album");
  auto result = adapter_->Query(Context::Background(), schema.sql, schema.params);
  ASSERT_TRUE(result.ok()) << result.error().message();
  ASSERT_EQ(result->row_count, 3);
  EXPECT_EQ(Text(result->Get(0, "column_name")), "album_id");
  EXPECT_EQ(*result->Get(0, "is_primary_key"), Value(true));
  EXPECT_EQ(Text(result->Get(1, "column_name")), "title");
  EXPECT_EQ(*result->Get(1, "character_maximum_length"), Value(int64_t{160}));
  EXPECT_EQ(*result->Get(1, "is_nullable"), Value(false));
  // The third column is artist_id, through which albums are joined to artists below. Being a key
  // to another table must not mark it as part of this one's primary key.
  EXPECT_EQ(*result->Get(2, "is_primary_key"), Value(false));
}

TEST_F(PostgresAdapterTest, RunsRealQueries) {
  auto count = adapter_->Query(Context::Background(), "SELECT count(*) AS n FROM track");
  ASSERT_TRUE(count.ok()) << count.error().message();
  // count(*) is a bigint on the server, hence the int64_t in the expected value.
  EXPECT_EQ(*count->Get(0, "n"), Value(int64_t{3503}));

  // Ordering by name after the count settles ties, so the three rows and their positions do not
  // depend on the query plan.
  auto top = adapter_->Query(Context::Background(),
                             "SELECT ar.name, count(*) AS albums FROM album al JOIN artist ar USING (artist_id) "
                             "GROUP BY ar.name ORDER BY albums DESC, ar.name LIMIT 3");
  ASSERT_TRUE(top.ok()) << top.error().message();
  ASSERT_EQ(top->row_count, 3);
  EXPECT_EQ(Text(top->Get(0, "name")), "Iron Maiden");
  EXPECT_EQ(*top->Get(0, "albums"), Value(int64_t{21}));
  EXPECT_EQ(Text(top->Get(2, "name")), "Deep Purple");

  auto invoice = adapter_->Query(Context::Background(),
                                 "SELECT invoice_date, total, billing_country FROM invoice WHERE invoice_id = $1",
                                 {Value(int64_t{1})});
  ASSERT_TRUE(invoice.ok()) << invoice.error().message();
  base::JsonWriter w;
  WriteRowsJson(w, *invoice);
  // Finish consumes the writer, hence the move, and a failed writer shows up as "?" in the
  // comparison. The numeric total is written as a bare JSON number, and the date as midnight UTC.
  EXPECT_EQ(std::move(w).Finish().value_or("?"),
            R"([{"billing_country":"Germany","invoice_date":"2021-01-01T00:00:00Z","total":1.98}])");

  // Binding keeps the value out of the SQL text but does not change what LIKE makes of it: the %
  // is still a wildcard.
  auto artist = adapter_->Query(Context::Background(), "SELECT name FROM artist WHERE name LIKE $1 ORDER BY name",
                                {Value("AC/%")});
  ASSERT_TRUE(artist.ok()) << artist.error().message();
  ASSERT_EQ(artist->row_count, 1);
  EXPECT_EQ(Text(artist->Get(0, "name")), "AC/DC");
}

TEST_F(PostgresAdapterTest, ExecCountsAffectedRows) {
  const std::string table = ScratchName();
  MustExec("CREATE TABLE " + table + " (id int PRIMARY KEY, v text)");
  struct Step {
    std::string sql;
    std::vector<Value> params;
    int64_t affected;
  };
  // The steps share one table and depend on their order. Rows 1 to 3 go in, 2 and 3 get 'z', and 4
  // is added by a statement ending in a semicolon. Deleting id <= 2 removes 1 and 2, and deleting
  // 'z' removes only 3, since 2 is already gone. Row 4 remains, and for a SELECT the count is the
  // number of rows it returned: 1.
  const std::vector<Step> steps = {
      {"INSERT INTO " + table + " VALUES (1, 'a'), (2, 'b'), (3, 'c')", {}, 3},
      {"UPDATE " + table + " SET v = $1 WHERE id >= $2", {Value("z"), Value(int64_t{2})}, 2},
      {"UPDATE " + table + " SET v = 'none' WHERE id > 100", {}, 0},
      {"INSERT INTO " + table + " VALUES (4, 'd');", {}, 1},
      {"DELETE FROM " + table + " WHERE id <= 2", {}, 2},
      {"DELETE FROM " + table + " WHERE v = $1", {Value("z")}, 1},
      {"SELECT * FROM " + table, {}, 1},
  };
  for (const Step& s : steps) {
    auto r = adapter_->Exec(Context::Background(), s.sql, s.params);
    ASSERT_TRUE(r.ok()) << s.sql << ": " << r.error().message();
    EXPECT_EQ(r->rows_affected, s.affected) << s.sql;
  }
  auto rest = adapter_->Query(Context::Background(), "SELECT id, v FROM " + table);
  MustExec("DROP TABLE " + table);
  ASSERT_TRUE(rest.ok()) << rest.error().message();
  ASSERT_EQ(rest->row_count, 1);
  EXPECT_EQ(*rest->Get(0, "id"), Value(int64_t{4}));
}

TEST_F(PostgresAdapterTest, LogsEachStatementAndItsOutcome) {
  // Has to exist before the statements run, since it is what collects their log lines.
  base::LogCapture log;
  ASSERT_TRUE(adapter_->Query(Context::Background(), "SELECT $1::text AS t", {Value("a\"b")}).ok());
  ASSERT_TRUE(adapter_->Exec(Context::Background(), "SELECT 1").ok());
  // The parameter is logged as it is, with its quote neither escaped nor wrapped.
  EXPECT_TRUE(log.Has(R"([Postgres] Query: sql="SELECT $1::text AS t" params=[a"b])"));
  EXPECT_TRUE(log.Has("[Postgres] Query OK: 1 rows returned"));
  EXPECT_TRUE(log.Has(R"([Postgres] Exec: sql="SELECT 1" params=[])"));
  EXPECT_TRUE(log.Has("[Postgres] Exec OK: 1 rows affected"));
}

TEST_F(PostgresAdapterTest, QuotedIdentifiersAndLimitsWorkOnTheServer) {
  const std::string name = ScratchName() + "\"odd.name";
  const std::string quoted = adapter_->QuoteIdentifier(name);
  // The embedded quote is doubled and the dot stays inside the quotes, so it does not split the
  // name into schema and table: t1"odd.name becomes "t1""odd.name".
  EXPECT_EQ(quoted, "\"" + name.substr(0, name.find('"')) + "\"\"odd.name\"");
  MustExec("CREATE TABLE " + quoted + " AS SELECT generate_series(1, 20) AS n");
  base::LogCapture log;
  // The trailing semicolons and newline have to go before LIMIT is appended, because a LIMIT after
  // a semicolon would start a second, invalid statement. Of the 20 rows, 5 come back.
  const std::string limited = adapter_->EnsureLimit("SELECT n FROM " + quoted + " ORDER BY n;;\n", 5);
  auto result = adapter_->Query(Context::Background(), limited);
  MustExec("DROP TABLE " + quoted);
  EXPECT_TRUE(log.Has("[Postgres] EnsureLimit: appended LIMIT 5"));
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(result->row_count, 5);
}

// Each failure is reported with the server's message inside the adapter's wrapping and its log line, and
// the adapter keeps working.
TEST_F(PostgresAdapterTest, FailedStatementsReportTheServerError) {
  // exec chooses between Exec and Query. error has to match the whole message, while log is looked
  // up among the captured lines.
  struct ErrorCase {
    bool exec;
    std::string sql;
    std::vector<Value> params;
    std::string error;
    std::string log;
  };
  // The prefix tells when a Query failed: "query failed" when the server refused the statement,
  // "row iteration error" once it was accepted. Exec reports both as "exec failed". The division
  // takes n from generate_series so that it happens only at run time; the planner would already
  // evaluate a constant 1/0. With n = 1 the divisor is 0.
  const std::vector<ErrorCase> cases = {
      {false, "SELEC 1", {}, R"(query failed: ERROR: syntax error at or near "SELEC" (SQLSTATE 42601))",
       R"([Postgres] Query failed: ERROR: syntax error at or near "SELEC" (SQLSTATE 42601))"},
      {false, "SELECT * FROM no_such_table", {},
       R"(query failed: ERROR: relation "no_such_table" does not exist (SQLSTATE 42P01))",
       R"([Postgres] Query failed: ERROR: relation "no_such_table" does not exist (SQLSTATE 42P01))"},
      {false, "SELECT 1; SELECT 2", {},
       "query failed: ERROR: cannot insert multiple commands into a prepared statement (SQLSTATE 42601)",
       "[Postgres] Query failed: ERROR: cannot insert multiple commands into a prepared statement (SQLSTATE 42601)"},
      // Errors while the statement runs come after the server accepted it.
      {false, "SELECT 1 / (n - 1) FROM generate_series(1, 1) n", {},
       "row iteration error: ERROR: division by zero (SQLSTATE 22012)",
       "[Postgres] row iteration error: ERROR: division by zero (SQLSTATE 22012)"},
      {false, "SELECT $1::int AS n", {Value("abc")},
       R"(row iteration error: ERROR: invalid input syntax for type integer: "abc" (SQLSTATE 22P02))",
       R"([Postgres] row iteration error: ERROR: invalid input syntax for type integer: "abc" (SQLSTATE 22P02))"},
      {true, "INSERT INTO no_such_table VALUES (1)", {},
       R"(exec failed: ERROR: relation "no_such_table" does not exist (SQLSTATE 42P01))",
       R"([Postgres] Exec failed: ERROR: relation "no_such_table" does not exist (SQLSTATE 42P01))"},
      {true, "SELECT 1/0", {}, "exec failed: ERROR: division by zero (SQLSTATE 22012)",
       "[Postgres] Exec failed: ERROR: division by zero (SQLSTATE 22012)"},
  };
  for (const ErrorCase& c : cases) {
    // A new capture for each case, so a line logged by an earlier case cannot satisfy this one's
    // check.
    base::LogCapture log;
    std::string error;
    if (c.exec) {
      auto r = adapter_->Exec(Context::Background(), c.sql, c.params);
      ASSERT_FALSE(r.ok()) << c.sql;
      error = r.error().message();
      EXPECT_EQ(r.error().kind(), base::ErrorKind::kOther);
    } else {
      auto r = adapter_->Query(Context::Background(), c.sql, c.params);
      ASSERT_FALSE(r.ok()) << c.sql;
      error = r.error().message();
      EXPECT_EQ(r.error().kind(), base::ErrorKind::kOther);
    }
    EXPECT_EQ(error, c.error) << c.sql;
    EXPECT_TRUE(log.Has(c.log)) << c.sql;
    auto after = adapter_->Query(Context::Background(), "SELECT 1 AS one");
    ASSERT_TRUE(after.ok()) << "after " << c.sql << ": " << after.error().message();
  }
}

// A transaction begun by one statement must not stay open on a pooled connection: later statements would run
// inside it and nobody else would see their work.
TEST_F(PostgresAdapterTest, NoTransactionOutlivesItsStatement) {
  const std::string table = ScratchName();
  MustExec("BEGIN");
  MustExec("CREATE TABLE " + table + " (id int)");
  // The second adapter has connections of its own and therefore sees only committed work. Had
  // CREATE TABLE run inside the transaction left by BEGIN, the count below would fail because the
  // table would not exist for it.
  auto other = NewPostgresAdapter(talvin::testing::PostgresConnInfo());
  ASSERT_TRUE(other.ok()) << other.error().message();
  auto seen = (*other)->Query(Context::Background(), "SELECT count(*) AS n FROM " + table);
  ASSERT_TRUE((*other)->Close().ok());
  // IF EXISTS because the table may be missing when the check fails. A plain DROP would then add
  // an error of its own and blur the real one.
  MustExec("DROP TABLE IF EXISTS " + table);
  ASSERT_TRUE(seen.ok()) << seen.error().message();
  // Zero rows is the good outcome: the table is visible from outside, so its creation was
  // committed.
  EXPECT_EQ(*seen->Get(0, "n"), Value(int64_t{0}));
}

}  // namespace
}  // namespace talvin::db::testing

namespace talvin::db::testing {
namespace {

// A capped read whose statement has already ended when the cancel that capped it reaches the server leaves
// that cancel pending in the server process, where it would end whatever the connection ran next: here a
// short sleep, which must complete every time.
TEST_F(PostgresTest, ALateCancelOfACappedReadEndsNoLaterStatement) {
  // Whether the cancel arrives before or after the statement's end is a matter of timing, so a
  // single round could pass by luck.
  for (int round = 0; round < 5; ++round) {
    // Three rows against a cap of two: there is one row too many, so the cap takes effect, yet the
    // statement is short enough to be over before a cancel reaches the server.
    auto capped = adapter_->Query(base::Context::Background(), "SELECT generate_series(1, 3) AS n", {},
                                  QueryOptions{.max_rows = 2});
    ASSERT_TRUE(capped.ok()) << capped.error().message();
    EXPECT_EQ(capped->row_count, 2);
    // The sleep holds the server busy for 0.3 s, long enough for a stray cancel to strike, which
    // would surface as an error in next. IS NOT NULL turns the void result of pg_sleep into a
    // boolean.
    auto next = adapter_->Query(base::Context::Background(), "SELECT pg_sleep(0.3) IS NOT NULL AS slept");
    ASSERT_TRUE(next.ok()) << "round " << round << ": " << next.error().message();
  }
}

}  // namespace
}  // namespace talvin::db::testing
