#include "db/connection_strings.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>
#include <libpq-fe.h>

#include "base/strings.hpp"

namespace talvin::db {
namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Every byte but the unreserved ones as "%XX".
std::string PercentEncode(std::string_view s) {
  std::string out;
  out.reserve(s.size() * 3);
  for (char c : s) {
    if (IsAlnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(c);
    } else {
      const auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kUpperHex[b >> 4]);
      out.push_back(kUpperHex[b & 0xF]);
    }
  }
  return out;
}

// "%XX" decoding; nullopt for a "%" without two hexadecimal digits. "+" stays a plus sign.
std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size() || base::HexDigitValue(s[i + 1]) < 0 || base::HexDigitValue(s[i + 2]) < 0) return std::nullopt;
    out.push_back(static_cast<char>(base::HexDigitValue(s[i + 1]) * 16 + base::HexDigitValue(s[i + 2])));
    i += 2;
  }
  return out;
}

// ":digits" or nothing.
bool IsOptionalPort(std::string_view s) {
  if (s.empty()) return true;
  if (s[0] != ':') return false;
  for (char c : s.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool IsUserinfoByte(char c) {
  return IsAlnum(c) || std::string_view("-._:~!$&'()*+,;=%@").find(c) != std::string_view::npos;
}

bool IsHostByte(char c) {
  return IsAlnum(c) || static_cast<unsigned char>(c) >= 0x80 ||
         std::string_view("-_.~!$&'()*+,;=:[]<>\"%").find(c) != std::string_view::npos;
}

bool HasControlByte(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// A scheme: a letter, then letters, digits, "+", "-" or ".".
bool IsScheme(std::string_view s) {
  if (s.empty() || !((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'))) return false;
  for (char c : s) {
    if (!IsAlnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// The settings libpq reads in a connection string (keyword to value, unset ones left out); nullopt when
// it cannot read it.
std::optional<std::map<std::string, std::string>> ReadConninfo(const std::string& conn_string) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(conn_string.c_str(), &error);
  PQfreemem(error);
  if (options == nullptr) return std::nullopt;
  std::map<std::string, std::string> set;
  for (const PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    if (o->val != nullptr) set.emplace(o->keyword, o->val);
  }
  PQconninfoFree(options);
  return set;
}

}  // namespace

std::string buildPostgresDSN(const ConnectionParams& conn, const std::string& password) {
  std::string user_part;
  if (!conn.username.empty()) {
    user_part = password.empty() ? PercentEncode(conn.username) + "@"
                                 : PercentEncode(conn.username) + ":" + PercentEncode(password) + "@";
  }
  const int64_t port = conn.port == 0 ? 5432 : conn.port;
  // Host and database are encoded like the credentials: a "/", "?", "#", "," or "%" in them would otherwise
  // end the field early or add settings of its own ("db?sslmode=disable" turning TLS off).
  return fmt::format("postgresql://{}{}:{}/{}?sslmode=prefer", user_part, PercentEncode(conn.host), port,
                     PercentEncode(conn.database));
}

std::string ensureSSLMode(const std::string& conn_string) {
  if (conn_string.find("sslmode=") != std::string::npos) return conn_string;
  std::string with;
  if (conn_string.find("://") == std::string::npos) {
    with = conn_string + " sslmode=prefer";
  } else if (conn_string.find('?') == std::string::npos) {
    with = conn_string + "?sslmode=prefer";
  } else {
    with = conn_string + "&sslmode=prefer";
  }
  // The addition may not change any other setting: a value ending in a backslash would take it in, and a
  // key=value string holding "://" (in a password, say) would get it glued to its last value. Such a string
  // is used as given; libpq's own default is "prefer" too.
  const auto before = ReadConninfo(conn_string);
  if (!before) return with;  // libpq names the fault in the string as typed either way
  auto after = ReadConninfo(with);
  if (!after || after->erase("sslmode") != 1 || *after != *before) return conn_string;
  return with;
}

std::string buildMySQLDSN(const ConnectionParams& conn, const std::string& password) {
  std::string user_part;
  if (!conn.username.empty()) {
    user_part = password.empty() ? conn.username + "@" : conn.username + ":" + password + "@";
  }
  const int64_t port = conn.port == 0 ? 3306 : conn.port;
  return fmt::format("{}tcp({}:{})/{}?tls=preferred&parseTime=true", user_part, conn.host, port, conn.database);
}

MySQLConfig MySQLConfigFromFields(const ConnectionParams& conn, const std::string& password) {
  MySQLConfig config;
  if (!conn.username.empty()) {
    config.user = conn.username;
    config.password = password;
  }
  config.net = "tcp";
  config.host = conn.host;
  const int64_t port = conn.port == 0 ? 3306 : conn.port;
  // Out of range stays out of range, so the client names the fault.
  config.port = static_cast<int>(std::clamp<int64_t>(port, -1, 65536));
  config.database = conn.database;
  config.tls = "preferred";
  config.parse_time = true;
  return config;
}

std::optional<MySQLURLParts> ParseMySQLURL(std::string_view url) {
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || !IsScheme(url.substr(0, scheme_end))) return std::nullopt;

  std::string_view rest = url.substr(scheme_end + 3);
  const size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    if (!PercentDecode(rest.substr(hash + 1))) return std::nullopt;
    rest = rest.substr(0, hash);
  }
  if (HasControlByte(rest)) return std::nullopt;

  MySQLURLParts parts;
  // The query starts at the first "?", wherever it stands (a "?" in a password must be written "%3F").
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    parts.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  const size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);

  std::string_view host_port = authority;
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    host_port = authority.substr(at + 1);
    for (char c : userinfo) {
      if (!IsUserinfoByte(c)) return std::nullopt;
    }
    const size_t colon = userinfo.find(':');
    auto user = PercentDecode(userinfo.substr(0, colon));
    if (!user) return std::nullopt;
    parts.username = std::move(*user);
    if (colon != std::string_view::npos) {
      auto password = PercentDecode(userinfo.substr(colon + 1));
      if (!password) return std::nullopt;
      parts.has_password = true;
      parts.password = std::move(*password);
    }
  }

  // Host and port: "[v6]:port" or "name:port", the port optional.
  std::string_view host = host_port;
  std::string_view port;
  if (host_port.starts_with("[")) {
    const size_t close = host_port.rfind(']');
    if (close == std::string_view::npos || !IsOptionalPort(host_port.substr(close + 1))) return std::nullopt;
    host = host_port.substr(1, close - 1);
    if (close + 1 < host_port.size()) port = host_port.substr(close + 2);
  } else if (const size_t colon = host_port.rfind(':'); colon != std::string_view::npos) {
    if (!IsOptionalPort(host_port.substr(colon))) return std::nullopt;
    host = host_port.substr(0, colon);
    port = host_port.substr(colon + 1);
  }
  for (char c : host) {
    if (!IsHostByte(c)) return std::nullopt;
  }
  auto decoded_host = PercentDecode(host);
  if (!decoded_host) return std::nullopt;
  parts.host = std::move(*decoded_host);
  parts.port = port.empty() ? "3306" : std::string(port);

  auto decoded_path = PercentDecode(path);
  if (!decoded_path) return std::nullopt;
  std::string_view database = *decoded_path;
  if (database.starts_with("/")) database.remove_prefix(1);
  parts.database = std::string(database);
  return parts;
}

std::string mysqlURLToDSN(const std::string& conn_string) {
  if (conn_string.find("://") == std::string::npos) return conn_string;
  auto parts = ParseMySQLURL(conn_string);
  if (!parts) return conn_string;
  std::string user_part;
  if (parts->has_password) {
    user_part = parts->username + ":" + parts->password + "@";
  } else if (!parts->username.empty()) {
    user_part = parts->username + "@";
  }
  std::string dsn =
      fmt::format("{}tcp({}:{})/{}?parseTime=true", user_part, parts->host, parts->port, parts->database);
  if (!parts->raw_query.empty()) dsn += "&" + parts->raw_query;
  return dsn;
}

}  // namespace talvin::db
