/*
 * Drives CreateAdapter from connection parameters to a working adapter or a refusal, and checks
 * the error text and the log lines captured on the way. The refusal and SQLite cases need at most
 * a temporary directory, while the Postgres and MySQL cases begin with a REQUIRE macro and take
 * host, port and credentials from the test support helpers. A log capture has to exist before the
 * CreateAdapter call whose lines it is to hold. Where a test needs its own role, user or database,
 * an admin adapter creates it first and drops it last, after the adapter under test has been
 * closed.
 */
#include "db/factory.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "base/format.hpp"
#include "base/log.hpp"
#include "base/uuid.hpp"
#include "db/mysql/mysql_adapter.hpp"
#include "db/postgres/postgres_adapter.hpp"
#include "support/servers.hpp"
#include "support/temp_home.hpp"

namespace talvin::db {
namespace {

using base::Context;
using talvin::testing::MySQLServer;
using talvin::testing::PercentEncode;
using talvin::testing::PostgresServer;

// Every byte that a naive connection string would get wrong: URI and DSN delimiters, a blank, a plus sign,
// a percent sign, quotes and a non-ASCII letter.
const std::string kTrickyPassword = "p@ss:w/o(r)d? x+%&#=\"é";

// The password has no place here, because CreateAdapter takes it as a separate argument. Host,
// database and user are all strings, so two swapped arguments would still compile. Leaving out the
// connection string makes the factory work from the single fields.
ConnectionParams Params(std::string type, std::string host, int64_t port, std::string database, std::string user,
                        std::string connection_string = "") {
  return ConnectionParams{std::move(type), std::move(host), port, std::move(database), std::move(user),
                          std::move(connection_string)};
}

// A role or user name no other test run uses, with a colon and an at-sign in it.
std::string TrickyUserName() {
  // Eight hex digits keep the name short, as in tal:vin@1a2b3c4d. If no UUID can be made, the run
  // goes on with the fixed name tal:vin@00000000.
  std::string id = base::NewUUID().value_or("00000000-0000-4000-8000-000000000000").substr(0, 8);
  return "tal:vin@" + id;
}

// Answers one query through the adapter, proving the login worked.
void ExpectAnswers(const AdapterPtr& adapter) {
  // A failing ASSERT leaves only this helper, not the test that called it, so the caller carries
  // on to its next line.
  auto r = adapter->Query(Context::Background(), "SELECT 1 AS one");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->row_count, 1);
}

// Searches for the secret both as it is and percent-encoded, because a password taken from a URL
// could reach the log in either form. The secret must not be empty: find("") matches at position 0
// and would fail every line.
void ExpectNoLineHolds(const base::LogCapture& log, const std::string& secret) {
  for (const std::string& line : log.Lines()) {
    EXPECT_EQ(line.find(secret), std::string::npos) << line;
    EXPECT_EQ(line.find(PercentEncode(secret)), std::string::npos) << line;
  }
}

TEST(CreateAdapterTest, UnsupportedTypesAreRefusedWithTheTypeQuoted) {
  // The match is exact, so a different letter case is enough to be refused, and so is an empty
  // type. The last entry holds a quote and a newline, which makes the quoting in the message and
  // in both log lines matter.
  for (const std::string type : {"SQLite", "Postgres", "oracle", "", "my\"sql\n"}) {
    base::LogCapture log;
    auto r = CreateAdapter(Params(type, "h", 1, "d", "u"), "pw");
    ASSERT_FALSE(r.ok()) << type;
    const std::string quoted = base::Quote(type);
    EXPECT_EQ(r.error().message(),
              "unsupported database type " + quoted + ": only postgres, mysql, and sqlite are supported");
    EXPECT_TRUE(log.Has("[Factory] CreateAdapter: type=" + quoted + " host=\"h\" port=1 db=\"d\" user=\"u\""));
    EXPECT_TRUE(log.Has("[Factory] unsupported type: " + quoted));
  }
}

// The blocks go through the choice of path in turn: no path at all, both given, only the
// connection string, and a path that cannot be opened. The temporary directory is declared outside
// them so that it outlives every adapter.
TEST(CreateAdapterTest, SqlitePathFromDatabaseOrConnectionString) {
  talvin::testing::TempDir dir;
  {
    base::LogCapture log;
    // A host and a port are present but do not stand in for the path, so this still fails.
    auto r = CreateAdapter(Params("sqlite", "ignored", 9, "", "", ""), "pw");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "sqlite connection requires a file path (database field)");
  }
  {
    base::LogCapture log;
    const std::string path = dir.Join("from_database.db");
    // With both paths given, the file that exists afterwards tells which one was used: the
    // database field wins over the connection string.
    auto r = CreateAdapter(Params("sqlite", "", 0, path, "", dir.Join("not_this.db")), "");
    ASSERT_TRUE(r.ok()) << r.error().message();
    ExpectAnswers(*r);
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_FALSE(std::filesystem::exists(dir.Join("not_this.db")));
    EXPECT_TRUE(log.Has("[Factory] connecting to SQLite: " + path));
    EXPECT_TRUE(log.Has("[Factory] SQLite adapter ready"));
    ASSERT_TRUE((*r)->Close().ok());
  }
  {
    const std::string path = dir.Join("from_string.db");
    auto r = CreateAdapter(Params("sqlite", "", 0, "", "", path), "");
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_TRUE(std::filesystem::exists(path));
    ASSERT_TRUE((*r)->Close().ok());
  }
  {
    base::LogCapture log;
    // The directory "missing" is never created, and SQLite makes files but not directories. The
    // failure shows up in the ping, and the log repeats the whole error message.
    auto r = CreateAdapter(Params("sqlite", "", 0, dir.Join("missing/x.db"), ""), "");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "failed to ping sqlite: unable to open database file");
    EXPECT_TRUE(log.Has("[Factory] SQLite connect failed: failed to ping sqlite: unable to open database file"));
  }
}

