// The MySQL and SQLite connection-string readers: the data source name parser and the resolution of its
// parameters, the URL reader behind mysqlURLToDSN, and the SQLite path with its settings.
//
// The first byte picks the check:
// - any text as a data source name: parses or fails with "invalid DSN..." text; what parses resolves (or
//   fails) without crashing, and a session variable that reaches SQL is a plain name whose value is a
//   plain number, a plain word or a quoted literal;
// - any text as a URL: read or refused; a port read is digits only, and mysqlURLToDSN never fails;
// - fields made into a URL, every part percent-encoded: the URL reads back as exactly those fields, and
//   its data source name form reads back as the same fields where that form can carry them;
// - fields made into a data source name by buildMySQLDSN: it reads back as MySQLConfigFromFields gives them,
//   when the fields hold none of the separators the form cannot carry;
// - any text as a SQLite path: its journal mode and synchronous setting (written into PRAGMA statements)
//   are one of SQLite's own words, a plain path keeps no "?" part, and a busy time-out is not negative.
#include <algorithm>
#include <cstdio>
#include <string>

#include "db/connection_strings.hpp"
#include "db/mysql/mysql_adapter.hpp"
#include "db/mysql/mysql_options.hpp"
#include "db/sqlite/sqlite_pool.hpp"
#include "fuzz/check.hpp"

namespace {

using talvin::fuzz::Input;
namespace db = talvin::db;

bool IsIn(std::string_view s, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (s == w) return true;
  }
  return false;
}

bool OnlyOf(std::string_view s, std::string_view allowed_punct) {
  for (char c : s) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && allowed_punct.find(c) == std::string_view::npos) return false;
  }
  return true;
}

bool HasAny(std::string_view s, std::string_view bytes) { return s.find_first_of(bytes) != std::string_view::npos; }

