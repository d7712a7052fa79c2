/*
 * Turns the text PostgreSQL sends for a column value into a typed Value. TypeInfoFor maps a
 * column's type OID to a TypeInfo once, and DecodeText then uses it for the values of that column:
 * arrays go to ArrayParser, which hands its elements to the same DecodeScalar that serves plain
 * columns. Malformed text comes back as an error rather than an exception, while well-formed
 * values with no typed form, such as "infinity" dates, stay text. The timestamptz path also needs
 * a LocalZoneCache, which decoding changes, so calls that share one cache must not run at the same
 * time.
 */
#include "db/postgres/pg_values.hpp"

#include <libpq-fe.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

#include "base/format.hpp"
#include "base/strings.hpp"

namespace talvin::db::pg {
namespace {

// Type OIDs of the built-in types (pg_type.dat).
enum : uint32_t {
  kBoolOid = 16,
  kByteaOid = 17,
  kInt8Oid = 20,
  kInt2Oid = 21,
  kInt4Oid = 23,
  kOidOid = 26,
  kXidOid = 28,
  kCidOid = 29,
  kJsonOid = 114,
  kFloat4Oid = 700,
  kFloat8Oid = 701,
  kDateOid = 1082,
  kTimestampOid = 1114,
  kTimestampTzOid = 1184,
  kNumericOid = 1700,
  kUuidOid = 2950,
  kJsonbOid = 3802,
};

// Array type OID -> element type OID, for the arrays whose elements decode to something other than text.
// Arrays of other types (text[], interval[], enum arrays ...) are decoded as lists of text where listed
// below, and as the array's text where not.
uint32_t ElementOid(uint32_t array_oid, char* delimiter) {
  *delimiter = ',';
  switch (array_oid) {
    case 1000: return kBoolOid;
    case 1001: return kByteaOid;
    case 1005: return kInt2Oid;
    case 1007: return kInt4Oid;
    case 1016: return kInt8Oid;
    case 1028: return kOidOid;
    case 1011: return kXidOid;
    case 1012: return kCidOid;
    case 199: return kJsonOid;
    case 3807: return kJsonbOid;
    case 1021: return kFloat4Oid;
    case 1022: return kFloat8Oid;
    case 1182: return kDateOid;
    case 1115: return kTimestampOid;
    case 1185: return kTimestampTzOid;
    case 1231: return kNumericOid;
    case 2951: return kUuidOid;
    // Arrays whose elements stay text.
    case 1002:  // "char"[]
    case 1003:  // name[]
    case 1009:  // text[]
    case 1014:  // bpchar[]
    case 1015:  // varchar[]
    case 1183:  // time[]
    case 1270:  // timetz[]
    case 1187:  // interval[]
    case 1041:  // inet[]
    case 651:   // cidr[]
    case 1040:  // macaddr[]
    case 775:   // macaddr8[]
    case 791:   // money[]
    case 143:   // xml[]
    case 1561:  // bit[]
    case 1563:  // varbit[]
    case 1017:  // point[]
    case 1018:  // lseg[]
    case 1019:  // path[]
    case 1027:  // polygon[]
    case 629:   // line[]
    case 719:   // circle[]
    case 3905:  // int4range[]
    case 3907:  // numrange[]
    case 3909:  // tsrange[]
    case 3911:  // tstzrange[]
    case 3913:  // daterange[]
    case 3927:  // int8range[]
      // 25 is the OID of text. ScalarKind has no case for it, so the elements become kText, and
      // being nonzero it still tells TypeInfoFor that the column is an array.
      return 25;
    case 1020:  // box[]: the one built-in type whose array delimiter is ";"
      *delimiter = ';';
      return 25;
    // Zero means "not an array listed here". TypeInfoFor then tries the OID as a scalar, where an
    // unlisted array type ends up as plain text.
    default: return 0;
  }
}

// The integer types share one kind because int64 holds them all, including the unsigned 32-bit
// oid, xid and cid. An OID without a case is not an error: its value is passed on as text.
Kind ScalarKind(uint32_t oid) {
  switch (oid) {
    case kInt2Oid:
    case kInt4Oid:
    case kInt8Oid:
    case kOidOid:
    case kXidOid:
    case kCidOid: return Kind::kInt;
    case kFloat4Oid: return Kind::kFloat32;
    case kFloat8Oid: return Kind::kFloat64;
    case kNumericOid: return Kind::kNumeric;
    case kBoolOid: return Kind::kBool;
    case kTimestampTzOid: return Kind::kTimestampTz;
    case kTimestampOid: return Kind::kTimestamp;
    case kDateOid: return Kind::kDate;
    case kJsonOid:
    case kJsonbOid: return Kind::kJson;
    case kByteaOid: return Kind::kBytea;
    case kUuidOid: return Kind::kUuid;
    default: return Kind::kText;
  }
}

// Quotes at most the first 64 bytes, so a huge bytea or array value does not end up whole in an
// error message.
base::Error BadText(std::string_view type, std::string_view text) {
  return base::Errorf("cannot decode {} value {}", type, base::Quote(text.substr(0, 64)));
}

Value Text(std::string_view text) { return Value(std::string(text)); }

// ---- numbers ----

base::Result<Value> DecodeInt(std::string_view text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops quietly at the first character it cannot use, so "12a" would read as 12
  // without the end check. Empty and out-of-range input is reported through ec.
  if (ec != std::errc() || end != text.data() + text.size()) return BadText("integer", text);
  return Value(v);
}

base::Result<Value> DecodeFloat(std::string_view text, bool is32) {
  // from_chars reads the server's "NaN", "Infinity" and "-Infinity" too, and needs no terminated copy.
  const char* begin = text.data();
  const char* end = begin + text.size();
  // A real is parsed straight to float. Going through double would round twice and could give a
  // neighbouring value.
  if (is32) {
    float f = 0;
    auto [used, ec] = std::from_chars(begin, end, f);
    if (ec != std::errc() || used != end || text.empty()) return BadText("real", text);
    return Value(Float32{f});
  }
  double d = 0;
  auto [used, ec] = std::from_chars(begin, end, d);
  if (ec != std::errc() || used != end || text.empty()) return BadText("double precision", text);
  return Value(d);
}

base::Result<Value> DecodeNumeric(std::string_view text) {
  // The server writes plain digits with an optional sign and point ("-12.3400"), never an exponent, so the
  // text is a JSON number already. NaN and the infinities have no JSON number form and travel as text.
  if (text == "NaN" || text == "Infinity" || text == "-Infinity") return Text(text);
  // Only a leading minus is skipped. A plus sign, an exponent or a second point falls through to
  // the error in the loop.
  size_t i = (!text.empty() && text[0] == '-') ? 1 : 0;
  bool digits = false;
  bool point = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c >= '0' && c <= '9') {
      digits = true;
    } else if (c == '.' && !point && digits) {
      point = true;
    } else {
      return BadText("numeric", text);
    }
  }
  // Refuses what the loop lets through but JSON does not: an empty text, a lone "-" and a trailing
  // point as in "5.". The digits test comes first, so back() is not called on an empty view.
  if (!digits || text.back() == '.') return BadText("numeric", text);
  // Keeps the digits as written, so the scale survives: "-12.3400" does not become -12.34.
  return Value(Decimal{std::string(text)});
}

