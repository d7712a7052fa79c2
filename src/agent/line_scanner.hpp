// LineScanner: cuts a byte stream into lines as the bytes arrive, with a cap on the length of a line.
//
// A line ends at a line feed; the line feed and a carriage return just before it are removed. A line, with
// its line end, may take at most `max_line` bytes: once that many bytes are held without a line feed the
// scanner reports kTooLong and stops. The buffer for a line split across pieces is allocated once, at
// construction; a line that lies whole inside one piece is handed on without copying.
// Not thread-safe; one scanner per stream.
#pragma once

#include <cstring>
#include <memory>
#include <string_view>

namespace talvin::agent {

class LineScanner {
 public:
  enum class State { kReading, kStopped, kTooLong };

  explicit LineScanner(size_t max_line) : max_line_(max_line), buf_(new char[max_line]) {}

  // Feeds the next piece of the stream. `on_line(std::string_view) -> bool` receives each complete line;
  // returning false stops the scanner (later pieces are ignored).
  template <typename OnLine>
  State Push(std::string_view data, OnLine&& on_line) {
    while (state_ == State::kReading && !data.empty()) {
      const char* nl = static_cast<const char*>(std::memchr(data.data(), '\n', data.size()));
      if (!nl) {
        if (held_ + data.size() >= max_line_) return state_ = State::kTooLong;
        std::memcpy(buf_.get() + held_, data.data(), data.size());
        held_ += data.size();
        return state_;
      }
      const size_t take = static_cast<size_t>(nl - data.data());  // without the line feed
      if (held_ + take + 1 > max_line_) return state_ = State::kTooLong;
      std::string_view line;
      if (held_ == 0) {
        line = data.substr(0, take);
      } else {
        std::memcpy(buf_.get() + held_, data.data(), take);
        line = std::string_view(buf_.get(), held_ + take);
        held_ = 0;
      }
      data.remove_prefix(take + 1);
      if (!on_line(DropCR(line))) state_ = State::kStopped;
    }
    return state_;
  }

  // The end of the stream: hands on a last line that had no line feed.
  template <typename OnLine>
  State Finish(OnLine&& on_line) {
    if (state_ == State::kReading && held_ > 0) {
      std::string_view line(buf_.get(), held_);
      held_ = 0;
      if (!on_line(DropCR(line))) state_ = State::kStopped;
    }
    return state_;
  }

  State state() const { return state_; }

 private:
  static std::string_view DropCR(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  }

  size_t max_line_;
  std::unique_ptr<char[]> buf_;
  size_t held_ = 0;
  State state_ = State::kReading;
};

}  // namespace talvin::agent
