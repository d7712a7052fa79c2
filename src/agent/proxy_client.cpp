#include "agent/proxy_client.hpp"

#include <optional>
#include <utility>

#include <curl/curl.h>

#include "agent/curl_pool.hpp"
#include "agent/line_scanner.hpp"
#include "agent/proxy_wire.hpp"
#include "base/format.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"

namespace talvin::agent {
namespace {

// A line of the event stream, with its line end, may take up to this many bytes.
constexpr size_t kMaxEventLine = 1 << 20;
// A line of an error answer's body; reading stops quietly at a longer one.
constexpr size_t kMaxErrorLine = 64 << 10;
constexpr std::string_view kDataPrefix = "data: ";
constexpr long kConnectTimeoutMs = 10'000;
constexpr long kMaxRedirects = 10;
constexpr int kPollSafetyMs = 5'000;

base::Status CheckURL(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return base::Error("out of memory");
  const CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) return base::Errorf("parse {}: {}", base::Quote(base::RedactURL(url)), curl_url_strerror(rc));
  return base::Ok();
}

struct Origin {
  std::string scheme, host, port;
};

// The scheme, host (lower case) and port (the scheme's default when none is written) of `url`, read relative
// to `base` when it is a relative reference; nullopt when it cannot be read.
std::optional<Origin> OriginOf(const std::string& url, const std::string& base = "") {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<Origin> origin;
  if ((base.empty() || curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK) &&
      curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char *scheme = nullptr, *host = nullptr, *port = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      origin = Origin{scheme, host, port};
      origin->host = base::AsciiLower(origin->host);
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return origin;
}

// A redirect is followed only within the relay's origin, or from http to https on the same host's default
// port: the conversation (query results included) and the installation identifier never go to another host,
// and never from https down to http.
bool RedirectAllowed(const Origin& from, const Origin& to) {
  if (from.host != to.host) return false;
  if (from.scheme == to.scheme) return from.port == to.port;
  return from.scheme == "http" && to.scheme == "https" && to.port == "443";
}

// One HTTP exchange: what the callbacks learn about the response while curl drives it.
class Exchange {
 public:
  explicit Exchange(CURL* easy) : easy_(easy) {}

  enum class Mode { kUndecided, kEvents, kErrorBody };

  // The final response's header block has been read (the point where the request has been answered).
  bool response_started = false;
  // No more body is wanted: a "done" or "error" event, an over-long line, or the end of an error body.
  bool finished = false;
  // Set by an "error" event or an over-long event line.
  std::optional<base::Error> failure;
  // Events read but not yet handed to the caller.
  std::vector<StreamEvent> pending;
  // The origin of the request as sent, and the error of a redirect that would have left it.
  std::optional<Origin> origin;
  std::optional<base::Error> refused_redirect;
  char error_buffer[CURL_ERROR_SIZE] = {};

  Mode mode() const { return mode_; }
  long status() const { return status_; }
  const std::string& error_body() const { return error_body_; }

  static size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Exchange*>(user);
    self->Header(std::string_view(data, size * count));
    return self->refused_redirect ? 0 : size * count;  // 0 ends the transfer before curl follows
  }

  static size_t OnBody(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Exchange*>(user);
    const size_t n = size * count;
    try {
      self->Body(std::string_view(data, n));
    } catch (const std::exception& e) {
      self->failure = base::Errorf("SSE scanner: {}", e.what());
      self->finished = true;
    }
    return n;
  }

  // The body ended normally: a last line without a line feed still counts.
  void EndOfBody() {
    Decide();
    if (finished) return;
    if (mode_ == Mode::kEvents) {
      scanner_->Finish([this](std::string_view line) { return EventLine(line); });
    } else {
      scanner_->Finish([this](std::string_view line) { return ErrorLine(line); });
    }
  }

  void Decide() {
    if (mode_ != Mode::kUndecided) return;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status_);
    if (status_ == 200) {
      mode_ = Mode::kEvents;
      scanner_.emplace(kMaxEventLine);
    } else {
      mode_ = Mode::kErrorBody;
      scanner_.emplace(kMaxErrorLine);
    }
  }