// ---- dates and times ----

int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Counts years from 1 March, so January and February belong to the year before and a leap day is
  // the last day of its year.
  y -= m <= 2;
  // Rounds down for negative years too: -1 gives era -1, which keeps yoe within 0 to 399 and the
  // unsigned arithmetic below valid.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year, from 0: 1 March gives 0 and 29 February gives 337 + 28 = 365.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the number of days in 400 years, and 719468 moves day 0 to 1970-01-01. For that date
  // era is 4 and doe is 135080, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Reads exactly `n` digits at `pos`.
bool Digits(std::string_view s, size_t& pos, size_t n, int64_t& out) {
  // On failure neither pos nor out is changed; both are set only after the digits have been read.
  if (pos + n > s.size()) return false;
  int64_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  pos += n;
  out = v;
  return true;
}

struct ParsedTime {
  int64_t year = 0;  // astronomical: 1 BC is 0
  // The instant in UTC, with the offset written in the text already subtracted.
  int64_t unix_seconds = 0;
  int32_t nanos = 0;
  // The offset as the text gave it, 0 when none was asked for. DecodeLocalTime shows the machine's
  // zone instead of this one.
  int32_t offset_seconds = 0;
};

// "YYYY-MM-DD[ HH:MM:SS[.ffffff]][+HH[:MM[:SS]]][ BC]" (DateStyle ISO). The year may have more than four
// digits. Returns false for anything else (including "infinity").
bool ParseIsoTime(std::string_view s, bool with_time, bool with_offset, ParsedTime& out) {
  // The era mark comes last, even after the offset, so it is cut off first and the rest parses as
  // an ordinary date.
  bool bc = false;
  if (s.size() > 3 && s.substr(s.size() - 3) == " BC") {
    bc = true;
    s.remove_suffix(3);
  }
  size_t pos = 0;
  size_t dash = s.find('-');
  // This is also where the infinities drop out: "infinity" has no dash and "-infinity" has one at
  // position 0. The callers check for those words after a false return.
  if (dash == std::string_view::npos || dash < 4) return false;
  int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!Digits(s, pos, dash, year)) return false;
  if (pos >= s.size() || s[pos++] != '-' || !Digits(s, pos, 2, month)) return false;
  if (pos >= s.size() || s[pos++] != '-' || !Digits(s, pos, 2, day)) return false;
  if (month < 1 || month > 12 || day < 1 || day > 31) return false;
  int64_t nanos = 0;
  if (with_time) {
    if (pos >= s.size() || s[pos++] != ' ') return false;
    if (!Digits(s, pos, 2, hour) || pos >= s.size() || s[pos++] != ':') return false;
    if (!Digits(s, pos, 2, minute) || pos >= s.size() || s[pos++] != ':') return false;
    if (!Digits(s, pos, 2, second)) return false;
    if (pos < s.size() && s[pos] == '.') {
      ++pos;
      // The first fraction digit is worth 100000000 ns, so ".5" gives 500000000 and ".123456"
      // gives 123456000. After nine digits the scale is 0, and the length check below refuses a
      // longer fraction.
      int64_t scale = 100000000;
      size_t start = pos;
      while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
        nanos += (s[pos] - '0') * scale;
        scale /= 10;
        ++pos;
      }
      if (pos == start || pos - start > 9) return false;
    }
  }
  int64_t offset = 0;
  if (with_offset) {
    if (pos >= s.size() || (s[pos] != '+' && s[pos] != '-')) return false;
    int64_t sign = s[pos++] == '-' ? -1 : 1;
    int64_t oh = 0, om = 0, os = 0;
    if (!Digits(s, pos, 2, oh)) return false;
    if (pos < s.size() && s[pos] == ':') {
      ++pos;
      if (!Digits(s, pos, 2, om)) return false;
      if (pos < s.size() && s[pos] == ':') {
        ++pos;
        if (!Digits(s, pos, 2, os)) return false;
      }
    }
    // The sign covers the minutes and seconds as well: "-03:30" is -(10800 + 1800) = -12600.
    offset = sign * (oh * 3600 + om * 60 + os);
  }
  // Refuses leftovers, such as a time of day after a date when with_time is false, or an offset on
  // a plain timestamp.
  if (pos != s.size()) return false;
  // There is no year 0 in the BC count, so 1 BC becomes 0 and 44 BC becomes -43. This must happen
  // before DaysFromCivil, which expects astronomical years.
  if (bc) year = 1 - year;
  out.year = year;
  // Subtracting the offset turns local time into UTC: "2024-01-01 00:30:00+01" becomes 2023-12-31
  // 23:30 UTC.
  out.unix_seconds = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                     hour * 3600 + minute * 60 + second - offset;
  out.nanos = static_cast<int32_t>(nanos);
  out.offset_seconds = static_cast<int32_t>(offset);
  return true;
}

