// PostgresAdapter: DatabaseAdapter for PostgreSQL, on libpq through its own connection pool (pg_pool.hpp).
//
// NewPostgresAdapter takes a libpq connection string (a postgresql:// URI or key=value pairs), checks it,
// and pings the server once before returning. Query runs the statement through the extended protocol
// (parse and describe, then bind and execute, sent together), so errors the server finds while reading the
// statement ("query failed: ...") are told apart from errors while it runs ("row iteration error: ...").
// Parameters are $1, $2 ... and travel in text form (bytes in binary form). Exec uses the extended protocol
// too: both run exactly one statement, and a text of several is refused before any of it runs. Values are
// decoded by type (pg_values.hpp).
//
// QueryOptions: read_only runs the statement between BEGIN READ ONLY and ROLLBACK on its pooled connection;
// max_rows reads rows one at a time, cancels the statement once it has enough and drops the rest unread.
//
// Thread-safe: any number of threads may call at once; Close() cancels statements that are running.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/context.hpp"
#include "base/result.hpp"
#include "db/adapter.hpp"

namespace talvin::db {

namespace pg {
class Pool;
}

class PostgresAdapter final : public DatabaseAdapter {
 public:
  explicit PostgresAdapter(std::shared_ptr<pg::Pool> pool);
  ~PostgresAdapter() override;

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
  std::shared_ptr<pg::Pool> pool_;
};

// Opens the pool and pings the server. Every connection, this first one included, gives up after
// `connect_timeout`; the end of `ctx` stops the first one at once. Errors: "failed to create postgres pool:
// ..." for a connection string libpq cannot read, "failed to ping postgres: ..." when the server cannot be
// reached, does not answer in time, or `ctx` ended.
base::Result<AdapterPtr> NewPostgresAdapter(const std::string& conn_string,
                                            const base::Context& ctx = base::Context::Background(),
                                            std::chrono::milliseconds connect_timeout = kConnectTimeout);

}  // namespace talvin::db
