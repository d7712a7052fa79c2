// Connection options of the MySQL adapter: a MySQLConfig checked and resolved into what Connector/C needs,
// and the one function that opens a connection with them.
//
// Internal to src/db/mysql/. Stateless functions; the resolved options are plain data, shared read-only by
// the pool's threads.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/result.hpp"
#include "db/mysql/mysql_adapter.hpp"

typedef struct st_mysql MYSQL;

namespace talvin::db::mysql_internal {

enum class TlsMode {
  kClientDefault,  // no TLS option set
  kOff,            // never TLS
  kPreferred,      // TLS when offered, no certificate check; plain otherwise
  kSkipVerify,     // TLS required, no certificate check
  kVerify,         // TLS required, certificate and host checked
};

struct ConnectOptions {
  bool unix_socket = false;
  std::string host;    // tcp; empty means this machine
  unsigned port = 3306;
  std::string socket;  // unix
  std::string user;
  std::string password;
  std::string database;
  TlsMode tls = TlsMode::kClientDefault;

  bool parse_time = false;
  bool local_time = false;          // loc=Local: times read in the machine's zone instead of UTC
  bool columns_with_alias = false;  // column names as "table.column"
  bool check_liveness = true;       // test an idle connection's socket before reusing it

  std::vector<std::string> charsets;  // tried in order after connecting; empty: utf8mb4
  std::string collation;
  unsigned connect_timeout_s = 0;  // 0: none
  unsigned read_timeout_s = 0;
  unsigned write_timeout_s = 0;
  bool compress = false;
  bool client_found_rows = false;
  bool cleartext_passwords = false;
  bool local_infile = false;
  unsigned long max_allowed_packet = 0;  // 0: the client's default
  std::vector<std::pair<std::string, std::string>> attributes;
  // Session system variables: name and value as given; Connect() writes the SET statement.
  std::vector<std::pair<std::string, std::string>> session_variables;
};

// "1", "true", "TRUE", "True" and their false forms; anything else fails with "invalid bool value: %s".
base::Result<bool> ReadBool(std::string_view value);

// The tls parameter's value in its canonical form: "true"/"false" for the bool spellings, "skip-verify"
// and "preferred" in lower case, anything else as given (rejected when the adapter opens).
std::string NormalizeTls(std::string_view value);

// A duration in the form "1.5s", "300ms", "1m30s" ("0" alone too). Fails with
// `time: invalid duration "..."`.
base::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// Checks the configuration and resolves every parameter. The errors name the parameter at fault.
base::Result<ConnectOptions> ResolveOptions(const MySQLConfig& config);

// The value of a session variable as SQL: a plain number or word as it stands, anything else as a quoted
// string literal (`quote` escapes and quotes; a value already written in single quotes is unquoted first).
std::string SessionValueSql(std::string_view value, const std::function<std::string(std::string_view)>& quote);

// mysql_library_init once per process and mysql_thread_init once per thread; every entry point that calls
// the client runs this first.
void EnsureClientLibrary();

// Opens and sets up one connection (TLS, character set, collation, session variables). The returned handle
// belongs to the caller (mysql_close). The handshake runs on the client's non-blocking interface and gives
// up after `timeout` (or the options' own connect time-out, or `ctx`'s deadline, whichever is first), and at
// once when `ctx` ends. Errors carry the client's or server's message, the context's error, or
// "timeout expired: the server did not answer within N ms".
base::Result<MYSQL*> Connect(const ConnectOptions& options, std::chrono::milliseconds timeout,
                             const base::Context& ctx = base::Context::Background());

}  // namespace talvin::db::mysql_internal
