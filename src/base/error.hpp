// Error values shared by every module.
//
// An Error carries its whole wrapped message ("open sqlite: unable to open database file") and a kind, so a
// caller can ask "was this a cancellation?" without matching text. Wrap() builds the chain the way every
// operation reports a failed step: a short phrase, a colon and a blank, then the cause's text.
// Plain value type; safe to copy across threads.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace talvin::base {

enum class ErrorKind {
  kOther,
  kCanceled,          // the operation's context was cancelled
  kDeadlineExceeded,  // the operation's context ran out of time
  kNotExist,          // a file or directory that does not exist
  kExist,             // a file that is there already, where a new one was to be made
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kOther)
      : message_(std::move(message)), kind_(kind) {}

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  bool IsCanceled() const { return kind_ == ErrorKind::kCanceled; }
  bool IsDeadlineExceeded() const { return kind_ == ErrorKind::kDeadlineExceeded; }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::kOther;
};

// "phrase: cause", keeping the cause's kind.
inline Error Wrap(std::string_view phrase, const Error& cause) {
  return Error(fmt::format("{}: {}", phrase, cause.message()), cause.kind());
}

// An error of kind kOther from a format string.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace talvin::base

template <>
struct fmt::formatter<talvin::base::Error> : fmt::formatter<std::string_view> {
  auto format(const talvin::base::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
