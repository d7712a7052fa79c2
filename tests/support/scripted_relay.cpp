/*
 * Plays scripted answers to HTTP clients over loopback sockets. One thread accepts connections,
 * and each connection gets its own thread that runs Serve: it reads a request, parses the head and
 * hands the result to Answer, which records it, takes the next fitting turn and sends it through
 * Play or SendFixed. A false return anywhere on that path means the connection ends. Turns,
 * records, flags and open descriptors live in Shared under one mutex, and one condition variable
 * serves both waiting turns and waiting tests. Stop relies on this: it sets a flag, shuts the
 * sockets down to unblock the threads, then joins them.
 */
#include "support/scripted_relay.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <set>
#include <stdexcept>

#include <fmt/format.h>

namespace talvin::testing {
namespace {

// Default for Shared::chat_path, which Answer compares with the end of the request path.
constexpr std::string_view kChatPath = "/v1/chat";

// Compares sizes first, so the loop can index both views with one counter. The cast to unsigned
// char is needed because std::tolower is undefined for negative char values.
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Serve checks this while the blank line ending a head is still missing. 64 << 10 is 65536 bytes;
// since the check comes before a read, the buffer can pass the limit by up to one 16 KiB chunk.
constexpr size_t kMaxHead = 64 << 10;

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Gives the phrase for SendFixed's status line. Scripts may use any code from 100 to 999, so a
// code without an entry, such as 418, gets the filler word "Status".
std::string_view Reason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Writes all of `data`; false when the connection is gone (or was shut down by Stop).
bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
    // could end the whole test process.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // send may accept only part of the data, so the loop goes on with what is left.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// True when the client has closed its end (checked while a turn waits).
bool PeerHungUp(int fd) {
  // The zero timeout makes poll return at once, which matters because Wait calls this while
  // holding mu. POLLRDHUP also reports a client that has shut down only its sending side, so such
  // a client counts as gone.
  pollfd p{.fd = fd, .events = POLLRDHUP, .revents = 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// One parsed request head.
struct RequestHead {
  std::string method, target, version;
  std::vector<std::pair<std::string, std::string>> headers;

  // Returns the first match when a header is repeated.
  std::optional<std::string> Get(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (EqualsIgnoringCase(k, name)) return v;
    }
    return std::nullopt;
  }
};

// Expects the head without its closing blank line, as Serve cuts it. The request line is split at
// its first and last space: in "POST /v1/chat HTTP/1.1" these are at 4 and 13, so the target is
// the 8 characters from 5. A line with fewer than two spaces, a version outside HTTP/1.x or a
// header without a name gives nullopt, which Serve answers with 400.
std::optional<RequestHead> ParseHead(std::string_view head) {
  RequestHead out;
  size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  const size_t sp1 = line.find(' ');
  const size_t sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return std::nullopt;
  out.method = line.substr(0, sp1);
  out.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  out.version = line.substr(sp2 + 1);
  if (!out.version.starts_with("HTTP/1.")) return std::nullopt;
  // eol is the end of the line just handled. Once no further CRLF is found it becomes npos, so
  // substr takes the rest as the last header and the loop ends after it.
  while (eol != std::string_view::npos) {
    head.remove_prefix(eol + 2);
    eol = head.find("\r\n");
    line = head.substr(0, eol);
    if (line.empty()) continue;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    out.headers.emplace_back(std::string(line.substr(0, colon)), std::string(TrimBlanks(line.substr(colon + 1))));
  }
  return out;
}

// Reads the clock once, so each token in a line gets the same value. The search resumes behind the
// inserted digits rather than at the start of the line.
std::string Stamp(std::string line) {
  const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::steady_clock::now().time_since_epoch())
                       .count();
  const std::string value = std::to_string(now);
  for (size_t at = line.find(kSendTimeToken); at != std::string::npos;
       at = line.find(kSendTimeToken, at + value.size())) {
    line.replace(at, kSendTimeToken.size(), value);
  }
  return line;
}

}  // namespace

RelayTurn RelayTurn::Events(const std::vector<nlohmann::json>& events) {
  RelayTurn turn;
  for (const auto& e : events) turn.Event(e);
  return turn;
}

RelayTurn RelayTurn::Status(int status, std::string body) {
  RelayTurn turn;
  turn.status = status;
  turn.body = std::move(body);
  return turn;
}

RelayTurn& RelayTurn::Event(const nlohmann::json& event) {
  lines.push_back(EventLine(event));
  return *this;
}

RelayTurn& RelayTurn::Raw(std::string line) {
  lines.push_back(std::move(line));
  return *this;
}

// dump() without an indent escapes line breaks inside strings, so an event stays on one line
// whatever text it holds.
std::string EventLine(const nlohmann::json& event) { return "data: " + event.dump(); }

std::optional<std::string> RelayRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualsIgnoringCase(k, name)) return v;
  }
  return std::nullopt;
}

