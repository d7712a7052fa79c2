// Where the integration tests find the throwaway database servers that scripts/services.sh starts.
//
// The coordinates default to what the script sets up (127.0.0.1, ports 54329 and 33069, user `talvin`,
// password `talvin-test`, database `chinook`); each can be overridden by an environment variable:
// TALVIN_TEST_PG_HOST, TALVIN_TEST_PG_PORT, TALVIN_TEST_PG_USER, TALVIN_TEST_PG_PASSWORD,
// TALVIN_TEST_PG_DATABASE, and the same with MYSQL in place of PG.
//
// A test that needs a server starts with REQUIRE_POSTGRES() or REQUIRE_MYSQL() (in its body or its fixture's
// SetUp). When the server does not answer, the test FAILS (never skips) with a message that says how to
// start the servers. Stateless apart from a cached reachability answer; safe from any thread.
#pragma once

#include <string>

#include <gtest/gtest.h>

namespace talvin::testing {

struct ServerCoordinates {
  std::string host;
  int port = 0;
  std::string user;
  std::string password;
  std::string database;
};

ServerCoordinates PostgresServer();
ServerCoordinates MySQLServer();

// libpq key=value conninfo for the test PostgreSQL server ("host=127.0.0.1 port=54329 user=... ...").
// `database` replaces the default database when not empty.
std::string PostgresConnInfo(const std::string& database = "");

// The same server as a libpq URI, user name and password percent-encoded.
std::string PostgresUri(const std::string& database = "");

// The test MariaDB server as a data source name in the MySQL client's form:
// "talvin:talvin-test@tcp(127.0.0.1:33069)/chinook" (no parameters).
std::string MySQLDsn(const std::string& database = "");

// Success when a TCP connection to the server can be opened; otherwise a failure whose message names the
// server and says "start them with scripts/services.sh start".
::testing::AssertionResult RequirePostgres();
::testing::AssertionResult RequireMySQL();

// Percent-encodes every byte except ASCII letters, digits and "-", "_", ".", "~" (upper-case hex).
std::string PercentEncode(const std::string& text);

// A loopback port nothing listens on: bound once with the kernel's choice, then released.
int ClosedLoopbackPort();

}  // namespace talvin::testing

// Fatal when the server is not reachable: the rest of the test (or, in SetUp, the test body) does not run.
#define REQUIRE_POSTGRES() ASSERT_TRUE(::talvin::testing::RequirePostgres())
#define REQUIRE_MYSQL() ASSERT_TRUE(::talvin::testing::RequireMySQL())
