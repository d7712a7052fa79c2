// The MySQL adapter against the test MariaDB server: opening and its errors, the Chinook schema through
// ListTablesSql and GetSchemaSql, queries and statements, the SQL texts, and session settings from a data
// source name.
#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "db/mysql/mysql_adapter.hpp"
#include "mysql_fixture.hpp"

namespace talvin::db::testing {
namespace {

using ::testing::StartsWith;

// Gives one column as text, in row order, and an empty list for no rows. "<missing>" means the
// result has no such column, which differs from SQL NULL, whose text is "<nil>".
std::vector<std::string> Column(const QueryResult& r, std::string_view name) {
  std::vector<std::string> out;
  for (int64_t i = 0; i < r.row_count; ++i) {
    const Value* v = r.Get(static_cast<size_t>(i), name);
    out.push_back(v == nullptr ? "<missing>" : v->ToString());
  }
  return out;
}

TEST_F(MySQLTest, OpeningLogsItsStepsAndPingsOnce) {
  base::LogCapture log;
  auto adapter = NewMySQLAdapter(TestConfig());
  ASSERT_TRUE(adapter.ok()) << adapter.error().message();
  // The whole list is compared, so a second ping or any extra log line while opening fails the
  // test.
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"[MySQL] opening connection", "[MySQL] pinging server",
                                                   "[MySQL] connected OK"}));
  log.Clear();
  EXPECT_TRUE((*adapter)->Close().ok());
  EXPECT_TRUE(log.Has("[MySQL] closing connection"));
}

TEST_F(MySQLTest, OpenFailuresCarryTheClientsMessage) {
  auto server = talvin::testing::MySQLServer();
  struct Case {
    const char* name;
    MySQLConfig config;
    std::string prefix;
  };
  // Each case changes one thing in a working configuration, so the error can come only from that
  // change.
  MySQLConfig unreachable = TestConfig();
  unreachable.port = talvin::testing::ClosedLoopbackPort();
  MySQLConfig wrong_password = TestConfig();
  wrong_password.password = "not-the-password";
  MySQLConfig no_database = TestConfig("talvin_no_such_database");
  // The expected texts are prefixes that stop where the environment takes over: after "(" comes a
  // system error code, and after "'@'" the client host as the server sees it.
  const Case cases[] = {
      {"unreachable", unreachable, "failed to ping mysql: Can't connect to server on '127.0.0.1' ("},
      {"wrong password", wrong_password,
       "failed to ping mysql: Error 1045 (28000): Access denied for user '" + server.user + "'@'"},
      {"no database", no_database,
       "failed to ping mysql: Error 1049 (42000): Unknown database 'talvin_no_such_database'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::LogCapture log;
    auto adapter = NewMySQLAdapter(c.config);
    ASSERT_FALSE(adapter.ok());
    EXPECT_THAT(adapter.error().message(), StartsWith(c.prefix));
    // A refused connection or login must not look like a canceled one to callers that treat the
    // two differently.
    EXPECT_FALSE(adapter.error().IsCanceled());
    // The log line carries the bare cause, without the "failed to ping mysql: " that wraps it in
    // the returned error, so the prefix is cut off before comparing.
    std::string cause = adapter.error().message().substr(std::string("failed to ping mysql: ").size());
    EXPECT_TRUE(log.Has("[MySQL] ping failed: " + cause)) << ::testing::PrintToString(log.Lines());
    EXPECT_FALSE(log.Contains(c.config.password));
  }
}

TEST_F(MySQLTest, ListsTheBaseTablesOfTheCurrentDatabase) {
  QueryResult r = Query(adapter_, adapter_->ListTablesSql());
  EXPECT_EQ(r.columns, (std::vector<std::string>{"table_name"}));
  std::vector<std::string> names = Column(r, "table_name");
  // This compares bytes, while ORDER BY follows the server's collation. The two agree for
  // capitalised names such as those below, but could differ for a table whose name starts with a
  // small letter.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  const std::vector<std::string> chinook = {"Album",   "Artist",        "Customer",  "Employee",
                                            "Genre",   "Invoice",       "InvoiceLine", "MediaType",
                                            "Playlist", "PlaylistTrack", "Track"};
  // Looks up each name instead of comparing whole lists, so further tables in the database do no
  // harm.
  for (const auto& name : chinook) EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;

  // Views and other databases' tables stay out.
  OpenScratch();
  Exec(scratch_, "CREATE TABLE t (id INT)");
  Exec(scratch_, "CREATE VIEW v AS SELECT id FROM t");
  // Here the list can be compared exactly, because the scratch database holds only what this test
  // created.
  EXPECT_EQ(Column(Query(scratch_, scratch_->ListTablesSql()), "table_name"), (std::vector<std::string>{"t"}));
}

