// One HTTP GET on libcurl for the update path: http and https only (redirects too, at most 10 of them),
// a deadline for the whole exchange, and a stop flag that ends a transfer within about a second.
//
// The body goes to a sink: `begin` is called once with the final status before the first byte (or at the
// end when the body is empty); an error from it or from `write` stops the transfer and is returned as it
// is. A transport failure is returned as "Get %q: <cause>". Any thread; each call uses its own handle.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace talvin::update {

struct HttpSink {
  std::function<base::Status(long status)> begin;
  std::function<base::Status(std::string_view chunk)> write;
};

base::Status HttpGet(const std::string& url, std::chrono::seconds deadline, const std::vector<std::string>& headers,
                     const HttpSink& sink, const std::atomic<bool>* stop);

}  // namespace talvin::update
