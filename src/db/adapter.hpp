// DatabaseAdapter: the one interface through which the program talks to MySQL/MariaDB, PostgreSQL and
// SQLite. The factory (factory.hpp) opens the engine adapters; the session manager, the workspace
// operations and the assistant use them.
//
// Every operation is safe to call from many threads at once. Query and Exec give up with the context's
// error when it is cancelled or its deadline passes, and the adapter stays usable. Close() may run while a
// query runs on another thread: that query then fails with the engine's error. Adapters are shared
// (std::shared_ptr): the object lives until its last user lets go.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/result.hpp"
#include "db/value.hpp"

namespace talvin::db {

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
  virtual base::Result<QueryResult> Query(const base::Context& ctx, std::string_view sql,
                                          const std::vector<Value>& params = {}) = 0;
  virtual std::string QuoteIdentifier(std::string_view name) = 0;
};

using AdapterPtr = std::shared_ptr<DatabaseAdapter>;

}  // namespace talvin::db