// A time value has an RFC 3339 form only for years 0 to 9999.
bool InRfc3339Range(int64_t year) { return year >= 0 && year <= 9999; }

base::Result<Value> DecodeUtcTime(std::string_view text, bool with_time) {
  ParsedTime t;
  // Parsing is tried first, so ordinary values skip the comparisons with the infinity words.
  if (!ParseIsoTime(text, with_time, false, t)) {
    if (text == "infinity" || text == "-infinity") return Text(text);
    return BadText(with_time ? "timestamp" : "date", text);
  }
  if (!InRfc3339Range(t.year)) return Text(text);
  return Value(Time{t.unix_seconds, t.nanos, 0, "UTC"});
}

// Reads the machine's zone at `unix_seconds` from the C library.
bool ProbeZone(int64_t unix_seconds, LocalZoneCache::Zone& zone) {
  // POSIX does not require localtime_r to load the zone settings as localtime does, so tzset runs
  // once per process before the first lookup.
  static std::once_flag tz_once;
  std::call_once(tz_once, [] { ::tzset(); });
  const time_t secs = static_cast<time_t>(unix_seconds);
  struct tm local{};
  if (::localtime_r(&secs, &local) == nullptr) return false;
  zone.offset_seconds = static_cast<int32_t>(local.tm_gmtoff);
  const std::string_view name = local.tm_zone != nullptr ? std::string_view(local.tm_zone) : std::string_view();
  // The name is copied because tm_zone points to memory of the C library. Cutting it to the
  // array's size also keeps the length within uint8_t.
  zone.name_size = static_cast<uint8_t>(std::min(name.size(), zone.name.size()));
  std::copy_n(name.data(), zone.name_size, zone.name.data());
  return true;
}

