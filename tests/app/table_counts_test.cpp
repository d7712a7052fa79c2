// TableCounts' own rules, with a clock the test moves: the age limit, the sort, and a count that was
// running while the session's data changed. MayChangeData's reading of a statement's first word.
#include "app/table_counts.hpp"

#include <gtest/gtest.h>

namespace talvin::app {
namespace {

using namespace std::literals;

TEST(TableCountsTest, AgeSortSessionsAndACountOverlappingAChange) {
  TableCounts::Clock::time_point now{};
  TableCounts counts([&now] { return now; });

  auto ticket = counts.Start("s1");
  counts.Put("s1", "t", "id\0asc"sv, 10, ticket);
  now += std::chrono::seconds(60);
  auto found = counts.Find("s1", "t", "id\0asc"sv);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->first, 10);
  EXPECT_EQ(found->second, std::chrono::seconds(60));
  EXPECT_FALSE(counts.Find("s1", "t", "id\0desc"sv)) << "another sort";
  EXPECT_FALSE(counts.Find("s2", "t", "id\0asc"sv)) << "another session";
  EXPECT_FALSE(counts.Find("s1", "u", "id\0asc"sv)) << "another table";
  now += std::chrono::milliseconds(1);
  EXPECT_FALSE(counts.Find("s1", "t", "id\0asc"sv)) << "older than a minute";

  // The age runs from the count's start, not its end.
  ticket = counts.Start("s1");
  now += std::chrono::seconds(30);
  counts.Put("s1", "t", "", 11, ticket);
  now += std::chrono::seconds(31);
  EXPECT_FALSE(counts.Find("s1", "t", ""));

  // A change that ends while a count runs: the count may have missed it and is not kept.
  ticket = counts.Start("s1");
  counts.DataChanged("s1");
  counts.Put("s1", "t", "", 12, ticket);
  EXPECT_FALSE(counts.Find("s1", "t", ""));
  // A change drops the kept counts of its session only.
  counts.Put("s1", "t", "", 13, counts.Start("s1"));
  counts.Put("s2", "t", "", 20, counts.Start("s2"));
  counts.DataChanged("s1");
  EXPECT_FALSE(counts.Find("s1", "t", ""));
  EXPECT_EQ(counts.Find("s2", "t", "")->first, 20);
  counts.Forget("s2");
  EXPECT_FALSE(counts.Find("s2", "t", ""));
}

TEST(MayChangeDataTest, FirstWordDecides) {
  struct Case {
    const char* sql;
    bool changes;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"SELECT * FROM t", false},
           {"  -- note\n/* block */ select 1", false},
           {"(SELECT 1) UNION (SELECT 2)", false},
           {"show tables", false},
           {"DESCRIBE t", false},
           {"desc t", false},
           {"VALUES (1)", false},
           {"TABLE t", false},
           {"EXPLAIN SELECT 1", false},
           {"EXPLAIN ANALYZE DELETE FROM t", true},
           {"explain (analyse) delete from t", true},
           {"INSERT INTO t VALUES (1)", true},
           {"update t set a = 1", true},
           {"DELETE FROM t", true},
           {"WITH d AS (DELETE FROM t RETURNING *) SELECT * FROM d", true},
           {"TRUNCATE t", true},
           {"CALL p()", true},
           {"selectx", true},
           {"", true},
           {"/* never closed SELECT", true},
       }) {
    EXPECT_EQ(MayChangeData(c.sql), c.changes) << c.sql;
  }
}

}  // namespace
}  // namespace talvin::app