TEST_F(MySQLTest, DescribesATableWithKeysNullabilityAndDefaults) {
  // The table name is bound twice, once for the subquery that finds the primary key and once for
  // the columns themselves.
  SqlWithParams schema = adapter_->GetSchemaSql("Invoice");
  ASSERT_EQ(schema.params.size(), 2u);
  QueryResult r = Query(adapter_, schema.sql, schema.params);
  ASSERT_EQ(r.row_count, 9);
  EXPECT_EQ(Column(r, "column_name"),
            (std::vector<std::string>{"InvoiceId", "CustomerId", "InvoiceDate", "BillingAddress", "BillingCity",
                                      "BillingState", "BillingCountry", "BillingPostalCode", "Total"}));
  EXPECT_EQ(Column(r, "data_type"), (std::vector<std::string>{"int", "int", "datetime", "varchar", "varchar",
                                                              "varchar", "varchar", "varchar", "decimal"}));
  // The query compares is_nullable with 'YES', so the column holds 1 or 0 and not the server's YES
  // or NO.
  EXPECT_EQ(Column(r, "is_nullable"), (std::vector<std::string>{"0", "0", "0", "1", "1", "1", "1", "1", "0"}));
  EXPECT_EQ(Column(r, "is_primary_key"), (std::vector<std::string>{"1", "0", "0", "0", "0", "0", "0", "0", "0"}));
  // Only the character columns have a length; the others give SQL NULL, shown as "<nil>".
  EXPECT_EQ(Column(r, "character_maximum_length"),
            (std::vector<std::string>{"<nil>", "<nil>", "<nil>", "70", "40", "40", "40", "10", "<nil>"}));
  EXPECT_EQ(Column(r, "column_default")[3], "NULL");  // MariaDB reports a NULL default as the text NULL

  // A composite key, a default value, and a table of another database with the same name.
  r = Query(adapter_, adapter_->GetSchemaSql("PlaylistTrack").sql, adapter_->GetSchemaSql("PlaylistTrack").params);
  EXPECT_EQ(Column(r, "is_primary_key"), (std::vector<std::string>{"1", "1"}));
  OpenScratch();
  Exec(scratch_, "CREATE TABLE Invoice (code VARCHAR(8) NOT NULL DEFAULT 'new', n INT)");
  // Were the query not limited to the current database, the nine columns of Chinook's Invoice
  // would turn up here as well.
  r = Query(scratch_, scratch_->GetSchemaSql("Invoice").sql, scratch_->GetSchemaSql("Invoice").params);
  EXPECT_EQ(Column(r, "column_name"), (std::vector<std::string>{"code", "n"}));
  // MariaDB reports a default as an SQL expression, so a text default keeps its quotes.
  EXPECT_EQ(Column(r, "column_default")[0], "'new'");
  // This table has no primary key, so the subquery finds nothing and each column falls back to
  // false. The key of the other Invoice must not leak in.
  EXPECT_EQ(Column(r, "is_primary_key"), (std::vector<std::string>{"0", "0"}));

  // An unknown table is an empty result, not an error, so callers have to check the row count.
  EXPECT_EQ(Query(adapter_, schema.sql, {Value("NoSuchTable"), Value("NoSuchTable")}).row_count, 0);
}

