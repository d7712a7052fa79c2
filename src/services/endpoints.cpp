/*
 * Picks the address of each outside service at every call: the environment is read first, and the
 * text built in through the macros is the fallback.
 */
#include "services/endpoints.hpp"

#include <cstdlib>

#ifndef TALVIN_FEEDBACK_BASE_URL
#define TALVIN_FEEDBACK_BASE_URL ""
#endif
#ifndef TALVIN_ANALYTICS_HOST
#define TALVIN_ANALYTICS_HOST ""
#endif
#ifndef TALVIN_SENTRY_DSN
#define TALVIN_SENTRY_DSN ""
#endif

namespace talvin::services {

namespace {

std::string Setting(const char* env_name, const char* built) {
  const char* env = std::getenv(env_name);
  // A variable set to empty text counts as unset, so it cannot switch off a service whose address
  // was built in.
  return env != nullptr && *env != '\0' ? env : built;
}

}  // namespace

std::string FeedbackBaseURL() { return Setting("TALVIN_FEEDBACK_BASE_URL", TALVIN_FEEDBACK_BASE_URL); }
std::string AnalyticsHost() { return Setting("TALVIN_ANALYTICS_HOST", TALVIN_ANALYTICS_HOST); }
std::string CrashReportDSN() { return Setting("TALVIN_SENTRY_DSN", TALVIN_SENTRY_DSN); }

}  // namespace talvin::services
