#include "shell/browser/server.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <utility>

#include <httplib.h>

#include "base/log.hpp"
#include "base/peer_socket.hpp"
#include "base/strings.hpp"
#include "bridge/bridge.hpp"
#include "shell/assets.hpp"
#include "shell/browser/runtime_script.hpp"
#include "shell/browser/token.hpp"

namespace talvin::shell::browser {

namespace {

constexpr std::string_view kCallPrefix = "/__talvin/call/";
constexpr std::string_view kEventsPath = "/__talvin/events";
constexpr std::string_view kQuitPath = "/__talvin/quit";
constexpr std::string_view kReservedPrefix = "/__talvin/";
constexpr char kTokenHeader[] = "X-Talvin-Token";
constexpr char kTextPlain[] = "text/plain; charset=utf-8";
constexpr char kWrongToken[] = "missing or wrong token: open the address that talvin serve printed";

std::string Lower(std::string_view s) {
  std::string out(s);
  out = base::AsciiLower(out);
  return out;
}

bool IsIPv6(const std::string& host) { return host.find(':') != std::string::npos; }

// "host:port", with an IPv6 address in brackets.
std::string HostPort(const std::string& host, int port) {
  return (IsIPv6(host) ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

bool IsWildcard(const std::string& host) { return host.empty() || host == "0.0.0.0" || host == "::"; }

}  // namespace

namespace {

void Text(httplib::Response& res, int status, std::string_view text) {
  res.status = status;
  res.set_content(std::string(text), kTextPlain);
}

// Sends bytes that outlive the answer as they are, through a provider of known length: cpp-httplib compresses
// plain bodies on every request at Brotli's highest quality, which took seconds for the page's script and ~25 ms
// for the runtime script every page load waits for, pointless on a loopback connection.
void SendAsStored(httplib::Response& res, std::string_view bytes, std::string_view content_type) {
  res.set_content_provider(bytes.size(), std::string(content_type),
                           [bytes](size_t offset, size_t length, httplib::DataSink& sink) {
                             return sink.write(bytes.data() + offset, std::min(length, bytes.size() - offset));
                           });
}

void MethodNotAllowed(httplib::Response& res, const char* allow) {
  res.set_header("Allow", allow);
  Text(res, 405, "method not allowed");
}

std::string ReasonText(int status) {
  switch (status) {
    case 400: return "bad request";
    case 403: return "forbidden";
    case 404: return "not found";
    case 405: return "method not allowed";
    case 413: return "request body too large";
    case 414: return "request address too long";
    case 500: return "internal error";
    case 503: return "the server is busy or shutting down";
    default: return "request failed";
  }
}

}  // namespace

// cpp-httplib's server with a way to close the listening socket at any moment: its own stop() does nothing
// until the accept loop has started, which would leave a Stop() that races Run() unheard.
class Server::Http : public httplib::Server {
 public:
  void CloseListener() {
    const auto sock = svr_sock_.exchange(INVALID_SOCKET);
    if (sock != INVALID_SOCKET) {
      ::shutdown(sock, SHUT_RDWR);
      ::close(sock);
    }
  }

  // cpp-httplib listens with a backlog of 5: a burst of connections beyond it (a page's calls at start, several
  // tabs) has its handshakes dropped by the kernel and retried after 1, 3, 7, 15 … s, which showed as calls
  // hanging for half a minute. Listening again on the bound socket widens the queue.
  void WidenBacklog() {
    const auto sock = svr_sock_.load();
    if (sock != INVALID_SOCKET) ::listen(sock, SOMAXCONN);
  }
};

Server::Server(bridge::Bridge& bridge, ServerOptions options)
    : bridge_(bridge), options_(std::move(options)), http_(std::make_unique<Http>()) {
  if (!options_.fallback) options_.fallback = NotFoundFallback;
  runtime_script_ = RuntimeScript(bridge_.Operations());
  if (const Asset* index = FindAsset("/index.html")) index_html_ = InjectRuntimeTag(index->bytes);

  const size_t limit = options_.max_connections;
  auto stats = stats_;
  http_->new_task_queue = [limit, stats] { return new ConnectionThreads(limit, stats); };
  // cpp-httplib's default also sets SO_REUSEPORT, which would let a second server take the same port and
  // receive part of our connections. Only SO_REUSEADDR (quick restarts).
  http_->set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // The head and the body of an answer go out in separate writes; with Nagle's algorithm the body would
  // wait for the client's delayed acknowledgement of the head (40 ms per call on a kept-alive connection).
  http_->set_tcp_nodelay(true);
  http_->set_payload_max_length(options_.max_body_bytes);
  http_->set_keep_alive_max_count(100);
  http_->set_keep_alive_timeout(3);
  http_->set_default_headers({{"X-Content-Type-Options", "nosniff"}});

  // Connections beyond the limit are answered before their body is read.
  http_->set_pre_routing_handler([](const httplib::Request&, httplib::Response& res) {
    if (!ConnectionThreads::OverflowConnection()) return httplib::Server::HandlerResponse::Unhandled;
    res.set_header("Connection", "close");
    res.set_header("Retry-After", "1");
    Text(res, 503, "too many connections: try again shortly");
    return httplib::Server::HandlerResponse::Handled;
  });
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { Handle(req, res); };
  http_->Get(".*", handler);
  http_->Post(".*", handler);
  http_->Put(".*", handler);
  http_->Patch(".*", handler);
  http_->Delete(".*", handler);
  http_->Options(".*", handler);
  // Statuses cpp-httplib sets by itself (413, 400, ...) get a short text too.
  http_->set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
    if (res.body.empty() && !res.is_chunked_content_provider_ && res.content_length_ == 0) {
      Text(res, res.status, ReasonText(res.status));
    }
    return httplib::Server::HandlerResponse::Handled;
  }));
  http_->set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
    std::string what = "unknown exception";
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    base::Logf("[Serve] {} {}: internal error: {}", req.method, req.path, what);
    Text(res, 500, "internal error: " + what);
  });
}

