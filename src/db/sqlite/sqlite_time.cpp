/*
 * Parses a date-time text by fixed positions and formats one back. Parsing moves a single cursor
 * from date to clock to fraction to zone, and each stage leaves it just past what it consumed, so
 * leftover characters mean rejection. Formatting reuses the RFC 3339 writer and patches two places
 * in its text.
 */
#include "db/sqlite/sqlite_time.hpp"

#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

namespace talvin::db {
namespace {

// Reads exactly `n` digits at s[pos].
std::optional<int> Digits(std::string_view s, size_t pos, size_t n) {
  if (pos + n > s.size()) return std::nullopt;
  int value = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    value = value * 10 + (s[i] - '0');
  }
  return value;
}

}  // namespace

std::optional<Time> ParseSqliteTime(std::string_view s) {
  using namespace std::chrono;
  // Date: YYYY-MM-DD
  const auto year = Digits(s, 0, 4);
  const auto month = Digits(s, 5, 2);
  const auto day = Digits(s, 8, 2);
  // The digit checks come first: a parsed day proves there are at least ten characters, so reading
  // s[4] and s[7] stays in bounds.
  if (!year || !month || !day || s[4] != '-' || s[7] != '-') return std::nullopt;
  const year_month_day ymd{std::chrono::year{*year}, std::chrono::month{static_cast<unsigned>(*month)},
                           std::chrono::day{static_cast<unsigned>(*day)}};
  // Rejects dates such as 2023-02-30, whose digits parse but which no calendar has.
  if (!ymd.ok()) return std::nullopt;

  size_t pos = 10;
  int hour = 0, minute = 0, second = 0;
  int32_t nanos = 0;
  if (pos < s.size() && (s[pos] == ' ' || s[pos] == 'T')) {
    const auto h = Digits(s, pos + 1, 2);
    const auto m = Digits(s, pos + 4, 2);
    if (!h || !m || s[pos + 3] != ':' || *h > 23 || *m > 59) return std::nullopt;
    hour = *h;
    minute = *m;
    pos += 6;
    if (pos < s.size() && s[pos] == ':') {
      const auto sec = Digits(s, pos + 1, 2);
      if (!sec || *sec > 59) return std::nullopt;
      second = *sec;
      pos += 3;
      if (pos < s.size() && s[pos] == '.') {
        ++pos;
        const size_t start = pos;
        int32_t scale = 100000000;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
          // The first digit counts 100,000,000 ns and each later one a tenth of the one before:
          // ".25" gives 200,000,000 + 50,000,000. After nine digits scale is 0, and further digits
          // are consumed but ignored.
          if (scale > 0) {
            nanos += (s[pos] - '0') * scale;
            scale /= 10;
          }
          ++pos;
        }
        if (pos == start) return std::nullopt;
      }
    }
  }

  int32_t offset = 0;
  if (pos < s.size()) {
    if (s[pos] == 'Z' && pos + 1 == s.size()) {
      pos += 1;
    } else if (s[pos] == '+' || s[pos] == '-') {
      const auto oh = Digits(s, pos + 1, 2);
      const auto om = Digits(s, pos + 4, 2);
      if (!oh || !om || s[pos + 3] != ':' || pos + 6 != s.size() || *oh > 24 || *om > 59) return std::nullopt;
      offset = (*oh * 3600 + *om * 60) * (s[pos] == '-' ? -1 : 1);
      pos += 6;
    } else {
      return std::nullopt;
    }
  }
  if (pos != s.size()) return std::nullopt;

  const int64_t days = sys_days{ymd}.time_since_epoch().count();
  const int64_t local = days * 86400 + hour * 3600 + minute * 60 + second;
  // The text gives local time, so an eastern offset is subtracted: 02:00 at +02:00 is 00:00 UTC.
  return Time{local - offset, nanos, offset, ""};
}

std::string FormatSqliteTime(const Time& t) {
  // The RFC 3339 text with a blank for "T" and "+00:00" for "Z".
  std::string text = FormatRfc3339(t);
  text[text.find('T')] = ' ';
  if (text.back() == 'Z') {
    text.pop_back();
    text += "+00:00";
  }
  return text;
}

}  // namespace talvin::db