std::string PercentEncodeAll(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (OnlyOf(std::string_view(reinterpret_cast<const char*>(&c), 1), "-_.~")) {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

void CheckDsnText(std::string_view text) {
  auto config = db::ParseMySQLDSN(text);
  if (!config) {
    FUZZ_CHECK(config.error().message().starts_with("invalid"), config.error().message());
    return;
  }
  if (config->net == "tcp") FUZZ_CHECK(config->port >= 0 && config->port <= 65535, "port out of range");
  FUZZ_CHECK(config->net == "tcp" || config->net == "unix", config->net);
  auto options = db::mysql_internal::ResolveOptions(*config);
  if (!options) return;
  const auto quote = [](std::string_view v) { return "<quoted " + std::to_string(v.size()) + ">"; };
  for (const auto& [name, value] : options->session_variables) {
    FUZZ_CHECK(!name.empty() && OnlyOf(name, "_"), "session variable name:", name);
    const std::string sql = db::mysql_internal::SessionValueSql(value, quote);
    FUZZ_CHECK(sql.starts_with("<quoted ") || OnlyOf(sql, "_.-"), "unquoted session value:", sql);
  }
  for (const std::string& charset : options->charsets) FUZZ_CHECK(OnlyOf(charset, "_"), charset);
  FUZZ_CHECK(OnlyOf(options->collation, "_"), options->collation);
}

void CheckUrlText(std::string_view text) {
  const std::string dsn = db::mysqlURLToDSN(std::string(text));
  auto parts = db::ParseMySQLURL(text);
  if (!parts) {
    FUZZ_CHECK(dsn == text, "a URL that does not parse changed:", dsn);
    return;
  }
  FUZZ_CHECK(!parts->port.empty() && OnlyOf(parts->port, ""), "port:", parts->port);
}

void CheckUrlRoundTrip(Input& in) {
  const std::string user = in.Text(20), password = in.Text(20), host = in.Text(20), database = in.Text(20);
  const uint8_t shape = in.Byte();
  const bool with_password = shape & 1;
  const std::string port = shape & 2 ? std::to_string(in.Byte() * 256 + in.Byte()) : "";
  std::string query = std::string(in.Rest());
  query.erase(std::remove_if(query.begin(), query.end(),
                             [](char c) { return c == '#' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }),
              query.end());

  std::string url = "mysql://";
  if (!user.empty() || with_password) {
    url += PercentEncodeAll(user);
    if (with_password) url += ":" + PercentEncodeAll(password);
    url += "@";
  }
  url += PercentEncodeAll(host);
  if (!port.empty()) url += ":" + port;
  url += "/" + PercentEncodeAll(database);
  if (!query.empty()) url += "?" + query;

  auto parts = db::ParseMySQLURL(url);
  FUZZ_CHECK(parts.has_value(), "an encoded URL was refused:", url);
  FUZZ_CHECK(parts->username == user, url);
  FUZZ_CHECK(parts->has_password == with_password, url);
  if (with_password) FUZZ_CHECK(parts->password == password, url);
  FUZZ_CHECK(parts->host == host, url);
  FUZZ_CHECK(parts->port == (port.empty() ? "3306" : port), url);
  FUZZ_CHECK(parts->database == database, url);
  FUZZ_CHECK(parts->raw_query == query, url);

  // The text form carries decoded fields without encoding: it reads back where they hold no separator.
  if (!query.empty() || HasAny(user, ":") || HasAny(host, "@()/:[") || HasAny(database, "/?%")) return;
  const std::string dsn = db::mysqlURLToDSN(url);
  auto config = db::ParseMySQLDSN(dsn);
  FUZZ_CHECK(config.ok(), dsn, config.error().message());
  if (with_password || !user.empty()) FUZZ_CHECK(config->user == user, dsn);
  FUZZ_CHECK(config->password == (with_password ? password : ""), dsn);
  FUZZ_CHECK(config->host == host, dsn);
  FUZZ_CHECK(config->port == (port.empty() ? 3306 : std::stoi(port)), dsn);
  FUZZ_CHECK(config->database == database, dsn);
}

void CheckDsnRoundTrip(Input& in) {
  db::ConnectionParams conn;
  conn.type = "mysql";
  conn.username = in.Text(20);
  const std::string password = in.Text(20);
  conn.host = in.Text(20);
  conn.database = in.Text(20);
  conn.port = in.Byte() * 256 + in.Byte();
  if (HasAny(conn.username, ":") || HasAny(conn.host, "@()/:[") || HasAny(conn.database, "/?%")) return;
  const std::string dsn = db::buildMySQLDSN(conn, password);
  const db::MySQLConfig want = db::MySQLConfigFromFields(conn, password);
  auto got = db::ParseMySQLDSN(dsn);
  FUZZ_CHECK(got.ok(), dsn, got.error().message());
  FUZZ_CHECK(got->user == want.user && got->password == want.password, dsn);
  FUZZ_CHECK(got->host == want.host && got->port == want.port && got->database == want.database, dsn);
  FUZZ_CHECK(got->tls == want.tls && got->parse_time == want.parse_time, dsn);
}

void CheckSqlitePath(std::string_view text) {
  auto options = db::ParseSqlitePath(std::string(text));
  if (!options) {
    FUZZ_CHECK(options.error().message().starts_with("invalid "), options.error().message());
    return;
  }
  FUZZ_CHECK(options->journal_mode.empty() ||
                 IsIn(options->journal_mode, {"DELETE", "TRUNCATE", "PERSIST", "MEMORY", "WAL", "OFF"}),
             options->journal_mode);
  FUZZ_CHECK(options->synchronous.empty() ||
                 IsIn(options->synchronous, {"0", "OFF", "1", "NORMAL", "2", "FULL", "3", "EXTRA"}),
             options->synchronous);
  FUZZ_CHECK(options->busy_timeout_ms >= 0, "negative busy time-out");
  if (!text.starts_with("file:")) {
    FUZZ_CHECK(options->filename == text.substr(0, text.find('?')), options->filename);
  } else {
    FUZZ_CHECK(options->filename == text, "a URI path was changed:", options->filename);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  switch (in.Byte() % 5) {
    case 0: CheckDsnText(in.Rest()); break;
    case 1: CheckUrlText(in.Rest()); break;
    case 2: CheckUrlRoundTrip(in); break;
    case 3: CheckDsnRoundTrip(in); break;
    default: CheckSqlitePath(in.Rest()); break;
  }
  return 0;
}
