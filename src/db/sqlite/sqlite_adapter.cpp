#include "db/sqlite/sqlite_adapter.hpp"

#include <sqlite3.h>

#include <climits>
#include <limits>
#include <optional>

#include "base/format.hpp"
#include "base/log.hpp"
#include "db/sql_text.hpp"
#include "db/sqlite/sqlite_pool.hpp"
#include "db/sqlite/sqlite_time.hpp"

namespace talvin::db {
namespace {

constexpr std::string_view kListTablesSql =
    "SELECT name AS table_name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
    "ORDER BY name";

constexpr std::string_view kSchemaSql =
    "SELECT name AS column_name, type AS data_type, CASE WHEN \"notnull\" = 0 THEN 1 ELSE 0 END AS is_nullable, "
    "dflt_value AS column_default, CASE WHEN pk > 0 THEN 1 ELSE 0 END AS is_primary_key "
    "FROM pragma_table_info(?)";

// Where a call failed; Query words its error after it.
enum class Phase { kRun, kColumns, kScan, kIterate };

struct Failure {
  Phase phase;
  base::Error error;
};

using Outcome = std::optional<Failure>;  // nullopt: success

// A prepared statement, finalized when it goes.
class Statement {
 public:
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_;
};

// The engine's message for a failed call, or the context's error when the context ended and that is why
// the statement stopped.
base::Error EngineError(const SqliteConnection& conn, const base::Context& ctx, int rc) {
  const int primary = rc & 0xFF;
  if (primary == SQLITE_INTERRUPT || primary == SQLITE_BUSY || primary == SQLITE_LOCKED) {
    if (auto err = ctx.Err()) return *err;
  }
  return base::Error(sqlite3_errmsg(conn.db()));
}

bool IsTimeDeclaration(const char* decl) {
  if (decl == nullptr) return false;
  return sqlite3_stricmp(decl, "DATE") == 0 || sqlite3_stricmp(decl, "DATETIME") == 0 ||
         sqlite3_stricmp(decl, "TIMESTAMP") == 0;
}

struct Binder {
  sqlite3_stmt* stmt;
  int index;
  std::string* error;

  int operator()(std::monostate) const { return sqlite3_bind_null(stmt, index); }
  int operator()(bool v) const { return sqlite3_bind_int(stmt, index, v ? 1 : 0); }
  int operator()(int64_t v) const { return sqlite3_bind_int64(stmt, index, v); }
  int operator()(uint64_t v) const {
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      *error = "uint64 values with high bit set are not supported";
      return SQLITE_MISMATCH;
    }
    return sqlite3_bind_int64(stmt, index, static_cast<int64_t>(v));
  }
  int operator()(Float32 v) const { return sqlite3_bind_double(stmt, index, v.value); }
  int operator()(double v) const { return sqlite3_bind_double(stmt, index, v); }
  int operator()(const std::string& v) const {
    return sqlite3_bind_text64(stmt, index, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8);
  }
  int operator()(const Time& v) const { return Text(FormatSqliteTime(v)); }
  int operator()(const Decimal& v) const {
    return sqlite3_bind_text64(stmt, index, v.digits.data(), v.digits.size(), SQLITE_STATIC, SQLITE_UTF8);
  }
  int operator()(const nlohmann::json& v) const {
    return Text(v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  int operator()(const Bytes& v) const {
    return sqlite3_bind_blob64(stmt, index, v.data.data(), v.data.size(), SQLITE_STATIC);
  }
  int operator()(const List&) const {
    *error = "a list cannot be bound as one SQLite value";
    return SQLITE_MISMATCH;
  }

 private:
  int Text(const std::string& text) const {
    return sqlite3_bind_text64(stmt, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  }
};

// Reads column i of the current row into `out`. False only when SQLite runs out of memory. The column's
// value object is read directly: one lookup per column instead of one per accessor call.
bool ReadValue(sqlite3* db, sqlite3_stmt* stmt, int i, bool time_column, Value& out) {
  sqlite3_value* value = sqlite3_column_value(stmt, i);
  switch (sqlite3_value_type(value)) {
    case SQLITE_INTEGER:
      out = Value(static_cast<int64_t>(sqlite3_value_int64(value)));
      return true;
    case SQLITE_FLOAT:
      out = Value(sqlite3_value_double(value));
      return true;
    case SQLITE_TEXT: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(value));
      if (text == nullptr) {
        if (sqlite3_errcode(db) == SQLITE_NOMEM) return false;
        out = Value(std::string());
        return true;
      }
      const std::string_view s(text, static_cast<size_t>(sqlite3_value_bytes(value)));
      if (time_column) {
        if (auto t = ParseSqliteTime(s)) {
          out = Value(std::move(*t));
          return true;
        }
      }
      out = Value(std::string(s));
      return true;
    }
    case SQLITE_BLOB: {
      const void* blob = sqlite3_value_blob(value);
      const int size = sqlite3_value_bytes(value);
      if (blob == nullptr) {
        if (size > 0 || sqlite3_errcode(db) == SQLITE_NOMEM) return false;
        out = Value(std::string());
        return true;
      }
      out = Value(std::string(static_cast<const char*>(blob), static_cast<size_t>(size)));
      return true;
    }
    default:
      out = Value();
      return true;
  }
}

// Steps one statement and keeps its rows in `out` (columns even when there are none), or hands them to
// `sink`: to its end, or up to `max_rows` rows when that is above 0; the rest is never computed.
Outcome ReadRows(SqliteConnection& conn, const base::Context& ctx, sqlite3_stmt* stmt, int64_t max_rows,
                 RowSink* sink, QueryResult& out) {
  out = QueryResult{};
  const int count = sqlite3_column_count(stmt);
  std::vector<std::string> names;
  std::vector<char> time_column;
  names.reserve(static_cast<size_t>(count));
  time_column.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    const char* name = sqlite3_column_name(stmt, i);
    if (name == nullptr) return Failure{Phase::kColumns, base::Error(sqlite3_errmsg(conn.db()))};
    names.emplace_back(name);
    time_column.push_back(IsTimeDeclaration(sqlite3_column_decltype(stmt, i)) ? 1 : 0);
  }
  const std::vector<int> slots = SetColumns(out, std::move(names));
  RowOutput rows(out, sink);
  rows.Start(max_rows);

