// Server: the HTTP side of browser mode (`talvin serve`): the page, the runtime script, bound calls and the
// event stream, on one loopback HTTP server.
//
//   POST /__talvin/call/<Operation>   X-Talvin-Token; body the JSON array of arguments.
//                                      200 result JSON | 422 error text | 404 unknown operation
//   GET  /__talvin/events?token=...    text/event-stream: "event: NAME\ndata: JSON\n\n" per event, a
//                                      comment line when nothing was sent for a while
//   GET  /__talvin/runtime.js          the runtime that installs window.talvin
//   POST /__talvin/quit                X-Talvin-Token; stops the server
//   anything else                      an embedded UI file (GET), else the fallback handler
//
// Every request must carry a Host header naming the bound address and port (403 otherwise: a page on a
// rebound DNS name cannot talk to us); calls, events and quit need the token (401); a body over the limit
// gets 413 and a wrong method 405. No CORS headers are ever sent.
//
// Threads: every connection is served on a thread of its own (ConnectionThreads), so a slow call never
// holds up another call or the event stream. Run() blocks on the accepting thread; Stop() may be called
// from any thread, also from inside a request, and makes Run() return once every connection has ended.
// Publish may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "base/peer_socket.hpp"
#include "base/result.hpp"
#include "shell/browser/connection_threads.hpp"
#include "shell/browser/event_hub.hpp"
#include "shell/fallback.hpp"

namespace talvin::bridge {
class Bridge;
}

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace talvin::shell::browser {

using base::IsLoopbackHost;

struct ServerOptions {
  std::string host = "127.0.0.1";
  int port = 0;       // 0: any free port
  std::string token;  // required
  size_t max_connections = 256;
  size_t max_body_bytes = size_t{16} << 20;
  std::chrono::milliseconds heartbeat_interval{15000};
  // How often an idle event stream checks whether its client has gone.
  std::chrono::milliseconds peer_check_interval{250};
  FallbackHandler fallback;  // NotFoundFallback when empty
};

class Server {
 public:
  Server(bridge::Bridge& bridge, ServerOptions options);
  // Stops the server. Run() must have returned (or never been called) by then.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the listening socket; the port (the chosen one when options.port is 0).
  base::Result<int> Bind();
  // Serves until Stop(); returns once every connection has ended. Call after a successful Bind().
  void Run();
  // Stops accepting, ends the event streams and makes Run() return after the running calls have answered.
  // Idempotent.
  void Stop();
  bool Stopping() const { return stopping_; }

  // "http://127.0.0.1:PORT/" (the host in brackets for an IPv6 address).
  std::string BaseUrl() const;
  int port() const { return port_; }

  // Sends one event to every connected event stream.
  void Publish(std::string_view name, std::string_view payload_json);

  size_t EventClientCount() const { return hub_.ClientCount(); }
  // Connections being served right now, and those answered 503 for lack of room since start.
  size_t OpenConnections() const { return stats_->open; }
  size_t RefusedConnections() const { return stats_->overflow; }

 private:
  class Http;

  void Handle(const httplib::Request& req, httplib::Response& res);
  bool HostAllowed(const httplib::Request& req) const;
  void HandleCall(const httplib::Request& req, httplib::Response& res);
  void HandleEvents(const httplib::Request& req, httplib::Response& res);
  void HandleQuit(const httplib::Request& req, httplib::Response& res);
  void HandleOther(const httplib::Request& req, httplib::Response& res);

  bridge::Bridge& bridge_;
  ServerOptions options_;
  std::unique_ptr<Http> http_;
  std::shared_ptr<ConnectionStats> stats_ = std::make_shared<ConnectionStats>();
  EventHub hub_;
  std::string runtime_script_;
  std::string index_html_;  // the embedded index.html with the runtime's script tag
  int port_ = 0;
  std::set<std::string> allowed_hosts_;  // lower-case "host:port" forms of the bound address
  bool any_host_ = false;                // bound to every address (--allow-remote 0.0.0.0): no Host check
  std::atomic<bool> stopping_{false};
};

}  // namespace talvin::shell::browser