Server::~Server() { Stop(); }

base::Result<int> Server::Bind() {
  errno = 0;
  int port = -1;
  if (options_.port == 0) {
    port = http_->bind_to_any_port(options_.host);
  } else if (http_->bind_to_port(options_.host, options_.port)) {
    port = options_.port;
  }
  if (port <= 0) {
    const int err = errno;
    return base::Errorf("listen on {}: {}", HostPort(options_.host, options_.port),
                        err != 0 ? std::strerror(err) : "cannot bind the address");
  }
  port_ = port;
  http_->WidenBacklog();

  allowed_hosts_.clear();
  any_host_ = IsWildcard(options_.host);
  auto allow = [&](const std::string& host) {
    allowed_hosts_.insert(Lower(HostPort(host, port)));
    if (port == 80) allowed_hosts_.insert(Lower(IsIPv6(host) ? "[" + host + "]" : host));
  };
  allow(options_.host);
  if (IsLoopbackHost(options_.host)) {
    allow("localhost");
    allow(IsIPv6(options_.host) ? "::1" : "127.0.0.1");
    if (Lower(options_.host) == "localhost") allow("::1");
  }
  return port;
}

std::string Server::BaseUrl() const { return "http://" + HostPort(options_.host, port_) + "/"; }

void Server::Run() {
  if (stopping_) return;
  http_->listen_after_bind();
}

void Server::Stop() {
  if (stopping_.exchange(true)) return;
  http_->CloseListener();
  hub_.Close();
}

void Server::Publish(std::string_view name, std::string_view payload_json) { hub_.Publish(name, payload_json); }

bool Server::HostAllowed(const httplib::Request& req) const {
  if (any_host_) return true;
  if (!req.has_header("Host")) return false;
  return allowed_hosts_.contains(Lower(req.get_header_value("Host")));
}

void Server::Handle(const httplib::Request& req, httplib::Response& res) {
  if (!HostAllowed(req)) {
    Text(res, 403,
         "forbidden: the Host header does not name this server (open the address talvin serve printed; a "
         "forwarded port must keep its number)");
    return;
  }
  const std::string_view path = req.path;
  if (path.starts_with(kCallPrefix)) return HandleCall(req, res);
  if (path == kEventsPath) return HandleEvents(req, res);
  if (path == kQuitPath) return HandleQuit(req, res);
  if (path == kRuntimePath) {
    if (req.method != "GET" && req.method != "HEAD") return MethodNotAllowed(res, "GET, HEAD");
    res.set_header("Cache-Control", "no-store");
    SendAsStored(res, runtime_script_, "application/javascript");
    return;
  }
  if (path.starts_with(kReservedPrefix)) return Text(res, 404, "not found");
  HandleOther(req, res);
}

