/*
 * Checks how LocalDB opens, migrates, uses and closes its store file, with real files under a
 * temporary home. Most tests compare up to three views of one action: the result LocalDB returns,
 * the log lines captured meanwhile, and the file as read by a separate SqliteFile handle. Cases
 * about old or damaged stores prepare the file first and open LocalDB afterwards, because
 * checking, migration and table creation all happen while opening. The later tests cover
 * connection records, calls after Close and calls from several threads.
 */
#include "store/local_db.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/log.hpp"
#include "store/sqlite_file.hpp"
#include "support/temp_home.hpp"

// Records are written with designated initializers naming only the fields a case cares about.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace talvin::store {
namespace {

using talvin::testing::FileMode;
using talvin::testing::SqliteFile;
using talvin::testing::TempDir;

// These two lines are compared as whole text, so they must match the log exactly, dash included.
// Both a brand new store and one with the old chat layout are expected to log them.
const char kDropLine[] = "[LocalDB] migrateChatSchema: old chat schema detected — dropping legacy tables";
const char kDroppedLine[] = "[LocalDB] migrateChatSchema: legacy chat tables dropped — will recreate with new schema";

// How many of this process's open file descriptors point at `path`.
int OpenHandlesTo(const std::string& path) {
  int n = 0;
  std::error_code ec;
  // Each entry here is a symbolic link to what the descriptor has open. With the error code form,
  // a directory that cannot be read gives an empty loop and a count of 0 instead of an exception.
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    auto target = std::filesystem::read_symlink(fd.path(), link_ec);
    // The link target must equal the path exactly, so it has to be given in absolute form. Pipes,
    // sockets and SQLite's side files have other targets and are not counted.
    if (!link_ec && target == path) ++n;
  }
  return n;
}

void WriteBytes(const std::string& path, const std::string& bytes) {
  // Replaces any earlier content. The temporary stream is destroyed at the end of the statement,
  // which flushes and closes the file before the caller opens it again.
  std::ofstream(path, std::ios::binary) << bytes;
}

// Gives a filled-in record in which only name and type vary. The password is not part of it:
// Create and Update take the encrypted text as a separate argument.
ConnectionInput Input(const std::string& name, const std::string& type = "postgres") {
  return ConnectionInput{.name = name,
                         .type = type,
                         .host = "db.example.net",
                         .port = 5432,
                         .database = "shop",
                         .username = "app",
                         .connection_string = "",
                         .metadata = R"({"envLabel":"staging"})"};
}

class LocalDBTest : public talvin::testing::TempHomeTest {
 protected:
  std::string StorePath() const { return home_.DataDir() + "/talvin.db"; }

  // Returns null when opening fails, so callers check the pointer before using it. It uses EXPECT
  // because the ASSERT macros need a function that returns void.
  std::unique_ptr<LocalDB> Open() {
    auto db = LocalDB::NewLocalDB();
    EXPECT_TRUE(db.ok()) << db.error().message();
    return db.ok() ? std::move(*db) : nullptr;
  }

  // Runs NewLocalDB expecting a failure; checks that no handle stays open on the file.
  std::string OpenError() {
    auto db = LocalDB::NewLocalDB();
    EXPECT_FALSE(db.ok());
    // The failed result is still alive at this point, so a count of 0 shows that NewLocalDB itself
    // closed the file and did not leave that to a later destructor.
    EXPECT_EQ(OpenHandlesTo(StorePath()), 0);
    // If opening unexpectedly succeeds, the empty text also fails the caller's comparison with the
    // message it expects.
    return db.ok() ? "" : db.error().message();
  }
};

// ---- opening ----

