/*
 * Resolves a MySQLConfig into ConnectOptions and opens connections from them. ResolveOptions
 * copies the address and account fields, then walks the parameters in order; a key it doesn't know
 * becomes a session variable. Connect sets the options on a new handle, drives the handshake with
 * poll, then applies character set, collation and session variables in that order, and closes the
 * handle on each failure along the way. The state shared between calls is the once flag and the
 * per-thread set-up behind EnsureClientLibrary.
 */
#include "db/mysql/mysql_options.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cctype>
#include <charconv>
#include <cmath>
#include <mutex>

#include <mysql.h>

#include "base/format.hpp"
#include "base/strings.hpp"
#include "db/mysql/mysql_error.hpp"

namespace talvin::db::mysql_internal {
namespace {

// Guards the names that Connect writes into SQL without quotes, such as a collation or a variable
// name. Empty text, a leading digit, blanks, dots and punctuation all fail.
bool IsWord(std::string_view s) {
  if (s.empty() || !(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
  for (char c : s) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  }
  return true;
}

// Takes an optional minus, at most one dot and at least one digit: "-1.5" and ".5" pass, while
// "+1", "1e3" and "-" fail and end up as quoted strings.
bool IsPlainNumber(std::string_view s) {
  size_t i = s.starts_with('-') ? 1 : 0;
  size_t digits = 0;
  bool dot = false;
  for (; i < s.size(); ++i) {
    if (std::isdigit(static_cast<unsigned char>(s[i]))) {
      ++digits;
    } else if (s[i] == '.' && !dot) {
      dot = true;
    } else {
      return false;
    }
  }
  return digits > 0;
}

// Whole seconds for the client's time-out options, rounded up; 0 (none) for zero or less.
unsigned TimeoutSeconds(std::chrono::nanoseconds d) {
  if (d.count() <= 0) return 0;
  // 1.5 s becomes 2,499,999,999 / 1,000,000,000 = 2. Rounding up also keeps 1 ms from turning into
  // 0, which would mean no time-out.
  auto seconds = (d.count() + 999'999'999) / 1'000'000'000;
  return seconds > 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<unsigned>(seconds);
}

base::Status ParamError(std::string_view key, const base::Error& cause) {
  return base::Wrap(fmt::format("invalid DSN parameter {}", key), cause);
}

// Data source name parameters that need nothing from this client; their values are still checked.
constexpr std::string_view kInertBoolParams[] = {"allowNativePasswords", "allowOldPasswords", "interpolateParams",
                                                 "rejectReadOnly"};

}  // namespace

base::Result<bool> ReadBool(std::string_view value) {
  if (value == "1" || value == "true" || value == "TRUE" || value == "True") return true;
  if (value == "0" || value == "false" || value == "FALSE" || value == "False") return false;
  return base::Errorf("invalid bool value: {}", value);
}

// An unknown value keeps its spelling, so that the error from ResolveOptions shows it as the user
// wrote it.
std::string NormalizeTls(std::string_view value) {
  if (auto b = ReadBool(value)) return *b ? "true" : "false";
  std::string lower(value);
  lower = base::AsciiLower(lower);
  if (lower == "skip-verify" || lower == "preferred") return lower;
  return std::string(value);
}

// Adds up number and unit pairs: "1m30s" gives 1 * 60e9 + 30 * 1e9 = 90e9 ns. A sign may stand
// only at the front and applies to the whole sum.
base::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  auto invalid = [&] { return base::Errorf("time: invalid duration {}", base::Quote(text)); };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  long double total = 0;
  while (!s.empty()) {
    size_t n = 0;
    while (n < s.size() && (std::isdigit(static_cast<unsigned char>(s[n])) || s[n] == '.')) ++n;
    if (n == 0 || (n == 1 && s[0] == '.')) return invalid();
    double number = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + n, number);
    // The scan above accepts several dots, but from_chars stops at the second, so "1.2.3s" fails
    // here on the end check.
    if (ec != std::errc() || end != s.data() + n) return invalid();
    s.remove_prefix(n);
    size_t u = 0;
    while (u < s.size() && !std::isdigit(static_cast<unsigned char>(s[u])) && s[u] != '.') ++u;
    std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    long double scale;
    if (unit == "ns") scale = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") scale = 1e3;
    else if (unit == "ms") scale = 1e6;
    else if (unit == "s") scale = 1e9;
    else if (unit == "m") scale = 60e9;
    else if (unit == "h") scale = 3600e9;
    else if (unit.empty()) return base::Errorf("time: missing unit in duration {}", base::Quote(text));
    else return base::Errorf("time: unknown unit {} in duration {}", base::Quote(unit), base::Quote(text));
    total += number * scale;
  }
  // Stays just below the 64-bit limit of about 9.22e18 ns, so neither the rounding nor the
  // negation below can overflow.
  if (total > 9.2e18) return invalid();
  auto ns = static_cast<int64_t>(std::llround(total));
  return std::chrono::nanoseconds(negative ? -ns : ns);
}