bool SameZone(const LocalZoneCache::Zone& a, const LocalZoneCache::Zone& b) {
  // The abbreviation counts too, since a zone can be renamed without its offset changing.
  return a.offset_seconds == b.offset_seconds && a.abbreviation() == b.abbreviation();
}

// The proleptic Gregorian year of a day counted from 1970-01-01.
int64_t YearOfDay(int64_t days) {
  const std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{days}}};
  return static_cast<int>(ymd.year());
}

// Rounds toward minus infinity where C++ division rounds toward zero: second -1 belongs to day -1
// (1969-12-31), not to day 0.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

base::Result<Value> DecodeLocalTime(std::string_view text, LocalZoneCache& zones) {
  ParsedTime t;
  if (!ParseIsoTime(text, true, true, t)) {
    if (text == "infinity" || text == "-infinity") return Text(text);
    return BadText("timestamptz", text);
  }
  const LocalZoneCache::Zone* zone = zones.At(t.unix_seconds);
  // The year is tested as shown in the local zone, not in UTC: 9999-12-31 23:30 UTC falls in year
  // 10000 at +01:00 and stays text. A null zone must be caught first, because the second test
  // reads its offset.
  if (zone == nullptr || !InRfc3339Range(YearOfDay(FloorDiv(t.unix_seconds + zone->offset_seconds, 86400)))) {
    return Text(text);
  }
  return Value(Time{t.unix_seconds, t.nanos, zone->offset_seconds, std::string(zone->abbreviation())});
}

// ---- other scalars ----

base::Result<Value> DecodeBytea(std::string_view text) {
  if (text.size() >= 2 && text[0] == '\\' && text[1] == 'x') {  // hex output (the default)
    // The prefix is two characters long, so the whole length is even exactly when the digits pair
    // up. A bare "\x" is a valid empty value.
    if (text.size() % 2 != 0) return BadText("bytea", text);
    std::string bytes;
    bytes.resize((text.size() - 2) / 2);
    for (size_t i = 2, j = 0; i < text.size(); i += 2, ++j) {
      int hi = base::HexDigitValue(text[i]), lo = base::HexDigitValue(text[i + 1]);
      if (hi < 0 || lo < 0) return BadText("bytea", text);
      bytes[j] = static_cast<char>(hi * 16 + lo);
    }
    return Value(Bytes{std::move(bytes)});
  }
  // bytea_output = escape
  std::string terminated(text);
  // PQunescapeBytea needs a terminated string, which a view does not promise. It returns its own
  // buffer, so the bytes are copied out before PQfreemem releases it.
  size_t len = 0;
  unsigned char* raw = PQunescapeBytea(reinterpret_cast<const unsigned char*>(terminated.c_str()), &len);
  if (raw == nullptr) return BadText("bytea", text);
  Bytes bytes{std::string(reinterpret_cast<const char*>(raw), len)};
  PQfreemem(raw);
  return Value(std::move(bytes));
}

