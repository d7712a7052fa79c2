/*
 * Turns values into JSON or plain text and keeps the row storage of query results. Both
 * conversions dispatch on the stored alternative through a visitor, and lists recurse through
 * Value again. Times are first shifted into their own zone, then written piece by piece into a
 * stack buffer, each helper returning the new end. For results, the column layout has to be set
 * before rows are added, because its width decides where every row starts.
 */
#include "db/value.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <numeric>

#include "base/format.hpp"
#include "db/row_sink.hpp"

namespace talvin::db {
namespace {

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string EncodeBase64(std::string_view in) {
  std::string out;
  // Four characters for each started group of three bytes: 4 input bytes reserve (4 + 2) / 3 * 4 =
  // 8.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  // Going through unsigned char keeps a byte of 0x80 or more from being sign-extended, which would
  // set the upper bits of the 24-bit group.
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(in[k])); };
  for (; i + 3 <= in.size(); i += 3) {
    const uint32_t n = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out.push_back(kBase64Alphabet[n >> 18 & 63]);
    out.push_back(kBase64Alphabet[n >> 12 & 63]);
    out.push_back(kBase64Alphabet[n >> 6 & 63]);
    out.push_back(kBase64Alphabet[n & 63]);
  }
  const size_t rest = in.size() - i;
  // One leftover byte fills two characters, the second padded with zero bits, and "==" completes
  // the group: "M" becomes "TQ==". Two leftover bytes fill three characters and need one "=".
  if (rest == 1) {
    const uint32_t n = byte(i) << 16;
    out.push_back(kBase64Alphabet[n >> 18 & 63]);
    out.push_back(kBase64Alphabet[n >> 12 & 63]);
    out += "==";
  } else if (rest == 2) {
    const uint32_t n = byte(i) << 16 | byte(i + 1) << 8;
    out.push_back(kBase64Alphabet[n >> 18 & 63]);
    out.push_back(kBase64Alphabet[n >> 12 & 63]);
    out.push_back(kBase64Alphabet[n >> 6 & 63]);
    out.push_back('=');
  }
  return out;
}

// The civil date and clock time of a Time in its own zone.
struct CivilTime {
  int64_t year;
  unsigned month, day, hour, minute, second;
};

CivilTime ToCivil(const Time& t) {
  using namespace std::chrono;
  const int64_t local = t.unix_seconds + t.offset_seconds;
  int64_t days = local / 86400;
  int64_t secs = local % 86400;
  // Division rounds toward zero, so a moment before 1970 leaves a negative remainder. Local second
  // -1 gives day 0 and -1 s, corrected here to day -1 and 86399 s: 1969-12-31 23:59:59.
  if (secs < 0) {
    secs += 86400;
    days -= 1;
  }
  const year_month_day ymd{sys_days{std::chrono::days{days}}};
  return CivilTime{static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                   static_cast<unsigned>(ymd.day()), static_cast<unsigned>(secs / 3600),
                   static_cast<unsigned>(secs / 60 % 60), static_cast<unsigned>(secs % 60)};
}

// Writes `value` as exactly `width` decimal digits (0 <= value < 10^width).
char* PutDigits(char* p, uint32_t value, int width) {
  // Fills from the right, so unused leading places become zeros; a value too large for the width
  // would lose its high digits.
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return p + width;
}

// ".5", ".123456789" or nothing: the nanoseconds with trailing zeros trimmed.
char* PutFraction(char* p, int32_t nanos) {
  // Leaving early on zero also guarantees a nonzero digit below, so trimming can't empty the
  // fraction. 5,000,000 ns becomes "005000000" and is written as ".005".
  if (nanos <= 0) return p;
  char digits[9];
  PutDigits(digits, static_cast<uint32_t>(nanos), 9);
  int len = 9;
  while (len > 0 && digits[len - 1] == '0') --len;
  *p++ = '.';
  std::memcpy(p, digits, static_cast<size_t>(len));
  return p + len;
}

// "-0001", "0042", "2024", "12345".
char* PutYear(char* p, int64_t year) {
  if (year < 0) {
    *p++ = '-';
    year = -year;
  }
  // Only years under 10000 are padded to four digits; longer ones take their natural width, so
  // callers must use the returned end and not a fixed length.
  if (year < 10000) return PutDigits(p, static_cast<uint32_t>(year), 4);
  const auto text = std::to_string(year);
  std::memcpy(p, text.data(), text.size());
  return p + text.size();
}