TEST_F(LocalDBTest, NewStoreCreatesPrivateDirectoryFileAndFiveTables) {
  // The capture has to exist before Open, because the lines to check are written while opening.
  base::LogCapture log;
  auto db = Open();
  ASSERT_NE(db, nullptr);

  EXPECT_EQ(DataDir(), home_.DataDir());
  // Only the owner may enter a data directory that the store creates, since the file holds chats
  // and connection details.
  EXPECT_EQ(FileMode(home_.DataDir()), 0700);
  // The log shows the steps in order, including the legacy path a new file always takes.
  const std::vector<std::string> expected = {"[LocalDB] opening SQLite at " + StorePath(), kDropLine, kDroppedLine,
                                             "[LocalDB] ready"};
  EXPECT_EQ(log.Lines(), expected);

  SqliteFile raw(StorePath());
  // The inner query sorts the names so that the joined text is predictable. SQLite's own tables,
  // such as the one it keeps for AUTOINCREMENT, are left out.
  EXPECT_EQ(raw.Text("SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE type='table' "
                     "AND name NOT LIKE 'sqlite_%' ORDER BY name)"),
            "app_settings,chat_messages,chat_sessions,saved_queries,user_connections");
  // SQLite builds automatic indexes for keys such as TEXT primary keys; apart from those the
  // schema is expected to have none.
  EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name NOT LIKE 'sqlite_autoindex%'"), 0);
  // WAL mode is recorded in the file itself, which is why a different handle can see that LocalDB
  // set it.
  EXPECT_EQ(raw.Text("PRAGMA journal_mode"), "wal");
  // SQLite reports a default as SQL text, so the single quotes belong to the expected value.
  EXPECT_EQ(raw.Text("SELECT dflt_value FROM pragma_table_info('chat_sessions') WHERE name='label'"), "'New Chat'");
}

TEST_F(LocalDBTest, SettingsAreReadByPrefixAndWrittenAllOrNothing) {
  auto db = Open();
  ASSERT_NE(db, nullptr);
  // "modelX" and "model_y" share only the first five characters with the six-character prefix
  // "model.", so a correct prefix match leaves both out.
  ASSERT_TRUE(db->PutSettings({{"model.provider", "openai"}, {"model.model", "m1"}, {"modelX", "other"},
                               {"model_y", "under"}}));
  auto model = db->GetSettings("model.");
  ASSERT_TRUE(model);
  // "." and "_" are plain characters of the prefix, not patterns.
  EXPECT_EQ(*model, (std::map<std::string, std::string>{{"model.model", "m1"}, {"model.provider", "openai"}}));
  // A key with no value is removed, while a key that exists already gets the new value, so one
  // entry is left of the two.
  ASSERT_TRUE(db->PutSettings({{"model.model", std::nullopt}, {"model.provider", "anthropic"}}));
  EXPECT_EQ(*db->GetSettings("model."), (std::map<std::string, std::string>{{"model.provider", "anthropic"}}));

  // A write that fails part-way leaves every setting as it was.
  SqliteFile raw(StorePath());
  // The trigger rejects just the key "z", which gives a write that can fail after another key has
  // been accepted.
  raw.Exec("CREATE TRIGGER no_z BEFORE INSERT ON app_settings WHEN NEW.key = 'z' BEGIN SELECT RAISE(ABORT, 'no z'); END");
  // "model.provider" comes before "z", so it may already be changed when the trigger fires.
  // RAISE(ABORT) undoes only the statement that hit it, so an earlier statement in the same call
  // is taken back only by rolling back a surrounding transaction.
  auto failed = db->PutSettings({{"model.provider", "openai"}, {"z", "1"}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "no z");
  EXPECT_EQ(*db->GetSettings("model."), (std::map<std::string, std::string>{{"model.provider", "anthropic"}}));
}

// By default SQLite does not enforce foreign keys, and the setting belongs to each connection.
// This shows that it is on for the connection LocalDB holds.
TEST_F(LocalDBTest, StoreConnectionEnforcesForeignKeys) {
  auto db = Open();
  ASSERT_NE(db, nullptr);
  // The one foreign key of the schema: a message needs its session.
  auto st = db->UpsertChatMessage(ChatMessage{.id = "m", .session_id = "ghost", .role = "user", .parts_json = "[]"});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "FOREIGN KEY constraint failed");
}

TEST_F(LocalDBTest, ExistingDataDirectoryKeepsItsMode) {
  // Uses a mode other than the 0700 of a newly created directory, so a store that reset the mode
  // on opening would be noticed.
  ASSERT_TRUE(base::MakeDirs(home_.DataDir(), 0755).ok());
  ASSERT_NE(Open(), nullptr);
  EXPECT_EQ(FileMode(home_.DataDir()), 0755);
}

