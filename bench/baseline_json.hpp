// The baseline of the read benchmarks: a minimal JSON writer of the benchmark's own, written the way a
// hand-made loop over an engine's C API would write the rows, for the value kinds the benchmark tables hold
// (ASCII text, integers, floats, times). Each benchmark checks that its text is byte for byte the program's
// before it times anything, so both sides do the same work.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

namespace bench_json {

// A JSON string of ASCII text, with "<", ">" and "&" escaped as the program escapes them.
inline void String(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

// The shortest text that reads back as `v`: fixed notation from 1e-6 up to 1e21, else exponent form.
inline void Double(std::string& out, double v) {
  const double m = std::fabs(v);
  const bool exp = m != 0 && (m < 1e-6 || m >= 1e21);
  char buf[64];
  char* end = std::to_chars(buf, buf + sizeof buf, v, exp ? std::chars_format::scientific : std::chars_format::fixed).ptr;
  size_t n = static_cast<size_t>(end - buf);
  if (exp && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
}

// A double written by the engine as text, read and written again in its shortest form.
inline void DoubleText(std::string& out, std::string_view text) {
  double v = 0;
  std::from_chars(text.data(), text.data() + text.size(), v);
  Double(out, v);
}

inline int Num(std::string_view s, size_t pos, size_t n) {
  int v = 0;
  for (size_t i = 0; i < n; ++i) v = v * 10 + (s[pos + i] - '0');
  return v;
}

inline int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  return era * 146097 + static_cast<int64_t>(yoe * 365 + yoe / 4 - yoe / 100 + doy) - 719468;
}

// "YYYY-MM-DD HH:MM:SS[.ffffff]" (or a date alone) as an RFC 3339 string in UTC.
inline void UtcTime(std::string& out, std::string_view s) {
  out.push_back('"');
  out.append(s.substr(0, 10));
  if (s.size() > 10) {
    out.push_back('T');
    size_t end = s.size();
    // Fractional seconds lose their trailing zeros, and the point with them.
    if (end > 19) {
      while (end > 19 && s[end - 1] == '0') --end;
      if (end == 20) end = 19;
    }
    out.append(s.substr(11, end - 11));
  } else {
    out += "T00:00:00";
  }
  out += "Z\"";
}

// "YYYY-MM-DD HH:MM:SS+HH" (PostgreSQL's timestamptz, whole seconds) shown in the machine's zone.
inline void LocalTime(std::string& out, std::string_view s) {
  const int sign = s[19] == '-' ? -1 : 1;
  const int64_t unix = DaysFromCivil(Num(s, 0, 4), Num(s, 5, 2), Num(s, 8, 2)) * 86400 + Num(s, 11, 2) * 3600 +
                       Num(s, 14, 2) * 60 + Num(s, 17, 2) - sign * Num(s, 20, 2) * 3600;
  const time_t t = static_cast<time_t>(unix);
  struct tm local{};
  localtime_r(&t, &local);
  char buf[40];
  int n = std::snprintf(buf, sizeof buf, "\"%04d-%02d-%02dT%02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                        local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  out.append(buf, static_cast<size_t>(n));
  const long off = local.tm_gmtoff;
  if (off == 0) {
    out += "Z\"";
  } else {
    const long m = std::labs(off) / 60;
    n = std::snprintf(buf, sizeof buf, "%c%02ld:%02ld\"", off < 0 ? '-' : '+', m / 60, m % 60);
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace bench_json
