/*
 * Converts MySQL column metadata and cells into db::Value along two routes. For the text protocol,
 * a column's type and flags are first reduced to a ColumnKind, and each cell is then parsed
 * strictly by that kind, so malformed text yields an error. For prepared statements, date and time
 * cells arrive already split into fields and are either turned into a Time or printed as text,
 * with no failure path. Both routes treat all-zero and partial dates alike and build real dates
 * through MakeTime, so a change to one usually needs the same change in the other.
 */
#include "db/mysql/mysql_values.hpp"

#include <charconv>
#include <ctime>

#include <fmt/format.h>
#include <mysql.h>

#include "base/format.hpp"

namespace talvin::db::mysql_internal {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last; January and February belong to the
  // year before. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080, and 4 *
  // 146097 + 135080 - 719468 gives 0.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to round down: January of
  // year 0 has y = -1 and must land in era -1, which keeps yoe within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The zero time that zero dates map to: 0001-01-01 00:00:00 UTC, the first instant of the calendar.
constexpr int64_t kZeroTimeUnix = -62135596800;

// Accepts exactly n digits, with no sign or blank, and leaves `out` untouched on failure. Callers
// ask for six digits at most, so `v` cannot overflow.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// "YYYY-MM-DD", "YYYY-MM-DD HH:MM:SS" and that with 1 to 6 fractional digits.
base::Result<Value> ParseDateTimeText(std::string_view s, bool local_time) {
  auto bad = [&] { return base::Errorf("invalid date-time value {}", base::Quote(s)); };
  int y, mo, d, h = 0, mi = 0, sec = 0, micros = 0;
  if (s.size() < 10 || !Digits(s, 0, 4, y) || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d)) {
    return bad();
  }
  // Lengths from 11 to 18 are refused: a clock part must be complete down to the seconds.
  if (s.size() > 10) {
    if (s.size() < 19 || s[10] != ' ' || !Digits(s, 11, 2, h) || s[13] != ':' || !Digits(s, 14, 2, mi) ||
        s[16] != ':' || !Digits(s, 17, 2, sec)) {
      return bad();
    }
    if (s.size() > 19) {
      size_t n = s.size() - 20;
      if (s[19] != '.' || n < 1 || n > 6 || !Digits(s, 20, n, micros)) return bad();
      // Scales the fraction to microseconds: ".5" reads as 5 and is multiplied by ten five times,
      // giving 500000.
      for (size_t i = n; i < 6; ++i) micros *= 10;
    }
  }
  // Must come before the partial-date test below, which would otherwise return the all-zero date
  // as text.
  if (y == 0 && mo == 0 && d == 0 && h == 0 && mi == 0 && sec == 0 && micros == 0) {
    return Value(Time{kZeroTimeUnix, 0, 0, ""});
  }
  if (mo == 0 || d == 0) return Value(std::string(s));  // a partial date that no calendar holds
  return Value(MakeTime(y, mo, d, h, mi, sec, micros, local_time));
}

// The whole cell must be consumed, so an empty cell, trailing characters or a number outside T's
// range is an error, never a truncated value.
template <typename T>
base::Result<Value> ParseInteger(std::string_view cell) {
  T v{};
  auto [end, ec] = std::from_chars(cell.data(), cell.data() + cell.size(), v);
  if (ec != std::errc() || end != cell.data() + cell.size()) {
    return base::Errorf("invalid integer value {}", base::Quote(cell));
  }
  return Value(v);
}

}  // namespace

ColumnKind KindOf(const MYSQL_FIELD& field, bool parse_time) {
  switch (field.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_YEAR:
      return ColumnKind::kInt;
    case MYSQL_TYPE_LONGLONG:
      // Only BIGINT needs the unsigned flag; the largest INT UNSIGNED, 4294967295, still fits in
      // int64.
      return (field.flags & UNSIGNED_FLAG) ? ColumnKind::kUint : ColumnKind::kInt;
    case MYSQL_TYPE_FLOAT:
      return ColumnKind::kFloat32;
    case MYSQL_TYPE_DOUBLE:
      return ColumnKind::kDouble;
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
      return parse_time ? ColumnKind::kTime : ColumnKind::kText;
    default:
      return ColumnKind::kText;
  }
}

