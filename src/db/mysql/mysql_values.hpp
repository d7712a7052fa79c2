// Row values of the MySQL adapter: how a result column's bytes (text protocol) or bound buffers (prepared
// statements) become db::Value.
//
//   integer types and YEAR    -> int64 (BIGINT UNSIGNED -> uint64)
//   FLOAT / DOUBLE            -> Float32 / double
//   DATE, DATETIME, TIMESTAMP -> Time in UTC (or the machine's zone with loc=Local) when times are parsed,
//                                else text. The all-zero date ("0000-00-00 00:00:00") becomes the zero time
//                                0001-01-01T00:00:00Z; a date with a zero month or day stays text.
//   everything else           -> text with the same bytes (DECIMAL, TIME, strings, binary, BLOB, JSON,
//                                ENUM, SET, BIT, GEOMETRY)
//
// Internal to src/db/mysql/. Stateless functions.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"
#include "db/value.hpp"

typedef struct st_mysql_field MYSQL_FIELD;
typedef struct st_mysql_time MYSQL_TIME;

namespace talvin::db::mysql_internal {

enum class ColumnKind { kInt, kUint, kFloat32, kDouble, kTime, kText };

ColumnKind KindOf(const MYSQL_FIELD& field, bool parse_time);

// A text-protocol cell (never NULL here) as a value of its column's kind.
base::Result<Value> TextCellToValue(ColumnKind kind, std::string_view cell, bool local_time);

// A date and time read as UTC wall-clock time (or in the machine's zone), nanos from microseconds.
Time MakeTime(int year, int month, int day, int hour, int minute, int second, int micros, bool local_time);

// The value of a DATE/DATETIME/TIMESTAMP/TIME column read through a prepared statement: a Time for the date
// kinds when times are parsed, else the text the server would have sent for it.
Value TimeCellToValue(const MYSQL_TIME& t, int field_type, unsigned decimals, bool parse_time, bool local_time);

// The column's key in a row: its name (the alias when given), or "table.name" with columnsWithAlias.
std::string ColumnName(const MYSQL_FIELD& field, bool with_alias);

}  // namespace talvin::db::mysql_internal