TEST_F(MySQLTest, QueriesChinook) {
  QueryResult r = Query(adapter_,
                        "SELECT a.Title, COUNT(*) AS tracks, SUM(t.Milliseconds) AS ms FROM Album a "
                        "JOIN Track t ON t.AlbumId = a.AlbumId WHERE a.AlbumId = ? GROUP BY a.Title",
                        {Value(1)});
  // The JSON keys come out sorted by byte, not in SELECT order, which puts "Title" before "ms".
  // SUM over integers is a DECIMAL and stays text, while COUNT is a plain integer.
  EXPECT_EQ(RowsJson(r), R"([{"Title":"For Those About To Rock We Salute You","ms":"2400415","tracks":10}])");

  r = Query(adapter_, "SELECT InvoiceId, InvoiceDate, Total FROM Invoice ORDER BY InvoiceId DESC LIMIT 2");
  // A DATETIME has no zone and is written as UTC, hence the Z. Totals stay text, so 1.99 is not
  // turned into a binary fraction.
  EXPECT_EQ(RowsJson(r), R"([{"InvoiceDate":"2025-12-22T00:00:00Z","InvoiceId":412,"Total":"1.99"},)"
                         R"({"InvoiceDate":"2025-12-14T00:00:00Z","InvoiceId":411,"Total":"13.86"}])");

  r = Query(adapter_, "SELECT COUNT(*) AS n FROM Track");
  EXPECT_EQ(RowsJson(r), R"([{"n":3503}])");
}

TEST_F(MySQLTest, ResultShapes) {
  // No rows: no row list at all.
  QueryResult none = Query(adapter_, "SELECT * FROM Artist WHERE ArtistId < 0");
  EXPECT_EQ(none.row_count, 0);
  EXPECT_FALSE(none.has_rows());
  // An empty result becomes null in JSON, not [], so a reader of the JSON has to accept both null
  // and a list.
  EXPECT_EQ(RowsJson(none), "null");
  // A statement without a result set through Query: no rows either.
  none = Query(adapter_, "DO 1");
  EXPECT_FALSE(none.has_rows());

  // Two columns of one name: one key, the later value.
  for (bool prepared : {false, true}) {
    // Both forms of the query, with a bound parameter and without, have to treat the duplicate
    // alike: "a" is 2, from the later column, and the 1 is lost.
    QueryResult dup = prepared ? Query(adapter_, "SELECT ? AS b, 1 AS a, 2 AS a", {Value(0)})
                               : Query(adapter_, "SELECT 0 AS b, 1 AS a, 2 AS a");
    EXPECT_EQ(RowsJson(dup), R"([{"a":2,"b":0}])");
  }

  // Rows in the server's order.
  QueryResult ordered = Query(adapter_, "SELECT Name FROM Genre ORDER BY GenreId DESC LIMIT 3");
  EXPECT_EQ(Column(ordered, "Name"), (std::vector<std::string>{"Opera", "Classical", "Alternative"}));
}

TEST_F(MySQLTest, ExecCountsChangedRows) {
  OpenScratch();
  Exec(scratch_, "CREATE TABLE t (id INT PRIMARY KEY, v INT)");
  auto ctx = base::Context::Background();
  auto inserted = scratch_->Exec(ctx, "INSERT INTO t VALUES (1, 0), (2, 0), (3, 0)");
  ASSERT_TRUE(inserted.ok()) << inserted.error().message();
  EXPECT_EQ(inserted->rows_affected, 3);
  auto updated = scratch_->Exec(ctx, "UPDATE t SET v = ? WHERE id >= ?", {Value(7), Value(2)});
  ASSERT_TRUE(updated.ok()) << updated.error().message();
  // Ids 2 and 3 match and change from 0 to 7, which makes two.
  EXPECT_EQ(updated->rows_affected, 2);
  // Rows that match but do not change are not counted.
  updated = scratch_->Exec(ctx, "UPDATE t SET v = 7 WHERE id >= 1");
  ASSERT_TRUE(updated.ok());
  // All three rows match, but only id 1 still held 0, so the count is 1 and not 3.
  EXPECT_EQ(updated->rows_affected, 1);
  // A SELECT through Exec: its rows are dropped, nothing changed.
  auto selected = scratch_->Exec(ctx, "SELECT * FROM t");
  ASSERT_TRUE(selected.ok());
  EXPECT_EQ(selected->rows_affected, 0);
  // Also shows that the connection is ready for the next statement, which it would not be with
  // rows of the SELECT left unread.
  EXPECT_EQ(RowsJson(Query(scratch_, "SELECT COUNT(*) AS n FROM t")), R"([{"n":3}])");
}

