/*
 * Wraps the preparing, binding, stepping and reading of SQLite statements, turning engine failures
 * into base::Error values. A caller prepares a Statement, chains its Bind calls, then uses Run, or
 * Step with Text and Int while Step yields true. Bind returns the statement and not a status, so a
 * bind failure waits in `bind_error_` until Step hands it out. QueryInt takes this whole path for
 * a single number.
 */
#include "store/sqlite_statement.hpp"

#include <utility>

#include "base/format.hpp"

namespace talvin::store {

// SQLite keeps just the latest error per handle, so call this right after the failing call, before
// using the handle again.
base::Error EngineError(sqlite3* db) {
  return base::Error(db != nullptr ? sqlite3_errmsg(db) : "out of memory");
}

base::Status Exec(sqlite3* db, const std::string& sql) {
  char* message = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return base::Ok();
  // The engine may fail without setting `message`; the result code's general text stands in then.
  base::Error err(message != nullptr ? message : sqlite3_errstr(rc));
  sqlite3_free(message);
  return err;
}

base::Result<Statement> Statement::Prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // The length is passed, so `sql` needs no closing zero byte. With no tail pointer given, text
  // after the first statement is ignored.
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return EngineError(db);
  }
  return Statement(db, stmt);
}

// Nulling the source's pointers leaves one owner, so the statement is finalised once.
Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      bind_error_(std::move(other.bind_error_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  // Without this check, a self-move would finalise the very statement it is about to keep.
  if (this != &other) {
    Reset();
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    bind_error_ = std::move(other.bind_error_);
  }
  return *this;
}

Statement::~Statement() { Reset(); }

void Statement::Reset() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
  stmt_ = nullptr;
}

Statement& Statement::Bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT: the engine copies the bytes, so the caller's string may go away.
  int rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  // The first failure is kept, so later binds in the chain cannot hide the cause.
  if (rc != SQLITE_OK && !bind_error_) bind_error_ = EngineError(db_);
  return *this;
}

Statement& Statement::Bind(int index, int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK && !bind_error_) bind_error_ = EngineError(db_);
  return *this;
}

base::Result<bool> Statement::Step() {
  if (bind_error_) return *bind_error_;
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return EngineError(db_);
}

base::Status Statement::Run() {
  for (;;) {
    auto more = Step();
    if (!more) return more.error();
    if (!*more) return base::Ok();
  }
}

std::string Statement::Text(int column) const {
  // Text must be fetched before the byte count: fetching may convert the value to UTF-8, and the
  // count then fits the converted form.
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  if (text == nullptr) return "";
  return std::string(text, static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

base::Result<int64_t> Statement::Int(int column, bool nullable) const {
  // The type is checked before reading, because sqlite3_column_int64 would quietly convert: the
  // text 'abc' would become 0.
  switch (sqlite3_column_type(stmt_, column)) {
    case SQLITE_INTEGER:
      return static_cast<int64_t>(sqlite3_column_int64(stmt_, column));
    case SQLITE_NULL:
      if (nullable) return int64_t{0};
      return base::Errorf("read column {}: NULL is not an integer", sqlite3_column_name(stmt_, column));
    default:
      return base::Errorf("read column {}: {} is not an integer", sqlite3_column_name(stmt_, column),
                          base::Quote(Text(column)));
  }
}

// Reads the first row and ignores others. NULL is an error here, so a MAX over an empty table
// fails and does not give 0.
base::Result<int64_t> QueryInt(sqlite3* db, std::string_view sql) {
  auto stmt = Statement::Prepare(db, sql);
  if (!stmt) return stmt.error();
  auto row = stmt->Step();
  if (!row) return row.error();
  if (!*row) return base::Error("query returned no rows");
  return stmt->Int(0);
}

}  // namespace talvin::store
