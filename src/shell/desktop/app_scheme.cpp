/*
 * Answers requests on the app's own scheme and decides whether an address stays in the window,
 * goes to the system's browser or is refused. AnswerSchemeRequest looks for an embedded file first
 * and falls back to the handler. ClassifyNavigation and IsWebAddress both read the scheme through
 * SchemeOf, so they agree on letter case and on what counts as a scheme.
 */
#include "shell/desktop/app_scheme.hpp"

#include <cctype>

#include "shell/assets.hpp"

namespace talvin::shell::desktop {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The scheme of an absolute address in lower case ("" when there is none), and where the rest begins.
std::string SchemeOf(std::string_view uri, size_t& rest) {
  // On every "no scheme" return `rest` keeps the caller's value; it is set only on success.
  const size_t colon = uri.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  for (size_t i = 0; i < colon; ++i) {
    const char c = uri[i];
    const bool ok = std::isalpha(static_cast<unsigned char>(c)) ||
                    (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'));
    if (!ok) return {};
  }
  rest = colon + 1;
  return Lower(uri.substr(0, colon));
}

}  // namespace

std::string DecodePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      out += path[i];
      continue;
    }
    // An escape needs two more characters. If they are missing or not hexadecimal, the partial
    // output is dropped and the input comes back whole: "%41%zz" stays unchanged, not "A%zz".
    if (i + 2 >= path.size()) return std::string(path);
    const int hi = HexValue(path[i + 1]);
    const int lo = HexValue(path[i + 2]);
    if (hi < 0 || lo < 0) return std::string(path);
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

SchemeAnswer AnswerSchemeRequest(const FallbackRequest& request, const FallbackHandler& fallback) {
  SchemeAnswer answer;
  if (request.method == "GET" || request.method == "HEAD") {
    if (const Asset* asset = FindAsset(request.path)) {
      answer.status = 200;
      answer.content_type = std::string(asset->content_type);
      answer.headers.emplace_back("Cache-Control", "no-cache");
      answer.headers.emplace_back("X-Content-Type-Options", "nosniff");
      // A HEAD request gets the same status and headers with an empty body.
      if (request.method == "GET") answer.body = asset->bytes;
      return answer;
    }
  }
  FallbackResponse response = fallback ? fallback(request) : NotFoundFallback(request);
  answer.from_fallback = true;
  answer.status = response.status;
  answer.content_type = std::move(response.content_type);
  answer.headers = std::move(response.headers);
  answer.owned_body = std::move(response.body);
  answer.body = answer.owned_body;
  return answer;
}

bool IsWebAddress(std::string_view uri) {
  size_t rest = 0;
  const std::string scheme = SchemeOf(uri, rest);
  if (scheme != "http" && scheme != "https") return false;
  if (uri.substr(rest, 2) != "//") return false;
  const std::string_view authority = uri.substr(rest + 2, uri.find_first_of("/?#", rest + 2) - (rest + 2));
  const size_t at = authority.rfind('@');
  const std::string_view host_port = at == std::string_view::npos ? authority : authority.substr(at + 1);
  return !host_port.empty() && host_port[0] != ':';
}

Navigation ClassifyNavigation(std::string_view uri) {
  if (uri == "about:blank") return Navigation::kAllow;
  size_t rest = 0;
  const std::string scheme = SchemeOf(uri, rest);
  if (scheme == kScheme) {
    // talvin://app, talvin://app/..., talvin://app?x, talvin://app#x: the host must be exactly "app".
    const std::string_view after = uri.substr(rest);
    const std::string_view host = std::string_view(kAppOrigin).substr(std::string_view(kScheme).size() + 1);
    if (after.starts_with(host)) {
      const std::string_view tail = after.substr(host.size());
      if (tail.empty() || tail[0] == '/' || tail[0] == '?' || tail[0] == '#') return Navigation::kAllow;
    }
    return Navigation::kRefuse;
  }
  if (IsWebAddress(uri)) return Navigation::kOpenOutside;
  return Navigation::kRefuse;
}

}  // namespace talvin::shell::desktop