TEST_F(LocalDBTest, ReopeningChangesNothing) {
  {
    auto db = Open();
    ASSERT_NE(db, nullptr);
    ASSERT_TRUE(db->Create(Input("a"), "enc").ok());
    ASSERT_TRUE(db->CreateChatSession("s1", 1, "first").ok());
    ASSERT_TRUE(db->UpsertChatMessage({.id = "m1", .session_id = "s1", .role = "user", .parts_json = "[]",
                                       .model = "", .created_at = 5})
                    .ok());
    ASSERT_TRUE(db->CreateSavedQuery("q1", 1, "all", "SELECT 1").ok());
    // Closing here makes the next Open a true reopening of the file and not a second handle beside
    // the first.
    ASSERT_TRUE(db->Close().ok());
  }
  // Starts only after the first opening, because creating a new file logs the migration lines too
  // and the check below would find them.
  base::LogCapture log;
  auto db = Open();
  ASSERT_NE(db, nullptr);
  // The chat tables already have the current layout, so dropping them again would lose the session
  // and message counted below.
  EXPECT_FALSE(log.Contains("migrateChatSchema"));
  EXPECT_EQ(db->List()->size(), 1u);
  EXPECT_EQ(db->ListChatSessions(1)->size(), 1u);
  EXPECT_EQ(db->ListChatMessages("s1")->size(), 1u);
  EXPECT_EQ(db->ListSavedQueries(1)->size(), 1u);
}

TEST_F(LocalDBTest, LegacyChatLayoutIsDroppedButConnectionsAndSavedQueriesStay) {
  // SQLite creates a missing file but not a missing directory, so tests that prepare a store have
  // to make the directory first.
  ASSERT_TRUE(base::MakeDirs(home_.DataDir(), 0700).ok());
  {
    SqliteFile raw(StorePath());
    // The old layout shows in three places: sessions have no connection_id, messages have body in
    // place of parts_json, and a link table ties sessions to connections. The connections and
    // saved queries tables have one row each, to prove that they survive.
    raw.Exec(R"sql(
      CREATE TABLE user_connections (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, type TEXT NOT NULL,
        host TEXT, port INTEGER, "database" TEXT, username TEXT, password_key TEXT, connection_string TEXT,
        metadata TEXT, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);
      INSERT INTO user_connections (name, type, created_at, updated_at) VALUES ('kept', 'mysql', 1, 2);
      CREATE TABLE saved_queries (id TEXT PRIMARY KEY, connection_id INTEGER NOT NULL, label TEXT NOT NULL,
        sql TEXT NOT NULL, created_at INTEGER NOT NULL);
      INSERT INTO saved_queries VALUES ('q1', 1, 'kept query', 'SELECT 1', 3);
      CREATE TABLE chat_sessions (id TEXT PRIMARY KEY, label TEXT, created_at INTEGER, updated_at INTEGER);
      CREATE TABLE chat_messages (id TEXT PRIMARY KEY, session_id TEXT REFERENCES chat_sessions(id), body TEXT);
      CREATE TABLE chat_connection_links (session_id TEXT, connection_id INTEGER);
      INSERT INTO chat_sessions VALUES ('old', 'old chat', 1, 1);
      INSERT INTO chat_messages VALUES ('m', 'old', 'hello');
      INSERT INTO chat_connection_links VALUES ('old', 1);
    )sql");
  }
  base::LogCapture log;
  auto db = Open();
  ASSERT_NE(db, nullptr);
  EXPECT_TRUE(log.Has(kDropLine));
  EXPECT_TRUE(log.Has(kDroppedLine));

  SqliteFile raw(StorePath());
  EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM sqlite_master WHERE name='chat_connection_links'"), 0);
  // The table name is the same before and after, so the new columns are what show that the table
  // was really recreated.
  EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM pragma_table_info('chat_sessions') WHERE name='connection_id'"), 1);
  EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM pragma_table_info('chat_messages') WHERE name='parts_json'"), 1);
  // Old chats are discarded, not converted: the row "old" and its message must not appear in the
  // new tables.
  EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM chat_sessions"), 0);
  EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM chat_messages"), 0);

  auto list = db->List();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].name, "kept");
  auto queries = db->ListSavedQueries(1);
  ASSERT_TRUE(queries.ok());
  ASSERT_EQ(queries->size(), 1u);
  EXPECT_EQ((*queries)[0].label, "kept query");
  // The recreated chat tables work, foreign key included.
  EXPECT_TRUE(db->CreateChatSession("new", 1, "fresh").ok());
  // The id "m" was also used by the dropped message, so this save doubles as a check that no old
  // key is left.
  EXPECT_TRUE(db->UpsertChatMessage({.id = "m", .session_id = "new", .role = "user", .parts_json = "[]"}).ok());
}

