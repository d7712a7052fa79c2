/*
 * Serves the relay's chat endpoint over HTTP and streams each model answer back as server-sent
 * events. HandleChat runs the cheap refusals first (Host, token, content type, request rate,
 * body), then takes a stream slot, resolves the model and opens the provider's turn. Only then
 * does it install the content provider, which pumps events to the client after HandleChat has
 * returned. A shared Stream keeps the turn, its slot and its context alive across that gap. Each
 * Stream's context descends from root_, so Stop() can end running turns before it joins the server
 * thread.
 */
#include "relay/relay_server.hpp"

#include <arpa/inet.h>

#include <chrono>
#include <thread>

#include <httplib.h>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/peer_socket.hpp"
#include "base/strings.hpp"
#include "base/uuid.hpp"
#include "relay/model_turn.hpp"
#include "relay/relay_wire.hpp"
#include "store/local_db.hpp"

namespace talvin::relay {
namespace {

constexpr char kTextPlain[] = "text/plain; charset=utf-8";

void Text(httplib::Response& res, int status, std::string_view text) {
  res.status = status;
  res.set_content(std::string(text), kTextPlain);
}

// Changes ASCII letters only, whatever the locale; other bytes pass through.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// True for a bare address such as "::1"; a name, an IPv4 address or the bracketed "[::1]" gives
// false.
bool IsIPv6(const std::string& host) {
  in6_addr a{};
  return ::inet_pton(AF_INET6, host.c_str(), &a) == 1;
}

// Compares without an early exit, so the time taken says nothing about where a guess went wrong.
bool SameSecret(std::string_view a, std::string_view b) {
  // The loop indexes both texts by the first one's length, so the lengths must agree. An empty
  // secret matches nothing.
  if (a.size() != b.size() || b.empty()) return false;
  unsigned char diff = 0;
  // Differing bits pile up in diff and are never cleared, so one unequal byte anywhere leaves it
  // nonzero.
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Tells a wait that was cut short from a failure of the provider: HandleChat answers 503 for the
// first and 502 for the second.
bool IsContextError(const base::Error& e) {
  return e.kind() == base::ErrorKind::kCanceled || e.kind() == base::ErrorKind::kDeadlineExceeded;
}

// One answer being streamed: what the content provider needs until the response is done with it.
struct Stream {
  explicit Stream(base::CancelableContext c) : ctx(std::move(c)) {}
  // Runs on HandleChat's early returns too, since dropping the last reference ends the Stream. The
  // members then go in reverse order: slot, turn, and last the context.
  ~Stream() { ctx.cancel(); }
  base::CancelableContext ctx;
  std::unique_ptr<ModelTurn> turn;
  std::unique_ptr<Limits::StreamSlot> slot;
};

}  // namespace

RelayServer::RelayServer(RelayServerOptions options)
    : options_(std::move(options)), server_(std::make_unique<httplib::Server>()), limits_(options_.limits) {
  // A streaming answer occupies its pool thread until it ends. The four extra threads leave room
  // to refuse further requests while all slots are taken: a limit of 8 streams gives 12 threads.
  const size_t threads = options_.limits.streams_total + 4;
  server_->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  server_->set_payload_max_length(options_.max_body_bytes);
  // One request per connection: a worker never idles on a kept-alive connection, so Stop() is prompt. A
  // turn is long next to a loopback or LAN connection set-up.
  server_->set_keep_alive_max_count(1);
  server_->set_read_timeout(30, 0);
  server_->set_write_timeout(30, 0);
  // The pattern must match the whole path, and its leading wildcard admits a prefix: both
  // "/v1/chat" and "/some/base/v1/chat" arrive here.
  server_->Post(R"(.*/v1/chat)", [this](const httplib::Request& req, httplib::Response& res) { HandleChat(req, res); });
  server_->set_error_handler([max = options_.max_body_bytes](const httplib::Request&, httplib::Response& res) {
    // HandleChat's own refusals already carry a text and must keep it; the lines below serve
    // errors raised by the HTTP library itself.
    if (!res.body.empty()) return;
    if (res.status == 404) Text(res, 404, "not found");
    if (res.status == 413) Text(res, 413, fmt::format("request body too large (limit {} bytes)", max));
    if (res.status == 400) Text(res, 400, "bad request");
  });
}

RelayServer::~RelayServer() { Stop(); }

base::Result<int> RelayServer::Start() {
  if (options_.port == 0) {
    port_ = server_->bind_to_any_port(options_.host);
    if (port_ <= 0) return base::Errorf("cannot listen on {}: no free port", options_.host);
  } else {
    if (!server_->bind_to_port(options_.host, options_.port)) {
      return base::Errorf("cannot listen on {}:{}: the address is in use or not available", options_.host,
                          options_.port);
    }
    port_ = options_.port;
  }
  // The port is bound and port_ is set before this thread exists, so a bind failure reaches the
  // caller and request threads read a settled port_.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() does nothing to a server that has not begun to listen: only report success once it has, so a
  // Stop() right after Start() cannot leave the thread waiting in accept() for ever.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server_->is_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return port_;
}

void RelayServer::Stop() {
  // The first caller does the work; a later call, such as the destructor's after an explicit
  // Stop(), returns at once.
  if (stopped_.exchange(true)) return;
  // Cancel before joining: the server thread waits for its pool, and a pool thread may be blocked
  // on a model that is still answering.
  root_.cancel();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

void RelayServer::Wait() {
  if (thread_.joinable()) thread_.join();
}

// Meaningful only after Start(), because port_ is 0 until then.
std::string RelayServer::url() const {
  const std::string host = IsIPv6(options_.host) ? "[" + options_.host + "]" : options_.host;
  return fmt::format("http://{}:{}", host, port_);
}

bool RelayServer::HostAllowed(const httplib::Request& req) const {
  if (!base::IsLoopbackHost(options_.host)) return true;  // off loopback the token guards the relay
  const std::string host = Lower(req.get_header_value("Host"));
  const std::string port = ":" + std::to_string(port_);
  for (const std::string& allowed : {Lower(options_.host), std::string("localhost"), std::string("127.0.0.1"),
                                    std::string("[::1]")}) {
    // A configured "::1" gains brackets here; the listed "[::1]" is not a bare address and so is
    // not bracketed twice.
    const std::string name = IsIPv6(allowed) ? "[" + allowed + "]" : allowed;
    if (host == name + port) return true;
  }
  return false;
}

void RelayServer::HandleChat(const httplib::Request& req, httplib::Response& res) {
  if (!HostAllowed(req)) return Text(res, 403, "forbidden: the Host header does not name this relay");
  if (!options_.token.empty()) {
    const std::string auth = req.get_header_value("Authorization");
    constexpr std::string_view kBearer = "Bearer ";
    // The scheme is compared without regard to case, the token exactly. A header of 7 bytes or
    // fewer has no token after "Bearer " and fails before anything is compared.
    if (auth.size() <= kBearer.size() || Lower(auth.substr(0, kBearer.size())) != "bearer " ||
        !SameSecret(std::string_view(auth).substr(kBearer.size()), options_.token)) {
      res.set_header("WWW-Authenticate", "Bearer");
      return Text(res, 401, "unauthorized: this relay needs its bearer token (TALVIN_PROXY_TOKEN)");
    }
  }
  // A prefix test, so "application/json; charset=utf-8" passes as well.
  if (!Lower(req.get_header_value("Content-Type")).starts_with("application/json")) {
    return Text(res, 415, "unsupported media type: the request body must be application/json");
  }
  std::string installation = req.get_header_value("X-User-ID");
  // Clients that send no ID share one allowance per remote address.
  if (installation.empty()) installation = "address " + req.remote_addr;
  // Counted before the body is parsed, so malformed requests use up the allowance too.
  if (auto wait = limits_.TakeRequest(installation)) {
    base::Logf("[Relay] too many requests from user={}", installation);
    res.set_header("Retry-After", std::to_string(*wait));
    return Text(res, 429, fmt::format("too many requests from this installation: try again in {} s", *wait));
  }
  auto input = ParseChatRequest(req.body);
  if (!input) return Text(res, 400, "bad request: " + input.error().message());

  // Taken before the model is resolved, so a turn still waiting for its provider already counts
  // against the limits.
  auto acquired = limits_.AcquireStream(installation);
  if (!acquired.slot) {
    if (acquired.refusal == Limits::Refusal::kInstallation) {
      return Text(res, 429,
                  fmt::format("too many answers streaming at once for this installation (limit {})",
                              limits_.options().streams_per_installation));
    }
    return Text(res, 503, "the relay is busy: too many answers streaming at once");
  }

  // Shared because the two callbacks installed below each hold a copy and outlive this function.
  auto stream = std::make_shared<Stream>(base::WithCancel(root_.ctx));
  // From here on, an early return gives the slot back by dropping the Stream.
  stream->slot = std::move(acquired.slot);
  const int fd = base::FindConnectedSocket(req.local_addr, req.local_port, req.remote_addr, req.remote_port);
  // Lets the wait on the provider notice a closed client connection, which would otherwise show
  // only at the next write. With no socket found, it never reports one.
  StopHook client_gone = [fd]() -> std::optional<base::Error> {
    if (fd >= 0 && base::PeerClosed(fd)) return base::Error("the relay's client went away", base::ErrorKind::kCanceled);
    return std::nullopt;
  };

  // Without a resolver this is a success holding no model, which ends in the same 503 as an
  // unconfigured relay.
  auto config = options_.resolve ? options_.resolve(stream->ctx.ctx) : std::optional<ModelConfig>();
  if (!config) return Text(res, 503, "model settings: " + config.error().message());
  if (!*config) return Text(res, 503, kNoModelConfigured);

  base::Logf("[Relay] POST {} user={} messages={} tools={} provider={} model={} url={}", req.path, installation,
             input->messages.size(), input->tools.size(), ProviderName((*config)->provider),
             (*config)->model.empty() ? "(first listed)" : (*config)->model, base::RedactURL((*config)->base_url));
  // Opened before any response header is sent, so a provider that fails here can still be answered
  // with a proper status.
  auto turn = ModelTurn::Open(stream->ctx.ctx, std::move(**config), *input, std::nullopt, client_gone);
  if (!turn) {
    if (IsContextError(turn.error())) {
      base::Logf("[Relay] turn abandoned before the provider answered: {}", turn.error());
      return Text(res, 503, turn.error().message());
    }
    base::Logf("[Relay] provider failed: {}", turn.error());
    return Text(res, 502, turn.error().message());
  }
  stream->turn = std::move(*turn);

  res.set_header("Cache-Control", "no-cache");
  // The first callback runs the whole turn in a single call, writing each event as it comes.
  res.set_chunked_content_provider(
      "text/event-stream",
      [stream](size_t, httplib::DataSink& sink) {
        size_t events = 0;
        bool client_left = false;
        auto st = stream->turn->Pump([&](const agent::StreamEvent& e) {
          const std::string line = EventLine(e);
          if (!sink.write(line.data(), line.size())) {
            client_left = true;
            // Tells Pump that nobody listens any more; the flag records why, whatever status Pump
            // then returns.
            return false;
          }
          ++events;
          return true;
        });
        // The turn is over: give its stream slot back before the client can read the end mark, or the
        // client's next request (the next step of its chat) could be refused as one stream too many.
        stream->turn.reset();
        stream->slot.reset();
        // A cancel that did not come from the server stopping came from the client's connection closing.
        if (client_left || (!st && st.error().kind() == base::ErrorKind::kCanceled && !stream->ctx.ctx.Done())) {
          base::Logf("[Relay] the client went away after {} events: provider request cancelled", events);
          return false;
        }
        std::string tail;
        if (st) {
          base::Logf("[Relay] turn complete: {} events", events);
          tail = EventLine({.type = "done"});
        } else {
          base::Logf("[Relay] turn failed after {} events: {}", events, st.error());
          // The 200 status has already gone out, so a failure can only be told as an event. A
          // finished context at this point means Stop() was called, and the client gets that
          // reason rather than the bare cancellation.
          const std::string message =
              stream->ctx.ctx.Done() ? std::string("the relay is shutting down") : st.error().message();
          tail = EventLine({.type = "error", .error_message = message});
        }
        if (!sink.write(tail.data(), tail.size())) return false;
        // Writes the closing chunk, without which the client would see a truncated body.
        sink.done();
        return true;
      },
      [stream](bool) { stream->ctx.cancel(); });
}

base::Result<std::string> NewRelayToken() {
  unsigned char bytes[32];
  if (auto st = base::SecureRandomBytes(bytes, sizeof bytes); !st) return st.error();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    // High half first: byte 0x3f becomes "3f", and 32 bytes make 64 characters.
    token.push_back(kHex[b >> 4]);
    token.push_back(kHex[b & 15]);
  }
  return token;
}

base::Result<std::string> GetOrCreateRelayToken(const std::string& path_override) {
  const std::string dir = store::DataDir();
  const std::string path = path_override.empty() ? dir + "/relay-token" : path_override;
  auto existing = base::ReadFile(path);
  if (existing) {
    // The file is written with a newline at its end, which must not become part of the token.
    std::string token(base::TrimSpace(*existing));
    if (token.size() >= 32) return token;
    return base::Errorf("relay token file {}: too short (want at least 32 characters)", path);
  }
  // Only a missing file leads to a new token. Any other read error is returned, so an existing
  // token that cannot be read is not overwritten.
  if (existing.error().kind() != base::ErrorKind::kNotExist) return existing.error();
  // A directory is made only for the default location; the folder of an overriding path must
  // already exist.
  if (path_override.empty()) {
    if (auto st = base::MakeDirs(dir, 0700); !st) return base::Wrap("create data dir", st.error());
  }
  auto token = NewRelayToken();
  if (!token) return token.error();
  if (auto st = base::WriteFile(path, *token + "\n", 0600); !st) return st.error();
  return token;
}

}  // namespace talvin::relay