// "2024-10-01" then `separator` then "09:15:00" and the fraction.
char* PutDateTime(char* p, const CivilTime& c, int32_t nanos, char separator) {
  p = PutYear(p, c.year);
  *p++ = '-';
  p = PutDigits(p, c.month, 2);
  *p++ = '-';
  p = PutDigits(p, c.day, 2);
  *p++ = separator;
  p = PutDigits(p, c.hour, 2);
  *p++ = ':';
  p = PutDigits(p, c.minute, 2);
  *p++ = ':';
  p = PutDigits(p, c.second, 2);
  return PutFraction(p, nanos);
}

// "+02:00" (with_colon) or "+0200".
char* PutOffset(char* p, int32_t offset_seconds, bool with_colon) {
  // The sign is written separately, so the split works on a positive count: -5400 s is 90 minutes,
  // giving 1 and 30, hence "-01:30". Seconds below a full minute are dropped.
  const uint32_t minutes = static_cast<uint32_t>(std::abs(offset_seconds)) / 60;
  *p++ = offset_seconds < 0 ? '-' : '+';
  p = PutDigits(p, minutes / 60 % 100, 2);
  if (with_colon) *p++ = ':';
  return PutDigits(p, minutes % 60, 2);
}

// The RFC 3339 text into `buf` (at least 48 bytes); returns its end.
char* PutRfc3339(char* p, const Time& t) {
  p = PutDateTime(p, ToCivil(t), t.nanos, 'T');
  if (t.offset_seconds == 0) {
    *p++ = 'Z';
    return p;
  }
  return PutOffset(p, t.offset_seconds, true);
}

// JSON number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool IsJsonNumber(std::string_view s) {
  size_t i = 0;
  auto digits = [&] {
    const size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    // False when no digit was consumed, which is how "1." and "1e" are refused.
    return i > start;
  };
  if (i < s.size() && s[i] == '-') ++i;
  // A leading zero must stand alone. In "007" the scan stops after the first 0, finds neither
  // fraction nor exponent, and the final length check fails.
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

// Needs one overload for each alternative of Value::Storage, or std::visit does not compile. It
// holds the writer by reference, so it lives only as long as the visit.
struct JsonVisitor {
  base::JsonWriter& out;
  void operator()(std::monostate) const { out.Null(); }
  void operator()(bool v) const { out.Bool(v); }
  void operator()(int64_t v) const { out.Int(v); }
  void operator()(uint64_t v) const { out.Uint(v); }
  void operator()(Float32 v) const { out.Double(v.value, 32); }
  void operator()(double v) const { out.Double(v); }
  void operator()(const std::string& v) const { out.String(v); }
  void operator()(const Time& v) const {
    // Digits, "-", ":", ".", "T", "Z" and "+" need no escaping: the quoted text goes out as it is.
    char buf[64];
    buf[0] = '"';
    // Starts one byte in, behind the opening quote; the returned end is where the closing quote
    // goes.
    char* end = PutRfc3339(buf + 1, v);
    *end++ = '"';
    out.Raw(std::string_view(buf, static_cast<size_t>(end - buf)));
  }
  void operator()(const Decimal& v) const {
    // Digits that are not a JSON number (an engine's "NaN" or "Infinity") travel as a string.
    if (IsJsonNumber(v.digits)) {
      out.Raw(v.digits);
    } else {
      out.String(v.digits);
    }
  }
  void operator()(const nlohmann::json& v) const { out.Json(v); }
  void operator()(const Bytes& v) const { out.String(EncodeBase64(v.data)); }
  void operator()(const List& v) const {
    out.BeginArray();
    for (const Value& item : v) item.WriteJson(out);
    out.EndArray();
  }
};

// Same rule as JsonVisitor: a new storage alternative needs an overload here too. Text comes back
// unquoted, so the string "42" and the integer 42 look alike.
struct TextVisitor {
  std::string operator()(std::monostate) const { return "<nil>"; }
  std::string operator()(bool v) const { return v ? "true" : "false"; }
  std::string operator()(int64_t v) const { return std::to_string(v); }
  std::string operator()(uint64_t v) const { return std::to_string(v); }
  std::string operator()(Float32 v) const { return base::FormatFloat(v.value, 32); }
  std::string operator()(double v) const { return base::FormatFloat(v); }
  std::string operator()(const std::string& v) const { return v; }
  std::string operator()(const Time& v) const { return FormatTimeText(v); }
  std::string operator()(const Decimal& v) const { return v.digits; }
  std::string operator()(const nlohmann::json& v) const {
    // With the replace handler, invalid UTF-8 inside a string becomes U+FFFD; the default handler
    // would throw.
    return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  std::string operator()(const Bytes& v) const {
    std::string out = "[";
    for (size_t i = 0; i < v.data.size(); ++i) {
      if (i > 0) out.push_back(' ');
      out += std::to_string(static_cast<unsigned char>(v.data[i]));
    }
    out.push_back(']');
    return out;
  }
  std::string operator()(const List& v) const {
    std::vector<std::string> items;
    items.reserve(v.size());
    for (const Value& item : v) items.push_back(item.ToString());
    return base::FormatList(items);
  }
};

}  // namespace