// ---- faults while opening ----

TEST_F(LocalDBTest, FileThatIsNotADatabaseIsLeftUntouched) {
  ASSERT_TRUE(base::MakeDirs(home_.DataDir(), 0700).ok());
  std::string notes;
  // The text comes to 7290 bytes: 200 lines of 34 fixed characters plus 490 digits. That is well
  // beyond SQLite's 100-byte header, whereas an empty file would simply be accepted as a new
  // database.
  for (int i = 0; i < 200; ++i) notes += "line " + std::to_string(i) + " of my notes, not a database\n";
  WriteBytes(StorePath(), notes);

  base::LogCapture log;
  EXPECT_EQ(OpenError(), "set PRAGMA journal_mode=WAL: file is not a database");
  EXPECT_TRUE(log.Has("[LocalDB] pragma failed \"PRAGMA journal_mode=WAL\": file is not a database"));
  EXPECT_FALSE(log.Contains("[LocalDB] ready"));

  auto after = base::ReadFile(StorePath());
  ASSERT_TRUE(after.ok());
  // Opening the wrong file must not cost the user its content, so it is compared byte for byte.
  EXPECT_EQ(*after, notes);
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(home_.DataDir())) files.push_back(e.path().filename());
  // The directory must hold the file alone, with no journal, WAL or shared memory file left beside
  // it.
  EXPECT_EQ(files, std::vector<std::string>{"talvin.db"});
}

TEST_F(LocalDBTest, StorePathThatIsADirectoryFailsToOpen) {
  ASSERT_TRUE(base::MakeDirs(StorePath(), 0700).ok());
  base::LogCapture log;
  EXPECT_EQ(OpenError(), "open sqlite: unable to open database file");
  EXPECT_TRUE(log.Has("[LocalDB] open failed: unable to open database file"));
}

TEST_F(LocalDBTest, HomeThatIsAFileCannotHoldTheDataDirectory) {
  TempDir dir;
  const std::string file = dir.Join("home-file");
  WriteBytes(file, "keep me");
  ::setenv("HOME", file.c_str(), 1);  // TempHome restores $HOME afterwards

  // The message names the file that blocks the path, not the data directory below it, because that
  // is where creating directories stops.
  EXPECT_EQ(OpenError(), "create data dir: mkdir " + file + ": not a directory");
  EXPECT_EQ(*base::ReadFile(file), "keep me");
}

TEST_F(LocalDBTest, UnwritableHomeFailsToCreateTheDataDirectory) {
  // Permission bits do not hold root back, so the directory would be created and the test would
  // fail for the wrong reason.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only directories";
  // Mode 0500 allows listing and entering the directory but not creating anything in it. The last
  // line gives write access back.
  ASSERT_EQ(::chmod(home_.path().c_str(), 0500), 0);
  EXPECT_EQ(OpenError(), "create data dir: mkdir " + home_.DataDir() + ": permission denied");
  ::chmod(home_.path().c_str(), 0700);
}

TEST_F(LocalDBTest, MigrationFailureClosesTheStore) {
  ASSERT_TRUE(base::MakeDirs(home_.DataDir(), 0700).ok());
  {
    SqliteFile raw(StorePath());
    // A view that carries the name of a chat table makes the migration fail, because SQLite
    // refuses DROP TABLE on a view.
    raw.Exec("CREATE TABLE t (id TEXT); CREATE VIEW chat_sessions AS SELECT id FROM t;");
  }
  base::LogCapture log;
  // Each layer adds its own prefix: the opening step, then the drop, then SQLite's text. The log
  // line has a different beginning but ends with the same cause.
  EXPECT_EQ(OpenError(), "migrate chat schema: drop legacy table: use DROP VIEW to delete view chat_sessions");
  EXPECT_TRUE(log.Has("[LocalDB] chat schema migration failed: drop legacy table: use DROP VIEW to delete view "
                      "chat_sessions"));
}

