// Connection strings that carry a password: kept sealed in talvin.db, handed back as typed, opened wherever
// a connection is used (test, session, chat), and failing clearly when the key no longer fits.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "store/sqlite_file.hpp"
#include "support/scripted_relay.hpp"
#include "support/servers.hpp"
#include "support/temp_home.hpp"

namespace talvin::app {
namespace {

using namespace std::chrono_literals;

constexpr char kOtherKey[] = "ff0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// Keeps the events of the chat turns, so a test can wait for a turn's last one.
class RecordingShell : public HeadlessShell {
 public:
  void EmitEvent(std::string_view name, std::string payload) override {
    std::lock_guard lock(mu_);
    if (name == "chat:error" || name == "chat:done") {
      ended_.push_back({std::string(name), nlohmann::json::parse(payload)});
      cv_.notify_all();
    }
  }
  // The first "chat:error" or "chat:done" event (name, payload), or nullopt after a while.
  std::optional<std::pair<std::string, nlohmann::json>> WaitForEnd() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, 30s, [&] { return !ended_.empty(); })) return std::nullopt;
    return ended_.front();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, nlohmann::json>> ended_;
};

store::ConnectionInput Input(const std::string& name, const std::string& type, const std::string& conn_string) {
  store::ConnectionInput in;
  in.name = name;
  in.type = type;
  in.connection_string = conn_string;
  return in;
}

agent::ChatRequest Chat(int64_t connection_id, std::vector<std::string> context_tables = {}) {
  agent::ChatRequest req;
  req.session_id = "chat-1";
  req.connection_id = connection_id;
  req.messages.push_back({.role = "user", .text = "what is in this database?", .tool_calls = {}, .tool_results = {}});
  req.context_tables = std::move(context_tables);
  return req;
}

class ConnectionStringSealingTest : public talvin::testing::TempHomeTest {
 protected:
  void SetUp() override { Start(app_, shell_); }
  void TearDown() override { app_.shutdown(); }

  // Starts `app` with its chat turns sent to relay_, which has no script: it answers 500, so a turn that got
  // as far as the relay ends there.
  void Start(App& app, RecordingShell& shell) {
    ::setenv("TALVIN_PROXY_URL", relay_.url().c_str(), 1);
    app.startup(&shell);
    ::unsetenv("TALVIN_PROXY_URL");
  }
  // Whether a log line shows a secret the way a leaked connection string would carry it.
  static bool Leaks(const std::string& line, const std::string& secret) {
    return line.find(":" + secret + "@") != std::string::npos || line.find("=" + secret) != std::string::npos;
  }

  std::string StorePath() const { return home_.DataDir() + "/talvin.db"; }
  // The connection_string column exactly as talvin.db holds it.
  std::string RawString(int64_t id) {
    talvin::testing::SqliteFile file(StorePath());
    return file.Text("SELECT connection_string FROM user_connections WHERE id = " + std::to_string(id));
  }
  static store::Connection Find(const std::vector<store::Connection>& list, int64_t id) {
    auto it = std::find_if(list.begin(), list.end(), [&](const store::Connection& c) { return c.id == id; });
    EXPECT_NE(it, list.end()) << "no connection " << id;
    return it == list.end() ? store::Connection{} : *it;
  }
  int64_t Create(const std::string& type, const std::string& conn_string) {
    auto created = app_.CreateConnection(Input(type, type, conn_string), "");
    EXPECT_TRUE(created) << created.error().message();
    if (!created) return -1;
    EXPECT_EQ(created->connection_string, conn_string) << "the record goes back as typed";
    return created->id;
  }
  // A row as an earlier version wrote it: the connection string in the clear.
  int64_t InsertPlainRow(const std::string& type, const std::string& conn_string) {
    talvin::testing::SqliteFile file(StorePath());
    file.Exec("INSERT INTO user_connections (name, type, host, port, \"database\", username, password_key, "
              "connection_string, metadata, created_at, updated_at) VALUES ('old', '" + type +
              "', '', 0, '', '', '', '" + conn_string + "', '', 1, 1)");
    return file.Int("SELECT max(id) FROM user_connections");
  }

  talvin::testing::ScriptedRelay relay_;
  RecordingShell shell_;
  App app_;
};

