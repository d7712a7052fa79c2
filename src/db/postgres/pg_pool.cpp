#include "db/postgres/pg_pool.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

namespace talvin::db::pg {
namespace {

using namespace std::chrono_literals;

// How long a cancelled statement may take to answer before its connection is dropped.
constexpr auto kCancelGrace = 5s;
// How often a caller waiting for a free connection looks at its context again.
constexpr auto kAcquireRecheck = 20ms;

std::string TrimTrailingBreaks(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

void IgnoreNotice(void* /*arg*/, const char* /*message*/) {}

void Finish(PooledConn& pc) {
  if (pc.conn != nullptr) PQfinish(pc.conn);
  pc = PooledConn{};
}

enum class Wait { kReady, kWoken, kTimedOut };

// Waits until `fd` is ready for `events`, `wake` is signalled or `deadline` passes.
Wait WaitSocket(int fd, short events, const Wakeup& wake, base::Clock::time_point deadline) {
  for (;;) {
    if (wake.fired()) return Wait::kWoken;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - base::Clock::now()).count();
    if (left <= 0) return Wait::kTimedOut;
    pollfd fds[2] = {{fd, events, 0}, {wake.fd(), POLLIN, 0}};
    int n = ::poll(fds, 2, static_cast<int>(std::min<int64_t>(left, 60'000)));
    if (n < 0 && errno == EINTR) continue;
    if (wake.fired()) return Wait::kWoken;
    if (n == 0) continue;  // the deadline is checked at the top
    return Wait::kReady;
  }
}

// Asks the server to cancel what runs on `conn`. PQcancel opens a connection of its own to the server and
// then waits, without any time limit, for the server to close it; so the request goes out on a thread of
// its own, with its own copy of the cancel data, and nobody waits for it. Whether the statement then ends
// is the caller's grace period's affair.
void SendCancelRequest(PGconn* conn) {
  PGcancel* cancel = PQgetCancel(conn);
  if (cancel == nullptr) return;
  try {
    std::thread([cancel] {
      char error[256];
      PQcancel(cancel, error, sizeof error);
      PQfreeCancel(cancel);
    }).detach();
  } catch (const std::system_error&) {
    PQfreeCancel(cancel);  // no thread: the statement runs on until the grace period drops it
  }
}

}  // namespace

std::string ConnErrorText(const PGconn* conn) {
  std::string text = TrimTrailingBreaks(conn != nullptr ? PQerrorMessage(conn) : "");
  return text.empty() ? "connection failed" : text;
}

std::string ResultErrorText(const PGresult* result, const PGconn* conn) {
  if (result != nullptr) {
    const char* severity = PQresultErrorField(result, PG_DIAG_SEVERITY);
    const char* message = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
    const char* code = PQresultErrorField(result, PG_DIAG_SQLSTATE);
    if (severity != nullptr && message != nullptr && code != nullptr) {
      return fmt::format("{}: {} (SQLSTATE {})", severity, message, code);
    }
    std::string text = TrimTrailingBreaks(PQresultErrorMessage(result));
    if (!text.empty()) return text;
  }
  return ConnErrorText(conn);
}

std::string RedactPassword(std::string message, std::string_view conn_string) {
  // Where a password can stand: in a URI, the user information after the first ":" (which libpq does not
  // end at a "?": the last "@" before the query and the last "@" of all both count); after "password=" in
  // key=value form or in a URI's query, everything that follows (the parser may quote any piece of it).
  std::vector<std::string_view> secrets;
  if (size_t scheme = conn_string.find("://"); scheme != std::string_view::npos) {
    const std::string_view rest = conn_string.substr(scheme + 3);
    for (size_t at : {rest.substr(0, rest.find('?')).rfind('@'), rest.rfind('@')}) {
      if (at == std::string_view::npos) continue;
      const std::string_view userinfo = rest.substr(0, at);
      if (size_t colon = userinfo.find(':'); colon != std::string_view::npos) {
        secrets.push_back(userinfo.substr(colon + 1));
      }
    }
  }
  for (size_t key = conn_string.find("password"); key != std::string_view::npos;
       key = conn_string.find("password", key + 1)) {
    if (size_t eq = conn_string.find('=', key); eq != std::string_view::npos) secrets.push_back(conn_string.substr(eq + 1));
  }
  std::erase_if(secrets, [](std::string_view s) { return s.empty(); });
  if (secrets.empty()) return message;

  // libpq may quote any piece of the password, glued to text around it: a password holding "@" lends its
  // tail to the host name ("user:se@cret@host" connects to "cret@host"), one holding "/" ends the user
  // information before it starts and the rest goes into the database name. So a quoted piece is masked when
  // it lies within the password, or shares with it a run of kRun characters (the whole password when that is
  // shorter), or begins with (or holds) what follows an "@", ":", "/", "?" or "," in it.
  static constexpr size_t kRun = 4;
  auto overlaps = [](std::string_view quoted, std::string_view secret) {
    if (secret.find(quoted) != std::string_view::npos) return true;
    const size_t run = std::min(kRun, secret.size());
    for (size_t i = 0; i + run <= secret.size(); ++i) {
      if (quoted.find(secret.substr(i, run)) != std::string_view::npos) return true;
    }
    // The tail after a character where libpq splits a URI may begin a quoted token (however short), or
    // stand inside one (from three characters on).
    static constexpr std::string_view kSplits = "@:/?,";
    for (size_t at = secret.find_first_of(kSplits); at != std::string_view::npos;
         at = secret.find_first_of(kSplits, at + 1)) {
      const std::string_view tail = secret.substr(at + 1);
      if (tail.empty()) continue;
      if (quoted.starts_with(tail) || (tail.size() >= 3 && quoted.find(tail) != std::string_view::npos)) return true;
    }
    return false;
  };
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t open = message.find('"', pos);
    // A quote closes the piece where the message goes on with a blank or a punctuation mark, or ends: a
    // password holding '"' keeps its whole token in one piece.
    size_t close = open;
    do {
      close = close == std::string::npos ? close : message.find('"', close + 1);
    } while (close != std::string::npos && close + 1 < message.size() &&
             std::string_view(" ,.:;)\n").find(message[close + 1]) == std::string_view::npos);
    if (close == std::string::npos) {
      out.append(message, pos, std::string::npos);
      return out;
    }
    std::string_view quoted(message.data() + open + 1, close - open - 1);
    out.append(message, pos, open + 1 - pos);
    const bool masked = !quoted.empty() && std::any_of(secrets.begin(), secrets.end(), [&](std::string_view secret) {
      return overlaps(quoted, secret);
    });
    out.append(masked ? std::string_view("xxxxx") : quoted);
    out += '"';
    pos = close + 1;
  }
}

// ---- Wakeup ----

Wakeup::Wakeup() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Wakeup::~Wakeup() {
  if (fd_ >= 0) ::close(fd_);
}

void Wakeup::Signal() {
  fired_.store(true, std::memory_order_release);
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof one);
}

// ---- Pool ----

Pool::Pool(std::string conn_string, std::chrono::milliseconds connect_timeout)
    : conn_string_(std::move(conn_string)),
      connect_timeout_(connect_timeout),
      max_open_(std::max(4, static_cast<int>(std::thread::hardware_concurrency()))),
      max_idle_(4) {}

base::Result<std::shared_ptr<Pool>> Pool::Create(std::string conn_string,
                                                 std::chrono::milliseconds connect_timeout) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(conn_string.c_str(), &error);
  if (options == nullptr) {
    std::string text = TrimTrailingBreaks(error != nullptr ? error : "out of memory");
    if (error != nullptr) PQfreemem(error);
    return base::Error(RedactPassword(std::move(text), conn_string));
  }
  PQconninfoFree(options);
  return std::shared_ptr<Pool>(new Pool(std::move(conn_string), connect_timeout));
}

Pool::~Pool() {
  for (auto& pc : idle_) Finish(pc);
}

void Pool::Close() {
  std::vector<PooledConn> idle;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    idle.swap(idle_);
    open_ -= static_cast<int>(idle.size());
    for (Wakeup* w : running_) w->Signal();
  }
  cv_.notify_all();
  for (auto& pc : idle) Finish(pc);
}

