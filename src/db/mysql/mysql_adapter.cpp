#include "db/mysql/mysql_adapter.hpp"

#include <cctype>
#include <memory>
#include <string_view>

#include <mysql.h>

#include "base/format.hpp"
#include "base/log.hpp"
#include "db/mysql/mysql_error.hpp"
#include "db/mysql/mysql_options.hpp"
#include "db/mysql/mysql_pool.hpp"
#include "db/mysql/mysql_statement.hpp"
#include "db/sql_text.hpp"

namespace talvin::db {
namespace {

using mysql_internal::CallGuard;
using mysql_internal::ConnectionPool;
using mysql_internal::StatementFailure;
using mysql_internal::Step;

constexpr unsigned kUnknownSystemVariable = 1193;  // ER_UNKNOWN_SYSTEM_VARIABLE

constexpr std::string_view kListTablesSql =
    "SELECT table_name FROM information_schema.tables WHERE table_schema = DATABASE() AND table_type = 'BASE "
    "TABLE' ORDER BY table_name";

constexpr std::string_view kSchemaSql =
    "SELECT c.column_name, c.data_type, c.is_nullable = 'YES' AS is_nullable, c.column_default, "
    "c.character_maximum_length, COALESCE(pk.is_primary_key, false) AS is_primary_key "
    "FROM information_schema.columns c "
    "LEFT JOIN ( SELECT kcu.column_name, true AS is_primary_key FROM information_schema.table_constraints tc "
    "JOIN information_schema.key_column_usage kcu ON tc.constraint_name = kcu.constraint_name "
    "AND tc.table_schema = kcu.table_schema AND kcu.table_name = tc.table_name "
    "WHERE tc.constraint_type = 'PRIMARY KEY' AND tc.table_schema = DATABASE() AND tc.table_name = ? ) pk "
    "ON c.column_name = pk.column_name "
    "WHERE c.table_schema = DATABASE() AND c.table_name = ? ORDER BY c.ordinal_position";

bool Send(MYSQL* m, std::string_view sql) { return mysql_real_query(m, sql.data(), sql.size()) == 0; }

// The session's own access mode: read from the server the first time, then remembered by the connection.
base::Result<bool> SessionReadOnly(mysql_internal::Connection& conn) {
  if (auto known = conn.session_read_only()) return *known;
  MYSQL* m = conn.handle();
  // MariaDB and MySQL 5.7 call it tx_read_only; MySQL 8.0 knows only transaction_read_only.
  for (std::string_view sql : {"SELECT @@session.tx_read_only", "SELECT @@session.transaction_read_only"}) {
    if (!Send(m, sql)) {
      if (mysql_errno(m) == kUnknownSystemVariable) continue;
      return mysql_internal::ErrorOf(m);
    }
    std::unique_ptr<MYSQL_RES, decltype(&mysql_free_result)> res(mysql_store_result(m), mysql_free_result);
    MYSQL_ROW row = res ? mysql_fetch_row(res.get()) : nullptr;
    if (row == nullptr || row[0] == nullptr) return base::Error("cannot read the session's transaction access mode");
    const bool read_only = std::string_view(row[0]) != "0";
    conn.set_session_read_only(read_only);
    return read_only;
  }
  return mysql_internal::ErrorOf(m);
}

// True when `sql` names INTO OUTFILE or INTO DUMPFILE, which write a file on the server's machine even in a
// read-only transaction. Any appearance of either word counts (in a comment, a string, an executable
// comment), so nothing the server would read as that keyword gets through. A letter, "_", "$" or a
// non-ASCII byte right before or after makes a longer name; a digit before does not, since an executable
// comment's version number ("/*!50000OUTFILE") runs straight into the keyword.
bool NamesServerFile(std::string_view sql) {
  auto name_byte = [](unsigned char c) { return std::isalnum(c) || c == '_' || c == '$' || c >= 0x80; };
  for (std::string_view word : {std::string_view("outfile"), std::string_view("dumpfile")}) {
    for (size_t i = 0; i + word.size() <= sql.size(); ++i) {
      bool match = true;
      for (size_t k = 0; k < word.size() && match; ++k) {
        match = std::tolower(static_cast<unsigned char>(sql[i + k])) == word[k];
      }
      if (!match) continue;
      const bool longer_before = i > 0 && name_byte(static_cast<unsigned char>(sql[i - 1])) &&
                                 !std::isdigit(static_cast<unsigned char>(sql[i - 1]));
      const size_t end = i + word.size();
      const bool longer_after = end < sql.size() && name_byte(static_cast<unsigned char>(sql[end]));
      if (!longer_before && !longer_after) return true;
    }
  }
  return false;
}

// Runs `run(handle, guard)` on a pooled connection under `ctx`: refuses a context that has ended,
// interrupts the statement when the context ends while it runs (or the adapter closes), and reports the
// context's error for a statement that failed or was cut short because of that. The connection goes back
// to the pool unless the call found it broken.
//
// With `read_only` the session itself is made read-only for the call (SET SESSION TRANSACTION READ ONLY)
// and the statement runs inside START TRANSACTION READ ONLY ... ROLLBACK. The read-only transaction alone
// is not enough: a statement that commits implicitly (any DDL, such as the CREATE TABLE ... AS an
// executable comment can put in front of a SELECT) ends it first and would then run outside it; with the
// session read-only too, the server refuses it. Afterwards the session's own access mode is put back. A
// connection that cannot roll back or cannot be put back is closed, never pooled for later writers.
template <typename Run>
std::optional<StatementFailure> OnConnection(ConnectionPool& pool, const base::Context& ctx, bool read_only,
                                             Run&& run) {
  if (auto err = ctx.Err()) return StatementFailure{Step::kRun, *err};
  auto conn = pool.Acquire(ctx);
  if (!conn) return StatementFailure{Step::kRun, conn.error()};

  std::optional<StatementFailure> failure;
  bool killed;
  bool reusable = true;
  {
    CallGuard guard(pool, *conn, ctx);
    MYSQL* m = (*conn)->handle();
    if (auto err = ctx.Err()) {
      failure = StatementFailure{Step::kRun, *err};
    } else if (!read_only) {
      failure = run(m, guard);
    } else if (auto session_read_only = SessionReadOnly(**conn); !session_read_only) {
      failure = StatementFailure{Step::kRun, session_read_only.error()};
      reusable = false;
    } else if (!Send(m, "SET SESSION TRANSACTION READ ONLY") || !Send(m, "START TRANSACTION READ ONLY")) {
      failure = StatementFailure{Step::kRun, mysql_internal::ErrorOf(m)};
      reusable = false;
    } else {
      failure = run(m, guard);
      const std::string_view restore =
          *session_read_only ? "SET SESSION TRANSACTION READ ONLY" : "SET SESSION TRANSACTION READ WRITE";
      if (!Send(m, "ROLLBACK") || !Send(m, restore)) reusable = false;
    }
    killed = guard.Finish();
  }
  pool.Release(std::move(*conn), reusable && !(failure && failure->connection_broken));
  if (failure && (killed || ctx.Done())) {
    if (auto err = ctx.Err()) failure->error = *err;
  } else if (!failure && killed) {
    // Interrupted, yet without an error: a statement such as DO SLEEP(n) just ends early. What it did is not
    // what was asked, so the call fails all the same.
    auto err = ctx.Err();
    failure = StatementFailure{Step::kRun, err ? *err : base::Error("database is closed")};
  }
  return failure;
}

}  // namespace

MySQLAdapter::MySQLAdapter(std::shared_ptr<ConnectionPool> db) : db_(std::move(db)) {}

MySQLAdapter::~MySQLAdapter() = default;

base::Status MySQLAdapter::Close() {
  base::Logf("[MySQL] closing connection");
  db_->Close();
  return base::Ok();
}

std::string MySQLAdapter::EnsureLimit(std::string_view sql, int64_t limit) {
  return db::EnsureLimit("[MySQL]", sql, limit);
}

std::string MySQLAdapter::QuoteIdentifier(std::string_view name) { return QuoteWith(name, '`'); }

std::string MySQLAdapter::ListTablesSql() { return std::string(kListTablesSql); }

SqlWithParams MySQLAdapter::GetSchemaSql(std::string_view table) {
  return SqlWithParams{std::string(kSchemaSql), {Value(std::string(table)), Value(std::string(table))}};
}

base::Result<QueryResult> MySQLAdapter::Query(const base::Context& ctx, std::string_view sql,
                                              const std::vector<Value>& params, const QueryOptions& options) {
  base::Logf("[MySQL] Query: sql={} params={}", base::Quote(MaskSecrets(sql)), FormatParams(params));
  if (options.read_only && NamesServerFile(sql)) {
    const base::Error e("a read-only query cannot write a file on the server (INTO OUTFILE, INTO DUMPFILE)");
    base::Logf("[MySQL] Query failed: {}", e.message());
    return base::Wrap("query failed", e);
  }
  QueryResult result;
  auto failure = OnConnection(*db_, ctx, options.read_only, [&](MYSQL* m, CallGuard& guard) {
    mysql_internal::RowCap cap{options.max_rows, [&guard] { guard.Interrupt(); }, [&guard] { guard.Renew(); }};
    return mysql_internal::RunQuery(m, db_->options(), sql, params, cap, options.sink, result);
  });
  if (failure) {
    const base::Error& e = failure->error;
    switch (failure->step) {
      case Step::kRun:
        base::Logf("[MySQL] Query failed: {}", e.message());
        return base::Wrap("query failed", e);
      case Step::kColumns:
        base::Logf("[MySQL] get columns error: {}", e.message());
        return base::Wrap("failed to get columns", e);
      case Step::kScan:
        base::Logf("[MySQL] row scan error: {}", e.message());
        return base::Wrap("failed to scan row", e);
      case Step::kIterate:
      case Step::kAffected:
        base::Logf("[MySQL] row iteration error: {}", e.message());
        return base::Wrap("row iteration error", e);
    }
  }
  base::Logf("[MySQL] Query OK: {} rows returned", result.row_count);
  return result;
}

base::Result<ExecResult> MySQLAdapter::Exec(const base::Context& ctx, std::string_view sql,
                                            const std::vector<Value>& params) {
  base::Logf("[MySQL] Exec: sql={} params={}", base::Quote(MaskSecrets(sql)), FormatParams(params));
  int64_t affected = 0;
  auto failure = OnConnection(*db_, ctx, false, [&](MYSQL* m, CallGuard& /*guard*/) {
    return mysql_internal::RunExec(m, db_->options(), sql, params, affected);
  });
  if (failure) {
    const base::Error& e = failure->error;
    if (failure->step == Step::kAffected) {
      base::Logf("[MySQL] RowsAffected error: {}", e.message());
      return base::Wrap("rows affected error", e);
    }
    base::Logf("[MySQL] Exec failed: {}", e.message());
    return base::Wrap("exec failed", e);
  }
  base::Logf("[MySQL] Exec OK: {} rows affected", affected);
  return ExecResult{affected};
}

namespace {

base::Result<AdapterPtr> Open(const base::Result<MySQLConfig>& config, const base::Context& ctx,
                              std::chrono::milliseconds connect_timeout) {
  auto fail_open = [](const base::Error& e) -> base::Result<AdapterPtr> {
    base::Logf("[MySQL] open failed: {}", e.message());
    return base::Wrap("failed to open mysql connection", e);
  };
  if (!config) return fail_open(config.error());
  auto options = mysql_internal::ResolveOptions(*config);
  if (!options) return fail_open(options.error());
  auto pool = std::make_shared<ConnectionPool>(std::move(*options), connect_timeout);

  base::Logf("[MySQL] pinging server");
  auto ping = [&]() -> base::Status {
    auto conn = pool->Acquire(ctx);
    if (!conn) return conn.error();
    bool ok = mysql_ping((*conn)->handle()) == 0;
    base::Error error = ok ? base::Error() : mysql_internal::ErrorOf((*conn)->handle());
    pool->Release(std::move(*conn), ok);
    if (!ok) return error;
    return base::Ok();
  }();
  if (!ping) {
    pool->Close();
    base::Logf("[MySQL] ping failed: {}", ping.error().message());
    return base::Wrap("failed to ping mysql", ping.error());
  }
  base::Logf("[MySQL] connected OK");
  return AdapterPtr(std::make_shared<MySQLAdapter>(std::move(pool)));
}

}  // namespace

base::Result<AdapterPtr> NewMySQLAdapter(const MySQLConfig& config, const base::Context& ctx,
                                         std::chrono::milliseconds connect_timeout) {
  base::Logf("[MySQL] opening connection");
  return Open(config, ctx, connect_timeout);
}

base::Result<AdapterPtr> NewMySQLAdapterFromDSN(std::string_view dsn, const base::Context& ctx) {
  base::Logf("[MySQL] opening connection");
  return Open(ParseMySQLDSN(dsn), ctx, kConnectTimeout);
}

}  // namespace talvin::db