  while (max_rows <= 0 || out.row_count < max_rows) {
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) {
      Failure failure{out.row_count == 0 ? Phase::kRun : Phase::kIterate, EngineError(conn, ctx, rc)};
      out = QueryResult{};
      return failure;
    }
    Value* row = rows.BeginRow();
    for (int i = 0; i < count; ++i) {
      const int slot = slots[static_cast<size_t>(i)];
      if (slot < 0) continue;
      if (!ReadValue(conn.db(), stmt, i, time_column[static_cast<size_t>(i)] != 0, row[slot])) {
        out = QueryResult{};
        return Failure{Phase::kScan, base::Error(sqlite3_errmsg(conn.db()))};
      }
    }
    rows.EndRow();
  }
  return std::nullopt;
}

// Pragmas that take an argument and still only read: the argument names what to look at.
bool IsReadingPragmaWithArgument(const char* name) {
  static constexpr const char* kReading[] = {
      "table_info", "table_xinfo", "table_list", "index_info", "index_xinfo", "index_list", "foreign_key_list",
      "foreign_key_check", "integrity_check", "quick_check", "collation_list", "function_list", "module_list",
      "pragma_list", "database_list"};
  for (const char* reading : kReading) {
    if (sqlite3_stricmp(name, reading) == 0) return true;
  }
  return false;
}

// Authorizer in force while a read-only statement is prepared. query_only already stops writes to the
// database files; this refuses what would change the connection itself for later callers, which query_only
// lets through: ATTACH and DETACH, transaction control, and any pragma given a value (a setting) other
// than the reading ones above.
int ReadOnlyAuthorizer(void*, int action, const char* arg1, const char* arg2, const char*, const char*) {
  switch (action) {
    case SQLITE_ATTACH:
    case SQLITE_DETACH:
    case SQLITE_TRANSACTION:
    case SQLITE_SAVEPOINT:
      return SQLITE_DENY;
    case SQLITE_PRAGMA:
      if (arg2 != nullptr && (arg1 == nullptr || !IsReadingPragmaWithArgument(arg1))) return SQLITE_DENY;
      return SQLITE_OK;
    default:
      return SQLITE_OK;
  }
}

// Prepares the next statement of `rest` (skipping blanks and comments) and moves `rest` past it. Leaves
// `out` empty when nothing but blanks and comments is left.
int PrepareNext(sqlite3* db, std::string_view& rest, sqlite3_stmt** out) {
  *out = nullptr;
  while (!rest.empty()) {
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v2(db, rest.data(), static_cast<int>(rest.size()), out, &tail);
    const size_t used = tail != nullptr ? static_cast<size_t>(tail - rest.data()) : rest.size();
    rest.remove_prefix(used == 0 ? rest.size() : used);
    if (rc != SQLITE_OK || *out != nullptr) return rc;
  }
  return SQLITE_OK;
}

