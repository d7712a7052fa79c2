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

#include <array>
#include <cstdint>
#include <limits>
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

// The machine's time zone at an instant, for timestamptz values, looked up without asking the C library for
// every value (localtime_r takes a process-wide lock). The zone is read per day: a day whose first and last
// second have the same offset and abbreviation is taken to have them throughout (no zone changes twice
// within one day and back); the day of a change asks the C library for each value. One cache per result;
// not thread-safe.
class LocalZoneCache {
 public:
  struct Zone {
    int32_t offset_seconds = 0;  // east of UTC
    uint8_t name_size = 0;
    std::array<char, 15> name{};  // the abbreviation ("CET"), cut to 15 bytes
    std::string_view abbreviation() const { return {name.data(), name_size}; }
  };
  // The zone at `unix_seconds`, or nullptr when the C library cannot tell (a time far outside its range).
  const Zone* At(int64_t unix_seconds);

 private:
  struct Day {
    int64_t day = std::numeric_limits<int64_t>::min();
    bool uniform = false;
    Zone zone;
  };
  std::array<Day, 64> days_;
  Zone single_;
};

// Decodes one non-NULL value in text format; `zone` serves the timestamptz values of one result.
base::Result<Value> DecodeText(const TypeInfo& type, std::string_view text, LocalZoneCache& zone);

}  // namespace talvin::db::pg
