// Every engine reports a result's columns in the statement's own order (duplicates included) beside the
// sorted row keys: the result grid shows them as the SELECT asked, not alphabetically.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/sqlite/sqlite_adapter.hpp"
#include "mysql_fixture.hpp"
#include "postgres_fixture.hpp"
#include "support/temp_home.hpp"

namespace talvin::db::testing {
namespace {

using Names = std::vector<std::string>;

struct Case {
  std::string sql;
  std::vector<Value> params;
  Names statement;  // statement_columns
  Names keys;       // the sorted, unique row keys
  int64_t rows;
};

void Check(DatabaseAdapter& db, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    auto r = db.Query(base::Context::Background(), c.sql, c.params);
    ASSERT_TRUE(r.ok()) << c.sql << ": " << r.error().message();
    EXPECT_EQ(r->statement_columns, c.statement) << c.sql;
    EXPECT_EQ(r->columns, c.keys) << c.sql;
    EXPECT_EQ(r->row_count, c.rows) << c.sql;
    // Keeping the first rows keeps the columns.
    r->Truncate(0);
    EXPECT_EQ(r->statement_columns, c.statement) << c.sql;
  }
}

// The cases every engine answers alike; `ph` is the engine's first parameter placeholder.
std::vector<Case> CommonCases(const std::string& ph) {
  return {
      {"SELECT 3 AS zeta, 'x' AS alpha, 1 AS mid", {}, {"zeta", "alpha", "mid"}, {"alpha", "mid", "zeta"}, 1},
      // A repeated name stays in its places; the row holds it once (the later value wins).
      {"SELECT 1 AS b, 2 AS a, 3 AS b", {}, {"b", "a", "b"}, {"a", "b"}, 1},
      {"SELECT * FROM (SELECT 1 AS z, 2 AS y, 3 AS x) AS t", {}, {"z", "y", "x"}, {"x", "y", "z"}, 1},
      // No rows: the columns are still known.
      {"SELECT * FROM (SELECT 1 AS z, 2 AS a) AS t WHERE z = 0", {}, {"z", "a"}, {"a", "z"}, 0},
      // The prepared path (a parameter) reports them too.
      {"SELECT " + ph + " AS second, 1 AS first", {Value(std::string("p"))}, {"second", "first"},
       {"first", "second"}, 1},
  };
}

TEST(StatementColumnsTest, Sqlite) {
  talvin::testing::TempDir dir;
  const std::string copy = dir.Join("chinook.db");
  std::filesystem::copy_file(std::string(TALVIN_SHARED_DATA_DIR) + "/chinook/Chinook_Sqlite.sqlite", copy);
  auto db = NewSQLiteAdapter(copy);
  ASSERT_TRUE(db.ok()) << db.error().message();
  std::vector<Case> cases = CommonCases("?");
  cases.push_back({"SELECT * FROM Genre ORDER BY GenreId LIMIT 2", {}, {"GenreId", "Name"}, {"GenreId", "Name"}, 2});
  cases.push_back({"SELECT Name, GenreId, Name FROM Genre WHERE GenreId = 1", {}, {"Name", "GenreId", "Name"},
                   {"GenreId", "Name"}, 1});
  Check(**db, cases);
  EXPECT_TRUE((*db)->Close().ok());
}

TEST_F(PostgresTest, StatementColumnsFollowTheSelect) {
  std::vector<Case> cases = CommonCases("$1::text");
  cases.push_back({"SELECT * FROM genre ORDER BY genre_id LIMIT 2", {}, {"genre_id", "name"}, {"genre_id", "name"}, 2});
  cases.push_back({"SELECT g.name, a.name, g.genre_id FROM genre g, artist a WHERE g.genre_id = 1 AND a.artist_id = 1",
                   {},
                   {"name", "name", "genre_id"},
                   {"genre_id", "name"},
                   1});
  Check(*adapter_, cases);
}

TEST_F(MySQLTest, StatementColumnsFollowTheSelect) {
  std::vector<Case> cases = CommonCases("?");
  cases.push_back({"SELECT * FROM Genre ORDER BY GenreId LIMIT 2", {}, {"GenreId", "Name"}, {"GenreId", "Name"}, 2});
  cases.push_back({"SELECT g.Name, a.Name, g.GenreId FROM Genre g, Artist a WHERE g.GenreId = 1 AND a.ArtistId = 1",
                   {},
                   {"Name", "Name", "GenreId"},
                   {"GenreId", "Name"},
                   1});
  Check(*adapter_, cases);
}

}  // namespace
}  // namespace talvin::db::testing
