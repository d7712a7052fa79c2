/*
 * Opens and prepares the store's one SQLite connection and runs the operations on connections,
 * chats and saved queries over it. NewLocalDB opens the handle, SetUp brings the file to the
 * current layout, and only then does a LocalDB take ownership of the handle. Public operations
 * lock mu_, check db_ for null, then prepare, bind and step a statement; code that already holds
 * the lock calls GetLocked or CreateLocked instead. Rows become records in the scan functions,
 * which read columns by position and so depend on the order of each SELECT list.
 */
#include "store/local_db.hpp"

#include <sqlite3.h>

#include <array>
#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include "base/clock.hpp"
#include "base/files.hpp"
#include "base/format.hpp"
#include "base/log.hpp"
#include "store/sample_db.hpp"
#include "store/sqlite_statement.hpp"

namespace talvin::store {
namespace {

using base::Logf;
using base::Quote;

// How long opening the store waits for another process that holds it.
constexpr std::chrono::milliseconds kBusyTimeout{5000};

// WAL mode is stored in the file, but the other settings belong to the connection and must be
// applied at each opening. A negative cache_size counts KiB, so -64000 allows about 62.5 MiB of
// pages. With WAL, synchronous=NORMAL may lose the last commits on a power cut but does not
// corrupt the file.
constexpr std::array<const char*, 5> kPragmas = {
    "PRAGMA journal_mode=WAL",
    "PRAGMA synchronous=NORMAL",
    "PRAGMA cache_size=-64000",
    "PRAGMA foreign_keys=ON",
    "PRAGMA temp_store=MEMORY",
};

// IF NOT EXISTS makes the script repeatable, but it also leaves an existing table as it is: a
// column added here reaches only new files unless a migration step adds it to old ones. Only
// chat_messages has a foreign key; the connection_id columns are plain integers that SQLite does
// not check.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS user_connections (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  type TEXT NOT NULL,
  host TEXT,
  port INTEGER,
  "database" TEXT,
  username TEXT,
  password_key TEXT,
  connection_string TEXT,
  metadata TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS chat_sessions (
  id TEXT PRIMARY KEY,
  connection_id INTEGER NOT NULL,
  label TEXT NOT NULL DEFAULT 'New Chat',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS chat_messages (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES chat_sessions(id) ON DELETE CASCADE,
  role TEXT NOT NULL,
  parts_json TEXT NOT NULL,
  model TEXT,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS saved_queries (
  id TEXT PRIMARY KEY,
  connection_id INTEGER NOT NULL,
  label TEXT NOT NULL,
  sql TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS app_settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL,
  updated_at INTEGER NOT NULL
);
)sql";

// scanRow reads these columns by number, id as 0 up to updated_at as 11, so a change of order here
// needs the same change there. GetLocked appends its WHERE clause to this text.
constexpr const char* kSelectConnections =
    R"(SELECT id, name, type, host, port, "database", username, password_key, connection_string, metadata, )"
    "created_at, updated_at FROM user_connections";

constexpr const char* kClosed = "database is closed";

// `dir`/`name`, without doubling a separator.
std::string JoinPath(std::string dir, const std::string& name) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir.empty()) return name;
  // The loop above stops at a lone "/", so "/" and "x" give "/x", while "/a//" is first cut to
  // "/a" and gives "/a/x".
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// An earlier layout of the chat tables had no connection_id in chat_sessions (and a link table). That
// chat history is dropped so the schema script can create the current tables; connections and saved
// queries are never touched.
base::Status migrateChatSchema(sqlite3* db) {
  auto count = QueryInt(db, "SELECT COUNT(*) FROM pragma_table_info('chat_sessions') WHERE name='connection_id'");
  if (!count) {
    Logf("[LocalDB] migrateChatSchema: pragma check error (likely no table yet): {}", count.error());
    return base::Ok();
  }
  if (*count >= 1) return base::Ok();

  Logf("[LocalDB] migrateChatSchema: old chat schema detected — dropping legacy tables");
  if (auto st = Exec(db, "PRAGMA foreign_keys=OFF"); !st) return st;
  for (const char* drop : {"DROP TABLE IF EXISTS chat_connection_links", "DROP TABLE IF EXISTS chat_messages",
                           "DROP TABLE IF EXISTS chat_sessions"}) {
    if (auto st = Exec(db, drop); !st) {
      (void)Exec(db, "PRAGMA foreign_keys=ON");
      return base::Wrap("drop legacy table", st.error());
    }
  }
  if (auto st = Exec(db, "PRAGMA foreign_keys=ON"); !st) return st;
  Logf("[LocalDB] migrateChatSchema: legacy chat tables dropped — will recreate with new schema");
  return base::Ok();
}

// Maps one row of kSelectConnections. NULL in the optional columns reads as empty text or port 0; a value
// that cannot be read (text in an integer column) is an error and yields no record.
base::Result<Connection> scanRow(const Statement& row) {
  Connection c;
  // The four integers are checked first, so an unreadable one returns before the record is filled.
  // Only port may be NULL.
  auto id = row.Int(0);
  if (!id) return id.error();
  auto port = row.Int(4, /*nullable=*/true);
  if (!port) return port.error();
  auto created = row.Int(10);
  if (!created) return created.error();
  auto updated = row.Int(11);
  if (!updated) return updated.error();
  c.id = *id;
  c.name = row.Text(1);
  c.type = row.Text(2);
  c.host = row.Text(3);
  c.port = *port;
  c.database = row.Text(5);
  c.username = row.Text(6);
  c.password_key = row.Text(7);
  c.connection_string = row.Text(8);
  c.metadata = row.Text(9);
  c.created_at = *created;
  c.updated_at = *updated;
  return c;
}

// Column numbers follow the SELECT in ListChatSessions, and the braces fill ChatSession by
// position, so its field order matters too.
base::Result<ChatSession> ScanChatSession(const Statement& row) {
  auto connection_id = row.Int(1);
  if (!connection_id) return connection_id.error();
  auto created = row.Int(3);
  if (!created) return created.error();
  auto updated = row.Int(4);
  if (!updated) return updated.error();
  return ChatSession{row.Text(0), *connection_id, row.Text(2), *created, *updated};
}

// Expects the column order of ListChatMessages, with created_at in column 5 as the only integer.
base::Result<ChatMessage> ScanChatMessage(const Statement& row) {
  auto created = row.Int(5);
  if (!created) return created.error();
  return ChatMessage{row.Text(0), row.Text(1), row.Text(2), row.Text(3), row.Text(4), *created};
}

// Expects the column order of ListSavedQueries: connection_id is column 1 and created_at column 4.
base::Result<SavedQuery> ScanSavedQuery(const Statement& row) {
  auto connection_id = row.Int(1);
  if (!connection_id) return connection_id.error();
  auto created = row.Int(4);
  if (!created) return created.error();
  return SavedQuery{row.Text(0), *connection_id, row.Text(2), row.Text(3), *created};
}

// Reads every row of a prepared statement with `scan`. Any failure drops the rows read so far.
template <typename Record, typename Scan>
base::Result<std::vector<Record>> ReadAll(Statement& stmt, Scan scan) {
  std::vector<Record> out;
  for (;;) {
    auto more = stmt.Step();
    if (!more) return more.error();
    if (!*more) return out;
    // The scan reads the row the statement stands on now, so it has to run before the next Step.
    auto record = scan(stmt);
    if (!record) return record.error();
    out.push_back(std::move(*record));
  }
}

// Binds the eight input fields and the password text to parameters 1..9 in column order.
void BindInput(Statement& stmt, const ConnectionInput& in, const std::string& password_key) {
  // Parameters from 10 on are left to the caller: Create puts its two times there, Update its time
  // and the id for the WHERE clause.
  stmt.Bind(1, in.name)
      .Bind(2, in.type)
      .Bind(3, in.host)
      .Bind(4, in.port)
      .Bind(5, in.database)
      .Bind(6, in.username)
      .Bind(7, password_key)
      .Bind(8, in.connection_string)
      .Bind(9, in.metadata);
}

}  // namespace

std::string DataDir() {
  auto home = base::HomeDir();
  // Without a home directory the path is relative, so the store then depends on the process's
  // working directory.
  if (!home) return ".talvin";
  return JoinPath(*home, ".talvin");
}

namespace {

// The pragmas, the chat schema migration and the tables. A failure comes back wrapped, with the line that
// logs it in `failure_line` (logged only by a caller that does not try again).
base::Status SetUp(sqlite3* db, std::string& failure_line) {
  // Runs on every attempt of NewLocalDB, so each step must stand being repeated on a file that is
  // already partly set up.
  for (const char* pragma : kPragmas) {
    if (auto st = Exec(db, pragma); !st) {
      failure_line = fmt::format("[LocalDB] pragma failed {}: {}", Quote(pragma), st.error());
      return base::Wrap(fmt::format("set {}", pragma), st.error());
    }
  }
  // Must come before the schema script: CREATE TABLE IF NOT EXISTS would skip an old chat_sessions
  // table and leave it without connection_id.
  if (auto st = migrateChatSchema(db); !st) {
    failure_line = fmt::format("[LocalDB] chat schema migration failed: {}", st.error());
    return base::Wrap("migrate chat schema", st.error());
  }
  if (auto st = Exec(db, kSchema); !st) {
    failure_line = fmt::format("[LocalDB] create table failed: {}", st.error());
    return base::Wrap("create table", st.error());
  }
  return base::Ok();
}

}  // namespace

base::Result<std::unique_ptr<LocalDB>> LocalDB::NewLocalDB() {
  const std::string dir = DataDir();
  // Mode 0700 gives access to the owner only.
  if (auto st = base::MakeDirs(dir, 0700); !st) return base::Wrap("create data dir", st.error());

  const std::string path = JoinPath(dir, "talvin.db");
  Logf("[LocalDB] opening SQLite at {}", path);

  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still hands back a handle that carries the message and has to be
    // closed. The error is taken before the close, since it is read from the handle. When there
    // was no memory for a handle, db is null: the text then comes from rc, and closing null does
    // nothing.
    base::Error err = db != nullptr ? EngineError(db) : base::Error(sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    Logf("[LocalDB] open failed: {}", err);
    return base::Wrap("open sqlite", err);
  }
  // Foreign keys are enforced from the moment the connection exists, before any pragma runs. The store
  // has exactly this one connection. A second process holding a lock is waited for, briefly.
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_FKEY, 1, nullptr);
  // The time-out applies to each wait for a lock, for the whole life of the connection and not
  // just during set-up.
  sqlite3_busy_timeout(db, static_cast<int>(kBusyTimeout.count()));

