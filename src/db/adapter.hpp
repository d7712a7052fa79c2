// DatabaseAdapter: the one interface through which the program talks to MySQL/MariaDB, PostgreSQL and
// SQLite. The factory (factory.hpp) opens the engine adapters; the session manager, the workspace
// operations and the assistant use them.
//
// Every operation is safe to call from many threads at once. Query and Exec give up with the context's
// error when it is cancelled or its deadline passes, and the adapter stays usable. Close() may run while a
// query runs on another thread: that query then fails with the engine's error. Adapters are shared
// (std::shared_ptr): the object lives until its last user lets go.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/result.hpp"
#include "db/row_sink.hpp"
#include "db/value.hpp"

namespace talvin::db {

// How long opening a server connection may take before it gives up.
inline constexpr std::chrono::seconds kConnectTimeout{15};

// Limits a caller puts on one statement.
struct QueryOptions {
  // Run inside a read-only transaction (SQLite: with query_only set; MySQL: with the session read-only too,
  // so a statement that commits implicitly is refused as well, and INTO OUTFILE/DUMPFILE refused outright)
  // on a connection of its own, undone afterwards: the engine itself refuses any write.
  bool read_only = false;
  // Read at most this many rows from the engine's cursor; the rest of the result is discarded without being
  // buffered. 0 reads every row.
  int64_t max_rows = 0;
  // Hand each row to this sink as it is read (row_sink.hpp) instead of keeping it: the result then carries
  // the columns and the row count, and no cells.
  RowSink* sink = nullptr;
};

struct SqlWithParams {
  std::string sql;
  std::vector<Value> params;
};

class DatabaseAdapter {
 public:
  virtual ~DatabaseAdapter() = default;

  virtual base::Status Close() = 0;
  virtual std::string EnsureLimit(std::string_view sql, int64_t limit) = 0;
  virtual base::Result<ExecResult> Exec(const base::Context& ctx, std::string_view sql,
                                        const std::vector<Value>& params = {}) = 0;
  virtual SqlWithParams GetSchemaSql(std::string_view table) = 0;
  virtual std::string ListTablesSql() = 0;
  // Runs one statement (a text holding several is refused) and returns its rows.
  virtual base::Result<QueryResult> Query(const base::Context& ctx, std::string_view sql,
                                          const std::vector<Value>& params = {},
                                          const QueryOptions& options = {}) = 0;
  virtual std::string QuoteIdentifier(std::string_view name) = 0;
};

using AdapterPtr = std::shared_ptr<DatabaseAdapter>;

}  // namespace talvin::db
