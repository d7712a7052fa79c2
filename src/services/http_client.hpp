// One HTTP exchange over libcurl for the outside services (feedback, the analytics relay, crash reports):
// the request goes out whole, the answer comes back whole, within one overall time limit.
//
// Only http and https addresses are accepted, also when following a redirect. curl adds no header of its
// own beyond Host, Accept and Content-Length (no "Expect: 100-continue", no user agent).
//
// Stateless; any thread, any number at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace talvin::services {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HeaderPairs headers;
  std::string body;
  std::chrono::milliseconds timeout{15000};  // connection, sending and the answer's body together
  bool follow_redirects = false;
  bool read_body = true;                 // false: the answer's body is discarded unread
  size_t max_body_bytes = size_t{8} << 20;  // a longer answer fails the exchange
};

struct HttpResponse {
  int status = 0;
  HeaderPairs headers;  // of the final answer, in arrival order
  std::string body;
};

// Makes sure libcurl is initialised; called by Send, and once by whoever needs it before any thread starts.
void InitCurlOnce();

// The exchange; an error for an address that cannot be used ("kind": other) or a transport failure,
// including the time limit.
base::Result<HttpResponse> Send(const HttpRequest& request);

// Whether `url` parses as an absolute http or https address with a host.
base::Status CheckWebAddress(const std::string& url);

}  // namespace talvin::services