std::string FormatRfc3339(const Time& t) {
  char buf[64];
  return std::string(buf, PutRfc3339(buf, t));
}

std::string FormatTimeText(const Time& t) {
  char buf[64];
  char* p = PutDateTime(buf, ToCivil(t), t.nanos, ' ');
  *p++ = ' ';
  p = PutOffset(p, t.offset_seconds, false);
  *p++ = ' ';
  std::string out(buf, p);
  if (!t.zone.empty()) {
    out += t.zone;
  } else if (t.offset_seconds == 0) {
    out += "UTC";
  } else {
    // A zone without a name shows its offset again, as "+0200".
    p = PutOffset(buf, t.offset_seconds, false);
    out.append(buf, p);
  }
  return out;
}

void Value::WriteJson(base::JsonWriter& out) const { std::visit(JsonVisitor{out}, storage_); }

std::string Value::ToString() const { return std::visit(TextVisitor{}, storage_); }

const Value* QueryResult::Get(size_t r, std::string_view column) const {
  if (r >= static_cast<size_t>(row_count)) return nullptr;
  // The binary search relies on the ascending, unique names that SetColumns stores. A name's
  // position in columns is also its cell's offset within the row.
  auto it = std::lower_bound(columns.begin(), columns.end(), column);
  if (it == columns.end() || *it != column) return nullptr;
  return row(r) + (it - columns.begin());
}

Value* QueryResult::AddRow() {
  const size_t width = columns.size();
  // New cells are default-constructed and therefore null. The resize may move the array, so row
  // pointers taken earlier must not be used afterwards.
  cells.resize(cells.size() + width);
  ++row_count;
  return cells.data() + cells.size() - width;
}

void QueryResult::ReserveRows(int64_t rows) {
  // Caps what a large row count can allocate up front. It limits only the reservation: more rows
  // can still be added, and the array then grows as usual.
  constexpr int64_t kMostRows = 1'000'000;
  if (rows <= 0) return;
  cells.reserve(static_cast<size_t>(std::min(rows, kMostRows)) * columns.size());
}

void QueryResult::Truncate(int64_t n) {
  if (n >= row_count) return;
  // A negative n counts as zero, leaving an empty result that keeps its columns. row_count and
  // cells must shrink together, since rows are located by multiplying by the width.
  row_count = std::max<int64_t>(n, 0);
  cells.resize(static_cast<size_t>(row_count) * columns.size());
}

void WriteRowsJson(base::JsonWriter& out, const QueryResult& result) {
  RowsJson rows(out);
  if (result.has_rows()) {
    rows.Columns(result.columns, result.row_count);
    for (size_t r = 0; r < static_cast<size_t>(result.row_count); ++r) rows.Row(result.row(r));
  }
  rows.Finish();
}

// Sorts column indexes instead of names, so each key can be traced back to its engine column. For
// b, a, b the order is 1, 0, 2; the keys become a, b and the slots -1, 0, 1, so the first b is
// discarded.
ColumnLayout LayoutColumns(const std::vector<std::string>& engine_columns) {
  const size_t n = engine_columns.size();
  std::vector<int> order(n);
  std::iota(order.begin(), order.end(), 0);
  // Byte order of the names; among equal names, result order, so the last one of a run is the winner.
  std::stable_sort(order.begin(), order.end(),
                   [&](int a, int b) { return engine_columns[a] < engine_columns[b]; });
  ColumnLayout layout;
  layout.slot.assign(n, -1);
  layout.keys.reserve(n);
  for (size_t k = 0; k < n; ++k) {
    const int column = order[k];
    const bool last_of_name = k + 1 == n || engine_columns[order[k + 1]] != engine_columns[column];
    if (!last_of_name) continue;
    layout.slot[column] = static_cast<int>(layout.keys.size());
    layout.keys.push_back(engine_columns[column]);
  }
  return layout;
}

std::vector<int> SetColumns(QueryResult& result, std::vector<std::string> engine_columns) {
  // Must run before engine_columns is moved into the result, because the layout is computed from
  // those names.
  ColumnLayout layout = LayoutColumns(engine_columns);
  result.columns = std::move(layout.keys);
  result.statement_columns = std::move(engine_columns);
  return std::move(layout.slot);
}

void WriteStatementColumnsJson(base::JsonWriter& out, const QueryResult& result) {
  out.BeginArray();
  for (const std::string& name : result.statement_columns) out.String(name);
  out.EndArray();
}

}  // namespace talvin::db
