// The analytics relay: the page's analytics client (posthog-js) sends its requests to the page's own
// origin, and the shells hand every request that names no embedded file to this handler, which forwards
// the analytics client's event ingestion to the analytics host and copies the answer back.
//
// It forwards only what the analytics client needs:
// - the ingestion paths in kIngestionPaths, with GET or POST; anything else gets 404 and reaches no one;
// - nothing at all while no analytics host is configured (404) or while the user has opted out (403);
// - of the request's headers only Content-Type; the path and the query text as received, and the body;
// - of the answer's headers only those in kAnswerHeaders: never Set-Cookie, never CORS headers (the page
//   is same-origin; no Access-Control-* header is sent, upstream's included).
// A transport failure, including the 15-second limit, logs "[posthog proxy] error: %v" and answers 502
// "proxy error\n"; upstream statuses pass through unchanged. Redirects are passed back, not followed.
//
// Immutable after construction; Handle may run on many threads at once.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "services/page_request.hpp"

namespace talvin::services {

// The paths posthog-js sends events to: "/e/" (its default capture endpoint, also for batches), "/i/v0/e/"
// (the newer capture endpoint it uses when configured for it) and "/batch/" (batched capture). Feature
// flags, remote configuration, session recordings, surveys, logs and scripts are not relayed: the page
// turns those off.
inline constexpr std::array<std::string_view, 3> kIngestionPaths = {"/e/", "/i/v0/e/", "/batch/"};

// Answer headers copied back from the analytics host (Content-Type travels on its own).
inline constexpr std::array<std::string_view, 4> kAnswerHeaders = {"Content-Encoding", "Cache-Control",
                                                                   "Retry-After", "Vary"};

struct AnalyticsRelayOptions {
  std::string host;  // scheme and host of the ingestion service, no path; empty: the relay forwards nothing
  // Asked for every request: true while the user has opted out of analytics. May block briefly (until
  // the application has read the user's choice). Empty: never opted out.
  std::function<bool()> opted_out;
  std::chrono::milliseconds timeout{15000};
};

class AnalyticsRelay {
 public:
  explicit AnalyticsRelay(AnalyticsRelayOptions options);

  PageResponse Handle(const PageRequest& request) const;

  // Whether `path` is one of the ingestion paths.
  static bool IsIngestionPath(std::string_view path);

 private:
  AnalyticsRelayOptions options_;
};

}  // namespace talvin::services
