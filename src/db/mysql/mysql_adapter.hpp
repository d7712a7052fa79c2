// MySQLAdapter: the DatabaseAdapter for MySQL and MariaDB servers, on MariaDB Connector/C.
//
// A connection is described by MySQLConfig, built either field by field (the factory does this for a stored
// connection, so every byte of a password reaches the server unchanged) or by ParseMySQLDSN from a data
// source name in the MySQL client's form "[user[:password]@][net[(addr)]]/dbname[?param=value&...]".
//
// The adapter keeps a pool of connections opened on demand (at most two idle ones are kept). Statements
// without parameters use the text protocol; statements with "?" parameters are prepared. Query and Exec
// honour their context: when it is cancelled or its deadline passes, "KILL QUERY" is sent from a side
// connection, the call fails with the context's error, and the connection goes back to the pool.
// Close() refuses new calls, kills running statements and closes idle connections; connections in use
// close when their statement returns.
//
// Thread-safe: one adapter serves any number of threads at once. Depends on base/ and db/ only.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/result.hpp"
#include "db/adapter.hpp"

namespace talvin::db {

struct MySQLConfig {
  std::string user;
  std::string password;
  std::string net = "tcp";        // "tcp" or "unix"
  std::string host = "127.0.0.1";  // tcp: host name or address; empty means this machine
  int port = 3306;                 // tcp
  std::string socket;              // unix: path of the server's socket
  std::string database;
  // "preferred" (TLS when the server offers it, no certificate check), "true" (TLS required, certificate
  // checked), "skip-verify" (TLS required, no check), "false" (never TLS); empty: the client's default.
  std::string tls;
  // DATE, DATETIME and TIMESTAMP values as times (in UTC unless loc=Local) instead of text.
  bool parse_time = false;
  // Every other parameter, decoded, in the order given. Known ones (charset, collation, loc, timeout,
  // readTimeout, writeTimeout, compress, clientFoundRows, columnsWithAlias, maxAllowedPacket,
  // connectionAttributes, allowCleartextPasswords, allowAllFiles, multiStatements and a few that need no
  // action here) are applied to the client; any other name=value is set as a session system variable on
  // every new connection.
  std::vector<std::pair<std::string, std::string>> params;
};

// Parses a data source name. The user name ends at the first ":", the password runs to the last "@"
// before the network part; the database name is path-decoded and parameter values are query-decoded.
// Only the form is checked here; parameter values are checked when the adapter opens.
base::Result<MySQLConfig> ParseMySQLDSN(std::string_view dsn);

namespace mysql_internal {
class ConnectionPool;
}

class MySQLAdapter : public DatabaseAdapter {
 public:
  explicit MySQLAdapter(std::shared_ptr<mysql_internal::ConnectionPool> db);
  ~MySQLAdapter() override;

  base::Status Close() override;
  std::string EnsureLimit(std::string_view sql, int64_t limit) override;
  base::Result<ExecResult> Exec(const base::Context& ctx, std::string_view sql,
                                const std::vector<Value>& params = {}) override;
  SqlWithParams GetSchemaSql(std::string_view table) override;
  std::string ListTablesSql() override;
  base::Result<QueryResult> Query(const base::Context& ctx, std::string_view sql,
                                  const std::vector<Value>& params = {}, const QueryOptions& options = {}) override;
  std::string QuoteIdentifier(std::string_view name) override;

 private:
  std::shared_ptr<mysql_internal::ConnectionPool> db_;
};

// Opens an adapter and pings the server once (a connection is made and kept idle). Every connection, this
// first one included, gives up after `connect_timeout` (or the configuration's shorter time-out); the end of
// `ctx` stops the first one within a few milliseconds.
// Errors: "failed to open mysql connection: ..." for a configuration that cannot be used,
// "failed to ping mysql: ..." when the server cannot be reached, does not answer in time, refuses the login,
// or `ctx` ended.
base::Result<AdapterPtr> NewMySQLAdapter(const MySQLConfig& config,
                                         const base::Context& ctx = base::Context::Background(),
                                         std::chrono::milliseconds connect_timeout = kConnectTimeout);

// The same from a data source name; a name that does not parse fails with
// "failed to open mysql connection: ...".
base::Result<AdapterPtr> NewMySQLAdapterFromDSN(std::string_view dsn,
                                                const base::Context& ctx = base::Context::Background());

}  // namespace talvin::db