base::Result<Value> TextCellToValue(ColumnKind kind, std::string_view cell, bool local_time) {
  switch (kind) {
    case ColumnKind::kInt:
      return ParseInteger<int64_t>(cell);
    case ColumnKind::kUint:
      return ParseInteger<uint64_t>(cell);
    case ColumnKind::kFloat32: {
      // Parsed directly as a float, which avoids rounding twice by way of double.
      float v = 0;
      auto [end, ec] = std::from_chars(cell.data(), cell.data() + cell.size(), v);
      if (ec != std::errc() || end != cell.data() + cell.size()) {
        return base::Errorf("invalid float value {}", base::Quote(cell));
      }
      return Value(Float32{v});
    }
    case ColumnKind::kDouble: {
      double v = 0;
      auto [end, ec] = std::from_chars(cell.data(), cell.data() + cell.size(), v);
      if (ec != std::errc() || end != cell.data() + cell.size()) {
        return base::Errorf("invalid float value {}", base::Quote(cell));
      }
      return Value(v);
    }
    case ColumnKind::kTime:
      return ParseDateTimeText(cell, local_time);
    case ColumnKind::kText:
      break;
  }
  return Value(std::string(cell));
}

Time MakeTime(int year, int month, int day, int hour, int minute, int second, int micros, bool local_time) {
  Time t;
  t.nanos = micros * 1000;
  if (!local_time) {
    // The day count is 64-bit, so the product does not overflow for distant years.
    t.unix_seconds = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    return t;
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // Lets the C library decide whether daylight saving applies; the 0 left by the initializer would
  // declare standard time and could shift summer times.
  tm.tm_isdst = -1;
  time_t unix = mktime(&tm);
  std::tm local{};
  localtime_r(&unix, &local);
  t.unix_seconds = unix;
  t.offset_seconds = static_cast<int32_t>(local.tm_gmtoff);
  t.zone = local.tm_zone != nullptr ? local.tm_zone : "";
  return t;
}

Value TimeCellToValue(const MYSQL_TIME& t, int field_type, unsigned decimals, bool parse_time, bool local_time) {
  bool has_date = field_type != MYSQL_TYPE_TIME;
  bool has_clock = field_type != MYSQL_TYPE_DATE && field_type != MYSQL_TYPE_NEWDATE;
  if (parse_time && has_date) {
    if (t.year == 0 && t.month == 0 && t.day == 0 && t.hour == 0 && t.minute == 0 && t.second == 0 &&
        t.second_part == 0) {
      return Value(Time{kZeroTimeUnix, 0, 0, ""});
    }
    // A partial date fails this test and falls through to the text form below.
    if (t.month != 0 && t.day != 0) {
      return Value(MakeTime(static_cast<int>(t.year), static_cast<int>(t.month), static_cast<int>(t.day),
                            static_cast<int>(t.hour), static_cast<int>(t.minute), static_cast<int>(t.second),
                            static_cast<int>(t.second_part), local_time));
    }
  }
  std::string out;
  if (has_date) {
    out = fmt::format("{:04}-{:02}-{:02}", t.year, t.month, t.day);
    if (has_clock) out += ' ';
  }
  if (has_clock) {
    unsigned long hours = t.hour;
    if (!has_date) {
      // A TIME can exceed a day, and its days are folded into the hours: 2 days and 3 hours print
      // as "51:00:00".
      hours += static_cast<unsigned long>(t.day) * 24;
      if (t.neg) out += '-';
    }
    out += fmt::format("{:02}:{:02}:{:02}", hours, t.minute, t.second);
    // Fractional digits as many as the column declares; an expression of unknown scale shows six when
    // they are not zero.
    unsigned digits = decimals <= 6 ? decimals : (t.second_part != 0 ? 6 : 0);
    if (digits > 0) {
      // Padding to six digits before cutting keeps leading zeros: 1500 microseconds at three
      // decimals gives "001500", then "001". Extra digits are cut, not rounded.
      std::string frac = fmt::format("{:06}", t.second_part);
      out += '.';
      out += frac.substr(0, digits);
    }
  }
  return Value(std::move(out));
}

std::string ColumnName(const MYSQL_FIELD& field, bool with_alias) {
  std::string name(field.name, field.name_length);
  // A column without a table name, such as an expression, keeps its bare name with no leading dot.
  if (with_alias && field.table_length > 0) return std::string(field.table, field.table_length) + "." + name;
  return name;
}

}  // namespace talvin::db::mysql_internal
