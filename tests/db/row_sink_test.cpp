// Rows handed to a sink while the adapter reads them (QueryOptions::sink), on a SQLite file and the test
// PostgreSQL and MariaDB servers: the sink gets the same rows as a result that holds them, written as the
// same JSON text to the byte (nulls after values, duplicate names, a cap, parameters, no rows, no columns),
// and a statement that fails part-way fails with the same error.
#include "db/row_sink.hpp"

#include <ostream>

#include <gtest/gtest.h>

#include "base/context.hpp"
#include "db/postgres/postgres_adapter.hpp"
#include "db/sqlite/sqlite_adapter.hpp"
#include "mysql_fixture.hpp"
#include "support/servers.hpp"
#include "support/temp_home.hpp"

namespace talvin::db {
namespace {

using base::Context;

// What one query gave: its rows as JSON text and their count, or its error.
struct Outcome {
  std::string text;
  int64_t rows = 0;
  std::string error;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

void PrintTo(const Outcome& o, std::ostream* os) { *os << o.text << " (" << o.rows << " rows) " << o.error; }

// The rows kept in the result and written afterwards, or (`streamed`) written by a sink as they are read.
Outcome Read(DatabaseAdapter& db, const std::string& sql, const std::vector<Value>& params, int64_t max_rows,
             bool streamed) {
  base::JsonWriter w;
  RowsJson sink(w);
  auto r = db.Query(Context::Background(), sql, params, {.max_rows = max_rows, .sink = streamed ? &sink : nullptr});
  if (!r) return {.text = "", .rows = 0, .error = r.error().message()};
  if (streamed) {
    EXPECT_TRUE(r->cells.empty()) << "a result whose rows went to a sink keeps no values";
    sink.Finish();
  } else {
    WriteRowsJson(w, *r);
  }
  auto text = std::move(w).Finish();
  return {.text = text ? *text : "<" + text.error().message() + ">", .rows = r->row_count, .error = ""};
}

struct Case {
  std::string sql;
  std::vector<Value> params;
  int64_t max_rows = 0;
  int64_t want_rows = 0;  // -1: the statement fails
};

void ExpectSameRows(DatabaseAdapter& db, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql + " max_rows=" + std::to_string(c.max_rows));
    const Outcome held = Read(db, c.sql, c.params, c.max_rows, false);
    EXPECT_EQ(Read(db, c.sql, c.params, c.max_rows, true), held);
    if (c.want_rows < 0) {
      EXPECT_NE(held.error, "") << held.text;
    } else {
      EXPECT_EQ(held.error, "");
      EXPECT_EQ(held.rows, c.want_rows) << held.text;
    }
  }
}

// Makes the engine's table `t` of four rows (ids 1 to 4, the second all NULL but its id) with `setup`, runs
// the cases every engine shares and then its `own` on it (`mark` is its parameter mark), drops the table
// and closes the adapter.
void CheckEngine(const base::Result<AdapterPtr>& db, const std::string& t, const std::string& mark,
                 const std::vector<std::string>& setup, const std::vector<Case>& own) {
  ASSERT_TRUE(db.ok()) << db.error().message();
  DatabaseAdapter& adapter = **db;
  for (const std::string& sql : setup) ASSERT_TRUE(adapter.Exec(Context::Background(), sql).ok()) << sql;
  std::vector<Case> cases = {
      {"SELECT * FROM " + t + " ORDER BY id", {}, 0, 4},
      {"SELECT * FROM " + t + " ORDER BY id", {}, 1000, 4},
      // A page as the table viewer reads it: one row more allowed than the page holds.
      {"SELECT * FROM " + t + " ORDER BY id LIMIT 2 OFFSET 1", {}, 3, 2},
      {"SELECT * FROM " + t + " ORDER BY id", {}, 2, 2},
      {"SELECT id AS x, s AS x, i FROM " + t + " ORDER BY id", {}, 0, 4},
      {"SELECT * FROM " + t + " WHERE id > " + mark + " ORDER BY id", {Value(int64_t{1})}, 10, 3},
      {"SELECT * FROM " + t + " WHERE id < 0", {}, 5, 0},
  };
  cases.insert(cases.end(), own.begin(), own.end());
  ExpectSameRows(adapter, cases);
  EXPECT_TRUE(adapter.Exec(Context::Background(), "DROP TABLE " + t).ok());
  EXPECT_TRUE(adapter.Close().ok());
}

TEST(RowSinkTest, SQLite) {
  talvin::testing::TempDir dir;
  CheckEngine(NewSQLiteAdapter(dir.Join("rows.db")), "t", "?",
              {"CREATE TABLE t (id INTEGER PRIMARY KEY, i INTEGER, f REAL, s TEXT, d DATETIME, b BLOB)",
               "INSERT INTO t VALUES (1, 42, 1.5, 'a<b>&\"c\"', '2024-10-01 09:15:00', x'00ff'), "
               "(2, NULL, NULL, NULL, NULL, NULL), (3, -7, 1e-7, '', '2024-10-01T09:15:00.5+02:00', x''), "
               "(4, 9223372036854775807, -0.0, 'é' || char(10, 9), 'not a time', x'41')"},
              {// An integer overflow at the third row.
               {"SELECT id, CASE WHEN id = 3 THEN abs(-9223372036854775807 - 1) ELSE id END AS v FROM t ORDER BY id",
                {}, 0, -1}});
}

TEST(RowSinkTest, Postgres) {
  REQUIRE_POSTGRES();
  const std::string t = testing::ScratchName();
  CheckEngine(NewPostgresAdapter(talvin::testing::PostgresConnInfo()), t, "$1",
              {"CREATE TABLE " + t + " (id int PRIMARY KEY, i bigint, f float8, r real, s text, ts timestamptz, "
                                     "d numeric, j jsonb, b bytea, u uuid, a int[])",
               "INSERT INTO " + t + " VALUES "
               "(1, 42, 1.5, 0.1, 'a<b>&\"c\"', '2024-10-01 09:15:00.5+02', 12.50, '{\"z\":[1,null],\"a\":\"<x>\"}', "
               "'\\x00ff', 'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11', '{1,NULL,3}'), "
               "(2, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL), "
               "(3, -7, 1e-7, 3.4e38, '', '1901-12-13 20:45:52+00', 'NaN', '[]', '', "
               "'00000000-0000-0000-0000-000000000000', '{}'), "
               "(4, 9223372036854775807, -0.0, -1, E'é\\n\\t', '2199-06-30 12:00:00-03:30', -0.001, 'null', "
               "'\\x41', NULL, '{{1,2},{3,4}}')"},
              {
                  // No columns at all: an empty object per row.
                  {"SELECT FROM " + t, {}, 0, 4},
                  // Division by zero at the third row: in single-row mode after two rows were handed over.
                  {"SELECT id, 1 / (3 - id) AS v FROM " + t + " ORDER BY id", {}, 10, -1},
                  {"SELECT id, 1 / (3 - id) AS v FROM " + t + " ORDER BY id", {}, 0, -1},
                  // A value without a JSON form fails the text the same way.
                  {"SELECT id, CASE WHEN id = 2 THEN 'NaN'::float8 END AS f FROM " + t + " ORDER BY id", {}, 10, 4},
              });
}

TEST(RowSinkTest, MariaDB) {
  REQUIRE_MYSQL();
  const std::string t = testing::ScratchName();
  CheckEngine(NewMySQLAdapter(testing::TestConfig()), t, "?",
              {"CREATE TABLE " + t + " (id INT PRIMARY KEY, i BIGINT, u BIGINT UNSIGNED, f DOUBLE, r FLOAT, "
                                     "s VARCHAR(40), d DECIMAL(10,3), ts DATETIME(3), dt DATE, b BLOB, j JSON)",
               "INSERT INTO " + t + " VALUES "
               "(1, 42, 18446744073709551615, 1.5, 0.1, 'a<b>&\"c\"', 12.5, '2024-10-01 09:15:00.5', '2024-10-01', "
               "x'00ff', '{\"z\":[1,null]}'), "
               "(2, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL), "
               "(3, -7, 0, 1e-7, 3.4e38, '', -0.001, '1000-01-01 00:00:00', '9999-12-31', x'', '[]'), "
               "(4, 9223372036854775807, 7, -0.0, -1, 'é\\n\\t', 0, '2038-01-19 03:14:08', '1970-01-01', x'41', "
               "'null')"},
              {// A subquery that returns two rows at the third row only.
               {"SELECT id, (SELECT 1 UNION SELECT 2 FROM DUAL WHERE x.id = 3) AS v FROM " + t + " x ORDER BY id",
                {}, 0, -1}});
}

}  // namespace
}  // namespace talvin::db
