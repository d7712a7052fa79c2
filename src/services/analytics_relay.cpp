/*
 * Forwards a page's analytics events to the configured host and turns the answer into a page
 * response. Handle first refuses what it won't relay, then builds a fresh outgoing request, sends
 * it and copies back a chosen part of the answer. Both directions work from allow lists, so a
 * header not named in the code is dropped.
 */
#include "services/analytics_relay.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "base/strings.hpp"
#include "services/http_client.hpp"

namespace talvin::services {

namespace {

PageResponse Text(int status, std::string text) {
  PageResponse r;
  r.status = status;
  r.body = std::move(text);
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  return r;
}

// A query text curl may put in a request line as it is: no space, no control character, no fragment.
bool QueryUsable(std::string_view query) {
  // The cast matters where char is signed: byte 0xC3 would be -61 there and be refused as if it
  // were a control character.
  return std::none_of(query.begin(), query.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f || c == '#';
  });
}

}  // namespace

AnalyticsRelay::AnalyticsRelay(AnalyticsRelayOptions options) : options_(std::move(options)) {
  while (!options_.host.empty() && options_.host.back() == '/') options_.host.pop_back();
}

bool AnalyticsRelay::IsIngestionPath(std::string_view path) {
  return std::find(kIngestionPaths.begin(), kIngestionPaths.end(), path) != kIngestionPaths.end();
}

PageResponse AnalyticsRelay::Handle(const PageRequest& request) const {
  // Checked before configuration and opt-out, so an unknown path gets the same 404 whatever the
  // settings.
  if ((request.method != "GET" && request.method != "POST") || !IsIngestionPath(request.path) ||
      !QueryUsable(request.query)) {
    return Text(404, "not found\n");
  }
  if (options_.host.empty()) return Text(404, "analytics are not configured in this build\n");
  if (options_.opted_out && options_.opted_out()) return Text(403, "analytics are turned off\n");

  HttpRequest out;
  out.method = request.method;
  out.url = options_.host + request.path;
  if (!request.query.empty()) out.url += "?" + request.query;
  out.timeout = options_.timeout;
  out.follow_redirects = false;
  out.body = request.body;
  for (const auto& [name, value] : request.headers) {
    if (base::EqualsIgnoringAsciiCase(name, "Content-Type") && !value.empty()) {
      out.headers.emplace_back("Content-Type", value);
      // Only the first non-empty Content-Type is taken, so the outgoing request never carries two.
      break;
    }
  }
  if (auto st = CheckWebAddress(out.url); !st) return Text(502, "proxy error\n");
  auto answer = Send(out);
  // Only a failed exchange ends here; an answer with status 500, say, goes on below and keeps its
  // status.
  if (!answer) {
    base::Logf("[posthog proxy] error: {}", answer.error());
    return Text(502, "proxy error\n");
  }

  PageResponse response;
  response.status = answer->status;
  response.content_type.clear();
  for (const auto& [name, value] : answer->headers) {
    if (base::EqualsIgnoringAsciiCase(name, "Content-Type")) {
      response.content_type = value;
      continue;
    }
    for (std::string_view allowed : kAnswerHeaders) {
      if (base::EqualsIgnoringAsciiCase(name, allowed)) response.headers.emplace_back(std::string(allowed), value);
    }
  }
  if (response.content_type.empty()) response.content_type = "application/octet-stream";
  response.body = std::move(answer->body);
  return response;
}

}  // namespace talvin::services
