#include "db/sql_text.hpp"

#include "base/format.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"

namespace talvin::db {
namespace {

bool IsWordByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// True for statements a LIMIT cannot follow: SHOW, PRAGMA, DESCRIBE and DESC, as a whole first word.
bool TakesNoLimit(std::string_view sql) {
  const std::string_view s = SkipLeadingComments(sql);
  static constexpr std::string_view kKeywords[] = {"show", "pragma", "describe", "desc"};
  for (std::string_view word : kKeywords) {
    if (s.size() <= word.size() || !IsAsciiSpace(s[word.size()])) continue;
    bool match = true;
    for (size_t i = 0; i < word.size(); ++i) {
      if (Lower(s[i]) != word[i]) {
        match = false;
        break;
      }
    }
    if (match) return true;
  }
  return false;
}

}  // namespace

std::string_view SkipLeadingComments(std::string_view s) {
  for (;;) {
    s = base::TrimSpace(s);
    if (s.starts_with("--")) {
      const size_t eol = s.find('\n');
      s = eol == std::string_view::npos ? std::string_view() : s.substr(eol + 1);
    } else if (s.starts_with("/*")) {
      const size_t end = s.find("*/", 2);
      s = end == std::string_view::npos ? std::string_view() : s.substr(end + 2);
    } else {
      return s;
    }
  }
}

bool HasLimitWord(std::string_view sql) {
  static constexpr std::string_view kWord = "limit";
  if (sql.size() < kWord.size()) return false;
  for (size_t i = 0; i + kWord.size() <= sql.size(); ++i) {
    if (Lower(sql[i]) != 'l') continue;
    bool match = true;
    for (size_t k = 1; k < kWord.size(); ++k) {
      if (Lower(sql[i + k]) != kWord[k]) {
        match = false;
        break;
      }
    }
    if (!match) continue;
    const bool boundary_before = i == 0 || !IsWordByte(sql[i - 1]);
    const size_t end = i + kWord.size();
    const bool boundary_after = end == sql.size() || !IsWordByte(sql[end]);
    if (boundary_before && boundary_after) return true;
  }
  return false;
}

std::string EnsureLimit(std::string_view log_tag, std::string_view sql, int64_t limit) {
  std::string_view trimmed = base::TrimSpace(sql);
  if (TakesNoLimit(trimmed)) {
    base::Logf("{} EnsureLimit: statement takes no LIMIT, no change", log_tag);
    return std::string(trimmed);
  }
  if (HasLimitWord(trimmed)) {
    base::Logf("{} EnsureLimit: LIMIT already present, no change", log_tag);
    return std::string(trimmed);
  }
  const size_t end = trimmed.find_last_not_of("; \t\n");
  trimmed = end == std::string_view::npos ? std::string_view() : trimmed.substr(0, end + 1);
  base::Logf("{} EnsureLimit: appended LIMIT {}", log_tag, limit);
  // A line comment ("--", or "#" in MySQL) on the last line would swallow a clause appended after a blank:
  // the clause then starts a line of its own. A line feed is white space to every engine, so a "--" or "#"
  // that only stands in a string or an operator costs nothing.
  const size_t last_line = trimmed.rfind('\n');
  const std::string_view tail = last_line == std::string_view::npos ? trimmed : trimmed.substr(last_line + 1);
  const bool may_end_in_comment =
      tail.find("--") != std::string_view::npos || tail.find('#') != std::string_view::npos;
  return fmt::format("{}{}LIMIT {}", trimmed, may_end_in_comment ? '\n' : ' ', limit);
}

std::string QuoteWith(std::string_view name, char quote_char) {
  std::string out;
  out.reserve(name.size() + 2);
  out.push_back(quote_char);
  for (char c : name) {
    out.push_back(c);
    if (c == quote_char) out.push_back(c);
  }
  out.push_back(quote_char);
  return out;
}

std::string FormatParams(const std::vector<Value>& params) {
  std::vector<std::string> items;
  items.reserve(params.size());
  for (const Value& v : params) items.push_back(v.ToString());
  return base::FormatList(items);
}

}  // namespace talvin::db