bool Pool::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void Pool::Track(Wakeup* wake) {
  std::lock_guard lock(mu_);
  running_.insert(wake);
  if (closed_) wake->Signal();
}

void Pool::Untrack(Wakeup* wake) {
  std::lock_guard lock(mu_);
  running_.erase(wake);
}

base::Error Pool::StopReason(const base::Context& ctx) const {
  if (auto err = ctx.Err()) return *err;
  return base::Error("closed pool");
}

base::Result<PooledConn> Pool::Acquire(const base::Context& ctx, Wakeup& wake) {
  {
    std::unique_lock lock(mu_);
    for (;;) {
      if (closed_) return base::Error("closed pool");
      if (wake.fired()) {
        lock.unlock();
        return StopReason(ctx);
      }
      if (!idle_.empty()) {
        PooledConn pc = idle_.back();
        idle_.pop_back();
        return pc;
      }
      if (open_ < max_open_) {
        ++open_;
        break;
      }
      cv_.wait_for(lock, kAcquireRecheck);
    }
  }
  auto pc = Connect(ctx, wake);
  if (!pc) {
    {
      std::lock_guard lock(mu_);
      --open_;
    }
    cv_.notify_one();
  }
  return pc;
}

base::Result<PooledConn> Pool::Connect(const base::Context& ctx, Wakeup& wake) {
  // The user's string goes in as an expandable dbname; client_encoding after it wins over any it names,
  // since every text this program hands on must be UTF-8.
  const char* keys[] = {"dbname", "client_encoding", nullptr};
  const char* values[] = {conn_string_.c_str(), "UTF8", nullptr};
  PooledConn pc;
  pc.conn = PQconnectStartParams(keys, values, 1);
  if (pc.conn == nullptr) return base::Error("out of memory");
  if (PQstatus(pc.conn) == CONNECTION_BAD) {
    base::Error err(RedactPassword(ConnErrorText(pc.conn), conn_string_));
    Finish(pc);
    return err;
  }
  const auto deadline = base::Clock::now() + connect_timeout_;
  // Waits for the socket; on a wake-up or at the deadline the connection is closed and the error returned.
  auto wait_socket = [&](short events) -> std::optional<base::Error> {
    switch (WaitSocket(PQsocket(pc.conn), events, wake, deadline)) {
      case Wait::kReady:
        return std::nullopt;
      case Wait::kWoken:
        Finish(pc);
        return StopReason(ctx);
      case Wait::kTimedOut:
        break;
    }
    Finish(pc);
    return base::Errorf("timeout expired: the server did not answer within {} ms", connect_timeout_.count());
  };
  PostgresPollingStatusType status = PGRES_POLLING_WRITING;
  while (status != PGRES_POLLING_OK) {
    if (status == PGRES_POLLING_FAILED) {
      base::Error err(RedactPassword(ConnErrorText(pc.conn), conn_string_));
      Finish(pc);
      return err;
    }
    if (auto err = wait_socket(status == PGRES_POLLING_READING ? POLLIN : POLLOUT)) return *err;
    status = PQconnectPoll(pc.conn);
  }
  PQsetNoticeProcessor(pc.conn, IgnoreNotice, nullptr);
  // Dates and times are read in their ISO text form. Only the output format changes; the server's date
  // order for reading ambiguous input stays as configured. The statement is bound by the same deadline and
  // wake-up as the handshake.
  const char* date_style = PQparameterStatus(pc.conn, "DateStyle");
  if (date_style == nullptr || std::strncmp(date_style, "ISO", 3) != 0) {
    if (PQsendQuery(pc.conn, "SET DateStyle = ISO") == 0) {
      base::Error err(ConnErrorText(pc.conn));
      Finish(pc);
      return err;
    }
    ResultPtr set;
    for (;;) {
      while (PQisBusy(pc.conn) != 0) {
        if (auto err = wait_socket(POLLIN)) return *err;
        if (PQconsumeInput(pc.conn) == 0) break;
      }
      ResultPtr next(PQgetResult(pc.conn));
      if (!next) break;
      if (!set || PQresultStatus(set.get()) == PGRES_COMMAND_OK) set = std::move(next);
    }
    if (PQresultStatus(set.get()) != PGRES_COMMAND_OK) {
      base::Error err(ResultErrorText(set.get(), pc.conn));
      Finish(pc);
      return err;
    }
  }
  return pc;
}