TEST_F(LocalDBTest, SchemaFailureClosesTheStore) {
  ASSERT_TRUE(base::MakeDirs(home_.DataDir(), 0700).ok());
  {
    SqliteFile raw(StorePath());
    // Tables and indexes share one set of names in SQLite, so this index blocks the saved_queries
    // table. No chat table is in the way, so the migration passes and the failure comes from the
    // later step.
    raw.Exec("CREATE TABLE t (a); CREATE INDEX saved_queries ON t(a);");
  }
  base::LogCapture log;
  EXPECT_EQ(OpenError(), "create table: there is already an index named saved_queries");
  EXPECT_TRUE(log.Has("[LocalDB] create table failed: there is already an index named saved_queries"));
}

TEST_F(LocalDBTest, WithoutHomeTheStoreOpensInTheWorkingDirectory) {
  TempDir work;
  const auto old_cwd = std::filesystem::current_path();
  // Without a home the data directory is the relative ".talvin", so the test moves to a temporary
  // directory to keep the store out of the place it was started from.
  std::filesystem::current_path(work.path());
  // An unset and an empty HOME must give the same result. The cast is needed because the list
  // elements must have one type, and nullptr alone is not a const char pointer.
  for (const char* home : {static_cast<const char*>(nullptr), ""}) {
    SCOPED_TRACE(home == nullptr ? "HOME unset" : "HOME empty");
    if (home == nullptr) {
      ::unsetenv("HOME");
    } else {
      ::setenv("HOME", home, 1);
    }
    EXPECT_EQ(DataDir(), ".talvin");
    base::LogCapture log;
    // The store closes at the end of each pass, so the second pass reopens the file the first one
    // created.
    auto db = LocalDB::NewLocalDB();
    ASSERT_TRUE(db.ok()) << db.error().message();
    EXPECT_TRUE(log.Has("[LocalDB] opening SQLite at .talvin/talvin.db"));
    EXPECT_TRUE(std::filesystem::exists(work.Join(".talvin/talvin.db")));
  }
  // The working directory belongs to the whole process, so later tests would be affected if it
  // were not put back.
  std::filesystem::current_path(old_cwd);
}

// ---- connection records ----

