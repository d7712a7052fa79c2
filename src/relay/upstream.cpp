/*
 * Runs one HTTP exchange on the calling thread through libcurl's multi interface. Open fills a
 * State, points curl at the buffers in it and calls Drive until the header callback has seen the
 * end of the response head. Read, and ReadAll on top of it, call Drive again and hand on the bytes
 * the body callback has gathered in `received`. The transfer moves only while Drive runs. Curl
 * keeps raw pointers into the State, so it lives on the heap and keeps its address when the
 * Upstream takes it over.
 */
#include "relay/upstream.hpp"

#include <curl/curl.h>

#include "agent/curl_pool.hpp"
#include "base/peer_socket.hpp"

namespace talvin::relay {
namespace {

// The longest single wait in Drive. Nothing wakes the poll on behalf of the stop hook, so this
// bounds the time until the hook is asked again.
constexpr int kPollSliceMs = 250;

// Uses curl's own parser, so the host judged here is the one curl will connect to. A URL that does
// not parse counts as not loopback.
bool IsLoopbackURL(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return false;
  bool loopback = false;
  char* host = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    std::string h = host;
    // An IPv6 host comes back in brackets: "[::1]" becomes "::1".
    if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    loopback = base::IsLoopbackHost(h);
  }
  curl_free(host);
  curl_url_cleanup(u);
  return loopback;
}

}  // namespace

struct Upstream::State {
  agent::CurlLease lease;
  agent::HeaderList headers;
  std::string body;  // the request body; curl reads it from here
  base::Context ctx = base::Context::Background();
  StopHook stop;
  base::CancelRegistration on_cancel;
  bool attached = false;
  bool head_done = false;
  // Empty while the transfer runs. Once set it stays, and later calls of Drive no longer call
  // curl_multi_perform.
  std::optional<CURLcode> result;
  std::string received;  // body bytes not yet handed on
  char error_buffer[CURL_ERROR_SIZE] = {};

  ~State() {
    // The callback uses the lease's multi handle, so it goes before the lease does.
    on_cancel.Reset();
    if (attached) curl_multi_remove_handle(lease.multi(), lease.easy());
    // The handle comes from a pool and may serve another transfer; no pointer into this State may
    // stay behind in it.
    if (CURL* easy = lease.easy()) {
      curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, nullptr);
      curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, nullptr);
      curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
      curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
    }
  }

  static size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<State*>(user);
    const std::string_view line(data, size * count);
    // The blank line ends a head. With "100 Continue" followed by "200 OK" it comes twice, and
    // only the second sets head_done.
    if (line == "\r\n" || line == "\n") {
      long code = 0;
      curl_easy_getinfo(self->lease.easy(), CURLINFO_RESPONSE_CODE, &code);
      if (code >= 200) self->head_done = true;  // not after an interim "100 Continue"
    }
    return size * count;
  }

  // Runs inside curl_multi_perform and only stores the bytes. Those that arrive together with the
  // head wait here for the first Read.
  static size_t OnBody(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<State*>(user);
    self->received.append(data, size * count);
    return size * count;
  }

  base::Error TransportError() const {
    if (error_buffer[0] != '\0') return base::Error(error_buffer);
    return base::Error(curl_easy_strerror(result.value_or(CURLE_OK)));
  }
};

Upstream::Upstream(std::unique_ptr<State> state) : state_(std::move(state)) {}
Upstream::~Upstream() = default;

base::Result<std::unique_ptr<Upstream>> Upstream::Open(const base::Context& ctx, const HttpRequest& request,
                                                       StopHook stop) {
  auto state = std::make_unique<State>();
  CURL* easy = state->lease.easy();
  CURLM* multi = state->lease.multi();
  if (!easy) return base::Error("cannot set up an HTTP transfer");
  state->ctx = ctx;
  state->stop = std::move(stop);
  // Curl does not copy CURLOPT_POSTFIELDS, so the body must live as long as the transfer.
  state->body = request.body;
  for (const auto& h : request.headers) {
    if (!state->headers.Add(h)) return base::Error("out of memory");
  }
  // Keep curl from adding "Expect: 100-continue" to a large body.
  if (!state->headers.Add("Expect:")) return base::Error("out of memory");

  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  if (request.method == "POST") {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, state->body.data());
    // With an explicit size, a body containing zero bytes is sent whole instead of ending at the
    // first one.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(state->body.size()));
  } else {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, state->headers.list);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  if (request.timeout) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout->count()));
  if (IsLoopbackURL(request.url)) curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  if (CURLSH* share = agent::SharedCurlCache()) curl_easy_setopt(easy, CURLOPT_SHARE, share);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, state->error_buffer);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &State::OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, state.get());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &State::OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, state.get());

  if (curl_multi_add_handle(multi, easy) != CURLM_OK) return base::Error("cannot start the HTTP transfer");
  // Set only after the add succeeded, so the destructor removes only a handle that was added.
  state->attached = true;
  // curl_multi_wakeup may be called from another thread. It merely ends the poll; Drive then finds
  // the error in the context.
  state->on_cancel = ctx.OnCancel([multi] { curl_multi_wakeup(multi); });

  std::unique_ptr<Upstream> up(new Upstream(std::move(state)));
  if (auto st = up->Drive([&s = *up->state_] { return s.head_done; }); !st) return st.error();
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &up->status_);
  return up;
}

base::Status Upstream::Drive(const std::function<bool()>& until) {
  State& s = *state_;
  CURLM* multi = s.lease.multi();
  for (;;) {
    if (!s.result) {
      int running = 0;
      if (CURLMcode mc = curl_multi_perform(multi, &running); mc != CURLM_OK) {
        return base::Error(curl_multi_strerror(mc));
      }
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == s.lease.easy()) s.result = msg->data.result;
      }
    }
    // Asked before the result, the context and the hook are looked at, so data that came in the
    // same round as a failure or a cancel still reaches the caller.
    if (until()) return base::Ok();
    if (s.result) {
      if (*s.result != CURLE_OK) return s.TransportError();
      return base::Ok();
    }
    if (auto err = s.ctx.Err()) return *err;
    if (s.stop) {
      if (auto err = s.stop()) return *err;
    }
    if (CURLMcode mc = curl_multi_poll(multi, nullptr, 0, kPollSliceMs, nullptr); mc != CURLM_OK) {
      return base::Error(curl_multi_strerror(mc));
    }
  }
}

base::Status Upstream::Read(const std::function<bool(std::string_view)>& on_data) {
  State& s = *state_;
  bool stopped = false;
  // Serves as both the delivery step and Drive's end condition: it passes on what has gathered and
  // answers true once `on_data` has refused more.
  auto hand_on = [&] {
    if (!s.received.empty() && !stopped) {
      const std::string piece = std::move(s.received);
      s.received.clear();
      if (!on_data(piece)) stopped = true;
    }
    return stopped;
  };
  if (hand_on()) return base::Ok();
  auto st = Drive(hand_on);
  if (stopped) return base::Ok();
  if (!st) return st;
  hand_on();  // what came with the end of the transfer
  return base::Ok();
}

base::Result<std::string> Upstream::ReadAll(size_t limit) {
  std::string all;
  auto st = Read([&](std::string_view piece) {
    // With a limit of 10 and 8 bytes held, a piece of 5 adds 2; the size is then 10 and reading
    // stops.
    all.append(piece.substr(0, limit - all.size()));
    return all.size() < limit;
  });
  if (!st) return st.error();
  return all;
}

}  // namespace talvin::relay
