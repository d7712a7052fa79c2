// The fallback request handler: what a shell does with a request that names no embedded UI file (a GET for
// an unknown path, or any request with another method). Both shells hand such requests over whole (method,
// path, headers, body) and send back whatever the handler answers: the analytics relay
// (services/analytics_relay.hpp), or NotFoundFallback when none is given.
//
// A handler may be called from many threads at once.
#pragma once

#include <functional>

#include "services/page_request.hpp"

namespace talvin::app {
class App;
}

namespace talvin::shell {

using FallbackRequest = services::PageRequest;
using FallbackResponse = services::PageResponse;

using FallbackHandler = std::function<FallbackResponse(const FallbackRequest&)>;

// Answers 404 with a short text naming the path.
FallbackResponse NotFoundFallback(const FallbackRequest& request);

// The analytics relay for `app`'s page: forwards to the configured analytics host unless the user has opted
// out (asked of `app` per request). `app` must outlive the handler's last call.
FallbackHandler AnalyticsRelayFallback(app::App& app);

}  // namespace talvin::shell