std::string SessionValueSql(std::string_view value, const std::function<std::string(std::string_view)>& quote) {
  // Words stay bare so that keywords such as ON or DEFAULT keep their meaning in the SET
  // statement.
  if (IsPlainNumber(value) || IsWord(value)) return std::string(value);
  // Without this, quoting 'a,b' again would make the outer quotes part of the value. Text with a
  // further quote inside is left whole and escaped as it is; the size test keeps a lone quote from
  // counting as both ends.
  if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'' &&
      value.substr(1, value.size() - 2).find('\'') == std::string_view::npos) {
    value = value.substr(1, value.size() - 2);
  }
  return quote(value);
}

// Stops at the first error. Parameters are applied in order, so a repeated one overrides the
// earlier, and tls or parseTime among them overrides the configuration's own field.
base::Result<ConnectOptions> ResolveOptions(const MySQLConfig& config) {
  ConnectOptions o;
  if (config.net == "unix") {
    o.unix_socket = true;
    o.socket = config.socket.empty() ? "/tmp/mysql.sock" : config.socket;
  } else if (config.net == "tcp" || config.net.empty()) {
    if (config.port < 0 || config.port > 65535) return base::Errorf("invalid port {}", config.port);
    o.host = config.host;
    o.port = config.port == 0 ? 3306 : static_cast<unsigned>(config.port);
  } else {
    return base::Errorf("unknown network {}", base::Quote(config.net));
  }
  o.user = config.user;
  o.password = config.password;
  o.database = config.database;
  o.parse_time = config.parse_time;

  std::string tls = NormalizeTls(config.tls);
  bool fallback_to_plain = false;
  for (const auto& [key, value] : config.params) {
    // Both helpers write to their target only after the value has parsed, and name the current
    // parameter in the error.
    auto flag = [&](bool& out) -> base::Status {
      auto b = ReadBool(value);
      if (!b) return ParamError(key, b.error());
      out = *b;
      return base::Ok();
    };
    auto timeout = [&](unsigned& out) -> base::Status {
      auto d = ParseDuration(value);
      if (!d) return ParamError(key, d.error());
      out = TimeoutSeconds(*d);
      return base::Ok();
    };
    base::Status st;
    if (key == "tls") {
      tls = NormalizeTls(value);
    } else if (key == "parseTime") {
      st = flag(o.parse_time);
    } else if (key == "loc") {
      if (value == "UTC") o.local_time = false;
      else if (value == "Local") o.local_time = true;
      else return base::Errorf("invalid DSN parameter loc: unsupported time zone {} (UTC or Local)", base::Quote(value));
    } else if (key == "charset") {
      o.charsets.clear();
      size_t start = 0;
      // The "<=" is deliberate: after "utf8mb4," the start equals the size, and the extra round
      // finds an empty name, which IsWord refuses. An empty value fails the same way.
      while (start <= value.size()) {
        size_t comma = value.find(',', start);
        std::string name = value.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (!IsWord(name)) return base::Errorf("invalid DSN parameter charset: invalid name {}", base::Quote(name));
        o.charsets.push_back(std::move(name));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    } else if (key == "collation") {
      if (!IsWord(value)) return base::Errorf("invalid DSN parameter collation: invalid name {}", base::Quote(value));
      o.collation = value;
    } else if (key == "timeout") {
      st = timeout(o.connect_timeout_s);
    } else if (key == "readTimeout") {
      st = timeout(o.read_timeout_s);
    } else if (key == "writeTimeout") {
      st = timeout(o.write_timeout_s);
    } else if (key == "compress") {
      st = flag(o.compress);
    } else if (key == "clientFoundRows") {
      st = flag(o.client_found_rows);
    } else if (key == "columnsWithAlias") {
      st = flag(o.columns_with_alias);
    } else if (key == "checkConnLiveness") {
      st = flag(o.check_liveness);
    } else if (key == "allowCleartextPasswords") {
      st = flag(o.cleartext_passwords);
    } else if (key == "allowAllFiles") {
      st = flag(o.local_infile);
    } else if (key == "allowFallbackToPlaintext") {
      st = flag(fallback_to_plain);
    } else if (key == "maxAllowedPacket") {
      unsigned long n = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (ec != std::errc() || end != value.data() + value.size()) {
        return base::Errorf("invalid DSN parameter maxAllowedPacket: invalid number {}", base::Quote(value));
      }
      o.max_allowed_packet = n;
    } else if (key == "connectionAttributes") {
      o.attributes.clear();
      size_t start = 0;
      // Unlike the charset list, this one ends at "<", so an empty value gives no attributes and a
      // trailing comma is accepted. The first colon splits an item: "a:b:c" is key "a" with value
      // "b:c".
      while (start < value.size()) {
        size_t comma = value.find(',', start);
        std::string item = value.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        size_t colon = item.find(':');
        if (colon == std::string::npos) {
          return base::Errorf("invalid DSN parameter connectionAttributes: {} is not key:value", base::Quote(item));
        }
        o.attributes.emplace_back(item.substr(0, colon), item.substr(colon + 1));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    } else if (key == "multiStatements") {
      // False is accepted as a no-op. True is refused, because Connect opens every connection
      // without multi-statement support.
      bool multi = false;
      st = flag(multi);
      if (st && multi) {
        return base::Error("invalid DSN parameter multiStatements: only one statement per call is supported");
      }
    } else if (key == "serverPubKey" || key == "timeTruncate") {
      // Data source name settings with no counterpart here; statements behave the same without them.
    } else if (std::find(std::begin(kInertBoolParams), std::end(kInertBoolParams), key) !=
               std::end(kInertBoolParams)) {
      // Parsed only to reject a malformed value; the result is dropped.
      bool ignored = false;
      st = flag(ignored);
    } else {
      // Any key left over is taken for a system variable, so a misspelt option name passes here
      // and first meets the server when Connect sends its SET statement. The name must be a word
      // because it is written there unquoted.
      if (!IsWord(key)) {
        return base::Errorf("invalid DSN parameter {}: not a system variable name", base::Quote(key));
      }
      o.session_variables.emplace_back(key, value);
    }
    if (!st) return st.error();
  }
  // Decided after the loop, since tls and allowFallbackToPlaintext may come in either order.
  if (tls.empty()) o.tls = TlsMode::kClientDefault;
  else if (tls == "false") o.tls = TlsMode::kOff;
  else if (tls == "preferred") o.tls = TlsMode::kPreferred;
  else if (tls == "skip-verify") o.tls = TlsMode::kSkipVerify;
  else if (tls == "true") o.tls = TlsMode::kVerify;
  else return base::Errorf("invalid value / unknown config name: {}", tls);
  // The fallback loosens skip-verify only; with tls=true an encrypted, checked connection stays
  // mandatory.
  if (fallback_to_plain && o.tls == TlsMode::kSkipVerify) o.tls = TlsMode::kPreferred;
  return o;
}

namespace {

std::once_flag library_once;

// Connector/C wants mysql_thread_init on every thread that uses it and mysql_thread_end before the
// thread ends.
struct ThreadInit {
  ThreadInit() { mysql_thread_init(); }
  ~ThreadInit() { mysql_thread_end(); }
};

// Callers build the error as an argument, so ErrorOf has read the handle before mysql_close frees
// it here.
base::Error CloseWithError(MYSQL* m, base::Error error) {
  mysql_close(m);
  return error;
}

}  // namespace

// The library must be set up before the thread. The thread_local is built on a thread's first call
// and destroyed when that thread exits, which pairs the two thread calls without help from the
// caller.
void EnsureClientLibrary() {
  std::call_once(library_once, [] { mysql_library_init(0, nullptr, nullptr); });
  thread_local ThreadInit thread_init;
}

// The timeout and the context govern the handshake. The character set call and the SET statements
// after it are ordinary blocking calls.
base::Result<MYSQL*> Connect(const ConnectOptions& o, std::chrono::milliseconds timeout, const base::Context& ctx) {
  EnsureClientLibrary();
  MYSQL* m = mysql_init(nullptr);
  if (m == nullptr) return base::Error("mysql_init: out of memory");

  unsigned protocol = o.unix_socket ? MYSQL_PROTOCOL_SOCKET : MYSQL_PROTOCOL_TCP;
  mysql_options(m, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  my_bool no = 0, yes = 1;
  mysql_options(m, MYSQL_OPT_RECONNECT, &no);  // a silent reconnect would lose session state
  unsigned local_infile = o.local_infile ? 1 : 0;
  mysql_options(m, MYSQL_OPT_LOCAL_INFILE, &local_infile);
  // The smallest limit wins: with 30 s passed in, a 5 s option and 1200.4 ms left in the context,
  // the timeout is 1201 ms.
  if (o.connect_timeout_s > 0) timeout = std::min<std::chrono::milliseconds>(timeout, std::chrono::seconds(o.connect_timeout_s));
  if (auto remaining = ctx.Remaining()) {
    timeout = std::min(timeout, std::chrono::ceil<std::chrono::milliseconds>(*remaining));
  }
  const auto deadline = base::Clock::now() + timeout;
  // This option takes whole seconds, so 1201 ms becomes (1201 + 999) / 1000 = 2, and never less
  // than 1. The loop below enforces the exact deadline.
  unsigned connect_timeout = static_cast<unsigned>(std::max<int64_t>(1, (timeout.count() + 999) / 1000));
  mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &connect_timeout);
  // Must be set before the first _start call, which needs the handle in non-blocking mode.
  mysql_options(m, MYSQL_OPT_NONBLOCK, nullptr);
  if (o.read_timeout_s > 0) mysql_options(m, MYSQL_OPT_READ_TIMEOUT, &o.read_timeout_s);
  if (o.write_timeout_s > 0) mysql_options(m, MYSQL_OPT_WRITE_TIMEOUT, &o.write_timeout_s);
  if (o.compress) mysql_options(m, MYSQL_OPT_COMPRESS, nullptr);
  if (o.cleartext_passwords) mysql_options(m, MYSQL_ENABLE_CLEARTEXT_PLUGIN, &yes);
  if (o.max_allowed_packet > 0) mysql_options(m, MYSQL_OPT_MAX_ALLOWED_PACKET, &o.max_allowed_packet);
  for (const auto& [key, value] : o.attributes) {
    mysql_optionsv(m, MYSQL_OPT_CONNECT_ATTR_ADD, key.c_str(), value.c_str());
  }
  switch (o.tls) {
    case TlsMode::kClientDefault:
      break;
    case TlsMode::kOff:
      mysql_options(m, MYSQL_OPT_SSL_ENFORCE, &no);
      mysql_options(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &no);
      break;
    case TlsMode::kPreferred:
    case TlsMode::kSkipVerify:
      // With TLS asked for but no certificate check, the client falls back to a plain connection when
      // the server offers no TLS; skip-verify refuses that below.
      mysql_options(m, MYSQL_OPT_SSL_ENFORCE, &yes);
      mysql_options(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &no);
      break;
    case TlsMode::kVerify:
      mysql_options(m, MYSQL_OPT_SSL_ENFORCE, &yes);
      mysql_options(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &yes);
      break;
  }

  unsigned long flags = o.client_found_rows ? CLIENT_FOUND_ROWS : 0;  // never CLIENT_MULTI_STATEMENTS
  // The client library customarily reads "localhost" as the local socket; the protocol option set
  // above keeps it on TCP for a tcp configuration.
  const char* host = o.unix_socket ? "localhost" : (o.host.empty() ? "localhost" : o.host.c_str());
  MYSQL* connected = nullptr;
  // Returns 0 when the attempt has finished, well or badly, or else a mask of the events the
  // client waits for.
  int status = mysql_real_connect_start(&connected, m, host, o.user.c_str(), o.password.c_str(),
                                        o.database.empty() ? nullptr : o.database.c_str(), o.unix_socket ? 0 : o.port,
                                        o.unix_socket ? o.socket.c_str() : nullptr, flags);
  // The handshake step by step: wait for the socket, the client's own timer, the context or the deadline,
  // whichever comes first (the context is looked at every few milliseconds).
  constexpr auto kSlice = std::chrono::milliseconds(20);
  // The maximum time point means that no client timer is running.
  auto client_timer = base::Clock::time_point::max();
  while (status != 0) {
    if (auto err = ctx.Err()) return CloseWithError(m, *err);
    const auto now = base::Clock::now();
    if (now >= deadline) {
      return CloseWithError(
          m, base::Errorf("timeout expired: the server did not answer within {} ms", timeout.count()));
    }
    // Started once per wait and kept across the 20 ms slices; restarting it each round would keep
    // it from ever expiring.
    if ((status & MYSQL_WAIT_TIMEOUT) != 0 && client_timer == base::Clock::time_point::max()) {
      client_timer = now + std::chrono::milliseconds(mysql_get_timeout_value_ms(m));
    }
    // Rounded up, so that a last fraction of a millisecond doesn't become a zero wait and a busy
    // loop.
    auto wait = std::min({std::chrono::ceil<std::chrono::milliseconds>(deadline - now),
                          std::chrono::duration_cast<std::chrono::milliseconds>(kSlice)});
    if (client_timer != base::Clock::time_point::max()) {
      wait = std::min(wait, std::max(std::chrono::milliseconds(0),
                                     std::chrono::ceil<std::chrono::milliseconds>(client_timer - now)));
    }
    // Asked for anew each round, so that poll follows the socket the client is using at that
    // moment.
    pollfd pfd{static_cast<int>(mysql_get_socket(m)), 0, 0};
    if ((status & MYSQL_WAIT_READ) != 0) pfd.events |= POLLIN;
    if ((status & MYSQL_WAIT_WRITE) != 0) pfd.events |= POLLOUT;
    if ((status & MYSQL_WAIT_EXCEPT) != 0) pfd.events |= POLLPRI;
    // Without a valid socket poll gets no entries and just sleeps for the slice. An interrupted
    // call counts as no event, and the next round checks context and deadline again.
    int n = ::poll(&pfd, pfd.fd >= 0 ? 1 : 0, static_cast<int>(wait.count()));
    if (n < 0 && errno != EINTR) return CloseWithError(m, base::Errorf("poll: {}", std::strerror(errno)));
    int ready = 0;
    if (n > 0) {
      // A hang-up or socket error counts as both readable and writable, so the client goes on,
      // hits the failure itself and reports it. The mask below then drops events it didn't ask
      // for.
      if ((pfd.revents & (POLLIN | POLLHUP | POLLERR)) != 0) ready |= MYSQL_WAIT_READ;
      if ((pfd.revents & (POLLOUT | POLLHUP | POLLERR)) != 0) ready |= MYSQL_WAIT_WRITE;
      if ((pfd.revents & POLLPRI) != 0) ready |= MYSQL_WAIT_EXCEPT;
      ready &= status;
    }
    // The timer is reported only when no socket event arrived, so data that comes in at the last
    // moment still counts.
    if (ready == 0 && client_timer != base::Clock::time_point::max() && base::Clock::now() >= client_timer) {
      ready = MYSQL_WAIT_TIMEOUT;
    }
    if (ready == 0) continue;
    // The wait is over; the next status may ask for a new timer with another length.
    client_timer = base::Clock::time_point::max();
    status = mysql_real_connect_cont(&connected, m, ready);
  }
  if (connected == nullptr) return CloseWithError(m, ErrorOf(m));
  // No cipher means the session is plain. Both modes that require TLS must fail then, while
  // preferred accepts it.
  if ((o.tls == TlsMode::kSkipVerify || o.tls == TlsMode::kVerify) && mysql_get_ssl_cipher(m) == nullptr) {
    return CloseWithError(m, base::Error("TLS requested but server does not support TLS"));
  }

  // The first name the server accepts wins, and if all fail the last error is returned. This must
  // come before the steps below, which use the connection's current character set for SET NAMES
  // and for escaping.
  if (!o.charsets.empty()) {
    base::Error last;
    bool set = false;
    for (const auto& name : o.charsets) {
      if (mysql_set_character_set(m, name.c_str()) == 0) {
        set = true;
        break;
      }
      last = ErrorOf(m);
    }
    if (!set) return CloseWithError(m, last);
  }

  std::string setup;
  if (!o.collation.empty()) {
    setup = fmt::format("SET NAMES {} COLLATE {}", mysql_character_set_name(m), o.collation);
    if (mysql_real_query(m, setup.data(), setup.size()) != 0) return CloseWithError(m, ErrorOf(m));
  }
  if (!o.session_variables.empty()) {
    auto quote = [m](std::string_view text) {
      // Escaping can double each byte and adds a terminator, and two quotes surround it: 2n + 3.
      // For a'b that is 9 bytes; the escaped text takes 4, so the resize to 5 keeps the opening
      // quote and the text, and drops the terminator.
      std::string out(text.size() * 2 + 3, '\0');
      out[0] = '\'';
      unsigned long n = mysql_real_escape_string(m, out.data() + 1, text.data(), text.size());
      out.resize(n + 1);
      out.push_back('\'');
      return out;
    };
    // All variables go into one statement and one round trip, for example SET autocommit=1,
    // sql_mode='A,B'. If the server refuses it, the connection is closed.
    setup = "SET ";
    for (size_t i = 0; i < o.session_variables.size(); ++i) {
      if (i > 0) setup += ", ";
      setup += o.session_variables[i].first;
      setup += '=';
      setup += SessionValueSql(o.session_variables[i].second, quote);
    }
    if (mysql_real_query(m, setup.data(), setup.size()) != 0) return CloseWithError(m, ErrorOf(m));
  }
  return m;
}

}  // namespace talvin::db::mysql_internal