TEST_F(LocalDBTest, ConnectionLifecycle) {
  auto db = Open();
  ASSERT_NE(db, nullptr);
  base::LogCapture log;

  // The quotes in the name test both storage and the escaping in the log. Both password texts in
  // this test contain "cipher", which no other field does, so the final loop can search for that
  // one word.
  auto created = db->Create(Input("Prod \"main\""), "v1:secret-cipher");
  ASSERT_TRUE(created.ok()) << created.error().message();
  EXPECT_EQ(created->id, 1);
  EXPECT_EQ(created->name, "Prod \"main\"");
  EXPECT_EQ(created->password_key, "v1:secret-cipher");
  EXPECT_EQ(created->created_at, created->updated_at);
  // Thirteen digits mean milliseconds since 1970; a stamp in seconds would have ten.
  EXPECT_EQ(std::to_string(created->created_at).size(), 13u);
  EXPECT_TRUE(log.Has(R"([LocalDB] Create: name="Prod \"main\"" type="postgres" host="db.example.net" db="shop")"));
  EXPECT_TRUE(log.Has("[LocalDB] Create: inserted id=1"));

  // What Create returned is exactly what the table holds.
  auto got = db->Get(1);
  ASSERT_TRUE(got.ok());
  ASSERT_TRUE(got->has_value());
  // The first dereference opens the result and the second the optional inside it, since a missing
  // row is not an error for Get.
  EXPECT_EQ(**got, *created);
  EXPECT_TRUE(log.Has("[LocalDB] Get: id=1"));
  EXPECT_TRUE(log.Has(R"([LocalDB] Get: found "Prod \"main\"" (postgres))"));

  ConnectionInput changed = Input("renamed", "mysql");
  // Input always fills in port 5432, so the changed port has to be set by hand.
  changed.port = 3306;
  changed.connection_string = "user@tcp(h:3306)/db";
  auto updated = db->Update(1, changed, "v1:other-cipher");
  ASSERT_TRUE(updated.ok()) << updated.error().message();
  EXPECT_EQ(updated->name, "renamed");
  EXPECT_EQ(updated->type, "mysql");
  EXPECT_EQ(updated->port, 3306);
  EXPECT_EQ(updated->connection_string, "user@tcp(h:3306)/db");
  EXPECT_EQ(updated->password_key, "v1:other-cipher");
  EXPECT_EQ(updated->created_at, created->created_at);
  // Not strictly greater, because both calls can fall within the same millisecond.
  EXPECT_GE(updated->updated_at, created->updated_at);
  EXPECT_TRUE(log.Has(R"([LocalDB] Update: id=1 name="renamed")"));
  EXPECT_TRUE(log.Has("[LocalDB] Update: updated id=1"));

  ASSERT_TRUE(db->Create(Input("second"), "").ok());
  auto list = db->List();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  // The updated connection stays ahead of the newer one, so an update does not move a row in this
  // listing, unlike relabelling a chat session.
  EXPECT_EQ((*list)[0], *updated);
  EXPECT_EQ((*list)[1].name, "second");
  EXPECT_TRUE(log.Has("[LocalDB] List: querying all connections"));
  EXPECT_TRUE(log.Has("[LocalDB] List: returned 2 connections"));

  ASSERT_TRUE(db->Delete(1).ok());
  EXPECT_TRUE(log.Has("[LocalDB] Delete: id=1"));
  EXPECT_TRUE(log.Has("[LocalDB] Delete: deleted id=1"));
  auto gone = db->Get(1);
  ASSERT_TRUE(gone.ok());
  EXPECT_FALSE(gone->has_value());
  EXPECT_EQ(db->List()->size(), 1u);

  // The encrypted password text never reaches the log.
  for (const auto& line : log.Lines()) EXPECT_EQ(line.find("cipher"), std::string::npos) << line;
}

TEST_F(LocalDBTest, EmptyFieldsAreStoredAsEmptyTextNotNull) {
  auto db = Open();
  ASSERT_NE(db, nullptr);
  ASSERT_TRUE(db->Create(ConnectionInput{.name = "bare", .type = "sqlite"}, "").ok());
  SqliteFile raw(StorePath());
  // Joins the storage type of seven columns into one text: host, port, then five more text
  // columns. A NULL in any of them would put "null" into the result.
  EXPECT_EQ(raw.Text("SELECT typeof(host) || typeof(port) || typeof(\"database\") || typeof(username) || "
                     "typeof(password_key) || typeof(connection_string) || typeof(metadata) FROM user_connections"),
            "textintegertexttexttexttexttext");
}

TEST_F(LocalDBTest, MissingIdsAreNoRowForGetAndAnErrorForUpdateAndDelete) {
  auto db = Open();
  ASSERT_NE(db, nullptr);
  base::LogCapture log;

  // For Get a missing row is a normal answer, an ok result with an empty optional. Update and
  // Delete treat the same situation as an error that names the id.
  auto got = db->Get(42);
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got->has_value());
  EXPECT_TRUE(log.Has("[LocalDB] Get: id=42 not found"));

  auto updated = db->Update(42, Input("x"), "");
  ASSERT_FALSE(updated.ok());
  EXPECT_EQ(updated.error().message(), "connection 42 not found");
  EXPECT_TRUE(log.Has("[LocalDB] Update: id=42 not found"));

  auto deleted = db->Delete(43);
  ASSERT_FALSE(deleted.ok());
  EXPECT_EQ(deleted.error().message(), "connection 43 not found");
  EXPECT_TRUE(log.Has("[LocalDB] Delete: id=43 not found"));

  // Shows that the failed update did not insert a row for id 42.
  EXPECT_TRUE(db->List()->empty());
}

TEST_F(LocalDBTest, IdsAreNeverReused) {
  auto db = Open();
  ASSERT_NE(db, nullptr);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(db->Create(Input("c"), "").ok());
  // Deletes the highest id on purpose. A plain integer key in SQLite takes the largest present id
  // plus one, which would give 3 again; the expected 4 needs AUTOINCREMENT.
  ASSERT_TRUE(db->Delete(3).ok());
  // Chats and saved queries outlive their connection, so a reused id would hand them to an
  // unrelated new connection.
  EXPECT_EQ(db->Create(Input("d"), "")->id, 4);
  EXPECT_EQ(db->Create(Input("e"), "")->id, 5);
}

TEST_F(LocalDBTest, RowsWrittenByOtherMeans) {
  auto db = Open();
  ASSERT_NE(db, nullptr);
  {
    SqliteFile raw(StorePath());
    raw.Exec("INSERT INTO user_connections (id, name, type, created_at, updated_at) VALUES (7, 'nulls', 'sqlite', 1, 2)");
    // SQLite keeps text that it cannot convert even in an INTEGER column, so "yesterday" really is
    // stored and fails only when it is read.
    raw.Exec("INSERT INTO user_connections (id, name, type, created_at, updated_at) VALUES (9, 'bad', 'sqlite', 'yesterday', 2)");
  }
  // NULL columns read as empty text and port 0.
  auto nulls = db->Get(7);
  ASSERT_TRUE(nulls.ok()) << nulls.error().message();
  ASSERT_TRUE(nulls->has_value());
  EXPECT_EQ(**nulls, (Connection{.id = 7, .name = "nulls", .type = "sqlite", .created_at = 1, .updated_at = 2}));

  // A value that cannot be read fails the row, and List drops what it had read.
  base::LogCapture log;
  const std::string scan_error = R"(read column created_at: "yesterday" is not an integer)";
  // Row 7 is readable, yet the whole listing fails because of row 9. Callers never get a partial
  // list that looks complete.
  auto list = db->List();
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().message(), scan_error);
  EXPECT_TRUE(log.Has("[LocalDB] List: scan error: " + scan_error));
  auto bad = db->Get(9);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), scan_error);
  EXPECT_TRUE(log.Has("[LocalDB] Get: scan error: " + scan_error));
}

