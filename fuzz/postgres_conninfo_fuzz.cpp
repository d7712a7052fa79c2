// The PostgreSQL connection strings, with libpq's own parser (PQconninfoParse) as the judge of what a
// string says.
//
// The first byte picks the check:
// - ensureSSLMode on any text: a string libpq reads must still say everything it said, and name
//   "sslmode=prefer" unless it named an sslmode already;
// - buildPostgresDSN on fields: libpq reads back the user name and password byte for byte, the port, and
//   host and database names made of letters, digits, ".", "-" and "_";
// - the error of a string libpq cannot read, after RedactPassword: no quoted piece of it shows four
//   characters in a row of the password (all of it when shorter) that stand nowhere else in the string.
#include <libpq-fe.h>

#include <map>
#include <optional>
#include <string>

#include "db/connection_strings.hpp"
#include "db/postgres/pg_pool.hpp"
#include "fuzz/check.hpp"

namespace {

using talvin::fuzz::Input;
namespace db = talvin::db;

using Options = std::map<std::string, std::string>;

// What libpq reads in `conninfo`: the options that are set, or the error text.
struct Parsed {
  std::optional<Options> options;
  std::string error;
};

Parsed Parse(const std::string& conninfo) {
  Parsed out;
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(conninfo.c_str(), &err);
  if (opts == nullptr) {
    out.error = err ? err : "out of memory";
    PQfreemem(err);
    return out;
  }
  Options set;
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    if (o->val != nullptr) set[o->keyword] = o->val;
  }
  PQconninfoFree(opts);
  out.options = std::move(set);
  return out;
}

bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

bool IsPlainName(std::string_view s) {
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

void CheckEnsureSSLMode(std::string_view text) {
  if (HasNul(text)) return;  // no C string carries it to libpq
  const std::string given(text);
  const Parsed before = Parse(given);
  if (!before.options) return;  // libpq reports it; the text is used as given
  const std::string after_text = db::ensureSSLMode(given);
  const Parsed after = Parse(after_text);
  FUZZ_CHECK(after.options.has_value(), "a readable string became unreadable:", given, "->", after_text,
             after.error);
  Options want = *before.options;
  if (!want.contains("sslmode") && after_text != given) want["sslmode"] = "prefer";
  FUZZ_CHECK(*after.options == want, "the string says something else:", given, "->", after_text);
}

void CheckBuildDSN(Input& in) {
  db::ConnectionParams conn;
  conn.type = "postgres";
  conn.username = in.Text(24);
  const std::string password = in.Text(24);
  conn.host = in.Text(24);
  conn.database = in.Text(24);
  conn.port = in.Byte() * 256 + in.Byte();
  if (HasNul(conn.username) || HasNul(password)) return;  // libpq refuses %00 in any field
  if (!IsPlainName(conn.host) || !IsPlainName(conn.database)) return;
  const std::string dsn = db::buildPostgresDSN(conn, password);
  const Parsed parsed = Parse(dsn);
  FUZZ_CHECK(parsed.options.has_value(), "libpq cannot read", parsed.error);
  const Options& o = *parsed.options;
  auto get = [&](const char* key) { return o.contains(key) ? o.at(key) : std::string(); };
  FUZZ_CHECK(get("user") == conn.username, "user name");
  FUZZ_CHECK(get("password") == (conn.username.empty() ? "" : password), "password");
  FUZZ_CHECK(get("host") == conn.host, "host");
  FUZZ_CHECK(get("dbname") == conn.database, "database");
  FUZZ_CHECK(get("port") == std::to_string(conn.port == 0 ? 5432 : conn.port), "port");
  FUZZ_CHECK(get("sslmode") == "prefer", "sslmode");
}

void CheckRedaction(Input& in) {
  const uint8_t shape = in.Byte() % 3;
  const std::string before = in.Text(24), password = in.Text(24);
  const std::string after(in.Rest());
  if (HasNul(before) || HasNul(password) || HasNul(after)) return;
  // The mask itself must not read as a piece of the password.
  if (password.size() < 3 || password.find("xx") != std::string::npos) return;
  // Quotes in the string can still pair up elsewhere than libpq's around its token: left out.
  if ((before + password + after).find('"') != std::string::npos) return;
  // The password in a URI's user information, in its query, or in key=value form.
  const std::string lead = shape == 0   ? "postgresql://" + before + ":"
                          : shape == 1 ? "postgresql://" + before + "?password="
                                       : before + " password=";
  const std::string conninfo = lead + password + (shape == 0 ? "@" : "") + after;
  const Parsed parsed = Parse(conninfo);
  if (parsed.options) return;
  const std::string shown = db::pg::RedactPassword(parsed.error, conninfo);
  // Any run of four characters of the password (all of it when shorter) that stands nowhere else in the
  // string must not be shown in a quoted piece (libpq quotes the tokens it read; its own words are not).
  const size_t run = std::min<size_t>(4, password.size());
  for (size_t open = shown.find('"'); open != std::string::npos;) {
    const size_t close = shown.find('"', open + 1);
    if (close == std::string::npos) break;
    const std::string_view piece = std::string_view(shown).substr(open + 1, close - open - 1);
    for (size_t i = 0; i + run <= password.size(); ++i) {
      const std::string_view part = std::string_view(password).substr(i, run);
      if (piece.find(part) == std::string_view::npos) continue;
      bool elsewhere = false;
      for (size_t at = conninfo.find(part); at != std::string::npos && !elsewhere; at = conninfo.find(part, at + 1)) {
        elsewhere = at < lead.size() || at + run > lead.size() + password.size();
      }
      FUZZ_CHECK(elsewhere, "a piece of the password is shown:", shown);
    }
    open = shown.find('"', close + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  switch (in.Byte() % 3) {
    case 0: CheckEnsureSSLMode(in.Rest()); break;
    case 1: CheckBuildDSN(in); break;
    default: CheckRedaction(in); break;
  }
  return 0;
}