TEST(CreateAdapterTest, PostgresFromFieldsAndFromConnectionStrings) {
  REQUIRE_POSTGRES();
  const auto pg = PostgresServer();
  base::LogCapture log;
  auto fields = CreateAdapter(Params("postgres", pg.host, pg.port, pg.database, pg.user), pg.password);
  ASSERT_TRUE(fields.ok()) << fields.error().message();
  ExpectAnswers(*fields);
  EXPECT_TRUE(log.Has(fmt::format("[Factory] connecting to Postgres: {}:{}/{}", pg.host, pg.port, pg.database)));
  EXPECT_TRUE(log.Has("[Factory] Postgres adapter ready"));
  ASSERT_TRUE((*fields)->Close().ok());

  // A connection string wins over the fields and brings its own credentials; it is never logged.
  for (const std::string& conn_string : {talvin::testing::PostgresConnInfo(), talvin::testing::PostgresUri()}) {
    // Cleared on each pass, so that a line left by the previous adapter cannot satisfy the checks
    // below.
    log.Clear();
    // Every field and the password are wrong on purpose, and names under .invalid never resolve.
    // The login can succeed only if host, database and credentials all come from the connection
    // string.
    auto r = CreateAdapter(Params("postgres", "nowhere.invalid", 1, "nodb", "nobody", conn_string), "wrong");
    ASSERT_TRUE(r.ok()) << r.error().message();
    ExpectAnswers(*r);
    EXPECT_TRUE(log.Has("[Factory] connecting to Postgres via connection string"));
    ExpectNoLineHolds(log, pg.password);
    ASSERT_TRUE((*r)->Close().ok());
  }

  log.Clear();
  // This needs a server that checks passwords for this user; under trust authentication the login
  // would succeed.
  auto refused = CreateAdapter(Params("postgres", pg.host, pg.port, pg.database, pg.user), "not-the-password");
  ASSERT_FALSE(refused.ok());
  // rfind with start position 0 can match only at the very beginning, so it returns 0 for this
  // prefix and npos otherwise. The text after the prefix is left open.
  EXPECT_EQ(refused.error().message().rfind("failed to ping postgres: ", 0), 0u) << refused.error().message();
  EXPECT_TRUE(log.Has("[Factory] Postgres connect failed: " + refused.error().message()));
  ExpectNoLineHolds(log, "not-the-password");
}