TEST_F(MySQLTest, AProceduresLaterResultsAreDropped) {
  OpenScratch();
  Exec(scratch_, "CREATE TABLE t (id INT)");
  // The semicolons belong to the procedure body, so this is still one statement for the server.
  // The INSERT stands between the two SELECTs, so its effect shows whether a call went past its
  // first result.
  Exec(scratch_, "CREATE PROCEDURE two_results() BEGIN SELECT 1 AS a; INSERT INTO t VALUES (1), (2); SELECT 2 AS b; END");
  // Kept in order to tell a connection that was properly read to its end from one that was quietly
  // replaced.
  const std::string id = Query(scratch_, "SELECT CONNECTION_ID() AS id").Get(0, "id")->ToString();
  // The first result set is the answer; the rest is read so that the connection is ready again.
  EXPECT_EQ(RowsJson(Query(scratch_, "CALL two_results()")), R"([{"a":1}])");
  auto exec = scratch_->Exec(base::Context::Background(), "CALL two_results()");
  ASSERT_TRUE(exec.ok()) << exec.error().message();
  // Each call inserts two rows, so 4 means that both the Query and the Exec ran the procedure past
  // its first result. The equal id shows the same connection. The doubled braces are fmt's way to
  // write single ones.
  EXPECT_EQ(RowsJson(Query(scratch_, "SELECT COUNT(*) AS n, CONNECTION_ID() AS id FROM t")),
            fmt::format(R"([{{"id":{},"n":4}}])", id));
}

TEST_F(MySQLTest, StatementErrorsAreWrappedServerErrors) {
  auto ctx = base::Context::Background();
  struct Case {
    const char* sql;
    bool exec;
    std::string message;
  };
  // The server ends this message with the SQL from the point where parsing stopped, so each case
  // adds its own ending.
  const std::string syntax =
      "Error 1064 (42000): You have an error in your SQL syntax; check the manual that corresponds to your "
      "MariaDB server version for the right syntax to use near ";
  // The last case has no server error number: two placeholders with one argument are refused by a
  // count of arguments. The others carry the server's number and SQLSTATE.
  const Case cases[] = {
      {"SELEC 1", false, "query failed: " + syntax + "'SELEC 1' at line 1"},
      {"SELEC 1", true, "exec failed: " + syntax + "'SELEC 1' at line 1"},
      {"SELECT * FROM NoSuchTable", false, "query failed: Error 1146 (42S02): Table 'chinook.NoSuchTable' doesn't exist"},
      // One statement per call: a second one is a syntax error, and the first does not run either.
      {"SELECT 1; SELECT 2", false, "query failed: " + syntax + "'SELECT 2' at line 1"},
      {"SELECT ? + ?", false, "query failed: expected 2 arguments, got 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    base::LogCapture log;
    std::string message;
    if (c.exec) {
      auto r = adapter_->Exec(ctx, c.sql);
      ASSERT_FALSE(r.ok());
      message = r.error().message();
    } else {
      std::vector<Value> params;
      // One value is bound whenever the text has a placeholder, which leaves "SELECT ? + ?" one
      // short.
      if (std::string_view(c.sql).find('?') != std::string_view::npos) params.push_back(Value(1));
      auto r = adapter_->Query(ctx, c.sql, params);
      ASSERT_FALSE(r.ok());
      message = r.error().message();
    }
    EXPECT_EQ(message, c.message);
    // Cuts at the first ": ", which ends the "query failed" or "exec failed" wrapper. Later colons
    // belong to the cause, and the log line holds just that cause.
    std::string cause = message.substr(message.find(": ") + 2);
    EXPECT_TRUE(log.Has(std::string(c.exec ? "[MySQL] Exec failed: " : "[MySQL] Query failed: ") + cause))
        << ::testing::PrintToString(log.Lines());
  }
  // The adapter carries on.
  EXPECT_EQ(RowsJson(Query(adapter_, "SELECT 1 AS one")), R"([{"one":1}])");
}

TEST_F(MySQLTest, MultipleStatementsNeverRun) {
  OpenScratch();
  Exec(scratch_, "CREATE TABLE keep (id INT)");
  // The INSERT is valid by itself and comes first, so finding the table present and empty shows
  // that neither half ran.
  auto r = scratch_->Exec(base::Context::Background(), "INSERT INTO keep VALUES (1); DROP TABLE keep");
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), StartsWith("exec failed: Error 1064 (42000): "));
  EXPECT_EQ(RowsJson(Query(scratch_, "SELECT COUNT(*) AS n FROM keep")), R"([{"n":0}])");
}

