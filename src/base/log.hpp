// The process-wide logger.
//
// Every line goes to standard error as "YYYY/MM/DD HH:MM:SS " (local time) followed by the message, which
// begins with its component tag ("[LocalDB] ready"). Lines from different threads never interleave.
// Never log a password, a key or a connection string that carries credentials.
//
// Tests may install a LogCapture to read the lines their code wrote.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace talvin::base {

// Writes one line (the message without its trailing line break).
void LogLine(std::string_view message);

template <typename... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  LogLine(fmt::format(format, std::forward<Args>(args)...));
}

// The prefix for a given Unix time in seconds, in local time: "2024/10/01 09:15:00 ".
std::string LogPrefix(long long unix_seconds);

// While alive, every logged message (without prefix) is also recorded here. Captures nest: the innermost
// one records. Meant for tests.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const;
  // True when some line equals `line` exactly.
  bool Has(std::string_view line) const;
  // True when some line contains `part`.
  bool Contains(std::string_view part) const;
  void Clear();

 private:
  friend void LogLine(std::string_view);
  void Record(std::string_view message);
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  LogCapture* previous_ = nullptr;
};

}  // namespace talvin::base