TEST(CreateAdapterTest, PostgresUserAndPasswordReachTheServerUnchanged) {
  REQUIRE_POSTGRES();
  const auto pg = PostgresServer();
  auto admin = CreateAdapter(Params("postgres", pg.host, pg.port, pg.database, pg.user), pg.password);
  ASSERT_TRUE(admin.ok()) << admin.error().message();
  const std::string role = TrickyUserName();
  // The colon and the at-sign make the role name invalid as a bare identifier, so CREATE ROLE and
  // DROP ROLE both use the quoted form. The password has a double quote but no single quote, so a
  // plain literal holds it.
  const std::string quoted_role = (*admin)->QuoteIdentifier(role);
  auto made = (*admin)->Exec(Context::Background(),
                             "CREATE ROLE " + quoted_role + " LOGIN PASSWORD '" + kTrickyPassword + "'");
  ASSERT_TRUE(made.ok()) << made.error().message();

  // The capture starts after CREATE ROLE, whose text contains the password, so the search below
  // covers the login and its query alone.
  base::LogCapture log;
  auto login = CreateAdapter(Params("postgres", pg.host, pg.port, pg.database, role), kTrickyPassword);
  // EXPECT with an if, rather than ASSERT, lets a refused login still reach the DROP ROLE below.
  EXPECT_TRUE(login.ok()) << login.error().message();
  if (login.ok()) {
    auto who = (*login)->Query(Context::Background(), "SELECT current_user AS who");
    ASSERT_TRUE(who.ok()) << who.error().message();
    EXPECT_EQ(*who->Get(0, "who"), Value(role));
    ASSERT_TRUE((*login)->Close().ok());
  }
  ExpectNoLineHolds(log, kTrickyPassword);
  ASSERT_TRUE((*admin)->Exec(Context::Background(), "DROP ROLE " + quoted_role).ok());
  ASSERT_TRUE((*admin)->Close().ok());
}

// A database name holding URI delimiters names that database and nothing else: its "?" and "&" add no
// settings (here it would turn TLS off and send the login elsewhere), its "/" and "#" end nothing early.
TEST(CreateAdapterTest, PostgresDatabaseNameWithDelimitersOpensThatDatabase) {
  REQUIRE_POSTGRES();
  const auto pg = PostgresServer();
  auto admin = CreateAdapter(Params("postgres", pg.host, pg.port, pg.database, pg.user), pg.password);
  ASSERT_TRUE(admin.ok()) << admin.error().message();
  const std::string id = base::NewUUID().value_or("00000000-0000-4000-8000-000000000000").substr(0, 8);
  // With an eight-digit id this is 57 bytes, under the 63 that Postgres keeps of an identifier; a
  // longer name would be cut and the comparison below would fail. The %41 would turn into "A" if
  // the name were decoded once too often.
  const std::string name = "harden " + id + "?sslmode=disable&host=nowhere.invalid/#%41";
  const std::string quoted = (*admin)->QuoteIdentifier(name);
  auto made = (*admin)->Exec(Context::Background(), "CREATE DATABASE " + quoted);
  ASSERT_TRUE(made.ok()) << made.error().message();

  auto opened = CreateAdapter(Params("postgres", pg.host, pg.port, name, pg.user), pg.password);
  EXPECT_TRUE(opened.ok()) << opened.error().message();
  if (opened.ok()) {
    auto db = (*opened)->Query(Context::Background(), "SELECT current_database() AS db");
    EXPECT_TRUE(db.ok()) << db.error().message();
    if (db.ok()) EXPECT_EQ(*db->Get(0, "db"), Value(name));
    // Closed before the drop, because Postgres refuses to drop a database that still has sessions.
    EXPECT_TRUE((*opened)->Close().ok());
  }
  EXPECT_TRUE((*admin)->Exec(Context::Background(), "DROP DATABASE " + quoted).ok());
  ASSERT_TRUE((*admin)->Close().ok());
}

