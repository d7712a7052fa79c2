// The bound operations on database sessions: open and close them, list and describe tables, page through
// a table's rows, and run ad-hoc SQL with a row cap and a time-out.
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <thread>
#include <utility>

#include "app/app.hpp"
#include "app/connection_params.hpp"
#include "base/format.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "base/uuid.hpp"
#include "crypto/password_cipher.hpp"
#include "db/factory.hpp"
#include "db/sql_text.hpp"

namespace talvin::app {

using base::Logf;

namespace {

constexpr int64_t kRunQueryRowCap = 1000;
constexpr int64_t kDefaultTimeoutSeconds = 30;
constexpr int64_t kDefaultPageSize = 50;

base::Error SessionNotFound(const std::string& id) { return base::Errorf("session {} not found", id); }

// The entry under `key`, or under the same name in upper case when the row has no such key.
const db::Value* Field(const db::QueryResult& result, size_t row, std::string_view key) {
  if (const db::Value* v = result.Get(row, key)) return v;
  std::string upper(key);
  upper = base::AsciiUpper(upper);
  return result.Get(row, upper);
}

// true, "1" and the integer 1 count; with `yes_counts` also the text "YES".
bool Truthy(const db::Value* v, bool yes_counts) {
  if (v == nullptr) return false;
  if (v->Is<bool>()) return v->As<bool>();
  if (v->Is<int64_t>()) return v->As<int64_t>() == 1;
  if (v->Is<std::string>()) {
    const std::string& s = v->As<std::string>();
    return s == "1" || (yes_counts && s == "YES");
  }
  return false;
}

// The page's time-out as a duration. A number of seconds so large that the deadline would not fit the clock
// is refused: the arithmetic would overflow.
base::Result<base::Clock::duration> TimeoutOf(int64_t seconds) {
  if (seconds < 1) return std::chrono::seconds(kDefaultTimeoutSeconds);
  // An hour of headroom for the clock to move on before the deadline is set.
  const auto room = base::Clock::duration::max() - base::Clock::now().time_since_epoch() - std::chrono::hours(1);
  if (seconds > std::chrono::duration_cast<std::chrono::seconds>(room).count()) {
    return base::Errorf("time-out of {} seconds is too long", seconds);
  }
  return std::chrono::seconds(seconds);
}

}  // namespace

base::Result<std::string> App::CreateSession(int64_t connection_id) {
  Logf("[App] CreateSession: connectionId={}", connection_id);
  auto db = Store();
  if (!db) return db.error();
  auto conn = (*db)->Get(connection_id);
  if (!conn) {
    Logf("[App] CreateSession: get connection error: {}", conn.error());
    return base::Wrap("get connection", conn.error());
  }
  if (!*conn) {
    Logf("[App] CreateSession: connection {} not found", connection_id);
    return base::Errorf("connection {} not found", connection_id);
  }
  store::Connection& c = **conn;
  if (auto st = OpenConnectionStringOf("CreateSession", c, cryptoKey); !st) return st.error();
  std::string password;
  if (!c.password_key.empty()) {
    Logf("[App] CreateSession: decrypting password for {} ({})", base::Quote(c.name), c.type);
    auto plain = crypto::Decrypt(c.password_key, cryptoKey);
    if (!plain) {
      Logf("[App] CreateSession: decrypt error: {}", plain.error());
      return base::Wrap("decrypt password", plain.error());
    }
    password = std::move(*plain);
  }
  Logf("[App] CreateSession: creating adapter for {}://{}:{}/{}", c.type, c.host, c.port, c.database);
  auto adapter = db::CreateAdapter(ConnectionParamsOf(c), password);
  if (!adapter) {
    Logf("[App] CreateSession: adapter error: {}", adapter.error());
    return base::Wrap("create adapter", adapter.error());
  }
  auto id = base::NewUUID();
  if (!id) {
    (*adapter)->Close();
    return base::Wrap("new session id", id.error());
  }
  sessionMgr->Store(*id, *adapter);
  Logf("[App] CreateSession: session created sessionId={}", *id);
  return id;
}

base::Status App::CloseSession(const std::string& session_id) {
  Logf("[App] CloseSession: sessionId={}", session_id);
  WaitUntilStarted();
  tableCounts.Forget(session_id);
  if (auto st = sessionMgr->Close(session_id); !st) {
    Logf("[App] CloseSession: error: {}", st.error());
    return st;
  }
  return base::Ok();
}

base::Result<std::vector<std::string>> App::ListTables(const std::string& session_id) {
  Logf("[App] ListTables: sessionId={}", session_id);
  WaitUntilStarted();
  db::AdapterPtr adapter = sessionMgr->Get(session_id);
  if (!adapter) {
    Logf("[App] ListTables: session not found");
    return SessionNotFound(session_id);
  }
  auto result = adapter->Query(base::Context::Background(), adapter->ListTablesSql());
  if (!result) {
    Logf("[App] ListTables: query error: {}", result.error());
    return result.error();
  }
  std::vector<std::string> names;
  for (size_t i = 0; i < static_cast<size_t>(result->row_count); ++i) {
    if (const db::Value* name = Field(*result, i, "table_name")) names.push_back(name->ToString());
  }
  Logf("[App] ListTables: found {} tables", names.size());
  return names;
}

base::Result<std::vector<ColumnMeta>> App::GetTableSchema(const std::string& session_id, const std::string& table) {
  Logf("[App] GetTableSchema: sessionId={} table={}", session_id, base::Quote(table));
  WaitUntilStarted();
  db::AdapterPtr adapter = sessionMgr->Get(session_id);
  if (!adapter) {
    Logf("[App] GetTableSchema: session not found");
    return SessionNotFound(session_id);
  }
  db::SqlWithParams schema = adapter->GetSchemaSql(table);
  auto result = adapter->Query(base::Context::Background(), schema.sql, schema.params);
  if (!result) {
    Logf("[App] GetTableSchema: query error: {}", result.error());
    return result.error();
  }
  std::vector<ColumnMeta> columns;
  columns.reserve(static_cast<size_t>(result->row_count));
  for (size_t i = 0; i < static_cast<size_t>(result->row_count); ++i) {
    ColumnMeta col;
    if (const db::Value* v = Field(*result, i, "column_name")) col.name = v->ToString();
    if (const db::Value* v = Field(*result, i, "data_type")) col.type = v->ToString();
    col.nullable = Truthy(Field(*result, i, "is_nullable"), /*yes_counts=*/true);
    if (const db::Value* v = Field(*result, i, "column_default"); v != nullptr && !v->IsNull()) {
      col.default_value = v->ToString();
    }
    col.is_primary_key = Truthy(Field(*result, i, "is_primary_key"), /*yes_counts=*/false);
    columns.push_back(std::move(col));
  }
  Logf("[App] GetTableSchema: table={} returned {} columns", base::Quote(table), columns.size());
  return columns;
}

namespace {

// The `total` of a count result: a 64-bit integer as it is, a float truncated toward zero, anything else read
// as a decimal integer from its text form, 0 when that fails.
int64_t TotalOf(const db::QueryResult& count) {
  const db::Value* v = count.Get(0, "total");
  if (v == nullptr) return 0;
  if (v->Is<int64_t>()) return v->As<int64_t>();
  if (v->Is<double>()) return static_cast<int64_t>(std::trunc(v->As<double>()));
  try {
    size_t used = 0;
    const std::string text = v->ToString();
    const long long parsed = std::stoll(text, &used, 10);
    if (used == text.size()) return parsed;
  } catch (...) {
  }
  return 0;
}

}  // namespace

base::Result<TableDataResult> App::GetTableData(const std::string& session_id, const std::string& table,
                                                int64_t page, int64_t page_size, const std::string& sort_col,
                                                const std::string& sort_dir, int64_t timeout_seconds, bool recount,
                                                db::RowSink& rows) {
  Logf("[App] GetTableData: sessionId={} table={} page={} pageSize={} sort={} {} timeout={}s", session_id,
       base::Quote(table), page, page_size, base::Quote(sort_col), base::Quote(sort_dir), timeout_seconds);
  WaitUntilStarted();
  db::AdapterPtr adapter = sessionMgr->Get(session_id);
  if (!adapter) {
    Logf("[App] GetTableData: session not found");
    return SessionNotFound(session_id);
  }
  auto timeout = TimeoutOf(timeout_seconds);
  if (!timeout) return timeout.error();
  if (page_size < 1) page_size = kDefaultPageSize;
  if (page < 1) page = 1;
  int64_t offset = 0;
  if (__builtin_mul_overflow(page - 1, page_size, &offset)) {
    return base::Errorf("page {} of {} rows is out of range", page, page_size);
  }
  auto deadline = base::WithTimeout(base::Context::Background(), *timeout);
  struct Release {
    std::function<void()> cancel;
    ~Release() { cancel(); }
  } release{deadline.cancel};

  std::string direction(base::TrimSpace(sort_dir));
  direction = base::AsciiLower(direction);
  if (direction != "asc" && direction != "desc") direction = "asc";
  const std::string sort_key = sort_col.empty() ? std::string() : sort_col + '\0' + direction;

  const std::string quoted = adapter->QuoteIdentifier(table);

  // The count: kept from an earlier page of the same table and sort, or taken now on a connection of its own
  // while this thread reads the page.
  std::optional<std::pair<int64_t, TableCounts::Clock::duration>> kept;
  if (!recount) kept = tableCounts.Find(session_id, table, sort_key);
  std::optional<base::Result<db::QueryResult>> count;
  TableCounts::Ticket ticket;
  std::thread counter;
  if (kept) {
    Logf("[App] GetTableData: reusing the count taken {}s ago",
         std::chrono::duration_cast<std::chrono::seconds>(kept->second).count());
  } else {
    const std::string count_sql = fmt::format("SELECT COUNT(*) AS total FROM {}", quoted);
    Logf("[App] GetTableData: count query: {}", count_sql);
    ticket = tableCounts.Start(session_id);
    counter = std::thread([&count, adapter, count_sql, ctx = deadline.ctx] { count = adapter->Query(ctx, count_sql); });
  }
  struct Join {
    std::thread& t;
    ~Join() {
      if (t.joinable()) t.join();
    }
  } join{counter};

  std::string data_sql = fmt::format("SELECT * FROM {}", quoted);
  if (!sort_col.empty()) data_sql += fmt::format(" ORDER BY {} {}", adapter->QuoteIdentifier(sort_col), direction);
  data_sql += fmt::format(" LIMIT {} OFFSET {}", page_size, offset);
  Logf("[App] GetTableData: data query: {}", data_sql);
  // One row more than the page may hold is never reached; the bound lets PostgreSQL hand the rows over one at
  // a time, each decoded and freed as it comes, instead of holding the whole page twice. Each row goes on to
  // the caller's sink at once: the page is never held as values.
  const int64_t bound = page_size < std::numeric_limits<int64_t>::max() ? page_size + 1 : 0;
  auto data = adapter->Query(deadline.ctx, data_sql, {}, {.max_rows = bound, .sink = &rows});

  int64_t total = 0;
  if (kept) {
    total = kept->first;
  } else {
    counter.join();
    if (!*count) {
      Logf("[App] GetTableData: count error: {}", count->error());
      return base::Wrap("count rows", count->error());
    }
    if ((*count)->row_count > 0) total = TotalOf(**count);
    tableCounts.Put(session_id, table, sort_key, total, ticket);
  }
  Logf("[App] GetTableData: totalRows={}", total);
  if (!data) {
    Logf("[App] GetTableData: data query error: {}", data.error());
    return base::Wrap("fetch data", data.error());
  }
  Logf("[App] GetTableData: returned {} rows (page {}/{})", data->row_count, page,
       total / page_size + (total % page_size != 0 ? 1 : 0));
  return TableDataResult{.row_count = data->row_count, .total_rows = total, .page = page, .page_size = page_size};
}

base::Result<RunQueryResult> App::RunQuery(const std::string& session_id, const std::string& sql,
                                          int64_t timeout_seconds) {
  Logf("[App] RunQuery: sessionId={} sql={} timeout={}s", session_id, base::Quote(db::MaskSecrets(sql)),
       timeout_seconds);
  WaitUntilStarted();
  db::AdapterPtr adapter = sessionMgr->Get(session_id);
  if (!adapter) {
    Logf("[App] RunQuery: session not found");
    return SessionNotFound(session_id);
  }
  auto timeout = TimeoutOf(timeout_seconds);
  if (!timeout) return timeout.error();
  auto deadline = base::WithTimeout(base::Context::Background(), *timeout);
  const std::string limited = adapter->EnsureLimit(sql, kRunQueryRowCap + 1);
  const auto start = std::chrono::steady_clock::now();
  // One row past the cap tells a full result from a cut one; the cursor never reads further.
  auto result = adapter->Query(deadline.ctx, limited, {}, {.max_rows = kRunQueryRowCap + 1});
  const auto elapsed = std::chrono::steady_clock::now() - start;
  deadline.cancel();
  // Even a failed statement may have changed something (an engine without transactions stops half-way).
  if (MayChangeData(sql)) tableCounts.DataChanged(session_id);
  if (!result) return result.error();

  RunQueryResult out;
  out.execution_time_ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  if (result->row_count > kRunQueryRowCap) {
    result->Truncate(kRunQueryRowCap);
    out.truncated = true;
  }
  out.rows = std::move(*result);
  return out;
}

}  // namespace talvin::app
