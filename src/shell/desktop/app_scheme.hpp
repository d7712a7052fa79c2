// The app's own origin in the desktop window, and what the window does with addresses.
//
// The page is served from the custom scheme "talvin" at talvin://app/. A request whose method is GET or
// HEAD and whose (percent-decoded) path names an embedded UI file gets that file with its content type;
// every other request, of any method, goes whole (method, path, query, headers, body) to the fallback
// handler, whose status, headers and body are the answer. Navigation stays on this origin: an http or https
// address of another origin opens in the system's browser, anything else is refused.
//
// Stateless; any thread.
#pragma once

#include <string>
#include <string_view>

#include "shell/fallback.hpp"

namespace talvin::shell::desktop {

inline constexpr char kScheme[] = "talvin";
inline constexpr char kAppOrigin[] = "talvin://app";
inline constexpr char kStartUrl[] = "talvin://app/";

// The answer to one request on the app's scheme. `body` views embedded bytes for a file (no copy) and
// `owned_body` for a fallback answer.
struct SchemeAnswer {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string owned_body;
  std::string_view body;
  bool from_fallback = false;
};

// The embedded file for a GET or HEAD of `request.path`, else the fallback handler's answer.
SchemeAnswer AnswerSchemeRequest(const FallbackRequest& request, const FallbackHandler& fallback);

// Percent-decodes an address path; the text as it is when an escape is malformed.
std::string DecodePath(std::string_view path);

enum class Navigation {
  kAllow,        // the app's own origin (or about:blank, which WebKit uses for empty frames)
  kOpenOutside,  // http or https elsewhere: the system's browser, never the window
  kRefuse,       // any other scheme (file:, data:, javascript:, ...)
};
Navigation ClassifyNavigation(std::string_view uri);

// True for an absolute http or https address (scheme letters in any case) with a host.
bool IsWebAddress(std::string_view uri);

}  // namespace talvin::shell::desktop
