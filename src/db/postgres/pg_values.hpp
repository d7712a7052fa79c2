// Decoding of PostgreSQL result values (text format) into db::Value, by the column's type OID.
//
//   smallint, integer, bigint, oid, xid, cid   -> int64
//   real -> Float32, double precision -> double   ("NaN", "Infinity" become those floats)
//   numeric    -> Decimal with all its digits; NaN and +/-Infinity -> the text "NaN", "Infinity", "-Infinity"
//   boolean    -> bool
//   timestamptz -> Time shown in the machine's local zone (offset and abbreviation of that instant)
//   timestamp, date -> Time in UTC (a date at midnight)
//   json, jsonb -> the parsed document (nested)
//   bytea      -> Bytes (Base64 in JSON)
//   uuid       -> List of 16 int64 values (0-255)
//   arrays of any of these, one-dimensional or nested -> List (NULL elements -> null)
//   everything else -> the server's text: text, varchar, char, name, time, timetz, interval, inet, cidr,
//     macaddr, money, xml, bit, varbit, geometric types, ranges, enums, composite values, arrays of types
//     not listed here, and the "infinity" forms of timestamps and dates, or dates with a year outside
//     0-9999, which have no RFC 3339 form.
//
// The text forms expected are those of DateStyle ISO (the pool makes sure every connection uses it).
// Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.hpp"
#include "db/value.hpp"

namespace talvin::db::pg {

enum class Kind : uint8_t {
  kText,
  kInt,
  kFloat32,
  kFloat64,
  kNumeric,
  kBool,
  kTimestampTz,
  kTimestamp,
  kDate,
  kJson,
  kBytea,
  kUuid,
  kArray,
};

// How to decode a column: its kind, and for arrays the element kind and the element delimiter.
struct TypeInfo {
  Kind kind = Kind::kText;
  Kind element = Kind::kText;
  char delimiter = ',';
};

TypeInfo TypeInfoFor(uint32_t oid);

// Decodes one non-NULL value in text format.
base::Result<Value> DecodeText(const TypeInfo& type, std::string_view text);

}  // namespace talvin::db::pg
