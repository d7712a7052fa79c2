// The relay stream's line reader: the body cut into pieces at places the input chooses must give the same
// lines as the whole body cut at its line feeds, with the same verdict on over-long lines.
//
// Input: a byte for the line cap (small, so the limit is reached), a byte for how often the callback asks
// to stop, then piece lengths and the body.
#include <string>
#include <vector>

#include "agent/line_scanner.hpp"
#include "fuzz/check.hpp"

namespace {

using talvin::agent::LineScanner;

struct Outcome {
  std::vector<std::string> lines;
  LineScanner::State state = LineScanner::State::kReading;
};

// The reference: the body cut at line feeds by plain string search.
Outcome Reference(std::string_view body, size_t max_line, size_t stop_after) {
  Outcome out;
  auto take = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.lines.emplace_back(line);
    if (out.lines.size() == stop_after) {
      out.state = LineScanner::State::kStopped;
      return false;
    }
    return true;
  };
  size_t start = 0;
  for (;;) {
    const size_t nl = body.find('\n', start);
    if (nl == std::string_view::npos) break;
    if (nl - start + 1 > max_line) {
      out.state = LineScanner::State::kTooLong;
      return out;
    }
    if (!take(body.substr(start, nl - start))) return out;
    start = nl + 1;
  }
  // An unterminated tail of max_line bytes or more can never end within the limit.
  if (body.size() - start >= max_line) {
    out.state = LineScanner::State::kTooLong;
    return out;
  }
  if (start < body.size()) take(body.substr(start));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  talvin::fuzz::Input in(data, size);
  const size_t max_line = 1 + in.Byte() % 64;
  const size_t stop_after = in.Byte() % 8;  // 0: never stop
  std::vector<size_t> cuts;
  for (int n = in.Byte() % 8; n > 0; --n) cuts.push_back(in.Byte());
  const std::string body(in.Rest());

  Outcome got;
  LineScanner scanner(max_line);
  auto on_line = [&](std::string_view line) {
    FUZZ_CHECK(line.size() < max_line, "a line longer than the cap was handed on");
    got.lines.emplace_back(line);
    return got.lines.size() != stop_after;
  };
  std::string_view rest = body;
  size_t next_cut = 0;
  while (!rest.empty()) {
    const size_t n = next_cut < cuts.size() ? std::min(cuts[next_cut++], rest.size()) : rest.size();
    got.state = scanner.Push(rest.substr(0, n), on_line);
    rest.remove_prefix(n);
  }
  got.state = scanner.Finish(on_line);

  const Outcome want = Reference(body, max_line, stop_after);
  FUZZ_CHECK(got.state == want.state, "state differs");
  // With an over-long line too: the lines before it are handed on as they come, none after it.
  FUZZ_CHECK(got.lines == want.lines, "lines differ");
  return 0;
}
