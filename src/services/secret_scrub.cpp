#include "services/secret_scrub.hpp"

#include <regex>

#include "db/sql_text.hpp"

namespace talvin::services {

namespace {

struct Rule {
  std::regex pattern;
  const char* replacement;
};

const std::vector<Rule>& Rules() {
  static const std::vector<Rule> rules = [] {
    const auto icase = std::regex::ECMAScript | std::regex::icase;
    std::vector<Rule> r;
    // scheme://user:password@host (PostgreSQL and MySQL URIs, web addresses)
    r.push_back({std::regex(R"(([a-z][a-z0-9+.\-]*://[^\s:/@]*):[^\s@/]*@)", icase), "$1:xxxxx@"});
    // user:password@tcp(host:port)/db (the MySQL client's data source names)
    r.push_back({std::regex(R"(([^\s:/@]+):[^\s@]*@(tcp|unix)\()", icase), "$1:xxxxx@$2("});
    // password=..., token: ..., api_key='...', "apiKey":"..." (libpq key=value strings, settings, JSON)
    const std::string key =
        R"(((?:password|passwd|pwd|secret|token|api[_\-]?key|apikey|access[_\-]?key|private[_\-]?key|sslpassword|)"
        R"(sslkey|authorization|credentials?)["']?\s*[=:]\s*))";
    r.push_back({std::regex(key + R"("[^"]*")", icase), "$1\"xxxxx\""});
    r.push_back({std::regex(key + R"('[^']*')", icase), "$1'xxxxx'"});
    r.push_back({std::regex(key + R"((?:(?:bearer|basic)\s+)?[^\s,;&"'}]+)", icase), "$1xxxxx"});
    r.push_back({std::regex(R"(\b(bearer|basic)\s+[A-Za-z0-9._~+/=\-]+)", icase), "$1 xxxxx"});
    // provider API keys (sk-..., sk-ant-...) and long hexadecimal keys (the installation key)
    r.push_back({std::regex(R"(\bsk-[A-Za-z0-9_\-]{8,})"), "xxxxx"});
    r.push_back({std::regex(R"(\b[0-9a-fA-F]{32,}\b)"), "xxxxx"});
    return r;
  }();
  return rules;
}

}  // namespace

std::string ScrubSecrets(std::string_view text) {
  std::string out = db::MaskSecrets(text);
  for (const Rule& rule : Rules()) out = std::regex_replace(out, rule.pattern, rule.replacement);
  return out;
}

}  // namespace talvin::services