  // A second copy setting up the same new file can make a step fail with "database is locked" at once,
  // without the busy handler being asked (SQLite refuses to wait where waiting could deadlock, as when
  // switching to WAL). Every step is safe to repeat, so the whole set-up is tried again until the busy
  // time-out has passed.
  const auto give_up_at = std::chrono::steady_clock::now() + kBusyTimeout;
  for (;;) {
    // Starts empty on each attempt and is logged only when the loop gives up, so retries that
    // succeed in the end leave no failure in the log.
    std::string failure_line;
    auto st = SetUp(db, failure_line);
    if (st) break;
    // sqlite3_errcode reports on the latest call on the handle, so nothing else may use db between
    // SetUp and this line. Extended result codes are not switched on, so variants of "busy" arrive
    // as plain SQLITE_BUSY.
    const int code = sqlite3_errcode(db);
    // The deadline is checked only between attempts. An attempt started after 4.9 seconds may
    // itself wait in the busy handler, so the total can exceed five seconds.
    if ((code == SQLITE_BUSY || code == SQLITE_LOCKED) && std::chrono::steady_clock::now() < give_up_at) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    // No LocalDB owns the handle yet, so it is closed by hand here.
    sqlite3_close_v2(db);
    Logf("{}", failure_line);
    return st.error();
  }
  Logf("[LocalDB] ready");
  // The constructor is private, which rules out std::make_unique. From here on the destructor
  // closes the handle.
  return std::unique_ptr<LocalDB>(new LocalDB(db));
}

