// EnsureLimit and the comment skipper it uses, on any SQL text.
//
// - SkipLeadingComments gives a piece of its input, followed there only by white space, that starts with
//   neither white space nor a comment; skipping again changes nothing.
// - HasLimitWord agrees with the regular expression (?i)\blimit\b.
// - EnsureLimit returns the trimmed text unchanged, or the trimmed text without its trailing ";", blanks,
//   tabs and line feeds followed by the LIMIT clause; a statement that SQLite reads as complete once a
//   line feed ends it stays complete with the clause added: no line comment swallows the clause.
#include <regex>
#include <string>

#include <sqlite3.h>

#include "base/log.hpp"
#include "base/strings.hpp"
#include "db/sql_text.hpp"
#include "fuzz/check.hpp"

namespace {

namespace db = talvin::db;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// True when `sql` followed by `end` and ";" is one whole statement to SQLite: no comment, string or quoted
// name is left open before the semicolon.
bool Complete(std::string_view sql, std::string_view end) {
  return sqlite3_complete((std::string(sql) + std::string(end) + ";").c_str()) != 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  int64_t limit = 0;
  for (int i = 0; i < 8; ++i) limit = static_cast<int64_t>(static_cast<uint64_t>(limit) << 8 | data[i]);
  const std::string_view sql(reinterpret_cast<const char*>(data) + 8, size - 8);

  const std::string_view skipped = db::SkipLeadingComments(sql);
  FUZZ_CHECK(skipped.empty() || (skipped.data() >= sql.data() && skipped.data() + skipped.size() <= sql.data() + sql.size() &&
                                 talvin::base::TrimSpace(sql.substr(skipped.data() + skipped.size() - sql.data())).empty()),
             "not a piece of the input");
  FUZZ_CHECK(skipped.empty() || (!IsSpace(skipped.front()) && !skipped.starts_with("--") &&
                                 !skipped.starts_with("/*")),
             std::string(skipped));
  FUZZ_CHECK(db::SkipLeadingComments(skipped) == skipped, "skipping twice differs");

  if (sql.size() <= 512) {
    static const std::regex kLimitWord("\\blimit\\b", std::regex::icase | std::regex::ECMAScript);
    const bool want = std::regex_search(sql.begin(), sql.end(), kLimitWord);
    FUZZ_CHECK(db::HasLimitWord(sql) == want, "HasLimitWord differs from the pattern");
  }

  talvin::base::LogCapture log;
  const std::string out = db::EnsureLimit("[Fuzz]", sql, limit);
  const std::string_view trimmed = talvin::base::TrimSpace(sql);
  const std::string clause = " LIMIT " + std::to_string(limit);
  if (out == trimmed) {
    FUZZ_CHECK(log.Contains("no change"), "unchanged without saying so");
    return 0;
  }
  FUZZ_CHECK(log.Has("[Fuzz] EnsureLimit: appended LIMIT " + std::to_string(limit)), "no log line");
  FUZZ_CHECK(!db::HasLimitWord(trimmed), "appended to a statement that had a LIMIT");
  const size_t keep = trimmed.find_last_not_of("; \t\n");
  const std::string_view body = keep == std::string_view::npos ? std::string_view() : trimmed.substr(0, keep + 1);
  FUZZ_CHECK(out.starts_with(body), "the statement was changed:", out);
  const std::string_view tail = std::string_view(out).substr(body.size());
  FUZZ_CHECK(tail == clause || tail == "\n" + clause.substr(1), "unexpected clause:", out);
  FUZZ_CHECK(db::HasLimitWord(out), "the result holds no LIMIT word");
  // sqlite3_complete reads a C string: a text holding a NUL byte is not judged.
  if (body.find('\0') == std::string_view::npos && Complete(body, "\n")) {
    FUZZ_CHECK(Complete(out, ""), "the LIMIT clause was swallowed:", out);
  }
  return 0;
}
