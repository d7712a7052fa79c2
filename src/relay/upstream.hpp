// Upstream: one HTTP exchange with a model provider, read as it arrives (libcurl, from the pooled transfer
// slots of the relay client).
//
// Open sends the request and returns once the response head has come (or the exchange failed); the caller
// then reads the body piece by piece with Read, or whole with ReadAll. Redirects are not followed (a
// provider's API never redirects, and the API key must not travel elsewhere). Proxies from the environment
// are honoured, except for loopback addresses.
//
// Cancelling the context, or the `stop` hook answering an error, aborts the exchange at once or within a
// quarter of a second (the hook is asked at least that often); the connection is then closed, so the
// provider sees the hang-up. Transport failures carry curl's message ("Failed to connect to ... Couldn't
// connect to server"). One Upstream belongs to one thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/result.hpp"

namespace talvin::relay {

struct HttpRequest {
  std::string method = "POST";  // "POST" or "GET"
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
  std::chrono::milliseconds connect_timeout{10'000};
  std::optional<std::chrono::milliseconds> timeout;  // the whole exchange; none for a stream
};

// Asked while the exchange waits; an error aborts it with that error.
using StopHook = std::function<std::optional<base::Error>()>;

class Upstream {
 public:
  ~Upstream();
  Upstream(const Upstream&) = delete;
  Upstream& operator=(const Upstream&) = delete;

  // Sends the request and waits for the response head.
  static base::Result<std::unique_ptr<Upstream>> Open(const base::Context& ctx, const HttpRequest& request,
                                                      StopHook stop = {});

  long status() const { return status_; }

  // Hands each piece of the body to `on_data` as it arrives, until the body ends (Ok), `on_data` returns
  // false (Ok; the rest is not read) or the exchange fails.
  base::Status Read(const std::function<bool(std::string_view)>& on_data);
  // The body, up to `limit` bytes (the rest is dropped).
  base::Result<std::string> ReadAll(size_t limit);

 private:
  struct State;
  explicit Upstream(std::unique_ptr<State> state);
  // Runs the transfer until `until()` holds or the transfer ended; an error when it failed or was stopped.
  base::Status Drive(const std::function<bool()>& until);

  std::unique_ptr<State> state_;
  long status_ = 0;
};

}  // namespace talvin::relay
