// SQL text helpers the three engine adapters share: the row-limit check and append (EnsureLimit), identifier
// quoting, and the text forms of a statement and a parameter list for log lines.
//
// Depends on base/ and db/value.hpp only. Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/value.hpp"

namespace talvin::db {

// True when `sql` holds the word "limit" in any letter case as a whole word: the letters before and after
// are not ASCII letters, digits or "_" (or are the ends of the text). "rate_limit" and "limits" do not count.
bool HasLimitWord(std::string_view sql);

// The SQL carrying a row limit. Trims white space (ASCII and Unicode spaces) from both ends. A statement
// that cannot take a LIMIT (its first word, after white space and comments and in any letter case, is
// SHOW, PRAGMA, DESCRIBE or DESC followed by white space) is returned trimmed and unchanged, with the log
// line "<tag> EnsureLimit: statement takes no LIMIT, no change". When the text holds the LIMIT word anywhere, returns it unchanged and logs
// "<tag> EnsureLimit: LIMIT already present, no change". Otherwise strips every trailing ";", space, tab
// and line feed (not carriage return), logs "<tag> EnsureLimit: appended LIMIT <n>" and returns
// "<sql> LIMIT <n>", or "<sql>\nLIMIT <n>" when its last line holds "--" or "#", which may open a line comment
// that would swallow the clause. `log_tag` is the adapter's tag with its brackets, such as "[SQLite]".
std::string EnsureLimit(std::string_view log_tag, std::string_view sql, int64_t limit);

// `name` wrapped in `quote_char` with every `quote_char` inside it doubled; the whole text is one identifier
// (a dot stays part of the name).
std::string QuoteWith(std::string_view name, char quote_char);

// The parameter list as log lines print it: "[1 abc <nil>]".
std::string FormatParams(const std::vector<Value>& params);

// `sql` for a log line: in a statement that sets a password, every string literal after the word that
// introduces it (IDENTIFIED, or any word holding PASSWORD, in any letter case) reads 'xxxxx' (quotes and
// PostgreSQL's dollar quotes alike), up to the ";" that ends the statement. Comments are passed over, so a
// quote inside one never shifts what counts as a literal. Everything else is kept as it is.
std::string MaskSecrets(std::string_view sql);

// `s` from its first word on: white space and the "--" and "/* */" comments before it skipped, the way the
// engines read them (comments do not nest, and "/*/" opens a comment without closing it); empty when a
// comment never ends.
std::string_view SkipLeadingComments(std::string_view s);

}  // namespace talvin::db
