/*
 * Tells tests where their PostgreSQL and MySQL servers are and whether they can be reached.
 * Coordinates come from environment variables with fixed defaults and are read anew on each call,
 * then put into the connection string forms that clients take. The Require functions probe the
 * address with a plain TCP connect and keep the outcome for the life of the process. A helper also
 * supplies a loopback port for tests of failing connections.
 */
#include "support/servers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include <fmt/format.h>

namespace talvin::testing {
namespace {

// An empty variable counts as unset, so it cannot blank out a default.
std::string Env(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : fallback;
}

int EnvPort(const char* name, int fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  char* end = nullptr;
  long port = std::strtol(v, &end, 10);
  // Accepts only a whole number from 1 to 65535. "5432x" leaves `end` at the x, and "0" and
  // "70000" are out of range, so each of them gives the fallback.
  return (*end == '\0' && port > 0 && port < 65536) ? static_cast<int>(port) : fallback;
}

// A libpq conninfo value in single quotes, with backslash and quote escaped.
std::string ConnInfoValue(const std::string& v) {
  // The quotes keep spaces and empty values intact: it's becomes 'it\'s', and an empty string
  // becomes ''.
  std::string out = "'";
  for (char c : v) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  out += "'";
  return out;
}

// Empty when a TCP connection to host:port opens within a few seconds; otherwise why not.
std::string TryConnect(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* addrs = nullptr;
  int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &addrs);
  if (rc != 0) return fmt::format("cannot resolve {}: {}", host, ::gai_strerror(rc));
  std::string why = "no address";
  // Tries each resolved address in turn, since a name may give both IPv6 and IPv4 ones. The first
  // that connects wins; otherwise the reason reported is that of the last address tried.
  for (addrinfo* a = addrs; a != nullptr; a = a->ai_next) {
    // Non-blocking, so that poll limits the wait to 3 seconds per address instead of the system's
    // much longer connect timeout.
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      why = std::strerror(errno);
      continue;
    }
    rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int ready = ::poll(&p, 1, 3000);
      if (ready == 1) {
        // poll also reports a refused connection as ready, so only SO_ERROR tells success from
        // failure. The code is copied to errno for the shared message below.
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        rc = err == 0 ? 0 : -1;
        errno = err;
      } else {
        if (ready == 0) errno = ETIMEDOUT;
        rc = -1;
      }
    }
    if (rc == 0) {
      ::close(fd);
      ::freeaddrinfo(addrs);
      return "";
    }
    // Read before close, which may overwrite errno.
    why = std::strerror(errno);
    ::close(fd);
  }
  ::freeaddrinfo(addrs);
  return why;
}

::testing::AssertionResult Require(const char* name, const ServerCoordinates& s) {
  static std::mutex mu;
  // Failures are kept too, so a missing server costs one wait and not one per test. A server
  // started after the first probe is therefore not noticed by the same process.
  static std::map<std::string, std::string> answers;  // "host:port" -> empty or the failure
  std::string key = fmt::format("{}:{}", s.host, s.port);
  std::string why;
  {
    // Held during the probe, so tests asking at the same time share one attempt.
    std::lock_guard lock(mu);
    auto it = answers.find(key);
    if (it == answers.end()) it = answers.emplace(key, TryConnect(s.host, s.port)).first;
    why = it->second;
  }
  if (why.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "the test " << name << " server at " << key << " is not reachable (" << why
         << "); start them with scripts/services.sh start";
}

}  // namespace

ServerCoordinates PostgresServer() {
  return {Env("TALVIN_TEST_PG_HOST", "127.0.0.1"), EnvPort("TALVIN_TEST_PG_PORT", 54329),
          Env("TALVIN_TEST_PG_USER", "talvin"), Env("TALVIN_TEST_PG_PASSWORD", "talvin-test"),
          Env("TALVIN_TEST_PG_DATABASE", "chinook")};
}

ServerCoordinates MySQLServer() {
  return {Env("TALVIN_TEST_MYSQL_HOST", "127.0.0.1"), EnvPort("TALVIN_TEST_MYSQL_PORT", 33069),
          Env("TALVIN_TEST_MYSQL_USER", "talvin"), Env("TALVIN_TEST_MYSQL_PASSWORD", "talvin-test"),
          Env("TALVIN_TEST_MYSQL_DATABASE", "chinook")};
}

std::string PostgresConnInfo(const std::string& database) {
  ServerCoordinates s = PostgresServer();
  // An empty `database` selects the configured one, here and in the two functions below. The port
  // is a checked number and needs no quoting.
  return fmt::format("host={} port={} user={} password={} dbname={}", ConnInfoValue(s.host), s.port,
                     ConnInfoValue(s.user), ConnInfoValue(s.password),
                     ConnInfoValue(database.empty() ? s.database : database));
}

std::string PostgresUri(const std::string& database) {
  ServerCoordinates s = PostgresServer();
  // User, password and database are encoded because characters such as '@', ':' or '/' would
  // otherwise be read as separators of the URI.
  return fmt::format("postgresql://{}:{}@{}:{}/{}", PercentEncode(s.user), PercentEncode(s.password), s.host,
                     s.port, PercentEncode(database.empty() ? s.database : database));
}

std::string MySQLDsn(const std::string& database) {
  ServerCoordinates s = MySQLServer();
  // The values go in unchanged, so they must not contain the separators of this form.
  return fmt::format("{}:{}@tcp({}:{})/{}", s.user, s.password, s.host, s.port,
                     database.empty() ? s.database : database);
}

::testing::AssertionResult RequirePostgres() { return Require("PostgreSQL", PostgresServer()); }
::testing::AssertionResult RequireMySQL() { return Require("MariaDB", MySQLServer()); }

// Keeps the unreserved characters of URIs and writes each other byte as '%' and two hex digits:
// '@' is 0x40 and becomes "%40". Text in UTF-8 is encoded byte by byte.
std::string PercentEncode(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that c >> 4 stays within 0 to 15 for bytes above 127; a negative value would
  // index outside kHex.
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Binds to port 0 so that the system picks a free port, reads its number back and closes the
// socket without ever listening on it.
int ClosedLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    // Callers get a port number even on failure, never an error value.
    return 1;
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace talvin::testing
