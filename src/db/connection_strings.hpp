// Connection strings of the factory: the PostgreSQL URI built from a connection's fields, the sslmode
// default for a PostgreSQL string the user typed, and the MySQL data source name in both forms.
//
// The MySQL client receives a MySQLConfig, not a text: a user name or password holding "@", ":", "/", "(",
// ")" or "?" would not survive a round trip through the data source name text, so the fields (or the
// decoded parts of a URL) are filled in directly. The text forms are kept for their documented shape.
//
// Stateless; every function may be called from any thread. None of them logs: the results carry passwords.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/mysql/mysql_adapter.hpp"

namespace talvin::db {

// What the factory reads of a stored connection.
struct ConnectionParams {
  std::string type, host;
  int64_t port = 0;
  std::string database, username, connection_string;
};

// "postgresql://user:password@host:port/database?sslmode=prefer". User name and password are
// percent-encoded byte by byte (everything but ASCII letters, digits and "-", "_", ".", "~", a blank as
// "%20"); host and database are inserted as they are. No user name: no user part, the password is dropped.
// Port 0 means 5432.
std::string buildPostgresDSN(const ConnectionParams& conn, const std::string& password);

// The PostgreSQL string with "sslmode=prefer" added unless it names an sslmode already: after a blank in
// the key=value form, after "?" or "&" in the URI form. A string that libpq reads, and whose other settings
// the addition would change (a trailing backslash, "://" inside a key=value string), is returned as it is.
std::string ensureSSLMode(const std::string& conn_string);

// "user:password@tcp(host:port)/database?tls=preferred&parseTime=true", nothing encoded; the text form of
// MySQLConfigFromFields. Port 0 means 3306.
std::string buildMySQLDSN(const ConnectionParams& conn, const std::string& password);

// The MySQL client's configuration for a connection's fields: the same meaning as buildMySQLDSN, with user
// name and password carried byte for byte.
MySQLConfig MySQLConfigFromFields(const ConnectionParams& conn, const std::string& password);

// A MySQL connection string the user typed, in data source name form: a text without "://" as it is;
// a URL "scheme://user:password@host:port/database?query" as "user:password@tcp(host:port)/database?
// parseTime=true&query" (decoded user name, password and database; the query raw). A URL that does not
// parse is returned unchanged.
std::string mysqlURLToDSN(const std::string& conn_string);

// The parts of a URL as mysqlURLToDSN reads them (decoded, except the query); nullopt when the text has no
// "://" or does not parse as a URL.
struct MySQLURLParts {
  bool has_password = false;
  std::string username, password;
  std::string host;  // without port and brackets
  std::string port;  // digits; "3306" when the URL has none
  std::string database;
  std::string raw_query;
};
std::optional<MySQLURLParts> ParseMySQLURL(std::string_view url);

}  // namespace talvin::db