void Server::HandleCall(const httplib::Request& req, httplib::Response& res) {
  if (req.method != "POST") return MethodNotAllowed(res, "POST");
  if (!TokenMatches(req.get_header_value(kTokenHeader), options_.token)) return Text(res, 401, kWrongToken);
  const std::string operation = req.path.substr(kCallPrefix.size());
  if (!bridge_.Has(operation)) return Text(res, 404, "unknown operation " + operation);

  // An empty body is a call without arguments (handy for curl).
  std::string_view args = req.body;
  const bool blank = args.find_first_not_of(" \t\r\n") == std::string_view::npos;
  bridge::CallResult result = bridge_.Call(operation, blank ? std::string_view("[]") : args);
  res.set_header("Cache-Control", "no-store");
  switch (result.status) {
    case bridge::CallResult::Status::kOk:
      res.status = 200;
      // Moved in, not copied: this cpp-httplib's set_content takes the text by reference and copies it, which
      // held a big answer (a page of 100,000 rows: 10 MB) twice while it was sent.
      res.body = std::move(result.body);
      // With its charset named, this cpp-httplib leaves the answer uncompressed: it compresses exactly
      // "application/json", at Brotli's highest quality, which cost a 1,000-row result most of a second and a
      // 100,000-row page minutes. An answer goes to a page on this machine; compressing it saves nothing.
      res.set_header("Content-Type", "application/json; charset=utf-8");
      return;
    case bridge::CallResult::Status::kRejected:
      return Text(res, 422, result.body);
    case bridge::CallResult::Status::kUnknown:
      return Text(res, 404, result.body);
  }
}

void Server::HandleEvents(const httplib::Request& req, httplib::Response& res) {
  if (req.method != "GET") return MethodNotAllowed(res, "GET");
  const std::string presented =
      req.has_param("token") ? req.get_param_value("token") : req.get_header_value(kTokenHeader);
  if (!TokenMatches(presented, options_.token)) return Text(res, 401, kWrongToken);
  std::shared_ptr<Subscriber> subscriber = hub_.Subscribe();
  if (!subscriber) return Text(res, 503, "the server is shutting down");

  struct Stream {
    std::shared_ptr<Subscriber> subscriber;
    int fd;  // the connection's socket, to notice a client that left; -1 when not found
    bool greeted = false;
    std::chrono::steady_clock::time_point last_write = std::chrono::steady_clock::now();
  };
  auto stream = std::make_shared<Stream>(Stream{
      subscriber, base::FindConnectedSocket(req.local_addr, req.local_port, req.remote_addr, req.remote_port)});
  const auto heartbeat = options_.heartbeat_interval;
  const auto check = options_.peer_check_interval;

  res.set_header("Cache-Control", "no-store");
  res.set_chunked_content_provider(
      "text/event-stream",
      [stream, heartbeat, check](size_t, httplib::DataSink& sink) {
        if (!stream->greeted) {
          // A first comment, so the client knows at once that its subscription is in place.
          stream->greeted = true;
          return sink.write(": talvin events\n\n", 17);
        }
        for (;;) {
          const auto now = std::chrono::steady_clock::now();
          const auto until_heartbeat =
              std::chrono::duration_cast<std::chrono::milliseconds>(stream->last_write + heartbeat - now);
          if (until_heartbeat.count() <= 0) {
            stream->last_write = now;
            return sink.write(": keep-alive\n\n", 14);
          }
          std::string out;
          switch (stream->subscriber->Next(std::min(check, until_heartbeat), out)) {
            case Subscriber::Wait::kEvents:
              stream->last_write = std::chrono::steady_clock::now();
              return sink.write(out.data(), out.size());
            case Subscriber::Wait::kClosed:
              sink.done();
              return true;
            case Subscriber::Wait::kTimeout:
              if (stream->fd >= 0 && base::PeerClosed(stream->fd)) return false;
              break;
          }
        }
      },
      [this, subscriber](bool) { hub_.Unsubscribe(subscriber); });
}

void Server::HandleQuit(const httplib::Request& req, httplib::Response& res) {
  if (req.method != "POST") return MethodNotAllowed(res, "POST");
  if (!TokenMatches(req.get_header_value(kTokenHeader), options_.token)) return Text(res, 401, kWrongToken);
  base::Logf("[Serve] quit requested by the page");
  res.set_content("null", "application/json");
  Stop();
}

void Server::HandleOther(const httplib::Request& req, httplib::Response& res) {
  if (req.method == "GET" || req.method == "HEAD") {
    if (const Asset* asset = FindAsset(req.path)) {
      res.set_header("Cache-Control", "no-cache");
      res.set_header("Content-Security-Policy", std::string(kContentSecurityPolicy));
      const bool index = asset->path == "/index.html" && !index_html_.empty();
      SendAsStored(res, index ? std::string_view(index_html_) : asset->bytes, asset->content_type);
      return;
    }
  }
  FallbackRequest request;
  request.method = req.method;
  request.path = req.path;
  if (const size_t q = req.target.find('?'); q != std::string::npos) request.query = req.target.substr(q + 1);
  for (const auto& [name, value] : req.headers) request.headers.emplace_back(name, value);
  request.body = req.body;
  FallbackResponse answer = options_.fallback(request);
  res.status = answer.status;
  for (const auto& [name, value] : answer.headers) res.set_header(name, value);
  res.set_content(std::move(answer.body), answer.content_type);
}

}  // namespace talvin::shell::browser