TEST_F(MySQLTest, LogLinesOfQueryAndExec) {
  base::LogCapture log;
  // An integer and a text are bound on purpose: the log prints both bare, as [1 2], so it does not
  // tell their types apart.
  Query(adapter_, "SELECT Name FROM Genre WHERE GenreId IN (?, ?)", {Value(1), Value("2")});
  EXPECT_TRUE(log.Has(R"x([MySQL] Query: sql="SELECT Name FROM Genre WHERE GenreId IN (?, ?)" params=[1 2])x"))
      << ::testing::PrintToString(log.Lines());
  EXPECT_TRUE(log.Has("[MySQL] Query OK: 2 rows returned"));
  log.Clear();
  // The quotes and the newline in the SQL are logged in escaped form, which keeps one call on one
  // log line.
  auto r = adapter_->Exec(base::Context::Background(), "DO \"x\"\n");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{R"([MySQL] Exec: sql="DO \"x\"\n" params=[])",
                                                   "[MySQL] Exec OK: 0 rows affected"}));
}

TEST_F(MySQLTest, SqlTexts) {
  // A backtick is doubled and the dot stays inside the quotes, so the result is one name and not a
  // database and a table. A qualified name has to be quoted part by part.
  EXPECT_EQ(adapter_->QuoteIdentifier("a`b.c"), "`a``b.c`");
  EXPECT_EQ(adapter_->QuoteIdentifier(""), "``");
  base::LogCapture log;
  // Blanks and closing semicolons are stripped first; otherwise LIMIT would land behind the end of
  // the statement.
  EXPECT_EQ(adapter_->EnsureLimit(" SELECT * FROM Track;;\n", 1001), "SELECT * FROM Track LIMIT 1001");
  EXPECT_TRUE(log.Has("[MySQL] EnsureLimit: appended LIMIT 1001"));
  // An existing limit is recognised in lower case too, and its own value stays, here 5 rather than
  // 1001.
  EXPECT_EQ(adapter_->EnsureLimit("SELECT * FROM Track limit 5", 1001), "SELECT * FROM Track limit 5");
  EXPECT_TRUE(log.Has("[MySQL] EnsureLimit: LIMIT already present, no change"));
  EXPECT_EQ(adapter_->ListTablesSql(),
            "SELECT table_name FROM information_schema.tables WHERE table_schema = DATABASE() AND table_type = "
            "'BASE TABLE' ORDER BY table_name");
  SqlWithParams schema = adapter_->GetSchemaSql("Track");
  EXPECT_EQ(schema.params, (std::vector<Value>{Value("Track"), Value("Track")}));
  // In MySQL every primary key constraint is named PRIMARY, so the join has to match schema and
  // table as well as the constraint name, or the keys of other tables would mix in. The LEFT JOIN
  // keeps columns outside the key, and COALESCE turns their NULL into false.
  EXPECT_EQ(schema.sql,
            "SELECT c.column_name, c.data_type, c.is_nullable = 'YES' AS is_nullable, c.column_default, "
            "c.character_maximum_length, COALESCE(pk.is_primary_key, false) AS is_primary_key FROM "
            "information_schema.columns c LEFT JOIN ( SELECT kcu.column_name, true AS is_primary_key FROM "
            "information_schema.table_constraints tc JOIN information_schema.key_column_usage kcu ON "
            "tc.constraint_name = kcu.constraint_name AND tc.table_schema = kcu.table_schema AND kcu.table_name = "
            "tc.table_name WHERE tc.constraint_type = 'PRIMARY KEY' AND tc.table_schema = DATABASE() AND "
            "tc.table_name = ? ) pk ON c.column_name = pk.column_name WHERE c.table_schema = DATABASE() AND "
            "c.table_name = ? ORDER BY c.ordinal_position");
}