 private:
  void Header(std::string_view line) {
    if (line.starts_with("HTTP/")) {
      location_seen_ = false;
    } else if (base::StartsWithIgnoringAsciiCase(line, "location:")) {
      location_seen_ = true;
      CheckRedirect(base::TrimSpace(line.substr(9)));
    } else if (line == "\r\n" || line == "\n") {
      long code = 0;
      curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
      const bool followed = location_seen_ && (code == 301 || code == 302 || code == 303 || code == 307 ||
                                               code == 308);
      if (code >= 200 && !followed) response_started = true;
    }
  }

  void CheckRedirect(std::string_view location) {
    long code = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
    if (code != 301 && code != 302 && code != 303 && code != 307 && code != 308) return;
    const char* current = nullptr;
    curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &current);
    const std::string target(location);
    auto to = OriginOf(target, current != nullptr ? current : "");
    if (origin && to && RedirectAllowed(*origin, *to)) return;
    refused_redirect = base::Errorf("redirect to {} refused: it leaves the relay's origin", base::RedactURL(target));
  }

  void Body(std::string_view data) {
    if (finished) return;
    Decide();
    if (mode_ == Mode::kEvents) {
      auto state = scanner_->Push(data, [this](std::string_view line) { return EventLine(line); });
      if (state == LineScanner::State::kTooLong) {
        failure = base::Error("SSE scanner: token too long");
        finished = true;
      }
    } else {
      auto state = scanner_->Push(data, [this](std::string_view line) { return ErrorLine(line); });
      if (state == LineScanner::State::kTooLong) finished = true;
    }
  }

  bool EventLine(std::string_view line) {
    if (!line.starts_with(kDataPrefix)) return true;
    const std::string_view data = line.substr(kDataPrefix.size());
    auto event = ParseStreamEvent(data);
    if (!event) {
      base::Logf("[ProxyClient] parse SSE event error: {} (data={})", event.error(), data);
      return true;
    }
    pending.push_back(std::move(*event));
    const StreamEvent& e = pending.back();
    if (e.type == "done") {
      finished = true;
      return false;
    }
    if (e.type == "error") {
      failure = base::Errorf("proxy stream error: {}", e.error_message);
      finished = true;
      return false;
    }
    return true;
  }

  bool ErrorLine(std::string_view line) {
    error_body_.append(line);
    return true;
  }

  CURL* easy_;
  Mode mode_ = Mode::kUndecided;
  long status_ = 0;
  bool location_seen_ = false;
  std::optional<LineScanner> scanner_;
  std::string error_body_;
};

// Keeps a handle in its multi handle for as long as the exchange runs; on the way out it takes it out again
// (which closes the connection when the answer was not read to its end) and unhooks the callbacks.
class Attached {
 public:
  Attached(CURLM* multi, CURL* easy) : multi_(multi), easy_(easy) {
    added_ = curl_multi_add_handle(multi, easy) == CURLM_OK;
  }
  ~Attached() {
    if (added_) curl_multi_remove_handle(multi_, easy_);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, nullptr);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, nullptr);
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, nullptr);
  }
  Attached(const Attached&) = delete;
  Attached& operator=(const Attached&) = delete;
  bool ok() const { return added_; }

 private:
  CURLM* multi_;
  CURL* easy_;
  bool added_ = false;
};

base::Error TransportError(CURLcode code, const Exchange& ex) {
  if (ex.refused_redirect) return *ex.refused_redirect;
  if (ex.error_buffer[0] != '\0') return base::Error(ex.error_buffer);
  return base::Error(curl_easy_strerror(code));
}

// Everything the exchange needs set on a freshly reset easy handle.
void SetOptions(CURL* easy, const std::string& url, const std::string& body, curl_slist* headers, Exchange& ex) {
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_POST, 1L);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  // The relay is always reached directly: no proxy from the environment or the system.
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, 30L);
  if (CURLSH* share = SharedCurlCache()) curl_easy_setopt(easy, CURLOPT_SHARE, share);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, ex.error_buffer);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Exchange::OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Exchange::OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &ex);
}

}  // namespace

ProxyClient::ProxyClient(std::string serverURL, std::string userID, std::string bearerToken)
    : serverURL(std::move(serverURL)), userID(std::move(userID)), bearerToken(std::move(bearerToken)) {}

