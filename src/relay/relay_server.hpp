// RelayServer: Talvin's model relay, an HTTP server that speaks the relay protocol to Talvin's relay client
// and the configured provider's format to the model.
//
//   POST …/v1/chat   body {"system", "messages", "tools"} (JSON). 200: a text/event-stream of single-line
//                    "data: {event}" lines ("text_delta", "tool_call_start", "tool_call_delta",
//                    "tool_call_done", "usage"), ended by "done" or "error". Otherwise a short plain-text
//                    body: 400 unreadable request, 401 missing or wrong bearer token, 403 a Host header that
//                    is not this loopback relay, 413 body too large, 415 not JSON, 429 too many requests or
//                    streams from one installation, 502 the provider failed before answering (its status and
//                    message in the text), 503 no model configured or the relay is busy.
//   anything else    404.
//
// With a token set, every request must carry "Authorization: Bearer TOKEN". A client that goes away
// cancels the provider's request at once (its connection is watched while the relay waits on the model).
// The model is resolved for every request, so saved settings take effect at the next turn.
//
// Threads: Start() binds and serves on a thread of its own; every connection runs on a pool thread. Stop()
// may be called from any thread; it ends the running streams and joins the server.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/context.hpp"
#include "base/result.hpp"
#include "relay/limits.hpp"
#include "relay/model_config.hpp"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace talvin::relay {

// The model for the next turn: nullopt when none is configured.
using ModelResolver = std::function<base::Result<std::optional<ModelConfig>>(const base::Context& ctx)>;

struct RelayServerOptions {
  std::string host = "127.0.0.1";
  int port = 0;       // 0: any free port
  std::string token;  // empty: no token asked for (loopback only)
  size_t max_body_bytes = size_t{16} << 20;
  LimitOptions limits;
  ModelResolver resolve;
};

class RelayServer {
 public:
  explicit RelayServer(RelayServerOptions options);
  ~RelayServer();  // Stop()
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;

  // Binds and starts serving; the port.
  base::Result<int> Start();
  // Ends running streams and stops the server. Idempotent.
  void Stop();
  // Blocks until Stop() (from another thread or a signal watcher).
  void Wait();

  // "http://HOST:PORT" (the host in brackets for an IPv6 address).
  std::string url() const;
  int port() const { return port_; }

 private:
  void HandleChat(const httplib::Request& req, httplib::Response& res);
  bool HostAllowed(const httplib::Request& req) const;

  RelayServerOptions options_;
  std::unique_ptr<httplib::Server> server_;
  Limits limits_;
  base::CancelableContext root_ = base::WithCancel(base::Context::Background());
  std::thread thread_;
  std::atomic<bool> stopped_{false};
  int port_ = 0;
};

// The relay's token file, DataDir()/relay-token: read, or made (32 random bytes in hex, mode 0600) when
// missing. `path` overrides the location (tests).
base::Result<std::string> GetOrCreateRelayToken(const std::string& path = "");

// A fresh random token (32 bytes in hex).
base::Result<std::string> NewRelayToken();

}  // namespace talvin::relay
