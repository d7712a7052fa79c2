#include "db/factory.hpp"

#include <charconv>

#include "base/format.hpp"
#include "base/log.hpp"
#include "db/mysql/mysql_adapter.hpp"
#include "db/postgres/postgres_adapter.hpp"
#include "db/sqlite/sqlite_adapter.hpp"

namespace talvin::db {
namespace {

base::Result<AdapterPtr> OpenSQLite(const ConnectionParams& conn) {
  const std::string& path = conn.database.empty() ? conn.connection_string : conn.database;
  if (path.empty()) return base::Error("sqlite connection requires a file path (database field)");
  base::Logf("[Factory] connecting to SQLite: {}", path);
  auto adapter = NewSQLiteAdapter(path);
  if (!adapter) {
    base::Logf("[Factory] SQLite connect failed: {}", adapter.error());
    return adapter.error();
  }
  base::Logf("[Factory] SQLite adapter ready");
  return adapter;
}

base::Result<AdapterPtr> OpenPostgres(const base::Context& ctx, const ConnectionParams& conn,
                                      const std::string& password) {
  std::string conn_string;
  if (!conn.connection_string.empty()) {
    conn_string = ensureSSLMode(conn.connection_string);
    base::Logf("[Factory] connecting to Postgres via connection string");
  } else {
    conn_string = buildPostgresDSN(conn, password);
    base::Logf("[Factory] connecting to Postgres: {}:{}/{}", conn.host, conn.port, conn.database);
  }
  auto adapter = NewPostgresAdapter(conn_string, ctx);
  if (!adapter) {
    base::Logf("[Factory] Postgres connect failed: {}", adapter.error());
    return adapter.error();
  }
  base::Logf("[Factory] Postgres adapter ready");
  return adapter;
}

// The user's MySQL string: a URL is taken apart here and its decoded parts go to the client as they are; a
// data source name is read by the client's own parser.
base::Result<AdapterPtr> OpenMySQLFromString(const base::Context& ctx, const std::string& conn_string) {
  const std::string dsn = mysqlURLToDSN(conn_string);
  auto parts = conn_string.find("://") == std::string::npos ? std::nullopt : ParseMySQLURL(conn_string);
  if (!parts) return NewMySQLAdapterFromDSN(dsn, ctx);
  // The query parameters mean what they mean in a data source name, "parseTime=true" first.
  std::string query = "parseTime=true";
  if (!parts->raw_query.empty()) query += "&" + parts->raw_query;
  auto config = ParseMySQLDSN("/?" + query);
  if (!config) return NewMySQLAdapterFromDSN(dsn, ctx);  // the client reports what is wrong with it
  config->net = "tcp";
  config->user = parts->username;
  config->password = parts->password;
  config->host = parts->host;
  int port = 0;
  const auto [end, ec] = std::from_chars(parts->port.data(), parts->port.data() + parts->port.size(), port);
  config->port = ec == std::errc() && end == parts->port.data() + parts->port.size() ? port : -1;
  config->database = parts->database;
  return NewMySQLAdapter(*config, ctx);
}

base::Result<AdapterPtr> OpenMySQL(const base::Context& ctx, const ConnectionParams& conn,
                                   const std::string& password) {
  base::Result<AdapterPtr> adapter = base::Error("");
  if (!conn.connection_string.empty()) {
    base::Logf("[Factory] connecting to MySQL via connection string");
    adapter = OpenMySQLFromString(ctx, conn.connection_string);
  } else {
    base::Logf("[Factory] connecting to MySQL: {}:{}/{}", conn.host, conn.port, conn.database);
    adapter = NewMySQLAdapter(MySQLConfigFromFields(conn, password), ctx);
  }
  if (!adapter) {
    base::Logf("[Factory] MySQL connect failed: {}", adapter.error());
    return adapter.error();
  }
  base::Logf("[Factory] MySQL adapter ready");
  return adapter;
}

}  // namespace

base::Result<AdapterPtr> CreateAdapter(const ConnectionParams& conn, const std::string& password) {
  return CreateAdapter(base::Context::Background(), conn, password);
}

base::Result<AdapterPtr> CreateAdapter(const base::Context& ctx, const ConnectionParams& conn,
                                       const std::string& password) {
  base::Logf("[Factory] CreateAdapter: type={} host={} port={} db={} user={}", base::Quote(conn.type),
             base::Quote(conn.host), conn.port, base::Quote(conn.database), base::Quote(conn.username));
  if (conn.type == "sqlite") return OpenSQLite(conn);
  if (conn.type == "postgres") return OpenPostgres(ctx, conn, password);
  if (conn.type == "mysql") return OpenMySQL(ctx, conn, password);
  base::Logf("[Factory] unsupported type: {}", base::Quote(conn.type));
  return base::Errorf("unsupported database type {}: only postgres, mysql, and sqlite are supported",
                      base::Quote(conn.type));
}

}  // namespace talvin::db