base::Status ProxyClient::Stream(const base::Context& ctx, const std::string& system,
                                 const std::vector<AgentMessage>& messages, const std::vector<ToolDef>& tools,
                                 const std::function<void(const StreamEvent&)>& on_event) const {
  auto body = MarshalProxyRequest(system, messages, tools);
  if (!body) return base::Wrap("marshal request", body.error());

  if (serverURL.empty()) {
    // A build without a relay address, run without TALVIN_PROXY_URL: say what is missing.
    return base::Error("create request: no model relay address is configured (set TALVIN_PROXY_URL)");
  }
  const std::string url = serverURL + "/v1/chat";
  if (auto checked = CheckURL(url); !checked) return base::Wrap("create request", checked.error());
  if (userID.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    return base::Error("create request: invalid header field value for X-User-ID");
  }

  base::Logf("[ProxyClient] POST {}/v1/chat user={} messages={} tools={}", base::RedactURL(serverURL), userID,
             messages.size(), tools.size());

  if (auto err = ctx.Err()) return base::Wrap("proxy request", *err);

  CurlLease lease;
  CURL* easy = lease.easy();
  CURLM* multi = lease.multi();
  if (!easy) return base::Error("proxy request: cannot set up an HTTP transfer");

  HeaderList headers;
  // "Expect:" and "Accept:" with no value keep curl from adding those headers on its own.
  if (!headers.Add("Content-Type: application/json") ||
      !headers.Add(userID.empty() ? std::string("X-User-ID;") : "X-User-ID: " + userID) ||
      !headers.Add("Expect:") || !headers.Add("Accept:")) {
    return base::Error("create request: out of memory");
  }

  Exchange ex(easy);
  ex.origin = OriginOf(url);
  SetOptions(easy, url, *body, headers.list, ex);
  if (!bearerToken.empty()) {
    // As curl's own authentication, so it never goes along to another host after a redirect.
    curl_easy_setopt(easy, CURLOPT_HTTPAUTH, CURLAUTH_BEARER);
    curl_easy_setopt(easy, CURLOPT_XOAUTH2_BEARER, bearerToken.c_str());
  }

  Attached attached(multi, easy);
  if (!attached.ok()) return base::Error("proxy request: cannot start the HTTP transfer");
  // A cancel wakes the poll below at once; the registration is gone before the slot goes back to the pool.
  base::CancelRegistration on_cancel = ctx.OnCancel([multi] { curl_multi_wakeup(multi); });

  auto http_error = [&ex] {
    return base::Errorf("proxy returned HTTP {}: {}", ex.status(), ex.error_body());
  };

  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);

    for (const StreamEvent& event : ex.pending) {
      if (on_event) on_event(event);
    }
    ex.pending.clear();

    std::optional<CURLcode> result;
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) result = msg->data.result;
    }

    if (ex.finished) {
      // The relay usually ends the body right after its last event: reading what has already arrived lets
      // curl see the end and keep the connection for the next call instead of dropping it.
      if (!result) curl_multi_perform(multi, &running);
      if (ex.mode() == Exchange::Mode::kErrorBody) return http_error();
      if (ex.failure) return *ex.failure;
      return base::Ok();
    }

    if (result) {
      if (*result != CURLE_OK) {
        base::Error cause = TransportError(*result, ex);
        if (!ex.response_started) return base::Wrap("proxy request", cause);
        ex.Decide();
        if (ex.mode() == Exchange::Mode::kErrorBody) return http_error();
        return base::Wrap("SSE scanner", cause);
      }
      ex.EndOfBody();
      for (const StreamEvent& event : ex.pending) {
        if (on_event) on_event(event);
      }
      ex.pending.clear();
      if (ex.mode() == Exchange::Mode::kErrorBody) return http_error();
      if (ex.failure) return *ex.failure;
      return base::Ok();
    }

    if (auto err = ctx.Err()) {
      if (!ex.response_started) return base::Wrap("proxy request", *err);
      ex.Decide();
      if (ex.mode() == Exchange::Mode::kErrorBody) return http_error();
      return base::Wrap("SSE scanner", *err);
    }

    // curl shortens the wait to its own timers; a cancel wakes it through curl_multi_wakeup. The time-out is
    // only a safety net.
    if (mc == CURLM_OK) mc = curl_multi_poll(multi, nullptr, 0, kPollSafetyMs, nullptr);
    if (mc != CURLM_OK) {
      return base::Errorf("{}: {}", ex.response_started ? "SSE scanner" : "proxy request", curl_multi_strerror(mc));
    }
  }
}

}  // namespace talvin::agent
