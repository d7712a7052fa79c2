/*
 * Builds the handlers that answer requests no embedded file serves: a plain 404, or the analytics
 * relay bound to an app.
 */
#include "shell/fallback.hpp"

#include <memory>

#include "app/app.hpp"
#include "services/analytics_relay.hpp"
#include "services/endpoints.hpp"

namespace talvin::shell {

FallbackResponse NotFoundFallback(const FallbackRequest& request) {
  FallbackResponse response;
  response.status = 404;
  response.body = "not found: " + request.path;
  return response;
}

FallbackHandler AnalyticsRelayFallback(app::App& app) {
  services::AnalyticsRelayOptions options;
  options.host = services::AnalyticsHost();
  options.opted_out = [&app] { return app.AnalyticsOptedOut(); };
  // Copies of a std::function copy the lambda, so the shared_ptr keeps them all on one relay.
  auto relay = std::make_shared<services::AnalyticsRelay>(std::move(options));
  return [relay](const FallbackRequest& request) { return relay->Handle(request); };
}

}  // namespace talvin::shell
