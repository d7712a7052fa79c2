#include <string>
#include <string_view>
#include <vector>

#include "agent/proxy_client.hpp"
#include "base/strings.hpp"

namespace talvin::agent {

// Tool input streamed by the relay sometimes holds several objects written back to back ({..}{..}): each
// one that closes is a piece of its own. Braces inside JSON strings do not count; square brackets are not
// tracked.
std::vector<std::string> splitConcatenatedJSON(std::string_view text) {
  const std::string_view s = base::TrimSpace(text);
  if (s.empty() || s.front() != '{') return {std::string(s)};

  std::vector<std::string> pieces;
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (escaped) {
      escaped = false;
      continue;
    }
    if (in_string) {
      if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}') {
      if (--depth != 0) continue;
      pieces.emplace_back(base::TrimSpace(s.substr(start, i + 1 - start)));
      size_t next = i + 1;
      while (next < s.size() && (s[next] == ' ' || s[next] == '\t' || s[next] == '\r' || s[next] == '\n')) ++next;
      start = next;
      i = next - 1;
    }
  }
  if (pieces.empty()) return {std::string(s)};
  return pieces;
}

}  // namespace talvin::agent