// Builds the turns one by one and gives up at the first bad one, so a caller gets either the whole
// script or an error. Keys that are absent leave RelayTurn's defaults in place, and unknown keys
// are ignored.
base::Result<std::vector<RelayTurn>> ParseRelayScript(std::string_view text) {
  // With exceptions off, a syntax error gives a discarded value, tested on the next line.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) return base::Error("script: not valid JSON");
  if (!doc.is_array()) return base::Error("script: must be a list of turns");
  std::vector<RelayTurn> turns;
  for (size_t i = 0; i < doc.size(); ++i) {
    const auto& t = doc[i];
    // Turns are numbered from 1 in messages: the element at index 0 is reported as "turn 1".
    auto fail = [i](std::string_view what) { return base::Errorf("script: turn {}: {}", i + 1, what); };
    if (!t.is_object()) return fail("must be an object");
    RelayTurn turn;
    // The get<>() calls throw when a member has the wrong type, such as a string for "status"; the
    // handler turns that into an error naming the turn.
    try {
      if (t.contains("status")) turn.status = t.at("status").get<int>();
      if (t.contains("body")) turn.body = t.at("body").get<std::string>();
      if (t.contains("events")) {
        const auto& events = t.at("events");
        if (!events.is_array()) return fail("\"events\" must be a list");
        for (const auto& e : events) {
          if (e.is_string()) {
            // A string skips the "data: " prefix, which lets a script send comments, other fields
            // or malformed lines.
            turn.Raw(e.get<std::string>());
          } else if (e.is_object()) {
            turn.Event(e);
          } else {
            return fail("an event must be an object or a raw line (a string)");
          }
        }
      }
      if (t.contains("headers")) {
        for (const auto& [name, value] : t.at("headers").items()) turn.headers.emplace_back(name, value.get<std::string>());
      }
      if (t.contains("lineEnd")) turn.line_end = t.at("lineEnd").get<std::string>();
      if (t.contains("delayMs")) turn.delay_before = std::chrono::milliseconds(t.at("delayMs").get<int64_t>());
      if (t.contains("betweenMs")) turn.delay_between = std::chrono::milliseconds(t.at("betweenMs").get<int64_t>());
      if (t.contains("cutAfter")) turn.cut_after = t.at("cutAfter").get<size_t>();
      if (t.contains("hangAfter")) turn.hang_after = t.at("hangAfter").get<size_t>();
      if (t.contains("matchSystem")) turn.match_system = t.at("matchSystem").get<std::string>();
      if (t.contains("stampSendTime")) turn.stamp_send_time = t.at("stampSendTime").get<bool>();
    } catch (const nlohmann::json::exception& e) {
      return fail(e.what());
    }
    // Keeps the status line at three digits, as HTTP requires.
    if (turn.status < 100 || turn.status > 999) return fail("\"status\" must be an HTTP status code");
    turns.push_back(std::move(turn));
  }
  return turns;
}