// A destructor has no way to report the status; a caller that needs it calls Close first. No other
// thread may still be inside an operation, since mu_ goes away with the object.
LocalDB::~LocalDB() { (void)Close(); }

base::Status LocalDB::Close() {
  std::lock_guard lock(mu_);
  if (db_ == nullptr) return base::Ok();
  // db_ becomes null before the close is tried, so whatever the close returns, later operations
  // find the store closed and a second Close does nothing.
  sqlite3* db = std::exchange(db_, nullptr);
  // Every statement is finalised by the operation that prepared it, so the handle closes at once.
  if (sqlite3_close_v2(db) != SQLITE_OK) return EngineError(db);
  return base::Ok();
}

// ---- connections ----

base::Result<std::vector<Connection>> LocalDB::List() {
  std::lock_guard lock(mu_);
  if (db_ == nullptr) return base::Error(kClosed);
  Logf("[LocalDB] List: querying all connections");
  auto query_error = [](const base::Error& err) {
    Logf("[LocalDB] List: query error: {}", err);
    return err;
  };
  auto stmt = Statement::Prepare(db_, kSelectConnections);
  if (!stmt) return query_error(stmt.error());
  std::vector<Connection> out;
  for (;;) {
    // The engine may report a failure at any step (a schema that changed under the prepared statement
    // shows at the first); either way the query failed and no partial list is returned.
    auto more = stmt->Step();
    if (!more) return query_error(more.error());
    if (!*more) break;
    // One unreadable row fails the whole list, and it is logged as a scan error to tell it from a
    // failure of the query.
    auto c = scanRow(*stmt);
    if (!c) {
      Logf("[LocalDB] List: scan error: {}", c.error());
      return c.error();
    }
    out.push_back(std::move(*c));
  }
  Logf("[LocalDB] List: returned {} connections", out.size());
  return out;
}