TEST_F(MySQLTest, PasswordWithSeparatorsConnectsFromFieldsAndFromADataSourceName) {
  // Takes up to 12 characters from position 9 of the scratch name. substr throws if the name is
  // shorter than 9, so this depends on the form of that name.
  const std::string user = "tp_" + ScratchName().substr(9, 12);
  const std::string password = "@:/()? %";
  // The server tries the most specific host first. Where an anonymous localhost account exists, a
  // local login could match that one and never reach the '%' entry, so the user is created for
  // both hosts.
  for (const char* host : {"%", "localhost"}) {
    Exec(adapter_, fmt::format("CREATE USER '{}'@'{}' IDENTIFIED BY '{}'", user, host, password));
    Exec(adapter_, fmt::format("GRANT SELECT ON chinook.* TO '{}'@'{}'", user, host));
  }
  MySQLConfig config = TestConfig();
  config.user = user;
  config.password = password;
  auto server = talvin::testing::MySQLServer();
  // The password stands here raw, not percent-encoded, so its "@", ":", "/", "(" and "?" must not
  // be taken for the delimiters around it.
  std::string dsn = fmt::format("{}:{}@tcp({}:{})/{}?tls=preferred&parseTime=true", user, password, server.host,
                                server.port, server.database);
  for (bool from_dsn : {false, true}) {
    SCOPED_TRACE(from_dsn ? "data source name" : "fields");
    base::LogCapture log;
    auto adapter = from_dsn ? NewMySQLAdapterFromDSN(dsn) : NewMySQLAdapter(config);
    ASSERT_TRUE(adapter.ok()) << adapter.error().message();
    // CURRENT_USER() ends in whichever host entry matched, and the pattern accepts either. The "_"
    // in the user name is a LIKE wildcard for one character, which also matches itself.
    EXPECT_EQ(RowsJson(Query(*adapter, "SELECT CURRENT_USER() LIKE CONCAT(?, '@%') AS me", {Value(user)})),
              R"([{"me":1}])");
    EXPECT_TRUE((*adapter)->Close().ok());
    EXPECT_FALSE(log.Contains(password));
  }
  for (const char* host : {"%", "localhost"}) Exec(adapter_, fmt::format("DROP USER '{}'@'{}'", user, host));
}

