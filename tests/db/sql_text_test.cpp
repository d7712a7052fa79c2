#include "db/sql_text.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"

namespace talvin::db {
namespace {

struct LimitCase {
  const char* name;
  std::string sql;
  std::string want;
  bool appended;
};

TEST(EnsureLimitTest, AppendsOrKeepsAsTheWordPatternSays) {
  const LimitCase cases[] = {
      {"plain select", "SELECT * FROM t", "SELECT * FROM t LIMIT 1001", true},
      {"two semicolons and line feed", "SELECT * FROM t;;\n", "SELECT * FROM t LIMIT 1001", true},
      {"mixed trailing junk", "SELECT 1 ; \t;\n ;", "SELECT 1 LIMIT 1001", true},
      {"outer trim of unicode spaces", "\u00a0\u3000 SELECT 1\u2003\r\n", "SELECT 1 LIMIT 1001", true},
      {"carriage return before semicolon is kept", "SELECT 1\r;", "SELECT 1\r LIMIT 1001", true},
      {"existing LIMIT", "SELECT * FROM t LIMIT 5", "SELECT * FROM t LIMIT 5", false},
      {"any letter case", "select * from t LiMiT 5;", "select * from t LiMiT 5;", false},
      {"limit in a subquery", "SELECT * FROM (SELECT id FROM t limit 3) s",
       "SELECT * FROM (SELECT id FROM t limit 3) s", false},
      {"limit in a comment", "SELECT 1 -- no limit here\n", "SELECT 1 -- no limit here", false},
      {"limit in a string", "SELECT 'limit'", "SELECT 'limit'", false},
      {"limit as a quoted name", "SELECT \"limit\" FROM t", "SELECT \"limit\" FROM t", false},
      {"limit at the very start", "limit", "limit", false},
      {"non-ASCII letter is not a word character", "SELECT élimit", "SELECT élimit", false},
      {"rate_limit is another word", "SELECT rate_limit FROM t", "SELECT rate_limit FROM t LIMIT 1001", true},
      {"limits is another word", "SELECT limits FROM t", "SELECT limits FROM t LIMIT 1001", true},
      {"limited is another word", "SELECT * FROM unlimited", "SELECT * FROM unlimited LIMIT 1001", true},
      {"digit joins the word", "SELECT limit2 FROM t", "SELECT limit2 FROM t LIMIT 1001", true},
      {"only white space and semicolons", " ;\n", " LIMIT 1001", true},
      {"empty", "", " LIMIT 1001", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::LogCapture log;
    EXPECT_EQ(EnsureLimit("[SQLite]", c.sql, 1001), c.want);
    if (c.appended) {
      EXPECT_TRUE(log.Has("[SQLite] EnsureLimit: appended LIMIT 1001")) << ::testing::PrintToString(log.Lines());
    } else {
      EXPECT_TRUE(log.Has("[SQLite] EnsureLimit: LIMIT already present, no change"));
    }
  }
}

TEST(QuoteWithTest, DoublesTheQuoteAndKeepsDots) {
  struct Case {
    std::string name;
    char quote;
    std::string want;
  };
  const Case cases[] = {
      {"users", '"', "\"users\""},
      {"we\"ird", '"', "\"we\"\"ird\""},
      {"\"", '"', "\"\"\"\""},
      {"schema.table", '"', "\"schema.table\""},
      {"", '"', "\"\""},
      {"back`tick", '`', "`back``tick`"},
      {"has\"dq", '`', "`has\"dq`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QuoteWith(c.name, c.quote), c.want) << c.name;
  }
}

TEST(FormatParamsTest, PrintsTheDefaultTextFormOfEachValue) {
  EXPECT_EQ(FormatParams({}), "[]");
  EXPECT_EQ(FormatParams({Value("Album"), Value(int64_t{7}), Value(), Value(2.5)}), "[Album 7 <nil> 2.5]");
}

TEST(TrimUnicodeSpaceTest, StopsAtInvalidBytesAndNonSpaces) {
  EXPECT_EQ(TrimUnicodeSpace(" \t\v\f\u0085x y\u2028\u205f"), "x y");
  EXPECT_EQ(TrimUnicodeSpace("\ufeffx"), "\ufeffx");  // zero-width no-break space is not white space
  EXPECT_EQ(TrimUnicodeSpace(std::string("\xa0x\xc2")), std::string("\xa0x\xc2"));
  EXPECT_EQ(TrimUnicodeSpace("   "), "");
}

}  // namespace
}  // namespace talvin::db
