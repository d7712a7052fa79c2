// ScriptedRelay: a real HTTP server on loopback that speaks the model relay's protocol from a script.
//
// Each POST to /v1/chat (any path ending in it, so a doubled slash still reaches the script) is answered by
// the next turn of the script: a stream of server-sent event lines with status 200, or another status with a
// plain-text body. Every line is written and flushed on its own, as a relay does while the model writes. A
// turn can wait before answering or between lines, cut the connection after some lines, or hold the stream
// open until Release(), Stop() or the client hangs up. Requests beyond the script get status 500 with a body that says so. Every
// request is recorded (method, path, headers, body and the body read as JSON) for the test to inspect.
//
// The server is a small HTTP/1.1 one of its own (keep-alive, chunked answers, one thread per connection)
// rather than a library's, because the tests need what a library hides: closing a connection in the middle
// of an answer, seeing headers exactly as sent, noticing a client that hangs up while a turn waits, and
// stopping at once while clients still hold idle keep-alive connections.
//
// Thread-safe: turns may be added, requests read and hangs released from any thread. Stop() (also run by the
// destructor) ends hanging turns, closes every connection and joins the server's threads.
//
// The standalone program talvin-scripted-relay serves a script read from a JSON file (see ParseRelayScript).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace talvin::testing {

struct RelayTurn {
  using Duration = std::chrono::steady_clock::duration;

  // With 200 the answer is `lines`, each followed by `line_end`; with any other status it is `body`.
  int status = 200;
  std::vector<std::string> lines;
  std::string line_end = "\n";
  std::string body;
  // Extra response headers (a Location for a redirect, say).
  std::vector<std::pair<std::string, std::string>> headers;

  Duration delay_before{};   // before the response headers
  Duration delay_between{};  // between two lines
  // Close the connection after this many lines, without ending the response properly.
  std::optional<size_t> cut_after;
  // After this many lines, hold the stream open until Release(); then go on with the rest. Stop() or the
  // client hanging up ends the turn there.
  std::optional<size_t> hang_after;
  // When set, the turn answers only a request whose "system" member equals this text; turns without it are
  // taken in order by any request.
  std::optional<std::string> match_system;
  // Replace kSendTimeToken in each line by the steady clock's nanosecond count just before the line is
  // written (for latency measurements).
  bool stamp_send_time = false;

  // A turn of events, each written as one "data: <json>" line.
  static RelayTurn Events(const std::vector<nlohmann::json>& events);
  // A non-200 answer.
  static RelayTurn Status(int status, std::string body);

  // Appends one event line / one line sent exactly as given.
  RelayTurn& Event(const nlohmann::json& event);
  RelayTurn& Raw(std::string line);
};

inline constexpr std::string_view kSendTimeToken = "@send_ns@";

// "data: " followed by the event's compact JSON.
std::string EventLine(const nlohmann::json& event);

struct RelayRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // as received, without the server's own entries
  std::string body;
  nlohmann::json json;  // the body read as JSON; discarded (is_discarded()) when it is not JSON
  int remote_port = -1;  // the client's port: equal ports mean the connection was reused

  // The value of a header (names compared without regard to letter case), or nullopt.
  std::optional<std::string> Header(std::string_view name) const;
};

// A script from its JSON form: a list of turns, each an object with
//   "events": [ {event object} | "raw line", ... ]   (status 200)
//   "status": N, "body": "text"                        (another status)
//   optional "headers": {name: value}, "lineEnd", "delayMs", "betweenMs", "cutAfter", "hangAfter", "matchSystem", "stampSendTime".
base::Result<std::vector<RelayTurn>> ParseRelayScript(std::string_view json);

class ScriptedRelay {
 public:
  // Starts serving on 127.0.0.1 at `port` (0: a free port). Throws std::runtime_error when it cannot listen.
  explicit ScriptedRelay(std::vector<RelayTurn> script = {}, int port = 0);
  ~ScriptedRelay();
  ScriptedRelay(const ScriptedRelay&) = delete;
  ScriptedRelay& operator=(const ScriptedRelay&) = delete;

  // "http://127.0.0.1:PORT" (no trailing slash).
  std::string url() const;
  int port() const { return port_; }

  void Add(RelayTurn turn);
  std::vector<RelayRequest> Requests() const;
  // POST requests received so far, whether the script had a turn for them or not.
  size_t RequestCount() const;

  // Lets every turn that holds its stream open (now or later) go on.
  void Release();
  // Waits until some turn holds its stream open; false after `timeout`.
  bool WaitForHang(std::chrono::milliseconds timeout) const;

  // Waits until a turn that was waiting or holding its stream open noticed that its client hung up; false
  // after `timeout`.
  bool WaitForHangUp(std::chrono::milliseconds timeout) const;

  // Answers POSTs to paths ending in `suffix` instead of "/v1/chat" (to play a model provider's API, such
  // as "/chat/completions" or "/v1/messages").
  void SetChatPath(std::string suffix);

  // Ends hanging turns and stops the server. Idempotent.
  void Stop();

  // Called with each request as it is recorded (from the server's threads), before it is answered.
  void OnRequest(std::function<void(const RelayRequest&)> observer);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::thread acceptor_;
  int port_ = 0;
};

}  // namespace talvin::testing