TEST_F(ConnectionStringSealingTest, PasswordStringsAreStoredSealedAndListedAsTyped) {
  struct Case {
    std::string type, conn_string;
    bool sealed;
  } cases[] = {
      {"postgres", "postgres://ann:pg-s3cret@db.example:5432/shop?sslmode=require", true},
      {"postgres", "host=db.example user=ann password=pg-s3cret dbname=shop", true},
      {"mysql", "ann:my-s3cret@tcp(db.example:3306)/shop", true},
      {"postgres", "postgres://ann@db.example/shop", false},
      {"sqlite", home_.path() + "/shop.db", false},
  };
  std::vector<std::pair<int64_t, const Case*>> ids;
  for (const Case& c : cases) ids.emplace_back(Create(c.type, c.conn_string), &c);

  auto list = app_.ListConnections();
  ASSERT_TRUE(list) << list.error().message();
  for (const auto& [id, c] : ids) {
    SCOPED_TRACE(c->conn_string);
    const std::string raw = RawString(id);
    if (c->sealed) {
      EXPECT_TRUE(raw.starts_with("enc:v1:")) << raw;
      EXPECT_EQ(raw.find("s3cret"), std::string::npos) << raw;
      EXPECT_EQ(raw.find("ann"), std::string::npos) << "the whole string is sealed, not only the password";
    } else {
      EXPECT_EQ(raw, c->conn_string);
    }
    EXPECT_EQ(Find(*list, id).connection_string, c->conn_string);
  }
}

TEST_F(ConnectionStringSealingTest, EditingSealsAgainAndEarlierPlainRowsStillWork) {
  const std::string first = "postgres://ann:first-s3cret@db.example/shop";
  const std::string second = "postgres://ann:second-s3cret@db.example/shop";
  const int64_t id = Create("postgres", first);
  const std::string raw_first = RawString(id);

  struct Step {
    std::string conn_string;
    bool sealed;
  } steps[] = {{first, true}, {second, true}, {"postgres://ann@db.example/shop", false}, {second, true}};
  std::string previous = raw_first;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.conn_string);
    auto updated = app_.UpdateConnection(id, Input("pg", "postgres", s.conn_string), "");
    ASSERT_TRUE(updated) << updated.error().message();
    EXPECT_EQ(updated->connection_string, s.conn_string);
    const std::string raw = RawString(id);
    EXPECT_EQ(raw.starts_with("enc:v1:"), s.sealed) << raw;
    if (s.sealed) {
      EXPECT_EQ(raw.find("s3cret"), std::string::npos) << raw;
    }
    EXPECT_NE(raw, previous) << "every save writes a fresh text";
    EXPECT_EQ(Find(*app_.ListConnections(), id).connection_string, s.conn_string);
    previous = raw;
  }

  // Rows written in the clear by an earlier version list and open as they are, and are sealed once edited.
  const std::string path = home_.path() + "/old.db";
  const int64_t sqlite_id = InsertPlainRow("sqlite", path);
  const std::string old_pg = "postgres://ann:old-s3cret@db.example/shop";
  const int64_t pg_id = InsertPlainRow("postgres", old_pg);
  auto list = app_.ListConnections();
  ASSERT_TRUE(list);
  EXPECT_EQ(Find(*list, sqlite_id).connection_string, path);
  EXPECT_EQ(Find(*list, pg_id).connection_string, old_pg);
  ASSERT_TRUE(app_.TestConnection(sqlite_id, ""));
  auto session = app_.CreateSession(sqlite_id);
  ASSERT_TRUE(session) << session.error().message();
  EXPECT_TRUE(app_.CloseSession(*session));
  EXPECT_EQ(RawString(pg_id), old_pg) << "reading never rewrites a row";
  ASSERT_TRUE(app_.UpdateConnection(pg_id, Input("old", "postgres", old_pg), ""));
  EXPECT_TRUE(RawString(pg_id).starts_with("enc:v1:"));
}

// The key changes under a sealed string: another key file, or none that can be read (empty key).
TEST_F(ConnectionStringSealingTest, AStringTheKeyCannotOpenListsEmptyAndFailsClearlyWhereItIsNeeded) {
  const std::string sealed_text = "postgres://ann:s3cret@db.example/shop";
  const int64_t sealed_id = Create("postgres", sealed_text);
  const std::string plain_path = home_.path() + "/plain.db";
  const int64_t plain_id = InsertPlainRow("sqlite", plain_path);  // no password either
  const std::string raw = RawString(sealed_id);
  app_.shutdown();

  struct Case {
    std::string name;
    bool key_is_directory;  // a key file that cannot be read: start-up runs on with an empty key
    std::string cause;
  } cases[] = {
      {"another key", false, "decrypt: cipher: message authentication failed"},
      {"no key", true, "key must be 32 bytes, got 0"},
  };
  const std::string key_path = home_.DataDir() + "/encryption-key.txt";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(key_path);
    if (c.key_is_directory) {
      ASSERT_TRUE(base::MakeDirs(key_path, 0700));
    } else {
      ASSERT_TRUE(base::WriteFile(key_path, kOtherKey, 0600));
    }
    base::LogCapture log;
    RecordingShell shell;
    App app;
    Start(app, shell);
    EXPECT_EQ(app.CryptoKey(), c.key_is_directory ? "" : kOtherKey);

    auto list = app.ListConnections();
    ASSERT_TRUE(list) << list.error().message();
    const store::Connection sealed = Find(*list, sealed_id);
    EXPECT_EQ(sealed.connection_string, "");
    EXPECT_EQ(sealed.name, "postgres") << "the rest of the record lists as stored";
    EXPECT_EQ(Find(*list, plain_id).connection_string, plain_path);
    EXPECT_TRUE(log.Has(fmt::format("[App] ListConnections: connection string decrypt error (id={}): {}", sealed_id,
                                    c.cause)));

    const std::string error = "decrypt connection string: " + c.cause;
    EXPECT_EQ(app.TestConnection(sealed_id, "").error().message(), error);
    EXPECT_EQ(app.CreateSession(sealed_id).error().message(), error);
    app.StartChat(Chat(sealed_id));
    auto end = shell.WaitForEnd();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->first, "chat:error");
    EXPECT_EQ(end->second["message"], "failed to decrypt connection string: " + c.cause);

    // A connection without a secret keeps working whatever became of the key.
    auto session = app.CreateSession(plain_id);
    ASSERT_TRUE(session) << session.error().message();
    app.shutdown();
    EXPECT_EQ(RawString(sealed_id), raw) << "the sealed text is never overwritten";
    for (const std::string& line : log.Lines()) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
  }
  EXPECT_EQ(relay_.RequestCount(), 0u) << "no turn got past its connection";
}

