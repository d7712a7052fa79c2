// ParseMySQLDSN: the MySQL client's data source name form, parsed into MySQLConfig.
//
//   [user[:password]@][net[(addr)]]/dbname[?param1=value1&paramN=valueN]
//
// The last "/" separates the database name, so a password or a socket path may hold slashes; the last "@"
// before it ends the password, so a password may hold "@", ":", "(", ")", "?" and blanks.
#include <charconv>
#include <string>
#include <string_view>

#include "base/format.hpp"
#include "base/strings.hpp"
#include "db/mysql/mysql_adapter.hpp"
#include "db/mysql/mysql_options.hpp"

namespace talvin::db {
namespace {

// Percent-decoding; `plus_is_space` for query values, where "+" stands for a blank.
base::Result<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both lookaheads are bounds-checked, so a "%" or "%4" that ends the text yields -1 and the
      // error below rather than a read past the end.
      int hi = i + 1 < s.size() ? base::HexDigitValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? base::HexDigitValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        return base::Errorf("invalid URL escape {}", base::Quote(s.substr(i, std::min<size_t>(3, s.size() - i))));
      }
      // "%2F" gives 2 * 16 + 15 = 47, a slash. The caller splits before it decodes, so this is how
      // a database name can hold one.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// "host:port", "[v6]:port", "host" (port 3306) or ":port" (this machine).
base::Status ParseTcpAddress(std::string_view addr, MySQLConfig& cfg) {
  std::string_view host = addr;
  std::string_view port;
  if (!addr.empty() && addr.front() == '[') {
    size_t close = addr.find(']');
    if (close == std::string_view::npos) return base::Errorf("invalid DSN: invalid address {}", base::Quote(addr));
    // For "[::1]:3307" the bracket closes at index 4, so the host is the three characters "::1"
    // and the rest is ":3307".
    host = addr.substr(1, close - 1);
    std::string_view rest = addr.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return base::Errorf("invalid DSN: invalid address {}", base::Quote(addr));
      port = rest.substr(1);
    }
  } else if (size_t colon = addr.rfind(':'); colon != std::string_view::npos) {
    // The last colon splits off the port; a colon still left in the host, as in "::1:3306", means
    // a bare IPv6 address whose port can't be told apart.
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) {
      return base::Errorf("invalid DSN: invalid address {} (an IPv6 address needs brackets)", base::Quote(addr));
    }
  }
  cfg.host = std::string(host);
  cfg.port = 3306;
  // The second test catches a trailing colon: "db1" keeps 3306, while "db1:" reaches from_chars
  // with no digits and is refused.
  if (!port.empty() || addr.ends_with(':')) {
    int value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The end check refuses trailing text such as "33x". Port 0 passes here and becomes 3306 in
    // ResolveOptions.
    if (ec != std::errc() || end != port.data() + port.size() || value < 0 || value > 65535) {
      return base::Errorf("invalid DSN: invalid port in address {}", base::Quote(addr));
    }
    cfg.port = value;
  }
  return base::Ok();
}

// Reads the pairs from left to right. tls and parseTime go to their own fields, where a repeated
// one overwrites the earlier; other keys are appended in order, duplicates included, and are
// checked later by ResolveOptions. Values are decoded, keys are taken as written.
base::Status ParseParams(std::string_view query, MySQLConfig& cfg) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    size_t eq = pair.find('=');
    if (eq == std::string_view::npos) continue;  // a bare word carries no value
    std::string_view key = pair.substr(0, eq);
    auto value = Unescape(pair.substr(eq + 1), /*plus_is_space=*/true);
    if (!value) return base::Wrap(fmt::format("invalid DSN: parameter {}", key), value.error());
    if (key == "tls") {
      cfg.tls = mysql_internal::NormalizeTls(*value);
    } else if (key == "parseTime") {
      auto flag = mysql_internal::ReadBool(*value);
      if (!flag) return flag.error();
      cfg.parse_time = *flag;
    } else {
      cfg.params.emplace_back(std::string(key), std::move(*value));
    }
  }
  return base::Ok();
}

}  // namespace

// Cuts from the outside in. With "bob:x/y@z@tcp(db1:3307)/shop?tls=true" the last slash splits off
// "shop?tls=true", the last "@" before it leaves "bob:x/y@z" and "tcp(db1:3307)", and the first
// colon parts user from password. An empty name returns the default configuration.
base::Result<MySQLConfig> ParseMySQLDSN(std::string_view dsn) {
  MySQLConfig cfg;
  if (dsn.empty()) return cfg;
  size_t slash = dsn.rfind('/');
  if (slash == std::string_view::npos) {
    return base::Error("invalid DSN: missing the slash separating the database name");
  }

  std::string_view left = dsn.substr(0, slash);
  std::string_view net_part = left;
  if (size_t at = left.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = left.substr(0, at);
    // The first colon counts, so a password may hold colons but a user name can't. Neither is
    // percent-decoded.
    size_t colon = userinfo.find(':');
    cfg.user = std::string(userinfo.substr(0, colon));
    if (colon != std::string_view::npos) cfg.password = std::string(userinfo.substr(colon + 1));
    net_part = left.substr(at + 1);
  }

  std::string_view net = net_part;
  std::string_view addr;
  bool has_addr = false;
  if (size_t open = net_part.find('('); open != std::string_view::npos) {
    if (!net_part.ends_with(')')) {
      // A raw slash in a parameter value becomes the last slash: "tcp(db1)/shop?x=a/b" leaves
      // "tcp(db1)/shop?x=a" here, which has a bracket but doesn't end in one. Hence the hint about
      // escaping.
      if (net_part.find(')', open) != std::string_view::npos) {
        return base::Error("invalid DSN: did you forget to escape a param value?");
      }
      return base::Error("invalid DSN: network address not terminated (missing closing brace)");
    }
    net = net_part.substr(0, open);
    // In "tcp(db1:3307)" the size is 13 and the bracket is at 3, so 13 - 3 - 2 = 8 characters
    // remain: "db1:3307".
    addr = net_part.substr(open + 1, net_part.size() - open - 2);
    has_addr = true;
  }

  if (net.empty() || net == "tcp") {
    cfg.net = "tcp";
    if (has_addr) {
      if (auto st = ParseTcpAddress(addr, cfg); !st) return st.error();
    }
  } else if (net == "unix") {
    cfg.net = "unix";
    cfg.host.clear();
    cfg.socket = has_addr ? std::string(addr) : "/tmp/mysql.sock";
  } else {
    return base::Errorf("invalid DSN: unknown network {}", base::Quote(net));
  }

  std::string_view rest = dsn.substr(slash + 1);
  size_t question = rest.find('?');
  auto db = Unescape(rest.substr(0, question), /*plus_is_space=*/false);
  if (!db) return base::Wrap(fmt::format("invalid dbname {}", base::Quote(rest.substr(0, question))), db.error());
  cfg.database = std::move(*db);
  if (question != std::string_view::npos) {
    if (auto st = ParseParams(rest.substr(question + 1), cfg); !st) return st.error();
  }
  return cfg;
}

}  // namespace talvin::db