base::Result<Value> DecodeUuid(std::string_view text) {
  List bytes;
  bytes.reserve(16);
  // Holds the first digit of a pair, or -1 when none is waiting: "ff" is stored as 15 and then
  // completed to 255.
  int hi = -1;
  for (char c : text) {
    if (c == '-') continue;
    int d = base::HexDigitValue(c);
    if (d < 0) return BadText("uuid", text);
    if (hi < 0) {
      hi = d;
    } else {
      bytes.emplace_back(int64_t{hi * 16 + d});
      hi = -1;
    }
  }
  // Needs exactly 32 hex digits; a waiting hi means an odd digit was left over.
  if (bytes.size() != 16 || hi >= 0) return BadText("uuid", text);
  return Value(std::move(bytes));
}

base::Result<Value> DecodeJson(std::string_view text) {
  // The parser reports bad input by throwing, so the exception is turned into an error Result here
  // like the other decoders' failures.
  try {
    return Value(nlohmann::json::parse(text.begin(), text.end()));
  } catch (const nlohmann::json::exception& e) {
    return base::Errorf("cannot decode json value: {}", e.what());
  }
}

base::Result<Value> DecodeScalar(Kind kind, std::string_view text, LocalZoneCache& zones) {
  switch (kind) {
    case Kind::kText: return Text(text);
    case Kind::kInt: return DecodeInt(text);
    case Kind::kFloat32: return DecodeFloat(text, true);
    case Kind::kFloat64: return DecodeFloat(text, false);
    case Kind::kNumeric: return DecodeNumeric(text);
    case Kind::kBool:
      if (text == "t") return Value(true);
      if (text == "f") return Value(false);
      return BadText("boolean", text);
    case Kind::kTimestampTz: return DecodeLocalTime(text, zones);
    case Kind::kTimestamp: return DecodeUtcTime(text, true);
    case Kind::kDate: return DecodeUtcTime(text, false);
    case Kind::kJson: return DecodeJson(text);
    case Kind::kBytea: return DecodeBytea(text);
    case Kind::kUuid: return DecodeUuid(text);
    // DecodeText sends arrays to ArrayParser, and ScalarKind does not return kArray, so
    // TypeInfoFor does not lead here.
    case Kind::kArray: break;
  }
  return BadText("unknown", text);
}

// ---- arrays ----

// Reads the array literal "{a,"b c",NULL,{...}}" (nested for more dimensions), after an optional
// dimension decoration "[0:2]=".
class ArrayParser {
 public:
  // Keeps a view of the text and a reference to the cache, so both must outlive the parser.
  ArrayParser(std::string_view text, Kind element, char delimiter, LocalZoneCache& zones)
      : text_(text), element_(element), delimiter_(delimiter), zones_(zones) {}

  base::Result<Value> Parse() {
    // The index bounds are skipped, not kept: "[0:2]={1,2,3}" starts reading at position 6 and
    // gives a plain list of three items.
    if (!text_.empty() && text_[0] == '[') {
      size_t eq = text_.find('=');
      if (eq == std::string_view::npos) return Bad();
      pos_ = eq + 1;
    }
    auto list = ParseList(0);
    if (!list) return list.error();
    if (pos_ != text_.size()) return Bad();
    return std::move(*list);
  }

 private:
  base::Error Bad() const { return BadText("array", text_); }