struct ScriptedRelay::Shared {
  // Guards the members below, except listen_fd, which the constructor sets before the acceptor
  // thread starts. It is not recursive, so code holding it must not call ScriptedRelay's locking
  // methods.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<RelayTurn> turns;
  // Runs parallel to `turns`, so both must grow together, as in Add. Used turns are marked and not
  // erased, which keeps turns.size() at the full script length for Answer's error text.
  std::vector<bool> used;
  std::vector<RelayRequest> requests;
  std::function<void(const RelayRequest&)> observer;
  // Turns held open at this moment: Wait raises it on entry and lowers it on exit.
  size_t hanging = 0;
  size_t hang_ups = 0;  // turns that ended because the client hung up
  std::string chat_path{kChatPath};
  bool released = false;
  bool stopping = false;
  int listen_fd = -1;
  // Descriptors Stop must shut down. An entry is removed under mu in the same step that closes it.
  std::set<int> open_fds;
  std::vector<std::thread> connections;

  // Waits for `d`, or until Release() when `d` is nullopt; false when the relay stops or the client hangs up
  // meanwhile.
  bool Wait(int fd, std::optional<RelayTurn::Duration> d) {
    // A wait without a duration gets the largest time point, so the min() below always picks the
    // 20 ms slice.
    const auto until = d ? std::chrono::steady_clock::now() + *d : std::chrono::steady_clock::time_point::max();
    std::unique_lock lock(mu);
    if (!d) {
      ++hanging;
      // Wakes WaitForHang, which sleeps on the same condition variable.
      cv.notify_all();
    }
    bool ok = true;
    for (;;) {
      // Tested before `released`, so a stop wins when both are set.
      if (stopping) {
        ok = false;
        break;
      }
      if (!d && released) break;
      const auto now = std::chrono::steady_clock::now();
      if (d && now >= until) break;
      // Short slices, so a client that hangs up is noticed.
      cv.wait_until(lock, std::min(until, now + std::chrono::milliseconds(20)));
      if (PeerHungUp(fd)) {
        ++hang_ups;
        cv.notify_all();
        ok = false;
        break;
      }
    }
    if (!d) --hanging;
    return ok;
  }

  // Picks the way to wait by length: zero or less returns at once, under 1 ms sleeps, and longer
  // goes to Wait. With 500 µs only a stop is noticed afterwards; with 5 ms a client hanging up is
  // noticed too and counted in hang_ups.
  bool Pause(int fd, RelayTurn::Duration d) {
    if (d <= RelayTurn::Duration::zero()) return true;
    if (d < std::chrono::milliseconds(1)) {
      // Too short to be worth a wait on the condition variable (the pacing of a benchmark).
      std::this_thread::sleep_for(d);
      std::lock_guard lock(mu);
      return !stopping;
    }
    return Wait(fd, d);
  }

  // The next turn for a request with this system prompt (the caller holds mu).
  std::optional<RelayTurn> Take(const std::optional<std::string>& system) {
    // Takes the first unused turn that fits and leaves skipped ones for later requests. With turn
    // 1 bound to system "a" and turn 2 unbound, a request with system "b" gets turn 2, and turn 1
    // still waits for "a". A request without a system text never fits a bound turn.
    for (size_t i = 0; i < turns.size(); ++i) {
      if (used[i]) continue;
      if (turns[i].match_system && turns[i].match_system != system) continue;
      used[i] = true;
      // Returned as a copy, so the turn can be played without the lock while Add may move the
      // vector's storage.
      return turns[i];
    }
    return std::nullopt;
  }