void Pool::Release(PooledConn pc, bool reusable) {
  bool keep = reusable && PQstatus(pc.conn) == CONNECTION_OK &&
              PQtransactionStatus(pc.conn) == PQTRANS_IDLE && PQpipelineStatus(pc.conn) == PQ_PIPELINE_OFF;
  {
    std::lock_guard lock(mu_);
    if (keep && !closed_ && static_cast<int>(idle_.size()) < max_idle_) {
      idle_.push_back(pc);
      pc = PooledConn{};
    } else {
      --open_;
    }
  }
  cv_.notify_one();
  if (pc.conn != nullptr) Finish(pc);
}

// ---- Call ----

Call::Call(std::shared_ptr<Pool> pool, const base::Context& ctx)
    : pool_(std::move(pool)), ctx_(ctx), registration_(ctx.OnCancel([this] { wake_.Signal(); })) {}

Call::~Call() {
  registration_.Reset();
  if (tracked_) pool_->Untrack(&wake_);
  if (pc_.conn != nullptr) pool_->Release(pc_, reusable_);
}

base::Status Call::Start() {
  pool_->Track(&wake_);
  tracked_ = true;
  auto pc = pool_->Acquire(ctx_, wake_);
  if (!pc) return pc.error();
  pc_ = *pc;
  return base::Ok();
}