  void SkipSpace() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' ||
                                   text_[pos_] == '\r')) {
      ++pos_;
    }
  }

  // Expects pos_ on the opening brace and leaves it just past the matching closing one. The depth
  // limit also bounds the recursion.
  base::Result<Value> ParseList(int depth) {
    if (depth > 6 || pos_ >= text_.size() || text_[pos_] != '{') return Bad();  // the server allows 6 dimensions
    ++pos_;
    List items;
    SkipSpace();
    // An empty list is handled before the loop, because the loop demands an item after the brace
    // and after each delimiter. So "{}" is valid while "{1,}" fails in ParseElement.
    if (pos_ < text_.size() && text_[pos_] == '}') {
      ++pos_;
      return Value(std::move(items));
    }
    for (;;) {
      SkipSpace();
      if (pos_ >= text_.size()) return Bad();
      if (text_[pos_] == '{') {
        auto inner = ParseList(depth + 1);
        if (!inner) return inner.error();
        items.push_back(std::move(*inner));
      } else {
        auto item = ParseElement();
        if (!item) return item.error();
        items.push_back(std::move(*item));
      }
      SkipSpace();
      if (pos_ >= text_.size()) return Bad();
      char c = text_[pos_++];
      if (c == '}') break;
      if (c != delimiter_) return Bad();
    }
    return Value(std::move(items));
  }

  base::Result<Value> ParseElement() {
    if (text_[pos_] == '"') {
      ++pos_;
      // A quoted element is copied because dropping its escapes makes it differ from the input.
      std::string raw;
      for (;;) {
        if (pos_ >= text_.size()) return Bad();
        char c = text_[pos_++];
        if (c == '"') break;
        // A backslash makes the next character literal, whatever it is. A bytea element arrives as
        // "\\x4a" in quotes and reaches DecodeBytea as \x4a.
        if (c == '\\') {
          if (pos_ >= text_.size()) return Bad();
          c = text_[pos_++];
        }
        raw += c;
      }
      // Returns without the NULL test below, so a quoted "NULL" remains an ordinary four-letter
      // value.
      return DecodeScalar(element_, raw, zones_);
    }
    size_t start = pos_;
    // Stops on the delimiter or brace without consuming it, since ParseList reads it next to
    // decide whether the list goes on.
    while (pos_ < text_.size() && text_[pos_] != delimiter_ && text_[pos_] != '}') {
      if (text_[pos_] == '"' || text_[pos_] == '{') return Bad();
      ++pos_;
    }
    std::string_view raw = text_.substr(start, pos_ - start);
    while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\t')) raw.remove_suffix(1);
    if (raw.empty()) return Bad();
    // The bare word in upper or lower case is a null element, and must be caught before
    // DecodeScalar, which would refuse it for a number or keep it as text.
    if (raw.size() == 4 && (raw[0] == 'N' || raw[0] == 'n') && (raw[1] == 'U' || raw[1] == 'u') &&
        (raw[2] == 'L' || raw[2] == 'l') && (raw[3] == 'L' || raw[3] == 'l')) {
      return Value();
    }
    return DecodeScalar(element_, raw, zones_);
  }

  std::string_view text_;
  Kind element_;
  char delimiter_;
  // Shared with the caller, so timestamptz elements reuse days already looked up for earlier
  // values.
  LocalZoneCache& zones_;
  size_t pos_ = 0;
};

}  // namespace

TypeInfo TypeInfoFor(uint32_t oid) {
  char delimiter = ',';
  if (uint32_t element = ElementOid(oid, &delimiter); element != 0) {
    return TypeInfo{Kind::kArray, ScalarKind(element), delimiter};
  }
  return TypeInfo{ScalarKind(oid), Kind::kText, ','};
}

// The pointer leads into the cache, and a later call may overwrite what it points to, so the
// caller must copy what it needs before calling again.
const LocalZoneCache::Zone* LocalZoneCache::At(int64_t unix_seconds) {
  const int64_t day = FloorDiv(unix_seconds, 86400);
  // The mask works as a modulo only while the slot count is a power of two. With 64 slots, days 0
  // and 64 share a slot and day -1 lands in slot 63; a newcomer simply replaces the old day.
  Day& entry = days_[static_cast<size_t>(day) & (days_.size() - 1)];
  if (entry.day != day) {
    // The day is recorded even when a probe fails, so later values of that day skip the two end
    // probes and go straight to their own lookup.
    entry.day = day;
    Zone last;
    entry.uniform = ProbeZone(day * 86400, entry.zone) && ProbeZone(day * 86400 + 86399, last) &&
                    SameZone(entry.zone, last);
  }
  if (entry.uniform) return &entry.zone;
  // The day the zone changes (or one the C library cannot read throughout): this instant's own zone.
  return ProbeZone(unix_seconds, single_) ? &single_ : nullptr;
}

base::Result<Value> DecodeText(const TypeInfo& type, std::string_view text, LocalZoneCache& zones) {
  // The parser lives only for this call, so text need not stay valid afterwards for its sake.
  if (type.kind == Kind::kArray) return ArrayParser(text, type.element, type.delimiter, zones).Parse();
  return DecodeScalar(type.kind, text, zones);
}

}  // namespace talvin::db::pg
