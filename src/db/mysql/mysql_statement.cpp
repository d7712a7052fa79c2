/*
 * Sends one SQL statement over a MYSQL handle and turns the reply into rows or an affected-row
 * count. RunQuery and RunExec choose the path: an empty parameter list goes out as plain text,
 * anything else is prepared, bound and executed. Query paths read rows one at a time from the
 * server through RowOutput, so the handle can run nothing else until the result has been freed and
 * any later results have been stepped over. The binary path binds by address: the client library
 * reads parameters from, and writes cells into, structs that must stay where they are while bound.
 * Failures come back as a StatementFailure built right after the failing call, before another
 * client call can replace the error it reads.
 */
#include "db/mysql/mysql_statement.hpp"

#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include <mysql.h>

#include "db/mysql/mysql_error.hpp"
#include "db/mysql/mysql_values.hpp"

namespace talvin::db::mysql_internal {
namespace {

// Reads the error kept on the connection handle. Errors from prepared-statement calls are kept on
// the statement handle, hence the overload below; use the one that matches the call that failed.
StatementFailure FailureOf(Step step, MYSQL* m) {
  return StatementFailure{step, ErrorOf(m), IsClientError(mysql_errno(m))};
}

StatementFailure FailureOf(Step step, MYSQL_STMT* stmt) {
  return StatementFailure{step, ErrorOf(stmt), IsClientError(mysql_stmt_errno(stmt))};
}

// Reads and drops the results that follow the first one (a stored procedure's further result sets and its
// final status), keeping the connection in step. `affected` receives the last status's row count.
std::optional<StatementFailure> DrainMoreResults(MYSQL* m, int64_t* affected) {
  while (mysql_more_results(m)) {
    int r = mysql_next_result(m);
    // mysql_next_result gives 0 for another result, -1 for none left and a positive number for an
    // error.
    if (r > 0) return FailureOf(Step::kIterate, m);
    if (r < 0) break;
    // Freeing a result obtained with mysql_use_result reads its unread rows, so an error among
    // those rows shows up only in the errno check after the free. A null result together with a
    // non-zero field count means that a result set was due but could not be started; with a zero
    // field count it is a plain status.
    if (MYSQL_RES* res = mysql_use_result(m)) {
      mysql_free_result(res);
      if (mysql_errno(m) != 0) return FailureOf(Step::kIterate, m);
    } else if (mysql_field_count(m) != 0) {
      return FailureOf(Step::kIterate, m);
    } else if (affected != nullptr) {
      *affected = static_cast<int64_t>(mysql_affected_rows(m));
    }
  }
  return std::nullopt;
}

std::vector<std::string> ColumnNames(const MYSQL_FIELD* fields, unsigned n, bool with_alias) {
  std::vector<std::string> names;
  names.reserve(n);
  for (unsigned i = 0; i < n; ++i) names.push_back(ColumnName(fields[i], with_alias));
  return names;
}

// ---- text protocol ----

// The error a capped result ends with: the server's interruption, or nothing when the result ended by
// itself first. Only a broken connection counts.
std::optional<StatementFailure> CappedEnd(Step step, MYSQL* m) {
  if (mysql_errno(m) != 0 && IsClientError(mysql_errno(m))) return FailureOf(step, m);
  return std::nullopt;
}

std::optional<StatementFailure> TextQuery(MYSQL* m, const ConnectOptions& o, std::string_view sql, const RowCap& cap,
                                          RowSink* sink, QueryResult& out) {
  // The length is passed explicitly because a string_view need not end in a NUL byte.
  if (mysql_real_query(m, sql.data(), sql.size()) != 0) return FailureOf(Step::kRun, m);
  MYSQL_RES* res = mysql_use_result(m);
  if (res == nullptr) {
    // mysql_use_result returns null both on failure and for a statement that produces no rows. A
    // non-zero field count means columns were expected, so it is a failure. In the other case
    // `out` is left as the caller passed it.
    if (mysql_field_count(m) != 0) return FailureOf(Step::kRun, m);
    return DrainMoreResults(m, nullptr);  // a statement without a result set: no rows
  }
  // Frees the result on the early returns below too; the free also reads the rows not yet fetched.
  std::unique_ptr<MYSQL_RES, decltype(&mysql_free_result)> guard(res, mysql_free_result);

  const unsigned n = mysql_num_fields(res);
  const MYSQL_FIELD* fields = mysql_fetch_fields(res);
  if (fields == nullptr) {
    return StatementFailure{Step::kColumns, base::Error("no column information in the result"), false};
  }
  QueryResult rows;
  const std::vector<int> slots = SetColumns(rows, ColumnNames(fields, n, o.columns_with_alias));
  std::vector<ColumnKind> kinds(n);
  for (unsigned i = 0; i < n; ++i) kinds[i] = KindOf(fields[i], o.parse_time);

  RowOutput output(rows, sink);
  output.Start(cap.max_rows);
  bool capped = false;
  while (true) {
    // Tested before each fetch, so with max_rows = 3 the fourth row is never fetched. A result of
    // exactly 3 rows also ends here, because its end has not been seen yet. The test relies on
    // rows.row_count growing as rows are finished, with or without a sink.
    if (cap.max_rows > 0 && rows.row_count >= cap.max_rows) {
      capped = true;
      break;
    }
    MYSQL_ROW row = mysql_fetch_row(res);
    // Null means either the end of the rows or an error; the errno check after the loop tells them
    // apart.
    if (row == nullptr) break;
    const unsigned long* lengths = mysql_fetch_lengths(res);
    Value* values = output.BeginRow();
    for (unsigned i = 0; i < n; ++i) {
      int slot = slots[i];
      // A negative slot means the column has no place in the output row. An SQL NULL is a null
      // cell pointer, and its value stays as BeginRow left it.
      if (slot < 0 || row[i] == nullptr) continue;
      // The cell is taken with its length, since binary data may contain NUL bytes.
      auto value = TextCellToValue(kinds[i], std::string_view(row[i], lengths[i]), o.local_time);
      if (!value) {
        return StatementFailure{Step::kScan, base::Wrap(fmt::format("column {}", rows.columns[slot]), value.error()),
                                false};
      }
      values[slot] = std::move(*value);
    }
    output.EndRow();
  }
  if (capped) {
    // Freeing an unfinished result reads what is left of it, one row at a time, dropping each.
    cap.interrupt();
    guard.reset();
    // Must come after the free: the pending kill is what cuts the remaining rows short, and resume
    // declares that statement over.
    cap.resume();
    if (auto failure = CappedEnd(Step::kIterate, m)) return failure;
    out = std::move(rows);
    return std::nullopt;
  }
  if (mysql_errno(m) != 0) return FailureOf(Step::kIterate, m);
  // The first result has to be freed before DrainMoreResults asks for the next one, or the client
  // library refuses the call as out of sequence.
  guard.reset();

  // `out` is filled before the later results are drained, so a failure reported by the drain can
  // come with `out` already set. PreparedQuery drains first.
  out = std::move(rows);
  return DrainMoreResults(m, nullptr);
}

std::optional<StatementFailure> TextExec(MYSQL* m, std::string_view sql, int64_t& affected) {
  if (mysql_real_query(m, sql.data(), sql.size()) != 0) return FailureOf(Step::kRun, m);
  affected = 0;
  if (MYSQL_RES* res = mysql_use_result(m)) {
    mysql_free_result(res);  // rows of a statement run for its effect are read and dropped
    if (mysql_errno(m) != 0) return FailureOf(Step::kIterate, m);
  } else if (mysql_field_count(m) != 0) {
    return FailureOf(Step::kRun, m);
  } else {
    my_ulonglong n = mysql_affected_rows(m);
    // The client library reports an error as -1 cast to its unsigned count type, so this must be
    // tested before the cast to int64_t.
    if (n == static_cast<my_ulonglong>(-1)) return FailureOf(Step::kAffected, m);
    affected = static_cast<int64_t>(n);
  }
  // Each later plain status overwrites the count, so the last one wins and nothing is summed. For
  // a procedure that returns one result set and then its final status, `affected` goes from 0 to
  // that status's count.
  return DrainMoreResults(m, &affected);
}

// ---- prepared statements ----

struct ParamCell {
  signed char tiny = 0;
  int64_t integer = 0;
  float f32 = 0;
  double f64 = 0;
  MYSQL_TIME time{};
  std::string text;
  unsigned long length = 0;
};

// A time parameter as wall-clock time in the connection's zone (UTC, or the machine's with loc=Local).
MYSQL_TIME ToMysqlTime(const Time& t, bool local_time) {
  int64_t seconds = t.unix_seconds;
  if (local_time) {
    time_t unix = static_cast<time_t>(seconds);
    std::tm local{};
    localtime_r(&unix, &local);
    // Adds the zone's offset at that very instant, daylight saving included, so that the UTC
    // arithmetic below yields local wall-clock fields. With an offset of 3600, unix time 0 becomes
    // 01:00 on 1970-01-01.
    seconds += local.tm_gmtoff;
  }
  int64_t days = seconds / 86400;
  int64_t rem = seconds % 86400;
  // Division rounds toward zero, so times before 1970 need a borrow from the day. For seconds =
  // -1, days is 0 and rem is -1; they become -1 and 86399, which is 1969-12-31 23:59:59.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{days}}};
  MYSQL_TIME out{};
  out.year = static_cast<unsigned>(static_cast<int>(ymd.year()));
  out.month = static_cast<unsigned>(ymd.month());
  out.day = static_cast<unsigned>(ymd.day());
  out.hour = static_cast<unsigned>(rem / 3600);
  out.minute = static_cast<unsigned>(rem / 60 % 60);
  out.second = static_cast<unsigned>(rem % 60);
  // second_part is in microseconds, and the rest is cut off, not rounded: 123456789 ns gives
  // 123456.
  out.second_part = static_cast<unsigned long>(t.nanos / 1000);
  out.time_type = MYSQL_TIMESTAMP_DATETIME;
  return out;
}

std::optional<base::Error> BindParam(const Value& value, size_t index, bool local_time, ParamCell& cell,
                                     MYSQL_BIND& bind) {
  std::memset(&bind, 0, sizeof bind);
  const auto& v = value.storage();
  if (std::holds_alternative<std::monostate>(v)) {
    bind.buffer_type = MYSQL_TYPE_NULL;
  } else if (auto* b = std::get_if<bool>(&v)) {
    cell.tiny = *b ? 1 : 0;
    bind.buffer_type = MYSQL_TYPE_TINY;
    bind.buffer = &cell.tiny;
  } else if (auto* i = std::get_if<int64_t>(&v)) {
    cell.integer = *i;
    bind.buffer_type = MYSQL_TYPE_LONGLONG;
    bind.buffer = &cell.integer;
  } else if (auto* u = std::get_if<uint64_t>(&v)) {
    // Copies the bits unchanged; is_unsigned tells the client how to read them. The largest
    // uint64_t is held as -1 here and still sent as 18446744073709551615.
    std::memcpy(&cell.integer, u, sizeof *u);
    bind.buffer_type = MYSQL_TYPE_LONGLONG;
    bind.buffer = &cell.integer;
    bind.is_unsigned = 1;
  } else if (auto* f = std::get_if<Float32>(&v)) {
    cell.f32 = f->value;
    bind.buffer_type = MYSQL_TYPE_FLOAT;
    bind.buffer = &cell.f32;
  } else if (auto* d = std::get_if<double>(&v)) {
    cell.f64 = *d;
    bind.buffer_type = MYSQL_TYPE_DOUBLE;
    bind.buffer = &cell.f64;
  } else if (auto* t = std::get_if<Time>(&v)) {
    cell.time = ToMysqlTime(*t, local_time);
    bind.buffer_type = MYSQL_TYPE_DATETIME;
    bind.buffer = &cell.time;
  } else {
    // The remaining types all travel as bytes in cell.text and differ only in the declared type.
    // An alternative not handled here is refused, with its position counted from 1.
    enum_field_types type = MYSQL_TYPE_STRING;
    if (auto* s = std::get_if<std::string>(&v)) {
      cell.text = *s;
    } else if (auto* dec = std::get_if<Decimal>(&v)) {
      cell.text = dec->digits;
      type = MYSQL_TYPE_NEWDECIMAL;
    } else if (auto* j = std::get_if<nlohmann::json>(&v)) {
      cell.text = j->dump();
    } else if (auto* bytes = std::get_if<Bytes>(&v)) {
      cell.text = bytes->data;
      type = MYSQL_TYPE_BLOB;
    } else {
      return base::Errorf("converting argument ${} type: unsupported type list", index + 1);
    }
    cell.length = cell.text.size();
    bind.buffer_type = type;
    bind.buffer = cell.text.data();
    bind.buffer_length = cell.length;
    bind.length = &cell.length;
  }
  return std::nullopt;
}

// Landing place for one column, overwritten by each fetch. The MYSQL_BIND points at its members,
// so the cell must stay put while rows are read.
struct ResultCell {
  ColumnKind kind = ColumnKind::kText;
  bool is_time = false;  // bound as MYSQL_TIME
  int field_type = 0;
  unsigned decimals = 0;
  int64_t integer = 0;
  float f32 = 0;
  double f64 = 0;
  MYSQL_TIME time{};
  std::string text;
  unsigned long length = 0;
  my_bool is_null = 0;
  my_bool error = 0;
};

constexpr unsigned long kInitialTextBuffer = 256;

void BindResult(const MYSQL_FIELD& field, bool parse_time, ResultCell& cell, MYSQL_BIND& bind) {
  std::memset(&bind, 0, sizeof bind);
  cell.kind = KindOf(field, parse_time);
  cell.field_type = field.type;
  cell.decimals = field.decimals;
  bind.is_null = &cell.is_null;
  bind.error = &cell.error;
  bind.length = &cell.length;
  // Date and time columns are chosen by their wire type, before the column kind is looked at, so
  // they arrive as MYSQL_TIME whatever parse_time says. CellValue passes parse_time on when it
  // converts them.
  switch (field.type) {
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
    case MYSQL_TYPE_TIME:
      cell.is_time = true;
      bind.buffer_type = field.type == MYSQL_TYPE_NEWDATE ? MYSQL_TYPE_DATE : field.type;
      bind.buffer = &cell.time;
      bind.buffer_length = sizeof cell.time;
      return;
    default:
      break;
  }
  switch (cell.kind) {
    case ColumnKind::kInt:
    case ColumnKind::kUint:
      bind.buffer_type = MYSQL_TYPE_LONGLONG;
      bind.buffer = &cell.integer;
      bind.is_unsigned = cell.kind == ColumnKind::kUint;
      break;
    case ColumnKind::kFloat32:
      bind.buffer_type = MYSQL_TYPE_FLOAT;
      bind.buffer = &cell.f32;
      break;
    case ColumnKind::kDouble:
      bind.buffer_type = MYSQL_TYPE_DOUBLE;
      bind.buffer = &cell.f64;
      break;
    default:
      // `length` receives the cell's full size even when this buffer is too small, which is how
      // PreparedQuery notices a cut-off cell.
      cell.text.resize(kInitialTextBuffer);
      bind.buffer_type = MYSQL_TYPE_STRING;
      bind.buffer = cell.text.data();
      bind.buffer_length = kInitialTextBuffer;
      break;
  }
}

Value CellValue(const ResultCell& cell, bool parse_time, bool local_time) {
  if (cell.is_time) return TimeCellToValue(cell.time, cell.field_type, cell.decimals, parse_time, local_time);
  switch (cell.kind) {
    case ColumnKind::kInt:
      return Value(cell.integer);
    case ColumnKind::kUint: {
      uint64_t u;
      std::memcpy(&u, &cell.integer, sizeof u);
      return Value(u);
    }
    case ColumnKind::kFloat32:
      return Value(Float32{cell.f32});
    case ColumnKind::kDouble:
      return Value(cell.f64);
    default:
      // Copies the text, because the next fetch reuses the buffer. The minimum keeps the copy
      // inside the buffer if the reported length is larger.
      return Value(std::string(cell.text.data(), std::min<unsigned long>(cell.length, cell.text.size())));
  }
}

struct StmtCloser {
  void operator()(MYSQL_STMT* stmt) const { mysql_stmt_close(stmt); }
};
using StmtPtr = std::unique_ptr<MYSQL_STMT, StmtCloser>;

// Prepares, binds and executes; on success the statement waits for its result to be read.
std::optional<StatementFailure> PrepareAndExecute(MYSQL* m, const ConnectOptions& o, std::string_view sql,
                                                  const std::vector<Value>& params, StmtPtr& stmt) {
  stmt.reset(mysql_stmt_init(m));
  // With no statement handle to ask, the error comes from the connection.
  if (!stmt) return FailureOf(Step::kRun, m);
  if (mysql_stmt_prepare(stmt.get(), sql.data(), sql.size()) != 0) return FailureOf(Step::kRun, stmt.get());
  unsigned long expected = mysql_stmt_param_count(stmt.get());
  // mysql_stmt_bind_param takes no array length and reads as many entries as the statement has
  // placeholders, so a shorter list would be read past its end. Two placeholders and one value
  // give "expected 2 arguments, got 1".
  if (expected != params.size()) {
    return StatementFailure{Step::kRun, base::Errorf("expected {} arguments, got {}", expected, params.size())};
  }
  // Sized once, up front: growing the vector would move the cells and leave earlier binds pointing
  // at freed memory. Both vectors can go at return because the values are sent during execute,
  // which happens once.
  std::vector<ParamCell> cells(params.size());
  std::vector<MYSQL_BIND> binds(params.size());
  for (size_t i = 0; i < params.size(); ++i) {
    if (auto error = BindParam(params[i], i, o.local_time, cells[i], binds[i])) {
      return StatementFailure{Step::kRun, *error};
    }
  }
  if (!binds.empty() && mysql_stmt_bind_param(stmt.get(), binds.data()) != 0) {
    return FailureOf(Step::kRun, stmt.get());
  }
  if (mysql_stmt_execute(stmt.get()) != 0) return FailureOf(Step::kRun, stmt.get());
  return std::nullopt;
}

std::optional<StatementFailure> DrainStatementResults(MYSQL_STMT* stmt) {
  // Also called when the statement had no result set, where there is nothing to free. A result
  // must be released before moving to the next.
  mysql_stmt_free_result(stmt);
  while (mysql_stmt_more_results(stmt)) {
    int r = mysql_stmt_next_result(stmt);
    if (r > 0) return FailureOf(Step::kIterate, stmt);
    if (r < 0) break;
    mysql_stmt_free_result(stmt);
  }
  return std::nullopt;
}

std::optional<StatementFailure> PreparedQuery(MYSQL* m, const ConnectOptions& o, std::string_view sql,
                                              const std::vector<Value>& params, const RowCap& cap,
                                              RowSink* sink, QueryResult& out) {
  StmtPtr stmt;
  if (auto failure = PrepareAndExecute(m, o, sql, params, stmt)) return failure;
  std::unique_ptr<MYSQL_RES, decltype(&mysql_free_result)> meta(mysql_stmt_result_metadata(stmt.get()),
                                                                 mysql_free_result);
  if (!meta) {
    if (mysql_stmt_errno(stmt.get()) != 0) return FailureOf(Step::kColumns, stmt.get());
    return DrainStatementResults(stmt.get());  // no result set: no rows
  }
  const unsigned n = mysql_num_fields(meta.get());
  const MYSQL_FIELD* fields = mysql_fetch_fields(meta.get());
  QueryResult rows;
  const std::vector<int> slots = SetColumns(rows, ColumnNames(fields, n, o.columns_with_alias));
  std::vector<ResultCell> cells(n);
  std::vector<MYSQL_BIND> binds(n);
  for (unsigned i = 0; i < n; ++i) BindResult(fields[i], o.parse_time, cells[i], binds[i]);
  if (mysql_stmt_bind_result(stmt.get(), binds.data()) != 0) return FailureOf(Step::kColumns, stmt.get());

  RowOutput output(rows, sink);
  output.Start(cap.max_rows);
  while (true) {
    // The interrupt has to precede the free, which otherwise reads the whole remainder at the
    // server's pace.
    if (cap.max_rows > 0 && rows.row_count >= cap.max_rows) {
      // Freeing the statement's result reads what is left of it row by row, dropping each.
      cap.interrupt();
      meta.reset();
      mysql_stmt_free_result(stmt.get());
      stmt.reset();
      cap.resume();
      if (auto failure = CappedEnd(Step::kIterate, m)) return failure;
      out = std::move(rows);
      return std::nullopt;
    }
    int r = mysql_stmt_fetch(stmt.get());
    if (r == MYSQL_NO_DATA) break;
    // Only 1 is an error. MYSQL_DATA_TRUNCATED also gets past this line: the row is valid, and
    // cells that did not fit are read again below.
    if (r == 1) return FailureOf(Step::kIterate, stmt.get());
    Value* values = output.BeginRow();
    for (unsigned i = 0; i < n; ++i) {
      ResultCell& cell = cells[i];
      int slot = slots[i];
      if (slot < 0 || cell.is_null) continue;
      // A 300-byte cell overflows the 256-byte buffer and is fetched again at full size; one of
      // exactly 256 bytes fits and goes through CellValue.
      if (binds[i].buffer_type == MYSQL_TYPE_STRING && cell.length > binds[i].buffer_length) {
        // Longer than the bound buffer: read the whole cell into a buffer of its size.
        std::string full(cell.length, '\0');
        unsigned long length = 0;
        MYSQL_BIND whole{};
        whole.buffer_type = MYSQL_TYPE_STRING;
        whole.buffer = full.data();
        whole.buffer_length = full.size();
        whole.length = &length;
        // Reads column i of the current row again from offset 0. It has to happen before the next
        // fetch, which replaces the row.
        if (mysql_stmt_fetch_column(stmt.get(), &whole, i, 0) != 0) return FailureOf(Step::kScan, stmt.get());
        full.resize(std::min<unsigned long>(length, full.size()));
        values[slot] = Value(std::move(full));
        continue;
      }
      values[slot] = CellValue(cell, o.parse_time, o.local_time);
    }
    output.EndRow();
  }
  meta.reset();
  if (auto failure = DrainStatementResults(stmt.get())) return failure;
  out = std::move(rows);
  return std::nullopt;
}

std::optional<StatementFailure> PreparedExec(MYSQL* m, const ConnectOptions& o, std::string_view sql,
                                             const std::vector<Value>& params, int64_t& affected) {
  StmtPtr stmt;
  if (auto failure = PrepareAndExecute(m, o, sql, params, stmt)) return failure;
  affected = 0;
  if (mysql_stmt_field_count(stmt.get()) > 0) {
    // Rows of a statement run for its effect are read and dropped.
    if (mysql_stmt_store_result(stmt.get()) != 0) return FailureOf(Step::kIterate, stmt.get());
  } else {
    my_ulonglong n = mysql_stmt_affected_rows(stmt.get());
    if (n == static_cast<my_ulonglong>(-1)) return FailureOf(Step::kAffected, stmt.get());
    affected = static_cast<int64_t>(n);
  }
  return DrainStatementResults(stmt.get());
}

}  // namespace

std::optional<StatementFailure> RunQuery(MYSQL* mysql, const ConnectOptions& options, std::string_view sql,
                                         const std::vector<Value>& params, const RowCap& cap, RowSink* sink,
                                         QueryResult& out) {
  // In the text path a "?" in the SQL is not a placeholder; the server receives it as written.
  if (params.empty()) return TextQuery(mysql, options, sql, cap, sink, out);
  return PreparedQuery(mysql, options, sql, params, cap, sink, out);
}

std::optional<StatementFailure> RunExec(MYSQL* mysql, const ConnectOptions& options, std::string_view sql,
                                        const std::vector<Value>& params, int64_t& rows_affected) {
  if (params.empty()) return TextExec(mysql, sql, rows_affected);
  return PreparedExec(mysql, options, sql, params, rows_affected);
}

}  // namespace talvin::db::mysql_internal
