#include "db/sql_text.hpp"

#include "base/format.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"

namespace talvin::db {
namespace {

bool IsWordByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool IsAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// True for statements a LIMIT cannot follow: SHOW, PRAGMA, DESCRIBE and DESC, as a whole first word.
bool TakesNoLimit(std::string_view sql) {
  const std::string_view s = SkipLeadingComments(sql);
  static constexpr std::string_view kKeywords[] = {"show", "pragma", "describe", "desc"};
  for (std::string_view word : kKeywords) {
    if (s.size() <= word.size() || !IsAsciiSpace(s[word.size()])) continue;
    bool match = true;
    for (size_t i = 0; i < word.size(); ++i) {
      if (base::AsciiLower(s[i]) != word[i]) {
        match = false;
        break;
      }
    }
    if (match) return true;
  }
  return false;
}


// The index just past the quoted text that starts at `open` (a quote character): a doubled quote stays
// inside, and so does a quote after a backslash (MySQL's escape; in PostgreSQL this may read on too far,
// which masks more, never less). The end of the text when it never closes.
size_t QuotedEnd(std::string_view sql, size_t open) {
  const char quote = sql[open];
  for (size_t i = open + 1; i < sql.size(); ++i) {
    if (sql[i] == '\\' && quote != '`') {
      ++i;
    } else if (sql[i] == quote) {
      if (i + 1 < sql.size() && sql[i + 1] == quote) {
        ++i;
      } else {
        return i + 1;
      }
    }
  }
  return sql.size();
}

// PostgreSQL's dollar quoting: "$tag$...$tag$" (the tag may be empty, and does not begin with a digit).
// The tag's length with both dollars, or 0 when no dollar quote opens at `open`.
size_t DollarTagLength(std::string_view sql, size_t open) {
  size_t i = open + 1;
  if (i < sql.size() && sql[i] >= '0' && sql[i] <= '9') return 0;
  while (i < sql.size() && IsWordByte(sql[i])) ++i;
  return i < sql.size() && sql[i] == '$' ? i + 1 - open : 0;
}

// A word that puts the literals after it under the mask: IDENTIFIED (MySQL's IDENTIFIED BY, IDENTIFIED WITH
// ... BY) and any word holding PASSWORD (PASSWORD, ENCRYPTED PASSWORD, SET PASSWORD, MASTER_PASSWORD...).
bool IsSecretWord(std::string_view word) {
  const std::string lower = base::AsciiLower(word);
  return lower == "identified" || lower.find("password") != std::string::npos;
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
    if (base::AsciiLower(sql[i]) != 'l') continue;
    bool match = true;
    for (size_t k = 1; k < kWord.size(); ++k) {
      if (base::AsciiLower(sql[i + k]) != kWord[k]) {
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

std::string MaskSecrets(std::string_view sql) {
  constexpr std::string_view kMask = "xxxxx";
  std::string out;
  out.reserve(sql.size());
  bool masking = false;  // a secret word came earlier in this statement
  size_t i = 0;
  while (i < sql.size()) {
    const char c = sql[i];
    size_t end = i + 1;
    if (c == '\'' || c == '"' || c == '`') {
      end = QuotedEnd(sql, i);
      if (masking && c != '`') {
        out.push_back(c);
        out.append(kMask);
        if (end - i >= 2 && sql[end - 1] == c) out.push_back(c);
        i = end;
        continue;
      }
    } else if (const size_t tag = c == '$' ? DollarTagLength(sql, i) : 0; tag > 0) {
      const size_t close = sql.find(sql.substr(i, tag), i + tag);
      end = close == std::string_view::npos ? sql.size() : close + tag;
      if (masking) {
        out.append(sql.substr(i, tag)).append(kMask);
        if (close != std::string_view::npos) out.append(sql.substr(i, tag));
        i = end;
        continue;
      }
    } else if (sql.substr(i).starts_with("--") || c == '#') {
      end = sql.find('\n', i);
      end = end == std::string_view::npos ? sql.size() : end;
    } else if (sql.substr(i).starts_with("/*")) {
      end = sql.find("*/", i + 2);
      end = end == std::string_view::npos ? sql.size() : end + 2;
    } else if (IsWordByte(c)) {
      while (end < sql.size() && IsWordByte(sql[end])) ++end;
      if (IsSecretWord(sql.substr(i, end - i))) masking = true;
    } else if (c == ';') {
      masking = false;
    }
    out.append(sql.substr(i, end - i));
    i = end;
  }
  return out;
}

}  // namespace talvin::db
