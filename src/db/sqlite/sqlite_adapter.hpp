// SqliteAdapter: DatabaseAdapter for a SQLite file, on the SQLite C library.
//
// One adapter serves many threads: each call takes a connection of its own from the adapter's pool
// (sqlite_pool.hpp). Query and Exec run one statement: a text holding a second one fails with "only one
// statement at a time is allowed" and nothing of it runs (trailing semicolons, blanks and comments are
// fine). Query's options: read_only runs the statement with query_only set on its connection (undone
// afterwards) and refuses statements that would write or change the connection's settings; max_rows stops
// reading at that many rows. Values: INTEGER as a 64-bit integer, REAL as a double,
// TEXT as text (or a time value in a column declared DATE, DATETIME or TIMESTAMP when the text reads as
// one, sqlite_time.hpp), BLOB as text with the same bytes, NULL as null.
//
// A cancelled context or a passed deadline interrupts the running statement (sqlite3_interrupt plus the
// progress handler) and the call fails with the context's error inside the usual wrapping. Close()
// interrupts running statements and closes idle connections; later calls fail with "database is closed".
#pragma once

#include <memory>
#include <string>

#include "db/adapter.hpp"

namespace talvin::db {

class SqlitePool;
struct SqliteOpenOptions;

// Opens (creating the file when missing) and pings the database at `path`, which may be a "file:" URI or
// carry "?" parameters (see SqliteOpenOptions). Errors: "failed to open sqlite database: %w" when the path's
// settings cannot be read, "failed to ping sqlite: %w" when the first connection fails (a missing folder).
base::Result<AdapterPtr> NewSQLiteAdapter(const std::string& path);

class SqliteAdapter final : public DatabaseAdapter {
 public:
  explicit SqliteAdapter(std::unique_ptr<SqlitePool> db);
  ~SqliteAdapter() override;

  base::Status Close() override;
  std::string EnsureLimit(std::string_view sql, int64_t limit) override;
  base::Result<ExecResult> Exec(const base::Context& ctx, std::string_view sql,
                                const std::vector<Value>& params = {}) override;
  SqlWithParams GetSchemaSql(std::string_view table) override;
  std::string ListTablesSql() override;
  base::Result<QueryResult> Query(const base::Context& ctx, std::string_view sql,
                                  const std::vector<Value>& params = {}, const QueryOptions& options = {}) override;
  std::string QuoteIdentifier(std::string_view name) override;

 private:
  std::unique_ptr<SqlitePool> db_;
};

}  // namespace talvin::db
