// Opening the PostgreSQL adapter: connection strings libpq cannot read, servers that cannot be reached,
// wrong passwords, and passwords full of URI delimiters that must reach the server unchanged.
#include <string>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "db/postgres/pg_pool.hpp"
#include "db/postgres/postgres_adapter.hpp"
#include "db/postgres_fixture.hpp"

namespace talvin::db::testing {
namespace {

using base::Context;
using talvin::testing::ClosedLoopbackPort;
using talvin::testing::PercentEncode;
using talvin::testing::PostgresServer;

TEST(PostgresConnectTest, UnreadableConnectionStringFailsBeforeConnecting) {
  struct Case {
    std::string conn;
    std::string error;
    std::string secret;  // must appear nowhere
  };
  const std::vector<Case> cases = {
      {"host=127.0.0.1 bogus_option=1", R"(failed to create postgres pool: invalid connection option "bogus_option")",
       ""},
      {"postgresql://talvin:s3cr%zzet@127.0.0.1:1/chinook",
       R"(failed to create postgres pool: invalid percent-encoded token: "xxxxx")", "s3cr%zzet"},
      {"host=127.0.0.1 password=hunter two", R"(failed to create postgres pool: missing "=" after "xxxxx" in connection info string)",
       "two"},
  };
  for (const Case& c : cases) {
    base::LogCapture log;
    auto adapter = NewPostgresAdapter(c.conn);
    ASSERT_FALSE(adapter.ok()) << c.conn;
    EXPECT_EQ(adapter.error().message(), c.error);
    EXPECT_TRUE(log.Has("[Postgres] creating connection pool"));
    EXPECT_TRUE(log.Contains("[Postgres] failed to create pool: "));
    EXPECT_FALSE(log.Contains("[Postgres] pinging server")) << "nothing is pinged for an unreadable string";
    if (!c.secret.empty()) {
      for (const std::string& line : log.Lines()) EXPECT_EQ(line.find(c.secret), std::string::npos) << line;
    }
  }
}

// Connect errors quote host names and tokens; any of them that may be part of the password is masked.
TEST(PostgresConnectTest, ErrorTextsNeverQuoteThePassword) {
  struct Case {
    std::string message, conn, want;
  } cases[] = {
      // libpq ends the user information at the first "@": the rest of the password becomes the host.
      {R"(could not translate host name "cret@127.0.0.1" to address: Name or service not known)",
       "postgresql://talvin:se@cret@127.0.0.1/chinook",
       R"(could not translate host name "xxxxx" to address: Name or service not known)"},
      {R"(could not translate host name "b@c@db" to address)", "postgres://u:a@b@c@db/x",
       R"(could not translate host name "xxxxx" to address)"},
      {R"(invalid percent-encoded token: "s3cr%zzet")", "postgresql://talvin:s3cr%zzet@127.0.0.1:1/chinook",
       R"(invalid percent-encoded token: "xxxxx")"},
      // A "?" in the password does not end the user information for libpq.
      {R"(invalid percent-encoded token: "s%z?cret")", "postgresql://user:s%z?cret@tt/d",
       R"(invalid percent-encoded token: "xxxxx")"},
      // A "/" in the password ends the user information before it starts: its tail lands in the database name.
      {R"(invalid percent-encoded token: "ss%zz@127.0.0.1/chinook")", "postgresql://talvin:pa/ss%zz@127.0.0.1/chinook",
       R"(invalid percent-encoded token: "xxxxx")"},
      // A short tail after a ":" of the password, glued to the host.
      {R"(invalid percent-encoded token: "x%z@127.0.0.1")", "postgresql://talvin:pa@db:x%z@127.0.0.1/chinook",
       R"(invalid percent-encoded token: "xxxxx")"},
      // ... or glued to a host list's comma.
      {R"(invalid percent-encoded token: ",x%z@127.0.0.1")", "postgresql://talvin:x@db,h:x%z@127.0.0.1/chinook",
       R"(invalid percent-encoded token: "xxxxx")"},
      // A '"' in the password does not end the quoted token.
      {R"(invalid percent-encoded token: "ab"cd%zz")", "postgresql://u:ab\"cd%zz@h/db",
       R"(invalid percent-encoded token: "xxxxx")"},
      // A password given as a URI query parameter.
      {R"(invalid percent-encoded token: "%zzsecret")", "postgresql://h/d?password=%zzsecret",
       R"(invalid percent-encoded token: "xxxxx")"},
      // Quoted pieces that have nothing to do with the password stay.
      {R"(connection to server at "127.0.0.1", port 1 failed)", "postgresql://talvin:se@cret@127.0.0.1:1/chinook",
       R"(connection to server at "127.0.0.1", port 1 failed)"},
      {R"(could not translate host name "db.example" to address)", "postgres://u@db.example/x",
       R"(could not translate host name "db.example" to address)"},
  };
  for (const Case& c : cases) EXPECT_EQ(pg::RedactPassword(c.message, c.conn), c.want) << c.conn;
}

TEST(PostgresConnectTest, UnreachableServerFailsAtThePing) {
  const int port = ClosedLoopbackPort();
  base::LogCapture log;
  auto adapter = NewPostgresAdapter(fmt::format("host=127.0.0.1 port={} user=talvin dbname=chinook", port));
  ASSERT_FALSE(adapter.ok());
  const std::string expected = fmt::format(
      "failed to ping postgres: connection to server at \"127.0.0.1\", port {} failed: Connection refused\n"
      "\tIs the server running on that host and accepting TCP/IP connections?",
      port);
  EXPECT_EQ(adapter.error().message(), expected);
  EXPECT_TRUE(log.Has("[Postgres] creating connection pool"));
  EXPECT_TRUE(log.Has("[Postgres] pinging server"));
  EXPECT_TRUE(log.Has("[Postgres] ping failed: " + expected.substr(std::string("failed to ping postgres: ").size())));
  EXPECT_FALSE(log.Contains("connected OK"));
}

TEST(PostgresConnectTest, WrongPasswordIsRefusedByTheServer) {
  REQUIRE_POSTGRES();
  auto s = PostgresServer();
  base::LogCapture log;
  auto adapter = NewPostgresAdapter(fmt::format("postgresql://{}:not-the-password@{}:{}/{}?sslmode=prefer", s.user,
                                                s.host, s.port, s.database));
  ASSERT_FALSE(adapter.ok());
  EXPECT_EQ(adapter.error().message(),
            fmt::format("failed to ping postgres: connection to server at \"{}\", port {} failed: FATAL:  password "
                        "authentication failed for user \"{}\"",
                        s.host, s.port, s.user));
  EXPECT_FALSE(log.Contains("not-the-password"));
}

TEST(PostgresConnectTest, OpensFromAUriOrKeyValuePairs) {
  REQUIRE_POSTGRES();
  for (const std::string& conn :
       {talvin::testing::PostgresConnInfo() + " sslmode=prefer", talvin::testing::PostgresUri() + "?sslmode=prefer"}) {
    base::LogCapture log;
    auto adapter = NewPostgresAdapter(conn);
    ASSERT_TRUE(adapter.ok()) << adapter.error().message();
    EXPECT_TRUE(log.Has("[Postgres] connected OK"));
    auto db = (*adapter)->Query(Context::Background(), "SELECT current_database() AS db");
    ASSERT_TRUE(db.ok()) << db.error().message();
    EXPECT_EQ(*db->Get(0, "db"), Value(PostgresServer().database));
    base::LogCapture close_log;
    EXPECT_TRUE((*adapter)->Close().ok());
    EXPECT_TRUE(close_log.Has("[Postgres] closing connection pool"));
    auto after = (*adapter)->Query(Context::Background(), "SELECT 1");
    ASSERT_FALSE(after.ok());
    EXPECT_EQ(after.error().message(), "query failed: closed pool");
    EXPECT_TRUE((*adapter)->Close().ok()) << "closing twice is harmless";
  }
}

class PostgresPasswordTest : public PostgresTest {};

// `text` as an SQL escape string literal: E'...' with quote and backslash escaped.
std::string EscapedLiteral(const std::string& text) {
  std::string out = "E'";
  for (char c : text) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// A role whose name and password hold URI delimiters, percent-encoded in the URI's user information, logs in
// with exactly those bytes.
TEST_F(PostgresPasswordTest, DelimitersInUserAndPasswordReachTheServerUnchanged) {
  const std::string role = ScratchName() + "@:/ x";
  const std::string password = "p@ss:/()? %+&=w rd#[]'\\\"";
  MustExec("CREATE ROLE " + adapter_->QuoteIdentifier(role) + " LOGIN PASSWORD " + EscapedLiteral(password));
  auto s = PostgresServer();
  const std::string uri = fmt::format("postgresql://{}:{}@{}:{}/{}", PercentEncode(role), PercentEncode(password),
                                      s.host, s.port, s.database);
  base::LogCapture log;
  auto odd = NewPostgresAdapter(uri);
  base::Result<QueryResult> who = base::Error("not connected");
  if (odd.ok()) {
    who = (*odd)->Query(Context::Background(), "SELECT current_user AS u");
    EXPECT_TRUE((*odd)->Close().ok());
  }
  auto wrong = NewPostgresAdapter(fmt::format("postgresql://{}:{}@{}:{}/{}", PercentEncode(role),
                                              PercentEncode(password + "x"), s.host, s.port, s.database));
  MustExec("DROP ROLE " + adapter_->QuoteIdentifier(role));
  ASSERT_TRUE(odd.ok()) << odd.error().message();
  ASSERT_TRUE(who.ok()) << who.error().message();
  EXPECT_EQ(*who->Get(0, "u"), Value(role));
  EXPECT_FALSE(wrong.ok()) << "one byte more is another password";
  for (const std::string& line : log.Lines()) EXPECT_EQ(line.find(password), std::string::npos) << line;
}

}  // namespace
}  // namespace talvin::db::testing