  // Sends a complete answer in one piece. `turn` is null for the relay's own messages, which have
  // no scripted headers to add.
  static bool SendFixed(int fd, int status, std::string_view body, const RelayTurn* turn, bool keep_alive) {
    std::string out = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n",
                                  status, Reason(status), body.size());
    if (turn) {
      for (const auto& [name, value] : turn->headers) out += fmt::format("{}: {}\r\n", name, value);
    }
    if (!keep_alive) out += "Connection: close\r\n";
    out += "\r\n";
    out += body;
    return SendAll(fd, out);
  }

  // Streams the turn's lines as chunks, each sent on its own. False when the connection must be closed (a
  // cut, a stop, a client that went away).
  bool Play(int fd, const RelayTurn& turn, bool keep_alive) {
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
                       "Transfer-Encoding: chunked\r\n";
    for (const auto& [name, value] : turn.headers) head += fmt::format("{}: {}\r\n", name, value);
    if (!keep_alive) head += "Connection: close\r\n";
    head += "\r\n";
    if (!SendAll(fd, head)) return false;
    const size_t n = turn.lines.size();
    // Runs once more than there are lines, so that hang_after or cut_after equal to the line count
    // acts after the last line but before the closing chunk. With two lines, cut_after 2 sends
    // both and leaves the body unfinished; cut_after 3 is never reached and the stream ends
    // normally.
    for (size_t i = 0;; ++i) {
      // The hold comes before the cut, so a turn with both at the same count hangs first and is
      // cut once released.
      if (turn.hang_after == i && !Wait(fd, std::nullopt)) return false;
      if (turn.cut_after == i) return false;
      if (i == n) break;
      if (i > 0 && !Pause(fd, turn.delay_between)) return false;
      // Stamped after the pause, so the time is that of sending and not of the wait's start.
      std::string line = turn.stamp_send_time ? Stamp(turn.lines[i]) : turn.lines[i];
      line += turn.line_end;
      // A chunk is its size in hex, CRLF, the bytes and CRLF. "data: {}" with "\n" is 9 bytes,
      // giving "9\r\ndata: {}\n\r\n"; a 26-byte line would start with "1a".
      if (!SendAll(fd, fmt::format("{:x}\r\n{}\r\n", line.size(), line))) return false;
    }
    // The zero-size chunk tells the client that the body is complete and lets the connection carry
    // another request.
    return SendAll(fd, "0\r\n\r\n");
  }

  // Answers one request; false when the connection is to be closed.
  bool Answer(int fd, RelayRequest rec, bool keep_alive) {
    // A body that is not JSON yields a discarded value, for which is_object() is false, so the
    // request simply has no system text.
    rec.json = nlohmann::json::parse(rec.body, nullptr, false);
    std::optional<std::string> system;
    if (rec.json.is_object() && rec.json.contains("system") && rec.json["system"].is_string()) {
      system = rec.json["system"].get<std::string>();
    }
    std::optional<RelayTurn> turn;
    size_t number = 0;
    size_t script_size = 0;
    std::function<void(const RelayRequest&)> notify;
    bool chat = false;
    {
      std::lock_guard lock(mu);
      chat = rec.method == "POST" && std::string_view(rec.path).ends_with(chat_path);
      // Recorded before the path is judged, so requests answered with 404 or 500 are in the list
      // as well. Recording and taking a turn share one lock, so with several connections turns are
      // handed out in the order of the records.
      requests.push_back(rec);
      number = requests.size();
      script_size = turns.size();
      if (chat) turn = Take(system);
      notify = observer;
    }
    // Called on a copy and without mu, so an observer may itself call Requests() or Add().
    // Observers can run on several connection threads at once.
    if (notify) notify(rec);

    if (!chat) {
      return SendFixed(fd, 404, fmt::format("scripted relay: no such endpoint: {} {}", rec.method, rec.path), nullptr,
                       keep_alive) &&
             keep_alive;
    }
    if (!turn) {
      return SendFixed(fd, 500,
                       fmt::format("scripted relay: request {} has no turn left in the script ({} turns)", number,
                                   script_size),
                       nullptr, keep_alive) &&
             keep_alive;
    }
    if (!Pause(fd, turn->delay_before)) return false;
    // Any status but 200 sends the turn's body and ignores its lines, hang and cut.
    if (turn->status != 200) return SendFixed(fd, turn->status, turn->body, &*turn, keep_alive) && keep_alive;
    return Play(fd, *turn, keep_alive) && keep_alive;
  }

  // Reads requests from one connection and answers them until it closes.
  void Serve(int fd) {
    // Outlives a single request: bytes read beyond one body are the start of the next request.
    std::string buf;
    char chunk[16 << 10];
    auto read_more = [&]() {
      for (;;) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        buf.append(chunk, static_cast<size_t>(n));
        return true;
      }
    };
    for (;;) {
      size_t head_end;
      while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
        if (buf.size() > kMaxHead) {
          SendFixed(fd, 431, "scripted relay: request head too large", nullptr, false);
          return;
        }
        // End of stream or a read error ends the connection quietly, also when Stop has shut the
        // socket down.
        if (!read_more()) return;
      }
      auto head = ParseHead(std::string_view(buf).substr(0, head_end));
      if (!head) {
        SendFixed(fd, 400, "scripted relay: malformed request", nullptr, false);
        return;
      }
      // Bodies are measured by Content-Length alone. The connection closes after this answer
      // because the end of the body, and so the start of a next request, is unknown.
      if (head->Get("Transfer-Encoding")) {
        SendFixed(fd, 501, "scripted relay: request bodies must come with Content-Length", nullptr, false);
        return;
      }
      size_t length = 0;
      if (auto cl = head->Get("Content-Length")) {
        auto [p, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), length);
        // The whole value must be digits: for "12x" from_chars stops at the x, short of the end,
        // and the request gets 400.
        if (ec != std::errc() || p != cl->data() + cl->size()) {
          SendFixed(fd, 400, "scripted relay: bad Content-Length", nullptr, false);
          return;
        }
      }
      // Skips the four bytes of "\r\n\r\n".
      const size_t body_start = head_end + 4;
      if (buf.size() < body_start + length) {
        auto expect = head->Get("Expect");
        // Some clients hold the body back until they see this interim answer. It is sent only when
        // part of the body is still to come.
        if (expect && EqualsIgnoringCase(*expect, "100-continue") && !SendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n")) {
          return;
        }
        while (buf.size() < body_start + length) {
          if (!read_more()) return;
        }
      }

      RelayRequest rec;
      rec.method = head->method;
      // Drops the query. Without a '?', find gives npos and substr keeps the whole target.
      rec.path = head->target.substr(0, head->target.find('?'));
      rec.headers = head->headers;
      rec.body = buf.substr(body_start, length);
      sockaddr_in peer{};
      socklen_t peer_len = sizeof peer;
      if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) == 0) rec.remote_port = ntohs(peer.sin_port);
      // Must come after the body is copied out; it leaves only bytes of a following request.
      buf.erase(0, body_start + length);

      auto connection = head->Get("Connection");
      // HTTP/1.1 connections persist unless the client says close; HTTP/1.0 ones are closed after
      // one answer.
      const bool keep_alive = head->version == "HTTP/1.1" && !(connection && EqualsIgnoringCase(*connection, "close"));
      if (!Answer(fd, std::move(rec), keep_alive)) return;
    }
  }

  void Accept() {
    for (;;) {
      const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        std::lock_guard lock(mu);
        // Stop shuts the listening socket down, which makes accept4 fail; the flag tells that
        // apart from a passing error.
        if (stopping) return;
        continue;  // a transient failure (out of descriptors): keep accepting
      }
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // Held from the check of `stopping` to the end of the registration. Either Stop finds the
      // descriptor in open_fds, or this thread sees the flag and closes it; no connection falls
      // between the two.
      std::lock_guard lock(mu);
      if (stopping) {
        ::close(fd);
        return;
      }
      open_fds.insert(fd);
      connections.emplace_back([this, fd] {
        Serve(fd);
        // Erasing and closing under one lock keeps Stop from shutting down a descriptor number the
        // system has already given to something else.
        std::lock_guard lock(mu);
        open_fds.erase(fd);
        ::close(fd);
      });
    }
  }
};

