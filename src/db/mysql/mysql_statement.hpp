// Running one statement on one connection and reading what it returns.
//
// Without parameters a statement goes through the text protocol (mysql_real_query, rows read one at a time
// with mysql_use_result); with parameters it is prepared, bound and executed (binary protocol, rows fetched
// one at a time as well). The connection never allows several statements in one text. Either way
// the first result set is read into a QueryResult and any later ones (from a stored procedure) are read
// and dropped, so the connection is ready for the next statement.
//
// A failure names the step it happened in, so the adapter can report it with that step's text, and says
// whether the connection is still fit for reuse.
//
// Internal to src/db/mysql/. Functions use only the connection they are given.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "db/mysql/mysql_options.hpp"
#include "db/row_sink.hpp"
#include "db/value.hpp"

namespace talvin::db::mysql_internal {

enum class Step {
  kRun,       // sending, preparing or executing the statement
  kColumns,   // reading the result's columns
  kScan,      // turning a row's cells into values
  kIterate,   // reading the rows (or later results)
  kAffected,  // reading the affected-row count
};

struct StatementFailure {
  Step step;
  base::Error error;
  bool connection_broken = false;  // a client-side error: the connection is not reused
};

// A cap on the rows read. Once `max_rows` rows are in, `interrupt` asks the server to stop the statement
// (a kill from the side connection); the rest of the result is then read and dropped row by row until the
// server's interruption ends it, and `resume` tells the call that the statement is over.
struct RowCap {
  int64_t max_rows = 0;  // 0: every row
  std::function<void()> interrupt;
  std::function<void()> resume;
};

// Runs a statement and reads its first result set into `out` (no rows: `rows` stays absent), or hands its
// rows to `sink` when there is one.
std::optional<StatementFailure> RunQuery(MYSQL* mysql, const ConnectOptions& options, std::string_view sql,
                                         const std::vector<Value>& params, const RowCap& cap, RowSink* sink,
                                         QueryResult& out);

// Runs a statement, drops any rows it returns, and reads the number of rows it changed.
std::optional<StatementFailure> RunExec(MYSQL* mysql, const ConnectOptions& options, std::string_view sql,
                                        const std::vector<Value>& params, int64_t& rows_affected);

}  // namespace talvin::db::mysql_internal