// query_only on a connection for one read-only statement, turned off again when it goes. A connection
// whose setting cannot be undone (a Close interrupting the undo) is not reused.
class QueryOnlyScope {
 public:
  explicit QueryOnlyScope(SqliteConnection& conn) : conn_(conn) {}
  ~QueryOnlyScope() {
    if (!on_) return;
    if (sqlite3_exec(conn_.db(), "PRAGMA query_only = OFF", nullptr, nullptr, nullptr) != SQLITE_OK) {
      base::Logf("[SQLite] could not turn query_only off ({}); the connection is dropped", sqlite3_errmsg(conn_.db()));
      conn_.Discard();
    }
  }
  QueryOnlyScope(const QueryOnlyScope&) = delete;
  QueryOnlyScope& operator=(const QueryOnlyScope&) = delete;

  int TurnOn() {
    on_ = true;  // undone even when turning it on failed halfway
    return sqlite3_exec(conn_.db(), "PRAGMA query_only = ON", nullptr, nullptr, nullptr);
  }

 private:
  SqliteConnection& conn_;
  bool on_ = false;
};

// Runs the one statement of `sql` on a connection of `pool`, bound to `params`, handing it prepared and
// bound to `run`. A text holding a second statement is refused before anything of it runs; trailing
// semicolons, blanks and comments are not a statement. A text of only blanks and comments runs nothing.
template <typename Run>
Outcome RunStatement(SqlitePool& pool, const base::Context& ctx, std::string_view sql,
                     const std::vector<Value>& params, bool read_only, Run&& run) {
  if (auto err = ctx.Err()) return Failure{Phase::kRun, *err};
  if (sql.size() > static_cast<size_t>(INT_MAX)) return Failure{Phase::kRun, base::Error("SQL text too long")};
  auto lease = pool.Acquire(ctx);
  if (!lease) return Failure{Phase::kRun, lease.error()};
  SqliteConnection& conn = **lease;
  // Declared after the lease, so the hook is gone before the connection goes back to the pool.
  base::CancelRegistration on_cancel = ctx.OnCancel([&conn] { conn.Stop(); });
  // Declared before the statement, so the statement is finalized before query_only is undone.
  QueryOnlyScope query_only(conn);

  std::string_view rest = sql;
  sqlite3_stmt* raw = nullptr;
  sqlite3_stmt* extra_raw = nullptr;
  int rc = SQLITE_OK;
  int extra_rc = SQLITE_OK;
  if (read_only) sqlite3_set_authorizer(conn.db(), &ReadOnlyAuthorizer, nullptr);
  rc = PrepareNext(conn.db(), rest, &raw);
  if (rc == SQLITE_OK && raw != nullptr) extra_rc = PrepareNext(conn.db(), rest, &extra_raw);
  if (read_only) sqlite3_set_authorizer(conn.db(), nullptr, nullptr);
  Statement stmt(raw);
  Statement extra(extra_raw);
  if (rc != SQLITE_OK) return Failure{Phase::kRun, EngineError(conn, ctx, rc)};
  if (extra_rc != SQLITE_OK || extra_raw != nullptr) {
    return Failure{Phase::kRun, base::Error("only one statement at a time is allowed")};
  }
  if (raw == nullptr) {
    if (!params.empty()) return Failure{Phase::kRun, base::Errorf("expected 0 parameters, got {}", params.size())};
    return std::nullopt;
  }

  const size_t wanted = static_cast<size_t>(sqlite3_bind_parameter_count(raw));
  if (wanted != params.size()) {
    return Failure{Phase::kRun, base::Errorf("expected {} parameters, got {}", wanted, params.size())};
  }
  for (size_t k = 0; k < wanted; ++k) {
    std::string why;
    const int bound = std::visit(Binder{raw, static_cast<int>(k + 1), &why}, params[k].storage());
    if (bound != SQLITE_OK) {
      if (why.empty()) why = sqlite3_errmsg(conn.db());
      return Failure{Phase::kRun, base::Errorf("parameter {}: {}", k + 1, why)};
    }
  }
  if (read_only) {
    // query_only catches writes while the statement runs; a statement SQLite knows to write (a writing
    // pragma among them, which query_only does not always stop) is refused before it starts.
    if (!sqlite3_stmt_readonly(raw)) return Failure{Phase::kRun, base::Error(sqlite3_errstr(SQLITE_READONLY))};
    if (const int on = query_only.TurnOn(); on != SQLITE_OK) return Failure{Phase::kRun, EngineError(conn, ctx, on)};
  }
  if (auto err = ctx.Err()) return Failure{Phase::kRun, *err};
  return run(conn, raw);
}

}  // namespace