// Sealed strings against the real servers: tests, sessions and a chat turn all open them.
TEST_F(ConnectionStringSealingTest, SealedPostgresStringsOpenOnTheServer) {
  REQUIRE_POSTGRES();
  const std::string password = talvin::testing::PostgresServer().password;
  base::LogCapture log;

  const std::string uri = talvin::testing::PostgresUri();
  const std::string conninfo = talvin::testing::PostgresConnInfo();
  std::vector<int64_t> ids;
  for (const std::string& conn_string : {uri, conninfo}) {
    auto created = app_.CreateConnection(Input("pg", "postgres", conn_string), "");
    ASSERT_TRUE(created) << created.error().message();
    ids.push_back(created->id);
  }
  const int64_t old_id = InsertPlainRow("postgres", uri);
  ids.push_back(old_id);

  for (int64_t id : ids) {
    SCOPED_TRACE(id);
    const std::string raw = RawString(id);
    if (id != old_id) {
      EXPECT_TRUE(raw.starts_with("enc:v1:"));
      EXPECT_EQ(raw.find(password), std::string::npos);
    }
    ASSERT_TRUE(app_.TestConnection(id, "")) << "the password travels inside the string";
    auto session = app_.CreateSession(id);
    ASSERT_TRUE(session) << session.error().message();
    auto one = app_.RunQuery(*session, "SELECT 1 AS one", 5);
    ASSERT_TRUE(one) << one.error().message();
    EXPECT_EQ(one->rows.row_count, 1);
    EXPECT_TRUE(app_.CloseSession(*session));
  }

  app_.StartChat(Chat(ids[0], {"artist"}));
  ASSERT_TRUE(shell_.WaitForEnd());
  app_.shutdown();
  EXPECT_TRUE(log.Has("[AgentLoop] DB adapter ready"));
  ASSERT_EQ(relay_.RequestCount(), 1u) << "the turn reached the relay with its prompt";
  EXPECT_NE(relay_.Requests()[0].json.value("system", "").find("artist_id"), std::string::npos)
      << "the prompt describes the table read through the sealed string's connection";
  for (const std::string& line : log.Lines()) EXPECT_FALSE(Leaks(line, password)) << line;
}

TEST_F(ConnectionStringSealingTest, ASealedMySQLDataSourceNameOpensOnTheServer) {
  REQUIRE_MYSQL();
  const std::string dsn = talvin::testing::MySQLDsn();
  base::LogCapture log;
  auto created = app_.CreateConnection(Input("maria", "mysql", dsn), "");
  ASSERT_TRUE(created) << created.error().message();
  const std::string raw = RawString(created->id);
  EXPECT_TRUE(raw.starts_with("enc:v1:"));
  EXPECT_EQ(raw.find(talvin::testing::MySQLServer().password), std::string::npos);
  ASSERT_TRUE(app_.TestConnection(created->id, ""));
  auto session = app_.CreateSession(created->id);
  ASSERT_TRUE(session) << session.error().message();
  auto tables = app_.ListTables(*session);
  ASSERT_TRUE(tables) << tables.error().message();
  EXPECT_NE(std::find(tables->begin(), tables->end(), "Artist"), tables->end());
  EXPECT_TRUE(app_.CloseSession(*session));
  for (const std::string& line : log.Lines()) EXPECT_FALSE(Leaks(line, talvin::testing::MySQLServer().password)) << line;
}

}  // namespace
}  // namespace talvin::app