base::Result<std::optional<Connection>> LocalDB::Get(int64_t id) {
  std::lock_guard lock(mu_);
  if (db_ == nullptr) return base::Error(kClosed);
  return GetLocked(id);
}

base::Result<std::optional<Connection>> LocalDB::GetLocked(int64_t id) {
  Logf("[LocalDB] Get: id={}", id);
  auto fail = [](const base::Error& err) -> base::Error {
    Logf("[LocalDB] Get: scan error: {}", err);
    return err;
  };
  auto stmt = Statement::Prepare(db_, std::string(kSelectConnections) + " WHERE id = ?");
  if (!stmt) return fail(stmt.error());
  stmt->Bind(1, id);
  // One step is enough, since id is the primary key and at most one row can match.
  auto row = stmt->Step();
  if (!row) return fail(row.error());
  if (!*row) {
    Logf("[LocalDB] Get: id={} not found", id);
    return std::optional<Connection>();
  }
  auto c = scanRow(*stmt);
  if (!c) return fail(c.error());
  Logf("[LocalDB] Get: found {} ({})", Quote(c->name), c->type);
  return std::optional<Connection>(std::move(*c));
}

base::Result<Connection> LocalDB::Create(const ConnectionInput& input, const std::string& password_key) {
  std::lock_guard lock(mu_);
  if (db_ == nullptr) return base::Error(kClosed);
  return CreateLocked(input, password_key);
}

