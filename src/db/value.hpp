// db::Value: one row value type for every engine, and the result records of DatabaseAdapter.
//
// A Value is null, bool, signed or unsigned 64-bit integer, 32- or 64-bit float, text, time, exact decimal,
// nested JSON, bytes or a list of values. It knows its JSON form (WriteJson) and its default text form
// (ToString, what log lines and the assistant's result texts print).
//
// Rows: a result maps each row from column name to value. A later column with the same name wins, and
// keys are written in ascending byte order. QueryResult keeps this compact: `columns` holds the unique
// names in ascending byte order once, and all the rows' values sit in one flat array, row after row, each
// row in the order of `columns`. `statement_columns` keeps the names as the statement returned them (its
// order, duplicates included), which the sorted keys lose. A result without rows carries no row list (JSON
// null), never an empty one.
//
// Plain value types; safe to copy and to read from many threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_writer.hpp"
#include "base/result.hpp"

namespace talvin::db {

// An instant, and the zone it is shown in.
struct Time {
  int64_t unix_seconds = 0;
  int32_t nanos = 0;           // 0 to 999,999,999
  int32_t offset_seconds = 0;  // east of UTC, of the zone the value is shown in
  std::string zone;            // the zone's abbreviation for the text form ("UTC", "CET"); empty means UTC
  friend bool operator==(const Time&, const Time&) = default;
};

// RFC 3339 with the nanoseconds trimmed of trailing zeros and "Z" for a zero offset:
// "2024-10-01T09:15:00Z", "2024-10-01T09:15:00.5+02:00".
std::string FormatRfc3339(const Time& t);
// The default text form: "2024-10-01 09:15:00.5 +0200 CEST"; a zone without a name shows "UTC" at offset
// zero and the offset again otherwise ("+0200 +0200").
std::string FormatTimeText(const Time& t);

// An exact decimal, kept as the engine's digits ("-12.3400"); written to JSON as a number with all its
// digits. A NaN decimal is carried as text instead.
struct Decimal {
  std::string digits;
  friend bool operator==(const Decimal&, const Decimal&) = default;
};

// Bytes that must stay bytes (PostgreSQL bytea, PostgreSQL uuid): Base64 in JSON.
struct Bytes {
  std::string data;
  friend bool operator==(const Bytes&, const Bytes&) = default;
};

class Value;
using List = std::vector<Value>;

// A float that was 32-bit in the engine, so its shortest text is the float's, not the double's.
struct Float32 {
  float value = 0;
  friend bool operator==(const Float32&, const Float32&) = default;
};

class Value {
 public:
  using Storage = std::variant<std::monostate, bool, int64_t, uint64_t, Float32, double, std::string, Time,
                               Decimal, nlohmann::json, Bytes, List>;

  Value() = default;
  template <typename T>
    requires std::is_constructible_v<Storage, T&&>
  Value(T&& v) : storage_(std::forward<T>(v)) {}  // NOLINT(google-explicit-constructor)
  Value(int v) : storage_(int64_t{v}) {}  // NOLINT(google-explicit-constructor)
  Value(const char* v) : storage_(std::string(v)) {}  // NOLINT(google-explicit-constructor)

  bool IsNull() const { return std::holds_alternative<std::monostate>(storage_); }
  template <typename T>
  bool Is() const { return std::holds_alternative<T>(storage_); }
  template <typename T>
  const T& As() const { return std::get<T>(storage_); }
  const Storage& storage() const { return storage_; }

  // The JSON form; NaN and infinite floats make the writer fail (see base::JsonWriter). Decimal digits that
  // are not a JSON number ("NaN", "Infinity") are written as a string.
  void WriteJson(base::JsonWriter& out) const;
  // The default text form: "<nil>" for null, "true", "42", "3.5", the text itself, times as
  // "2024-10-01 09:15:00 +0000 UTC", lists as "[a b c]", bytes as "[1 2 3]".
  std::string ToString() const;

  friend bool operator==(const Value&, const Value&) = default;

 private:
  Storage storage_;
};

struct QueryResult {
  std::vector<std::string> columns;  // the row keys: unique, ascending byte order
  std::vector<std::string> statement_columns;  // the names in the statement's order, duplicates included
  std::vector<Value> cells;          // the rows one after another, columns.size() values each, in that order
  int64_t row_count = 0;             // 0 means the result carries no row list (JSON null)

  bool has_rows() const { return row_count > 0; }
  // The first of the columns.size() values of row `row`.
  const Value* row(size_t row) const { return cells.data() + row * columns.size(); }
  // Appends a row of nulls and returns its first value. Invalidates pointers to earlier rows.
  Value* AddRow();
  // Makes room for `rows` rows (at most a million at once), for a reader that knows how many may come: the
  // array then never grows by copying, nor holds much more than it needs. Call once the columns are set.
  void ReserveRows(int64_t rows);
  // Keeps the first `n` rows.
  void Truncate(int64_t n);

  // The value of `column` in row `row`, or nullptr when the result has no such column or row.
  const Value* Get(size_t row, std::string_view column) const;
};

struct ExecResult {
  int64_t rows_affected = 0;
};

// Writes the rows as a JSON array of objects (keys ascending), or null when there are none.
void WriteRowsJson(base::JsonWriter& out, const QueryResult& result);

// Maps an engine's result columns (in result order, duplicates allowed) to the unique sorted row keys.
// slot[i] is where engine column i lands, or -1 when a later column of the same name overrides it.
struct ColumnLayout {
  std::vector<std::string> keys;
  std::vector<int> slot;
};
ColumnLayout LayoutColumns(const std::vector<std::string>& engine_columns);
// Sets the result's row keys and its statement columns from the engine's columns (in result order) and
// returns where each engine column lands (ColumnLayout::slot).
std::vector<int> SetColumns(QueryResult& result, std::vector<std::string> engine_columns);
// Writes the statement columns as a JSON array of texts (empty when the statement returned no columns).
void WriteStatementColumnsJson(base::JsonWriter& out, const QueryResult& result);

}  // namespace talvin::db