base::Result<ResultPtr> Call::Next() {
  for (;;) {
    if (PQisBusy(pc_.conn) == 0) return ResultPtr(PQgetResult(pc_.conn));
    if (wake_.fired() && !cancel_sent_) {
      cancel_sent_ = true;
      cancel_for_context_ = ctx_.Done();
      // A failed cancel request leaves the statement running; the grace period below then drops it.
      SendCancelRequest(pc_.conn);
      give_up_at_ = base::Clock::now() + kCancelGrace;
    }
    int timeout_ms = -1;
    if (cancel_sent_) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(give_up_at_ - base::Clock::now()).count();
      if (left <= 0) {
        Discard();
        return pool_->StopReason(ctx_);
      }
      timeout_ms = static_cast<int>(left);
    }
    pollfd fds[2] = {{PQsocket(pc_.conn), POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
    int n = ::poll(fds, cancel_sent_ ? 1 : 2, timeout_ms);
    if (n < 0 && errno != EINTR) {
      Discard();
      return base::Errorf("poll: {}", std::strerror(errno));
    }
    if (n > 0 && fds[0].revents != 0 && PQconsumeInput(pc_.conn) == 0) {
      Discard();
      return base::Error(ConnErrorText(pc_.conn));
    }
  }
}

void Call::CancelStatement() {
  if (cancel_sent_) return;
  cancel_sent_ = true;
  cancel_for_context_ = false;
  SendCancelRequest(pc_.conn);
  give_up_at_ = base::Clock::now() + kCancelGrace;
}

std::optional<base::Error> Call::ContextError() const {
  if (cancel_sent_ && (cancel_for_context_ || ctx_.Done())) return ctx_.Err();
  return std::nullopt;
}

}  // namespace talvin::db::pg
