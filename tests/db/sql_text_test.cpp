/*
 * Checks three kinds of SQL text handling that need no database: adding a row limit, quoting
 * identifiers, and preparing statements and parameters for display. Each test runs a table of
 * inputs against the exact text expected. The limit cases also check the log, because unchanged
 * text alone does not tell a statement that already has a limit from one that takes none.
 */
#include "db/sql_text.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"

namespace talvin::db {
namespace {

// Picks which of three log lines a case must produce: a limit was added, the word was already
// there, or the statement is of a kind that takes no limit.
enum class Outcome { kAppended, kPresent, kTakesNone };

struct LimitCase {
  const char* name;
  std::string sql;
  // The whole returned text, not just the clause, so trimming is checked too, even where no limit
  // is added.
  std::string want;
  Outcome outcome;
};

// The statement kind is decided before the search for the word: SHOW VARIABLES LIKE 'limit' is
// reported as taking no limit, not as having one. The word counts wherever it stands, in comments,
// strings and quoted names too, but letters, digits and underscores next to it make another word.
// Final semicolons go only when a clause is added: "SELECT * FROM t;;" loses both, while "select *
// from t LiMiT 5;" keeps its own.
TEST(EnsureLimitTest, AppendsOrKeepsAsTheWordPatternSays) {
  const LimitCase cases[] = {
      {"plain select", "SELECT * FROM t", "SELECT * FROM t LIMIT 1001", Outcome::kAppended},
      {"two semicolons and line feed", "SELECT * FROM t;;\n", "SELECT * FROM t LIMIT 1001", Outcome::kAppended},
      {"mixed trailing junk", "SELECT 1 ; \t;\n ;", "SELECT 1 LIMIT 1001", Outcome::kAppended},
      {"outer trim of unicode spaces", "\u00a0\u3000 SELECT 1\u2003\r\n", "SELECT 1 LIMIT 1001", Outcome::kAppended},
      {"carriage return before semicolon is kept", "SELECT 1\r;", "SELECT 1\r LIMIT 1001", Outcome::kAppended},
      {"existing LIMIT", "SELECT * FROM t LIMIT 5", "SELECT * FROM t LIMIT 5", Outcome::kPresent},
      {"any letter case", "select * from t LiMiT 5;", "select * from t LiMiT 5;", Outcome::kPresent},
      {"limit in a subquery", "SELECT * FROM (SELECT id FROM t limit 3) s",
       "SELECT * FROM (SELECT id FROM t limit 3) s", Outcome::kPresent},
      {"limit in a comment", "SELECT 1 -- no limit here\n", "SELECT 1 -- no limit here", Outcome::kPresent},
      {"limit in a string", "SELECT 'limit'", "SELECT 'limit'", Outcome::kPresent},
      {"limit as a quoted name", "SELECT \"limit\" FROM t", "SELECT \"limit\" FROM t", Outcome::kPresent},
      {"limit at the very start", "limit", "limit", Outcome::kPresent},
      {"non-ASCII letter is not a word character", "SELECT élimit", "SELECT élimit", Outcome::kPresent},
      {"rate_limit is another word", "SELECT rate_limit FROM t", "SELECT rate_limit FROM t LIMIT 1001", Outcome::kAppended},
      {"limits is another word", "SELECT limits FROM t", "SELECT limits FROM t LIMIT 1001", Outcome::kAppended},
      {"limited is another word", "SELECT * FROM unlimited", "SELECT * FROM unlimited LIMIT 1001", Outcome::kAppended},
      {"digit joins the word", "SELECT limit2 FROM t", "SELECT limit2 FROM t LIMIT 1001", Outcome::kAppended},
      {"only white space and semicolons", " ;\n", " LIMIT 1001", Outcome::kAppended},
      {"empty", "", " LIMIT 1001", Outcome::kAppended},
      {"pragma call", "PRAGMA table_info(t)", "PRAGMA table_info(t)", Outcome::kTakesNone},
      {"pragma with semicolon and outer blanks", "  pragma user_version;\n", "pragma user_version;",
       Outcome::kTakesNone},
      {"show any case", "ShOw TABLES", "ShOw TABLES", Outcome::kTakesNone},
      {"show holding the limit word", "SHOW VARIABLES LIKE 'limit'", "SHOW VARIABLES LIKE 'limit'",
       Outcome::kTakesNone},
      {"describe after comments", "-- columns\n/* of t */ DESCRIBE t", "-- columns\n/* of t */ DESCRIBE t",
       Outcome::kTakesNone},
      {"desc with a tab", "desc\tt", "desc\tt", Outcome::kTakesNone},
      {"keyword in a comment only", "/* SHOW */ SELECT 1", "/* SHOW */ SELECT 1 LIMIT 1001", Outcome::kAppended},
      {"longer word starting like a keyword", "SHOWS", "SHOWS LIMIT 1001", Outcome::kAppended},
      {"keyword without a following blank", "pragma", "pragma LIMIT 1001", Outcome::kAppended},
      {"desc inside an ORDER BY", "SELECT * FROM t ORDER BY id DESC", "SELECT * FROM t ORDER BY id DESC LIMIT 1001",
       Outcome::kAppended},
      {"identifier prefixed like a keyword", "describe_me(1)", "describe_me(1) LIMIT 1001", Outcome::kAppended},
      // A trailing line comment would swallow the clause: it goes on a line of its own.
      {"trailing line comment", "SELECT 1 -- note;\n", "SELECT 1 -- note\nLIMIT 1001", Outcome::kAppended},
      {"trailing MySQL hash comment", "SELECT 1 # note", "SELECT 1 # note\nLIMIT 1001", Outcome::kAppended},
      {"comment on an earlier line only", "SELECT 1 -- note\nFROM t", "SELECT 1 -- note\nFROM t LIMIT 1001",
       Outcome::kAppended},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case, so a line logged by an earlier case cannot satisfy this one.
    base::LogCapture log;
    EXPECT_EQ(EnsureLimit("[SQLite]", c.sql, 1001), c.want);
    switch (c.outcome) {
      case Outcome::kAppended:
        EXPECT_TRUE(log.Has("[SQLite] EnsureLimit: appended LIMIT 1001")) << ::testing::PrintToString(log.Lines());
        break;
      case Outcome::kPresent:
        EXPECT_TRUE(log.Has("[SQLite] EnsureLimit: LIMIT already present, no change"));
        break;
      case Outcome::kTakesNone:
        EXPECT_TRUE(log.Has("[SQLite] EnsureLimit: statement takes no LIMIT, no change"))
            << ::testing::PrintToString(log.Lines());
        break;
    }
  }
}

TEST(QuoteWithTest, DoublesTheQuoteAndKeepsDots) {
  struct Case {
    std::string name;
    char quote;
    std::string want;
  };
  // Only the quote character in use is doubled: we"ird becomes "we""ird" in double quotes, but a
  // double quote inside backticks stays single. A dot does not split the name, so schema.table is
  // one identifier, and an empty name gives just the two quotes.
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

TEST(MaskSecretsTest, PasswordLiteralsAreMaskedAndEverythingElseKept) {
  // In these cases literals ahead of the PASSWORD or IDENTIFIED word are kept and those after it
  // are masked up to the semicolon, which is why the VALID UNTIL date is hidden and 'kept' is not.
  // The delimiters stay, dollar tags included, and an unclosed literal is masked to the end of the
  // text. Doubled and backslashed quotes do not end a literal, an apostrophe in a comment does not
  // begin one, and the word inside a string does not start the masking.
  const std::pair<std::string, std::string> cases[] = {
      {"ALTER ROLE x PASSWORD 's3cret'", "ALTER ROLE x PASSWORD 'xxxxx'"},
      {"create role x with login encrypted password 'it''s' valid until '2030-01-01'",
       "create role x with login encrypted password 'xxxxx' valid until 'xxxxx'"},
      {"CREATE USER 'bob'@'%' IDENTIFIED BY 'pa\\'ss'", "CREATE USER 'bob'@'%' IDENTIFIED BY 'xxxxx'"},
      {"CREATE USER bob IDENTIFIED WITH mysql_native_password BY \"pw\"",
       "CREATE USER bob IDENTIFIED WITH mysql_native_password BY \"xxxxx\""},
      {"SET PASSWORD FOR 'bob'@'%' = PASSWORD('pw')", "SET PASSWORD FOR 'xxxxx'@'xxxxx' = PASSWORD('xxxxx')"},
      {"SET PASSWORD = 'pw'", "SET PASSWORD = 'xxxxx'"},
      {"ALTER ROLE x PASSWORD $tag$p'w$tag$; SELECT 'kept'", "ALTER ROLE x PASSWORD $tag$xxxxx$tag$; SELECT 'kept'"},
      {"CHANGE MASTER TO MASTER_PASSWORD='pw'", "CHANGE MASTER TO MASTER_PASSWORD='xxxxx'"},
      {"SELECT 'a' -- it's\n; ALTER USER u IDENTIFIED BY 'pw'", "SELECT 'a' -- it's\n; ALTER USER u IDENTIFIED BY 'xxxxx'"},
      {"SELECT 'a /* b' /* it's */; alter role r password 'pw'",
       "SELECT 'a /* b' /* it's */; alter role r password 'xxxxx'"},
      {"ALTER ROLE x PASSWORD 'never closed", "ALTER ROLE x PASSWORD 'xxxxx"},
      {"SELECT 'password' AS word, 'x' AS y", "SELECT 'password' AS word, 'x' AS y"},
      {"SELECT name, $1 FROM users WHERE note = 'x'", "SELECT name, $1 FROM users WHERE note = 'x'"},
      {"SELECT `password_hash` FROM users WHERE id = 1", "SELECT `password_hash` FROM users WHERE id = 1"},
      {"", ""},
  };
  // The input is printed on a mismatch, as the cases have no names of their own.
  for (const auto& [sql, want] : cases) EXPECT_EQ(MaskSecrets(sql), want) << sql;
}

TEST(FormatParamsTest, PrintsTheDefaultTextFormOfEachValue) {
  EXPECT_EQ(FormatParams({}), "[]");
  // Values are separated by single blanks and strings get no quotes, so this form is for reading
  // and cannot be split back into values. A null prints as <nil>, which keeps it apart from an
  // empty string.
  EXPECT_EQ(FormatParams({Value("Album"), Value(int64_t{7}), Value(), Value(2.5)}), "[Album 7 <nil> 2.5]");
}

}  // namespace
}  // namespace talvin::db