// Fills the script before the acceptor thread exists, so the first request finds it complete. On
// failure it throws before starting a thread.
ScriptedRelay::ScriptedRelay(std::vector<RelayTurn> script, int port) : shared_(std::make_shared<Shared>()) {
  for (auto& turn : script) Add(std::move(turn));

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("scripted relay: cannot open a socket");
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof addr;
  // getsockname reads back the port the system chose when `port` is 0.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Saved first, because close may change errno.
    const int err = errno;
    ::close(fd);
    throw std::runtime_error(
        fmt::format("scripted relay: cannot listen on 127.0.0.1:{}: {}", port, std::strerror(err)));
  }
  shared_->listen_fd = fd;
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([shared = shared_.get()] { shared->Accept(); });
}

ScriptedRelay::~ScriptedRelay() { Stop(); }

std::string ScriptedRelay::url() const { return fmt::format("http://127.0.0.1:{}", port_); }

// Also works while serving: a turn added later is open to the next request.
void ScriptedRelay::Add(RelayTurn turn) {
  std::lock_guard lock(shared_->mu);
  shared_->turns.push_back(std::move(turn));
  shared_->used.push_back(false);
}

std::vector<RelayRequest> ScriptedRelay::Requests() const {
  std::lock_guard lock(shared_->mu);
  return shared_->requests;
}

