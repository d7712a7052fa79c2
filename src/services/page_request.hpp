// A request the page sends to its own origin that names no embedded UI file, and the answer to it: what
// the shells hand to their fallback handler (the analytics relay) and send back.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace talvin::services {

struct PageRequest {
  std::string method;  // "GET", "POST", ...
  std::string path;    // the decoded path, without the query
  std::string query;   // the raw query text after "?", empty when none
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct PageResponse {
  int status = 404;
  std::string content_type = "text/plain; charset=utf-8";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

}  // namespace talvin::services