TEST_F(LocalDBTest, EngineErrorsPassThroughUnchangedAndAreLogged) {
  auto db = Open();
  ASSERT_NE(db, nullptr);
  {
    SqliteFile raw(StorePath());
    // Removing the table behind LocalDB's back makes each of the five calls hit the same engine
    // error.
    raw.Exec("DROP TABLE user_connections");
  }
  // Unlike errors from opening, these carry no prefix; which operation failed can be seen only in
  // the log.
  const std::string cause = "no such table: user_connections";
  // The five methods return different types, so each case wraps its call in a function that
  // reduces the result to a status. One loop can then check them all.
  struct Case {
    const char* name;
    std::function<base::Status()> call;
    std::string log_line;
  };
  // The wording of the log differs by method: List logs a query error, Get a scan error, Create an
  // insert error, Update and Delete an exec error. The lambdas refer to the local db, which
  // outlives the loop.
  const std::vector<Case> cases = {
      {"List", [&] { auto r = db->List(); return r.ok() ? base::Ok() : base::Status(r.error()); },
       "[LocalDB] List: query error: " + cause},
      {"Get", [&] { auto r = db->Get(1); return r.ok() ? base::Ok() : base::Status(r.error()); },
       "[LocalDB] Get: scan error: " + cause},
      {"Create", [&] { auto r = db->Create(Input("x"), ""); return r.ok() ? base::Ok() : base::Status(r.error()); },
       "[LocalDB] Create: insert error: " + cause},
      {"Update", [&] { auto r = db->Update(1, Input("x"), ""); return r.ok() ? base::Ok() : base::Status(r.error()); },
       "[LocalDB] Update: exec error: " + cause},
      {"Delete", [&] { return db->Delete(1); }, "[LocalDB] Delete: exec error: " + cause},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case keeps a line logged by an earlier call from satisfying this
    // check.
    base::LogCapture log;
    auto st = c.call();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), cause);
    EXPECT_TRUE(log.Has(c.log_line));
  }
}

