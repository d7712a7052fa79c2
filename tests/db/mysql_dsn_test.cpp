// ParseMySQLDSN, and the configuration errors the MySQL adapter reports before it reaches any server.
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "db/mysql/mysql_adapter.hpp"

namespace talvin::db {
namespace {

using Params = std::vector<std::pair<std::string, std::string>>;

// One row of the table below: a DSN and what each parsed field must hold. Rows are filled by
// position and several neighbours are strings, so swapping or inserting a member still compiles in
// places and silently shifts the expectations.
struct DsnCase {
  const char* dsn;
  std::string user, password, net, host;
  int port;
  // The expected tls is the normalised spelling: SKIP-VERIFY in the DSN becomes "skip-verify" and
  // 0 becomes "false". It stays empty when the DSN does not set it.
  std::string socket, database, tls;
  bool parse_time;
  // What is left after tls and parseTime are taken out, decoded and in DSN order.
  Params params;
};

// The rows pin down where a DSN is split. In "u:p:q@w@tcp(h:1)/db" the first colon ends the user
// and the last @ ends the password, which gives "u" and "p:q@w". A plus sign stays a plus in the
// database name but becomes a blank in a parameter value.
TEST(ParseMySQLDSNTest, Forms) {
  const DsnCase cases[] = {
      {"", "", "", "tcp", "127.0.0.1", 3306, "", "", "", false, {}},
      {"/", "", "", "tcp", "127.0.0.1", 3306, "", "", "", false, {}},
      {"/shop", "", "", "tcp", "127.0.0.1", 3306, "", "shop", "", false, {}},
      {"bob@/shop", "bob", "", "tcp", "127.0.0.1", 3306, "", "shop", "", false, {}},
      {"bob:@tcp(db.example.com)/shop", "bob", "", "tcp", "db.example.com", 3306, "", "shop", "", false, {}},
      {"bob:secret@tcp(localhost:5555)/shop?tls=preferred&parseTime=true", "bob", "secret", "tcp", "localhost",
       5555, "", "shop", "preferred", true, {}},
      // The form the factory builds from fields: nothing is encoded, so the password holds the separators.
      {"app:@:/()? %@tcp(127.0.0.1:33069)/chinook?tls=preferred&parseTime=true", "app", "@:/()? %", "tcp",
       "127.0.0.1", 33069, "", "chinook", "preferred", true, {}},
      {"u:p:q@w@tcp(h:1)/db", "u", "p:q@w", "tcp", "h", 1, "", "db", "", false, {}},
      {"u:p@tcp(:3307)/db", "u", "p", "tcp", "", 3307, "", "db", "", false, {}},
      {"u:p@tcp([::1]:3308)/db", "u", "p", "tcp", "::1", 3308, "", "db", "", false, {}},
      {"u:p@tcp([fe80::1])/db", "u", "p", "tcp", "fe80::1", 3306, "", "db", "", false, {}},
      {"u:p@unix(/run/mysqld/mysqld.sock)/db", "u", "p", "unix", "", 3306, "/run/mysqld/mysqld.sock", "db", "",
       false, {}},
      {"u@unix/db", "u", "", "unix", "", 3306, "/tmp/mysql.sock", "db", "", false, {}},
      {"u:p@tcp(h:1)/my%20db%2Fx+y", "u", "p", "tcp", "h", 1, "", "my db/x+y", "", false, {}},
      {"u:p@tcp(h:1)/db?parseTime=1&tls=SKIP-VERIFY", "u", "p", "tcp", "h", 1, "", "db", "skip-verify", true, {}},
      {"u:p@tcp(h:1)/db?tls=0&parseTime=False", "u", "p", "tcp", "h", 1, "", "db", "false", false, {}},
      {"u:p@tcp(h:1)/db?tls=custom", "u", "p", "tcp", "h", 1, "", "db", "custom", false, {}},
      // Other parameters keep their order and are query-decoded ("+" is a blank); a bare word is skipped.
      {"u:p@tcp(h:1)/db?charset=utf8mb4,utf8&sql_mode=%27ANSI%27&flag&note=a+b%26c&empty=", "u", "p", "tcp", "h",
       1, "", "db", "", false,
       {{"charset", "utf8mb4,utf8"}, {"sql_mode", "'ANSI'"}, {"note", "a b&c"}, {"empty", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dsn);
    auto cfg = ParseMySQLDSN(c.dsn);
    // Stops the whole test, since reading the fields of a failed result below would be invalid;
    // later rows then do not run.
    ASSERT_TRUE(cfg.ok()) << cfg.error().message();
    EXPECT_EQ(cfg->user, c.user);
    EXPECT_EQ(cfg->password, c.password);
    EXPECT_EQ(cfg->net, c.net);
    // Rows for unix sockets carry a host and port only to fill the positions; they are not
    // compared.
    if (c.net == "tcp") {
      EXPECT_EQ(cfg->host, c.host);
      EXPECT_EQ(cfg->port, c.port);
    }
    // Compared for both networks: tcp rows must leave it empty, and "u@unix/db" must fall back to
    // /tmp/mysql.sock.
    EXPECT_EQ(cfg->socket, c.socket);
    EXPECT_EQ(cfg->database, c.database);
    EXPECT_EQ(cfg->tls, c.tls);
    EXPECT_EQ(cfg->parse_time, c.parse_time);
    // Vector equality also checks order and count, so "flag" must be absent while "empty=" must
    // remain with an empty value.
    EXPECT_EQ(cfg->params, c.params);
  }
}

// Messages are compared whole because they share no common prefix: a bad database name or boolean
// is reported without "invalid DSN: ". The first row needs its slash, although the empty DSN in
// the test above parses without one.
TEST(ParseMySQLDSNTest, Errors) {
  const std::pair<const char*, const char*> cases[] = {
      {"u:p@tcp(h:1)", "invalid DSN: missing the slash separating the database name"},
      {"u:p@tcp(h:1/db", "invalid DSN: network address not terminated (missing closing brace)"},
      {"u:p@tcp(h:1)x/db", "invalid DSN: did you forget to escape a param value?"},
      {"tcp(h:port)/db", "invalid DSN: invalid port in address \"h:port\""},
      {"tcp(h:70000)/db", "invalid DSN: invalid port in address \"h:70000\""},
      {"tcp(::1:3306)/db", "invalid DSN: invalid address \"::1:3306\" (an IPv6 address needs brackets)"},
      {"udp(h:1)/db", "invalid DSN: unknown network \"udp\""},
      {"/db%zz", "invalid dbname \"db%zz\": invalid URL escape \"%zz\""},
      {"/db?a=1%2", "invalid DSN: parameter a: invalid URL escape \"%2\""},
      {"/db?parseTime=yes", "invalid bool value: yes"},
  };
  for (const auto& [dsn, message] : cases) {
    auto cfg = ParseMySQLDSN(dsn);
    ASSERT_FALSE(cfg.ok()) << dsn;
    EXPECT_EQ(cfg.error().message(), message) << dsn;
  }
}

// Settings that cannot work are refused when the adapter opens, before any connection is tried (the
// address below is never dialled).
TEST(MySQLOpenTest, UnusableSettingsFailToOpen) {
  // Each row holds a DSN and the cause alone; the checks add the prefixes. tls=custom parses in
  // the Forms test and is refused only here, on opening. The last row shows that a parse error is
  // reported the same way.
  const std::pair<const char*, const char*> cases[] = {
      {"u:p@tcp(127.0.0.1:1)/db?tls=custom", "invalid value / unknown config name: custom"},
      {"u:p@tcp(127.0.0.1:1)/db?readTimeout=abc", "invalid DSN parameter readTimeout: time: invalid duration \"abc\""},
      {"u:p@tcp(127.0.0.1:1)/db?timeout=10", "invalid DSN parameter timeout: time: missing unit in duration \"10\""},
      {"u:p@tcp(127.0.0.1:1)/db?writeTimeout=5y",
       "invalid DSN parameter writeTimeout: time: unknown unit \"y\" in duration \"5y\""},
      {"u:p@tcp(127.0.0.1:1)/db?compress=maybe", "invalid DSN parameter compress: invalid bool value: maybe"},
      {"u:p@tcp(127.0.0.1:1)/db?multiStatements=true",
       "invalid DSN parameter multiStatements: only one statement per call is supported"},
      {"u:p@tcp(127.0.0.1:1)/db?loc=Europe%2FParis",
       "invalid DSN parameter loc: unsupported time zone \"Europe/Paris\" (UTC or Local)"},
      {"u:p@tcp(127.0.0.1:1)/db?charset=utf8;DROP", "invalid DSN parameter charset: invalid name \"utf8;DROP\""},
      {"u:p@tcp(127.0.0.1:1)/db?collation=x%20y", "invalid DSN parameter collation: invalid name \"x y\""},
      {"u:p@tcp(127.0.0.1:1)/db?a-b=1", "invalid DSN parameter \"a-b\": not a system variable name"},
      {"u:p@tcp(127.0.0.1:1)/db?maxAllowedPacket=-1", "invalid DSN parameter maxAllowedPacket: invalid number \"-1\""},
      {"u:p@tcp(127.0.0.1:1)/db?connectionAttributes=novalue",
       "invalid DSN parameter connectionAttributes: \"novalue\" is not key:value"},
      {"u:p@tcp(127.0.0.1:1)", "invalid DSN: missing the slash separating the database name"},
  };
  for (const auto& [dsn, cause] : cases) {
    SCOPED_TRACE(dsn);
    // Created anew for each row and before the open, so that it holds the lines of this attempt
    // only.
    base::LogCapture log;
    auto adapter = NewMySQLAdapterFromDSN(dsn);
    ASSERT_FALSE(adapter.ok());
    EXPECT_EQ(adapter.error().message(), std::string("failed to open mysql connection: ") + cause);
    // The full list is compared, so one extra log line fails the row. The log carries the bare
    // cause, without the prefix the returned error has.
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{"[MySQL] opening connection",
                                                     std::string("[MySQL] open failed: ") + cause}));
  }
}

// The error prefix tells how far the open got: a refused setting gives "failed to open mysql
// connection: ", an accepted one gets as far as "failed to ping mysql: ". "0" passes without a
// unit, whereas "10" is refused in the test above.
TEST(MySQLOpenTest, DurationForms) {
  // Accepted forms open far enough to try the (closed) address; the failure then comes from the ping.
  for (const char* value : {"0", "1.5s", "300ms", "1m30s", "2h", "10us"}) {
    SCOPED_TRACE(value);
    MySQLConfig config;
    config.host = "127.0.0.1";
    // The test depends on no MySQL server answering on this port; a successful open would fail it.
    config.port = 1;
    // Setting the fields directly bypasses the DSN parser, and using the value twice checks both
    // parameters in one open.
    config.params = {{"timeout", value}, {"readTimeout", value}};
    auto adapter = NewMySQLAdapter(config);
    ASSERT_FALSE(adapter.ok());
    // Only the prefix is compared, because the rest depends on how the connection attempt fails,
    // which may differ between a 10us and a 2h time-out.
    EXPECT_TRUE(adapter.error().message().starts_with("failed to ping mysql: ")) << adapter.error().message();
  }
}

}  // namespace
}  // namespace talvin::db
