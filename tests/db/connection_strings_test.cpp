#include "db/connection_strings.hpp"

#include <libpq-fe.h>

#include <map>

#include <gtest/gtest.h>

namespace talvin::db {
namespace {

ConnectionParams Fields(std::string host, int64_t port, std::string database, std::string user) {
  ConnectionParams p;
  p.host = std::move(host);
  p.port = port;
  p.database = std::move(database);
  p.username = std::move(user);
  return p;
}

TEST(BuildPostgresDsnTest, EncodesEveryFieldByteForByte) {
  struct Case {
    const char* name;
    ConnectionParams conn;
    std::string password;
    std::string want;
  };
  const Case cases[] = {
      {"plain", Fields("db.example.com", 5433, "shop", "alice"), "secret",
       "postgresql://alice:secret@db.example.com:5433/shop?sslmode=prefer"},
      {"port 0 is 5432", Fields("h", 0, "d", "u"), "p", "postgresql://u:p@h:5432/d?sslmode=prefer"},
      {"at slash colon", Fields("h", 5432, "d", "u"), "a@b/c:d", "postgresql://u:a%40b%2Fc%3Ad@h:5432/d?sslmode=prefer"},
      {"unreserved kept", Fields("h", 5432, "d", "u"), "aZ09-_.~", "postgresql://u:aZ09-_.~@h:5432/d?sslmode=prefer"},
      {"space plus percent and the rest", Fields("h", 5432, "d", "u"), "a b+c%d?e#f&g=h'i\"(j)",
       "postgresql://u:a%20b%2Bc%25d%3Fe%23f%26g%3Dh%27i%22%28j%29@h:5432/d?sslmode=prefer"},
      {"non-ASCII bytes", Fields("h", 5432, "d", "u"), "pä\xff", "postgresql://u:p%C3%A4%FF@h:5432/d?sslmode=prefer"},
      {"user name encoded too", Fields("h", 5432, "d", "dom\\user@corp"), "",
       "postgresql://dom%5Cuser%40corp@h:5432/d?sslmode=prefer"},
      {"no user drops the password", Fields("h", 5432, "d", ""), "secret", "postgresql://h:5432/d?sslmode=prefer"},
      {"host and database encoded", Fields("my host", 1, "a/b?c", "u"), "",
       "postgresql://u@my%20host:1/a%2Fb%3Fc?sslmode=prefer"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(buildPostgresDSN(c.conn, c.password), c.want) << c.name;
  }
}

// libpq itself reads every field of the URI back byte for byte: nothing in a host or database name can end
// the field early or add a setting of its own.
TEST(BuildPostgresDsnTest, LibpqReadsEachFieldBackUnchanged) {
  const ConnectionParams cases[] = {
      Fields("127.0.0.1", 5432, "db?sslmode=disable&host=elsewhere", "u"),
      Fields("h", 5432, "a/b#c%d,e f+g", "u"),
      Fields("::1", 5432, "shop", "u"),
      Fields("/var/run/postgresql", 5432, "shop", "u"),
      Fields("db.example.com,evil.example.com", 5432, "shop", "u"),
      Fields("h?sslmode=disable", 5432, "d", "u=x host=y"),
  };
  for (const auto& c : cases) {
    const std::string dsn = buildPostgresDSN(c, "p w?&");
    char* err = nullptr;
    PQconninfoOption* options = PQconninfoParse(dsn.c_str(), &err);
    ASSERT_NE(options, nullptr) << dsn << ": " << (err ? err : "");
    std::map<std::string, std::string> got;
    for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
      if (o->val != nullptr) got[o->keyword] = o->val;
    }
    PQconninfoFree(options);
    EXPECT_EQ(got["host"], c.host) << dsn;
    EXPECT_EQ(got["dbname"], c.database) << dsn;
    EXPECT_EQ(got["user"], c.username) << dsn;
    EXPECT_EQ(got["password"], "p w?&") << dsn;
    EXPECT_EQ(got["sslmode"], "prefer") << dsn;
    EXPECT_EQ(got["port"], "5432") << dsn;
  }
}

TEST(EnsureSslModeTest, AddsPreferOnlyWhereNoSslModeIsNamed) {
  const std::pair<std::string, std::string> cases[] = {
      {"host=h user=u", "host=h user=u sslmode=prefer"},
      {"postgresql://u@h/d", "postgresql://u@h/d?sslmode=prefer"},
      {"postgres://u@h/d?connect_timeout=5", "postgres://u@h/d?connect_timeout=5&sslmode=prefer"},
      {"postgresql://u@h/d?sslmode=disable", "postgresql://u@h/d?sslmode=disable"},
      {"host=h sslmode=require", "host=h sslmode=require"},
      {"", " sslmode=prefer"},
      // Where the addition would change another setting, the string stays as typed.
      {"host=h password=a://b", "host=h password=a://b"},
      {"host=h dbname=a\\", "host=h dbname=a\\"},
      // A string libpq cannot read keeps the documented addition; the connect names its fault.
      {"host='h", "host='h sslmode=prefer"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ensureSSLMode(in), want) << in;
}

TEST(BuildMySqlDsnTest, DocumentedTextFormWithoutEncoding) {
  struct Case {
    ConnectionParams conn;
    std::string password;
    std::string want;
  };
  const Case cases[] = {
      {Fields("db", 3307, "shop", "bob"), "pw", "bob:pw@tcp(db:3307)/shop?tls=preferred&parseTime=true"},
      {Fields("db", 0, "shop", "bob"), "", "bob@tcp(db:3306)/shop?tls=preferred&parseTime=true"},
      {Fields("db", 3306, "shop", ""), "pw", "tcp(db:3306)/shop?tls=preferred&parseTime=true"},
      {Fields("10.0.0.1", 3306, "my db", "b@b"), "p:w/(x)?", "b@b:p:w/(x)?@tcp(10.0.0.1:3306)/my db?tls=preferred&parseTime=true"},
  };
  for (const auto& c : cases) EXPECT_EQ(buildMySQLDSN(c.conn, c.password), c.want);
}

TEST(MySqlConfigFromFieldsTest, CarriesEveryByteOfTheCredentials) {
  const std::string password = "p@ss:w/o(r)d? x+%&#\"'\\é";
  MySQLConfig config = MySQLConfigFromFields(Fields("db.local", 0, "shop/2024", "us:er@x"), password);
  EXPECT_EQ(config.user, "us:er@x");
  EXPECT_EQ(config.password, password);
  EXPECT_EQ(config.net, "tcp");
  EXPECT_EQ(config.host, "db.local");
  EXPECT_EQ(config.port, 3306);
  EXPECT_EQ(config.database, "shop/2024");
  EXPECT_EQ(config.tls, "preferred");
  EXPECT_TRUE(config.parse_time);
  EXPECT_TRUE(config.params.empty());

  MySQLConfig no_user = MySQLConfigFromFields(Fields("h", 1, "d", ""), "secret");
  EXPECT_EQ(no_user.user, "");
  EXPECT_EQ(no_user.password, "");  // a password without a user name is dropped

  // For plain credentials the text form reads back as the same configuration.
  auto parsed = ParseMySQLDSN(buildMySQLDSN(Fields("h", 3307, "d", "u"), "p"));
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  MySQLConfig direct = MySQLConfigFromFields(Fields("h", 3307, "d", "u"), "p");
  EXPECT_EQ(std::tie(parsed->user, parsed->password, parsed->host, parsed->port, parsed->database, parsed->tls,
                     parsed->parse_time),
            std::tie(direct.user, direct.password, direct.host, direct.port, direct.database, direct.tls,
                     direct.parse_time));
}

TEST(MySqlUrlToDsnTest, UrlsBecomeDataSourceNamesAndEverythingElseStays) {
  const std::pair<std::string, std::string> cases[] = {
      {"mysql://u:p@db:3307/shop", "u:p@tcp(db:3307)/shop?parseTime=true"},
      {"mysql://u:p@db/shop", "u:p@tcp(db:3306)/shop?parseTime=true"},
      {"anything://u@db:1/shop", "u@tcp(db:1)/shop?parseTime=true"},
      {"mysql://u:@db/shop", "u:@tcp(db:3306)/shop?parseTime=true"},
      {"mysql://:pw@db/shop", ":pw@tcp(db:3306)/shop?parseTime=true"},
      {"mysql://@db/shop", "tcp(db:3306)/shop?parseTime=true"},
      {"mysql://db/shop", "tcp(db:3306)/shop?parseTime=true"},
      {"mysql://db", "tcp(db:3306)/?parseTime=true"},
      {"mysql://db:/x", "tcp(db:3306)/x?parseTime=true"},
      {"mysql://u:p%40ss%2Fw%3F@db/my%20db", "u:p@ss/w?@tcp(db:3306)/my db?parseTime=true"},
      {"mysql://u:a+b@db/d", "u:a+b@tcp(db:3306)/d?parseTime=true"},
      {"mysql://u@[::1]:3307/d", "u@tcp(::1:3307)/d?parseTime=true"},
      {"mysql://u@db/d?tls=skip-verify&loc=Local&x=a%20b", "u@tcp(db:3306)/d?parseTime=true&tls=skip-verify&loc=Local&x=a%20b"},
      {"mysql://u@db/d?#frag", "u@tcp(db:3306)/d?parseTime=true"},
      // Not URLs: returned as they are.
      {"u:p@tcp(db:3306)/shop?parseTime=true", "u:p@tcp(db:3306)/shop?parseTime=true"},
      {"mysql://u:p@db:port/shop", "mysql://u:p@db:port/shop"},
      {"mysql://u:p%zz@db/shop", "mysql://u:p%zz@db/shop"},
      {"mysql://u p@db/shop", "mysql://u p@db/shop"},
      {"1mysql://db/shop", "1mysql://db/shop"},
      {"mysql://db/sh\nop", "mysql://db/sh\nop"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(mysqlURLToDSN(in), want) << in;
}

TEST(ParseMySqlUrlTest, KeepsTheDecodedPartsApart) {
  auto parts = ParseMySQLURL("mysql://us%3Aer:p%40ss%3Aw%2Fo%28r%29d%3F%20x@db.local:3310/shop%2F1?tls=true");
  ASSERT_TRUE(parts.has_value());
  EXPECT_EQ(parts->username, "us:er");
  EXPECT_TRUE(parts->has_password);
  EXPECT_EQ(parts->password, "p@ss:w/o(r)d? x");
  EXPECT_EQ(parts->host, "db.local");
  EXPECT_EQ(parts->port, "3310");
  EXPECT_EQ(parts->database, "shop/1");
  EXPECT_EQ(parts->raw_query, "tls=true");
  EXPECT_FALSE(ParseMySQLURL("user@tcp(h)/d").has_value());
}

}  // namespace
}  // namespace talvin::db