// Counts what Answer recorded, whatever the method or path. Requests Serve rejects itself with
// 400, 431 or 501 are not included.
size_t ScriptedRelay::RequestCount() const {
  std::lock_guard lock(shared_->mu);
  return shared_->requests.size();
}

// `released` is never reset, so later hangs pass straight through as well.
void ScriptedRelay::Release() {
  {
    std::lock_guard lock(shared_->mu);
    shared_->released = true;
  }
  shared_->cv.notify_all();
}

// Looks at the present count, so a hang that has already ended does not satisfy it.
bool ScriptedRelay::WaitForHang(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(shared_->mu);
  return shared_->cv.wait_for(lock, timeout, [this] { return shared_->hanging > 0; });
}

// hang_ups never goes down, so a hang-up from before the call satisfies it at once.
bool ScriptedRelay::WaitForHangUp(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(shared_->mu);
  return shared_->cv.wait_for(lock, timeout, [this] { return shared_->hang_ups > 0; });
}

// Matched with ends_with, so an empty suffix accepts any path.
void ScriptedRelay::SetChatPath(std::string suffix) {
  std::lock_guard lock(shared_->mu);
  shared_->chat_path = std::move(suffix);
}

// An empty function switches notification off. A call already under way keeps its own copy and may
// still finish after this returns.
void ScriptedRelay::OnRequest(std::function<void(const RelayRequest&)> observer) {
  std::lock_guard lock(shared_->mu);
  shared_->observer = std::move(observer);
}

// Joins the relay's threads, so it must not be called from one of them, such as inside an
// observer. A repeated call returns at the flag, which lets the destructor follow an explicit
// Stop().
void ScriptedRelay::Stop() {
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->stopping) return;
    shared_->stopping = true;
    // Wakes accept() and every blocked read or write; each connection thread closes its own descriptor.
    ::shutdown(shared_->listen_fd, SHUT_RDWR);
    for (int fd : shared_->open_fds) ::shutdown(fd, SHUT_RDWR);
  }
  shared_->cv.notify_all();
  // Joined before the connection threads are collected, so no new one can be added after the swap.
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lock(shared_->mu);
    connections.swap(shared_->connections);
  }
  // Joined without mu, because each connection thread needs it for its last step; holding it here
  // would deadlock.
  for (auto& t : connections) t.join();
  ::close(shared_->listen_fd);
}

}  // namespace talvin::testing
