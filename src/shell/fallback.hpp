// The fallback request handler: what a shell does with a request that names no embedded UI file (a GET for
// an unknown path, or any request with another method). Both shells hand such requests over whole (method,
// path, headers, body) and send back whatever the handler answers. The analytics relay will take this
// place; until then the handler answers 404.
//
// A handler may be called from many threads at once.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace talvin::shell {

struct FallbackRequest {
  std::string method;  // "GET", "POST", ...
  std::string path;    // the decoded path, without the query
  std::string query;   // the raw query text after "?", empty when none
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct FallbackResponse {
  int status = 404;
  std::string content_type = "text/plain; charset=utf-8";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

using FallbackHandler = std::function<FallbackResponse(const FallbackRequest&)>;

// Answers 404 with a short text naming the path.
FallbackResponse NotFoundFallback(const FallbackRequest& request);

}  // namespace talvin::shell
