// A thin layer over the SQLite C API for the store's own files (talvin.db and sample.db).
//
// Statement owns one prepared statement (finalised on destruction) with bound parameters; failures carry
// the engine's message unchanged ("UNIQUE constraint failed: chat_sessions.id"). Exec runs a statement or
// a multi-statement script. Integer columns are read strictly: a value that is not an integer is an error,
// not a silent 0, so a damaged row is reported instead of being turned into a wrong record.
// Not thread-safe: the caller serialises use of the handle (LocalDB holds its mutex).
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace talvin::store {

// The handle's last error message, as the engine words it.
base::Error EngineError(sqlite3* db);

// Runs `sql` (one statement or a script of several), discarding any rows.
base::Status Exec(sqlite3* db, const std::string& sql);

class Statement {
 public:
  static base::Result<Statement> Prepare(sqlite3* db, std::string_view sql);

  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters count from 1. A failed bind is reported by the next Step.
  Statement& Bind(int index, std::string_view text);
  Statement& Bind(int index, int64_t value);

  // true: a row is ready to read; false: the statement has finished.
  base::Result<bool> Step();
  // Steps until the statement has finished.
  base::Status Run();

  // Text of a column; NULL reads as empty text.
  std::string Text(int column) const;
  // Integer of a column. NULL reads as 0 when `nullable`, else it is an error, as is any non-integer value.
  base::Result<int64_t> Int(int column, bool nullable = false) const;

 private:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  void Reset();

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  std::optional<base::Error> bind_error_;
};

// The single integer of a one-row, one-column query ("SELECT COUNT(*) ...").
base::Result<int64_t> QueryInt(sqlite3* db, std::string_view sql);

}  // namespace talvin::store