TEST_F(MySQLTest, DataSourceNameParametersBecomeSessionSettings) {
  auto server = talvin::testing::MySQLServer();
  std::string base = fmt::format("{}:{}@tcp({}:{})/{}", server.user, server.password, server.host, server.port,
                                 server.database);
  // Values are percent-decoded before use: %27 is the quote around ANSI_QUOTES, and %2B is needed
  // because a bare plus would read as a blank. The charset list is tried in order, so the unknown
  // "nonesuch" gives way to latin1.
  std::string dsn = base +
                    "?sql_mode=%27ANSI_QUOTES%27&max_statement_time=5&time_zone=%2B02:00&net_write_timeout=123"
                    "&charset=nonesuch,latin1&collation=latin1_bin&columnsWithAlias=true";
  auto adapter = NewMySQLAdapterFromDSN(dsn);
  ASSERT_TRUE(adapter.ok()) << adapter.error().message();
  // Reads the settings back from the server, so the test proves that they took effect and not
  // merely that they were parsed.
  QueryResult r = Query(*adapter,
                        "SELECT @@session.sql_mode AS sql_mode, @@session.max_statement_time AS max_statement_time, "
                        "@@session.time_zone AS time_zone, @@session.net_write_timeout AS net_write_timeout, "
                        "@@character_set_client AS charset, @@collation_connection AS collation");
  EXPECT_EQ(RowsJson(r), R"([{"charset":"latin1","collation":"latin1_bin","max_statement_time":5,)"
                         R"("net_write_timeout":123,"sql_mode":"ANSI_QUOTES","time_zone":"+02:00"}])");
  // columnsWithAlias names the columns of a table with the table's alias.
  r = Query(*adapter, "SELECT g.GenreId, 1 AS n FROM Genre g WHERE g.GenreId = 1");
  // A computed column belongs to no table and so keeps its bare name.
  EXPECT_EQ(r.columns, (std::vector<std::string>{"g.GenreId", "n"}));
  EXPECT_TRUE((*adapter)->Close().ok());

  // A value is always one quoted literal: text that tries to end it only names a time zone that is not.
  OpenScratch();
  Exec(scratch_, "CREATE TABLE victim (id INT)");
  // Decoded, the value is x'; DROP TABLE victim; -- with a real quote and semicolons. It is aimed
  // at the scratch database, the one that holds the victim table.
  auto evil = NewMySQLAdapterFromDSN(fmt::format("{}:{}@tcp({}:{})/{}?time_zone=x%27%3B+DROP+TABLE+victim%3B+--",
                                                 server.user, server.password, server.host, server.port, scratch_db_));
  ASSERT_FALSE(evil.ok());
  // The server names the whole text as the time zone, which shows that it arrived as one value.
  // Session settings are applied while opening, so a rejected one surfaces as a ping failure.
  EXPECT_EQ(evil.error().message(),
            "failed to ping mysql: Error 1298 (HY000): Unknown or incorrect time zone: 'x'; DROP TABLE victim; --'");
  EXPECT_EQ(RowsJson(Query(scratch_, "SELECT COUNT(*) AS n FROM victim")), R"([{"n":0}])");

  // An unknown variable is the server's error.
  auto unknown = NewMySQLAdapterFromDSN(base + "?no_such_variable=1");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "failed to ping mysql: Error 1193 (HY000): Unknown system variable 'no_such_variable'");
}

TEST_F(MySQLTest, PreferredTlsUsesTlsExactlyWhenTheServerOffersIt) {
  QueryResult have = Query(adapter_, "SELECT @@have_ssl AS have");
  ASSERT_EQ(have.row_count, 1);
  // The server reports YES only when TLS is ready for use; other values, such as DISABLED, mean
  // that it is not offered.
  bool offered = have.Get(0, "have")->ToString() == "YES";
  QueryResult cipher = Query(adapter_, "SHOW SESSION STATUS LIKE 'Ssl_cipher'");
  ASSERT_EQ(cipher.row_count, 1);
  // The cipher name is empty on a plain connection, so this one comparison covers both kinds of
  // server: empty exactly when TLS is not offered.
  EXPECT_EQ(cipher.Get(0, "Value")->ToString().empty(), !offered);

  MySQLConfig off = TestConfig();
  // With "false" the connection stays plain even on a server that offers TLS.
  off.tls = "false";
  auto plain = NewMySQLAdapter(off);
  ASSERT_TRUE(plain.ok()) << plain.error().message();
  EXPECT_EQ(RowsJson(Query(*plain, "SHOW SESSION STATUS LIKE 'Ssl_cipher'")),
            R"([{"Value":"","Variable_name":"Ssl_cipher"}])");
  EXPECT_TRUE((*plain)->Close().ok());

  MySQLConfig required = TestConfig();
  // Unlike the preferred mode, "skip-verify" does not fall back to a plain connection, so against
  // a server without TLS the opening has to fail.
  required.tls = "skip-verify";
  auto tls = NewMySQLAdapter(required);
  if (offered) {
    EXPECT_TRUE(tls.ok());
    if (tls.ok()) EXPECT_TRUE((*tls)->Close().ok());
  } else {
    ASSERT_FALSE(tls.ok());
    EXPECT_EQ(tls.error().message(), "failed to ping mysql: TLS requested but server does not support TLS");
  }
}

}  // namespace
}  // namespace talvin::db::testing