TEST_F(LocalDBTest, DeletingAConnectionLeavesItsChatsAndQueries) {
  auto db = Open();
  ASSERT_NE(db, nullptr);
  const int64_t id = db->Create(Input("c"), "")->id;
  ASSERT_TRUE(db->CreateChatSession("s", id, "chat").ok());
  ASSERT_TRUE(db->UpsertChatMessage({.id = "m", .session_id = "s", .role = "user", .parts_json = "[]"}).ok());
  ASSERT_TRUE(db->CreateSavedQuery("q", id, "query", "SELECT 1").ok());
  ASSERT_TRUE(db->Delete(id).ok());
  // Sessions and saved queries hold the connection id as a plain number without a foreign key, so
  // deleting the connection does not cascade and they can still be listed by the old id.
  EXPECT_EQ(db->ListChatSessions(id)->size(), 1u);
  EXPECT_EQ(db->ListChatMessages("s")->size(), 1u);
  EXPECT_EQ(db->ListSavedQueries(id)->size(), 1u);
}

// ---- life cycle and threads ----

TEST_F(LocalDBTest, CloseIsIdempotentAndLaterCallsFailCleanly) {
  auto db = Open();
  ASSERT_NE(db, nullptr);
  EXPECT_TRUE(db->Close().ok());
  // The second Close has nothing left to close and must still report success.
  EXPECT_TRUE(db->Close().ok());
  EXPECT_EQ(OpenHandlesTo(StorePath()), 0);
  // Each call must return an error instead of using the closed handle. The sample covers
  // connections, chats and the sample seeding.
  EXPECT_EQ(db->List().error().message(), "database is closed");
  EXPECT_EQ(db->Create(Input("x"), "").error().message(), "database is closed");
  EXPECT_EQ(db->ListChatSessions(1).error().message(), "database is closed");
  EXPECT_EQ(db->SeedSampleConnection(home_.DataDir()).error().message(), "database is closed");
}

TEST_F(LocalDBTest, ConcurrentCallersAreSerialised) {
  auto db = Open();
  ASSERT_NE(db, nullptr);
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  std::atomic<int> failures{0};
  // Sized before the threads start, and each thread appends only to its own element, so no lock is
  // needed.
  std::vector<std::vector<Connection>> returned(kThreads);  // what each thread's Create calls answered
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The index t is captured by value because the loop changes it while threads run. Everything
    // else is captured by reference and stays valid, as the threads are joined before the function
    // ends.
    threads.emplace_back([&, t] {
      const std::string session = "s" + std::to_string(t);
      // Threads only count failures, and the main thread checks the total after joining. Each
      // thread needs its own session first, because its messages refer to it.
      if (!db->CreateChatSession(session, t, "chat").ok()) ++failures;
      for (int i = 0; i < kEach; ++i) {
        const std::string n = std::to_string(i);
        auto created = db->Create(Input("t" + std::to_string(t) + "-" + n), "");
        if (created.ok()) {
          returned[t].push_back(*created);
        } else {
          ++failures;
        }
        if (!db->UpsertChatMessage({.id = session + "-" + n, .session_id = session, .role = "user",
                                    .parts_json = "[]", .created_at = i})
                 .ok()) {
          ++failures;
        }
        if (!db->List().ok()) ++failures;
      }
    });
  }
  // Joining comes before any check, since the vectors in returned may be read only once no thread
  // writes to them.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);

  auto list = db->List();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), static_cast<size_t>(kThreads * kEach));
  // Each Create answered the id of its own row, never one another thread had just inserted.
  std::map<int64_t, std::string> names;
  // Rows are keyed by id, so two rows with one id would collapse. Eight threads with 25
  // connections each must leave 200 entries.
  for (const auto& c : *list) names[c.id] = c.name;
  EXPECT_EQ(names.size(), static_cast<size_t>(kThreads * kEach));
  std::set<int64_t> returned_ids;
  for (const auto& per_thread : returned) {
    for (const auto& c : per_thread) {
      returned_ids.insert(c.id);
      // Names are unique per thread and step, such as "t3-7", so a call that picked up another
      // thread's new id would show a different name here. An id missing from the table gives an
      // empty name and fails as well.
      EXPECT_EQ(names[c.id], c.name) << "id " << c.id;
    }
  }
  // Reaching 200 different ids also shows that no two Create calls gave the same answer.
  EXPECT_EQ(returned_ids.size(), static_cast<size_t>(kThreads * kEach));
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(db->ListChatMessages("s" + std::to_string(t))->size(), static_cast<size_t>(kEach));
  }
}

}  // namespace
}  // namespace talvin::store