base::Result<Connection> LocalDB::CreateLocked(const ConnectionInput& input, const std::string& password_key) {
  // The password text and the connection string stay out of this line, since either may carry
  // credentials.
  Logf("[LocalDB] Create: name={} type={} host={} db={}", Quote(input.name), Quote(input.type), Quote(input.host),
       Quote(input.database));
  // One clock reading serves both columns and the returned record, so created_at and updated_at
  // are equal on a new row.
  const int64_t now = base::NowMillis();
  auto stmt = Statement::Prepare(
      db_, R"(INSERT INTO user_connections (name, type, host, port, "database", username, password_key, )"
           "connection_string, metadata, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  // Failures of Prepare and of Run end up in the same status, so the block below logs and returns
  // both.
  base::Status st = stmt ? base::Status() : base::Status(stmt.error());
  if (st) {
    BindInput(*stmt, input, password_key);
    stmt->Bind(10, now).Bind(11, now);
    st = stmt->Run();
  }
  if (!st) {
    Logf("[LocalDB] Create: insert error: {}", st.error());
    return st.error();
  }
  // The engine keeps this value per connection, and another insert would replace it. It is the id
  // of this row only because mu_ has been held since the insert.
  const int64_t id = sqlite3_last_insert_rowid(db_);
  Logf("[LocalDB] Create: inserted id={}", id);
  // Built from the input without reading the row back, so a new column has to be added here as
  // well as in the INSERT and scanRow.
  return Connection{
      .id = id,
      .name = input.name,
      .type = input.type,
      .host = input.host,
      .port = input.port,
      .database = input.database,
      .username = input.username,
      .password_key = password_key,
      .connection_string = input.connection_string,
      .metadata = input.metadata,
      .created_at = now,
      .updated_at = now,
  };
}

base::Result<Connection> LocalDB::Update(int64_t id, const ConnectionInput& input, const std::string& password_key) {
  std::lock_guard lock(mu_);
  if (db_ == nullptr) return base::Error(kClosed);
  Logf("[LocalDB] Update: id={} name={}", id, Quote(input.name));
  const int64_t now = base::NowMillis();
  auto stmt = Statement::Prepare(
      db_, R"(UPDATE user_connections SET name = ?, type = ?, host = ?, port = ?, "database" = ?, username = ?, )"
           "password_key = ?, connection_string = ?, metadata = ?, updated_at = ? WHERE id = ?");
  base::Status st = stmt ? base::Status() : base::Status(stmt.error());
  if (st) {
    BindInput(*stmt, input, password_key);
    // Parameter 10 is updated_at and 11 the id to match. created_at is not in the SET list and
    // keeps its value.
    stmt->Bind(10, now).Bind(11, id);
    st = stmt->Run();
  }
  if (!st) {
    Logf("[LocalDB] Update: exec error: {}", st.error());
    return st.error();
  }
  // SQLite counts the rows the WHERE clause matched, even when the new values equal the old ones,
  // so 0 means there is no such id. It must be read before another write on this connection.
  if (sqlite3_changes64(db_) == 0) {
    Logf("[LocalDB] Update: id={} not found", id);
    return base::Errorf("connection {} not found", id);
  }
  // Calling Get here would lock mu_ a second time, and std::mutex is not recursive. The row is
  // read back because the input does not hold its created_at.
  auto updated = GetLocked(id);
  if (!updated) return updated.error();
  // The update is already committed, so another process may delete the row before it is read back.
  if (!updated->has_value()) return base::Errorf("connection {} not found", id);
  Logf("[LocalDB] Update: updated id={}", id);
  return std::move(**updated);
}

base::Status LocalDB::Delete(int64_t id) {
  std::lock_guard lock(mu_);
  if (db_ == nullptr) return base::Error(kClosed);
  Logf("[LocalDB] Delete: id={}", id);
  // Only the connection's own row goes. Chat sessions and saved queries with this connection_id
  // stay, as no foreign key links them to it.
  auto stmt = Statement::Prepare(db_, "DELETE FROM user_connections WHERE id = ?");
  base::Status st = stmt ? base::Status() : base::Status(stmt.error());
  if (st) st = stmt->Bind(1, id).Run();
  if (!st) {
    Logf("[LocalDB] Delete: exec error: {}", st.error());
    return st;
  }
  if (sqlite3_changes64(db_) == 0) {
    Logf("[LocalDB] Delete: id={} not found", id);
    return base::Errorf("connection {} not found", id);
  }
  Logf("[LocalDB] Delete: deleted id={}", id);
  return base::Ok();
}

// ---- chat sessions, messages and saved queries ----

base::Result<ChatSession> LocalDB::CreateChatSession(const std::string& id, int64_t connection_id,
                                                     const std::string& label) {
  std::lock_guard lock(mu_);
  if (db_ == nullptr) return base::Error(kClosed);
  const int64_t now = base::NowMillis();
  // Nothing checks that connection_id names a stored connection; a new session gets the same time
  // in both columns and so lists first.
  auto stmt = Statement::Prepare(
      db_, "INSERT INTO chat_sessions (id, connection_id, label, created_at, updated_at) VALUES (?, ?, ?, ?, ?)");
  if (!stmt) return stmt.error();
  if (auto st = stmt->Bind(1, id).Bind(2, connection_id).Bind(3, label).Bind(4, now).Bind(5, now).Run(); !st) {
    return st.error();
  }
  return ChatSession{id, connection_id, label, now, now};
}

base::Result<std::vector<ChatSession>> LocalDB::ListChatSessions(int64_t connection_id) {
  std::lock_guard lock(mu_);
  if (db_ == nullptr) return base::Error(kClosed);
  auto stmt = Statement::Prepare(db_,
                                 "SELECT id, connection_id, label, created_at, updated_at FROM chat_sessions "
                                 "WHERE connection_id = ? ORDER BY updated_at DESC");
  if (!stmt) return stmt.error();
  // An unknown connection_id matches no rows and gives an empty list, not an error.
  stmt->Bind(1, connection_id);
  return ReadAll<ChatSession>(*stmt, ScanChatSession);
}

base::Status LocalDB::UpdateChatSessionLabel(const std::string& id, const std::string& label) {
  std::lock_guard lock(mu_);
  if (db_ == nullptr) return base::Error(kClosed);
  // The new updated_at also moves the session to the front of ListChatSessions.
  auto stmt = Statement::Prepare(db_, "UPDATE chat_sessions SET label=?, updated_at=? WHERE id=?");
  if (!stmt) return stmt.error();
  return stmt->Bind(1, label).Bind(2, base::NowMillis()).Bind(3, id).Run();
}

base::Status LocalDB::DeleteChatSession(const std::string& id) {
  std::lock_guard lock(mu_);
  if (db_ == nullptr) return base::Error(kClosed);
  auto stmt = Statement::Prepare(db_, "DELETE FROM chat_sessions WHERE id=?");
  if (!stmt) return stmt.error();
  if (auto st = stmt->Bind(1, id).Run(); !st) return st;
  // The count leaves out rows removed by the cascade: deleting a session with 12 messages gives 1,
  // and 0 means the id did not exist.
  if (sqlite3_changes64(db_) == 0) return base::Errorf("chat session {} not found", id);
  return base::Ok();
}

base::Status LocalDB::UpsertChatMessage(const ChatMessage& m) {
  std::lock_guard lock(mu_);
  if (db_ == nullptr) return base::Error(kClosed);
  // All six values are bound even when the id exists, but the update then takes only two of them,
  // so a different session_id or role is ignored without an error. The session's updated_at is not
  // touched, so saving a message does not reorder the session list.
  auto stmt = Statement::Prepare(db_,
                                 "INSERT INTO chat_messages (id, session_id, role, parts_json, model, created_at) "
                                 "VALUES (?, ?, ?, ?, ?, ?) "
                                 "ON CONFLICT(id) DO UPDATE SET parts_json=excluded.parts_json, model=excluded.model");
  if (!stmt) return stmt.error();
  return stmt->Bind(1, m.id)
      .Bind(2, m.session_id)
      .Bind(3, m.role)
      .Bind(4, m.parts_json)
      .Bind(5, m.model)
      .Bind(6, m.created_at)
      .Run();
}

base::Result<std::vector<ChatMessage>> LocalDB::ListChatMessages(const std::string& session_id) {
  std::lock_guard lock(mu_);
  if (db_ == nullptr) return base::Error(kClosed);
  // created_at comes from the caller and not from this store's clock, so the order is only as good
  // as those times; messages with equal times have no fixed order.
  auto stmt = Statement::Prepare(db_,
                                 "SELECT id, session_id, role, parts_json, model, created_at FROM chat_messages "
                                 "WHERE session_id=? ORDER BY created_at ASC");
  if (!stmt) return stmt.error();
  stmt->Bind(1, session_id);
  return ReadAll<ChatMessage>(*stmt, ScanChatMessage);
}

base::Result<SavedQuery> LocalDB::CreateSavedQuery(const std::string& id, int64_t connection_id,
                                                   const std::string& label, const std::string& sql) {
  std::lock_guard lock(mu_);
  if (db_ == nullptr) return base::Error(kClosed);
  // Saved queries have no updated_at, so this time alone decides their place in ListSavedQueries.
  const int64_t now = base::NowMillis();
  auto stmt = Statement::Prepare(
      db_, "INSERT INTO saved_queries (id, connection_id, label, sql, created_at) VALUES (?, ?, ?, ?, ?)");
  if (!stmt) return stmt.error();
  if (auto st = stmt->Bind(1, id).Bind(2, connection_id).Bind(3, label).Bind(4, sql).Bind(5, now).Run(); !st) {
    return st.error();
  }
  return SavedQuery{id, connection_id, label, sql, now};
}

base::Result<std::vector<SavedQuery>> LocalDB::ListSavedQueries(int64_t connection_id) {
  std::lock_guard lock(mu_);
  if (db_ == nullptr) return base::Error(kClosed);
  auto stmt = Statement::Prepare(db_,
                                 "SELECT id, connection_id, label, sql, created_at FROM saved_queries "
                                 "WHERE connection_id=? ORDER BY created_at DESC");
  if (!stmt) return stmt.error();
  stmt->Bind(1, connection_id);
  return ReadAll<SavedQuery>(*stmt, ScanSavedQuery);
}

base::Status LocalDB::DeleteSavedQuery(const std::string& id) {
  std::lock_guard lock(mu_);
  if (db_ == nullptr) return base::Error(kClosed);
  auto stmt = Statement::Prepare(db_, "DELETE FROM saved_queries WHERE id=?");
  if (!stmt) return stmt.error();
  if (auto st = stmt->Bind(1, id).Run(); !st) return st;
  // No row deleted means the id was unknown, which is an error here, unlike in
  // UpdateChatSessionLabel.
  if (sqlite3_changes64(db_) == 0) return base::Errorf("saved query {} not found", id);
  return base::Ok();
}

// ---- first launch ----

base::Result<bool> LocalDB::SeedSampleConnection(const std::string& data_dir) {
  // The lock is held throughout, so the check for an empty store and the new connection are one step:
  // two callers can never both seed.
  std::lock_guard lock(mu_);
  if (db_ == nullptr) return base::Error(kClosed);
  auto count = QueryInt(db_, "SELECT COUNT(*) FROM user_connections");
  if (!count) return base::Wrap("count connections", count.error());
  // Emptiness is the only test for a first launch, so a call made after the last connection was
  // deleted seeds again.
  if (*count > 0) {
    Logf("[LocalDB] SeedSampleConnection: connections exist, skipping seed");
    return false;
  }

  const std::string path = JoinPath(data_dir, "sample.db");
  Logf("[LocalDB] SeedSampleConnection: seeding sample DB at {}", path);
  // The write-ahead log and shared-memory files go with the old file: a stale log left beside a new
  // sample.db could be replayed into it.
  for (const std::string& file : {path, path + "-wal", path + "-shm"}) {
    // A failed removal is only logged; whether seeding can go on is left to CreateSampleDB.
    if (auto st = base::RemoveFile(file); !st) {
      Logf("[LocalDB] SeedSampleConnection: could not remove old sample.db: {}", st.error());
    }
  }
  // The file is made before its connection is stored. If this fails the store is still empty, and
  // the next call starts over instead of finding a connection to a missing file.
  if (auto st = CreateSampleDB(path); !st) return base::Wrap("create sample db", st.error());

  ConnectionInput sample;
  sample.name = "Sample Store (SQLite)";
  sample.type = "sqlite";
  sample.database = path;
  sample.metadata = R"({"envLabel":"dev"})";
  // Create would try to lock mu_ again, so the locked body is called directly.
  if (auto c = CreateLocked(sample, ""); !c) return base::Wrap("insert sample connection", c.error());
  Logf("[LocalDB] SeedSampleConnection: sample connection created");
  return true;
}

}  // namespace talvin::store