TEST(CreateAdapterTest, MySqlFromFieldsDataSourceNameAndUrl) {
  REQUIRE_MYSQL();
  const auto my = MySQLServer();
  base::LogCapture log;
  auto fields = CreateAdapter(Params("mysql", my.host, my.port, my.database, my.user), my.password);
  ASSERT_TRUE(fields.ok()) << fields.error().message();
  ExpectAnswers(*fields);
  EXPECT_TRUE(log.Has(fmt::format("[Factory] connecting to MySQL: {}:{}/{}", my.host, my.port, my.database)));
  EXPECT_TRUE(log.Has("[Factory] MySQL adapter ready"));
  ASSERT_TRUE((*fields)->Close().ok());

  // User and password are encoded because a raw ":" or "@" in them would read as a URL delimiter.
  const std::string url = fmt::format("mysql://{}:{}@{}:{}/{}?timeout=5s", PercentEncode(my.user),
                                      PercentEncode(my.password), my.host, my.port, my.database);
  for (const std::string& conn_string : {talvin::testing::MySQLDsn(), url}) {
    log.Clear();
    auto r = CreateAdapter(Params("mysql", "nowhere.invalid", 1, "nodb", "nobody", conn_string), "wrong");
    ASSERT_TRUE(r.ok()) << conn_string << ": " << r.error().message();
    ExpectAnswers(*r);
    // parseTime=true is in force: a DATETIME comes back as a time value.
    auto t = (*r)->Query(Context::Background(), "SELECT CAST('2024-10-01 09:15:00' AS DATETIME) AS t");
    ASSERT_TRUE(t.ok()) << t.error().message();
    // The URL sets only a timeout, so a time value here shows that parseTime is supplied without
    // being asked for. The data source name only has to answer the query.
    if (conn_string == url) {
      EXPECT_TRUE(t->Get(0, "t")->Is<Time>()) << t->Get(0, "t")->ToString();
    }
    EXPECT_TRUE(log.Has("[Factory] connecting to MySQL via connection string"));
    ExpectNoLineHolds(log, my.password);
    ASSERT_TRUE((*r)->Close().ok());
  }

  log.Clear();
  auto refused = CreateAdapter(Params("mysql", my.host, my.port, my.database, my.user), "not-the-password");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message().rfind("failed to ping mysql: ", 0), 0u) << refused.error().message();
  EXPECT_TRUE(log.Has("[Factory] MySQL connect failed: " + refused.error().message()));
}

TEST(CreateAdapterTest, MySqlUserAndPasswordReachTheServerUnchanged) {
  REQUIRE_MYSQL();
  const auto my = MySQLServer();
  auto admin = CreateAdapter(Params("mysql", my.host, my.port, my.database, my.user), my.password);
  ASSERT_TRUE(admin.ok()) << admin.error().message();
  const std::string user = TrickyUserName();
  // Neither name nor password holds a quote or a backslash, so plain literals carry them.
  auto made = (*admin)->Exec(Context::Background(),
                             "CREATE USER '" + user + "'@'%' IDENTIFIED BY '" + kTrickyPassword + "'");
  ASSERT_TRUE(made.ok()) << made.error().message();
  // Without a privilege on the database, the server would refuse the new user when the login names
  // it as the default database.
  auto granted = (*admin)->Exec(Context::Background(),
                                "GRANT SELECT ON `" + my.database + "`.* TO '" + user + "'@'%'");
  ASSERT_TRUE(granted.ok()) << granted.error().message();

  // Started after CREATE USER, because Exec logs its SQL text and that text contains the password.
  base::LogCapture log;
  auto by_fields = CreateAdapter(Params("mysql", my.host, my.port, my.database, user), kTrickyPassword);
  EXPECT_TRUE(by_fields.ok()) << by_fields.error().message();
  if (by_fields.ok()) {
    // CURRENT_USER() appends the host, as in tal:vin@1a2b3c4d@%. Keeping everything before the
    // second "@" gives back the user name with its own "@" intact.
    auto who = (*by_fields)->Query(Context::Background(), "SELECT SUBSTRING_INDEX(CURRENT_USER(), '@', 2) AS who");
    ASSERT_TRUE(who.ok()) << who.error().message();
    EXPECT_EQ(*who->Get(0, "who"), Value(user));
    ASSERT_TRUE((*by_fields)->Close().ok());
  }
  const std::string url = fmt::format("mysql://{}:{}@{}:{}/{}", PercentEncode(user), PercentEncode(kTrickyPassword),
                                      my.host, my.port, my.database);
  // All other fields are empty or 0, so the URL alone has to supply the whole login.
  auto by_url = CreateAdapter(Params("mysql", "", 0, "", "", url), "");
  EXPECT_TRUE(by_url.ok()) << by_url.error().message();
  if (by_url.ok()) {
    ASSERT_TRUE((*by_url)->Close().ok());
  }
  ExpectNoLineHolds(log, kTrickyPassword);

  ASSERT_TRUE((*admin)->Exec(Context::Background(), "DROP USER '" + user + "'@'%'").ok());
  ASSERT_TRUE((*admin)->Close().ok());
}

}  // namespace
}  // namespace talvin::db