base::Result<AdapterPtr> NewSQLiteAdapter(const std::string& path) {
  base::Logf("[SQLite] opening database at {}", path);
  auto options = ParseSqlitePath(path);
  if (!options) {
    base::Logf("[SQLite] open failed: {}", options.error());
    return base::Wrap("failed to open sqlite database", options.error());
  }
  auto pool = std::make_unique<SqlitePool>(std::move(*options));
  base::Logf("[SQLite] pinging database");
  // The ping opens the first connection and reads the schema version, so a path that cannot be opened or a
  // file that is not a database shows up here.
  base::Status ping = [&]() -> base::Status {
    auto lease = pool->Acquire(base::Context::Background());
    if (!lease) return lease.error();
    if (sqlite3_exec((*lease)->db(), "PRAGMA schema_version", nullptr, nullptr, nullptr) != SQLITE_OK) {
      return base::Error(sqlite3_errmsg((*lease)->db()));
    }
    return base::Ok();
  }();
  if (!ping) {
    (void)pool->Close();
    base::Logf("[SQLite] ping failed: {}", ping.error());
    return base::Wrap("failed to ping sqlite", ping.error());
  }
  base::Logf("[SQLite] connected OK");
  return AdapterPtr(std::make_shared<SqliteAdapter>(std::move(pool)));
}

SqliteAdapter::SqliteAdapter(std::unique_ptr<SqlitePool> db) : db_(std::move(db)) {}

SqliteAdapter::~SqliteAdapter() = default;

base::Status SqliteAdapter::Close() {
  base::Logf("[SQLite] closing connection");
  return db_->Close();
}

std::string SqliteAdapter::EnsureLimit(std::string_view sql, int64_t limit) {
  return db::EnsureLimit("[SQLite]", sql, limit);
}

base::Result<ExecResult> SqliteAdapter::Exec(const base::Context& ctx, std::string_view sql,
                                             const std::vector<Value>& params) {
  base::Logf("[SQLite] Exec: sql={} params={}", base::Quote(MaskSecrets(sql)), FormatParams(params));
  int64_t affected = 0;
  Outcome failed = RunStatement(*db_, ctx, sql, params, false, [&](SqliteConnection& conn, sqlite3_stmt* stmt) -> Outcome {
    const int64_t before = sqlite3_total_changes64(conn.db());
    for (;;) {
      const int rc = sqlite3_step(stmt);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return Failure{Phase::kRun, EngineError(conn, ctx, rc)};
    }
    // sqlite3_changes64 keeps the count of the last INSERT, UPDATE or DELETE of the connection, so it
    // counts only when this statement changed something.
    if (sqlite3_total_changes64(conn.db()) != before) affected = sqlite3_changes64(conn.db());
    return std::nullopt;
  });
  if (failed) {
    base::Logf("[SQLite] Exec failed: {}", failed->error);
    return base::Wrap("exec failed", failed->error);
  }
  base::Logf("[SQLite] Exec OK: {} rows affected", affected);
  return ExecResult{affected};
}

SqlWithParams SqliteAdapter::GetSchemaSql(std::string_view table) {
  return SqlWithParams{std::string(kSchemaSql), {Value(std::string(table))}};
}

std::string SqliteAdapter::ListTablesSql() { return std::string(kListTablesSql); }

base::Result<QueryResult> SqliteAdapter::Query(const base::Context& ctx, std::string_view sql,
                                               const std::vector<Value>& params, const QueryOptions& options) {
  base::Logf("[SQLite] Query: sql={} params={} read_only={} max_rows={}", base::Quote(MaskSecrets(sql)),
             FormatParams(params), options.read_only, options.max_rows);
  QueryResult result;
  Outcome failed = RunStatement(*db_, ctx, sql, params, options.read_only,
                                [&](SqliteConnection& conn, sqlite3_stmt* stmt) {
                                  return ReadRows(conn, ctx, stmt, options.max_rows, options.sink, result);
                                });
  if (failed) {
    switch (failed->phase) {
      case Phase::kRun:
        base::Logf("[SQLite] Query failed: {}", failed->error);
        return base::Wrap("query failed", failed->error);
      case Phase::kColumns:
        base::Logf("[SQLite] get columns error: {}", failed->error);
        return base::Wrap("failed to get columns", failed->error);
      case Phase::kScan:
        base::Logf("[SQLite] row scan error: {}", failed->error);
        return base::Wrap("failed to scan row", failed->error);
      case Phase::kIterate:
        base::Logf("[SQLite] row iteration error: {}", failed->error);
        return base::Wrap("row iteration error", failed->error);
    }
  }
  base::Logf("[SQLite] Query OK: {} rows returned", result.row_count);
  return result;
}

std::string SqliteAdapter::QuoteIdentifier(std::string_view name) { return QuoteWith(name, '"'); }

}  // namespace talvin::db
