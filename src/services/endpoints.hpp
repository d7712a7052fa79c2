// The addresses of the outside services, fixed when the program is built (CMake cache variables
// TALVIN_FEEDBACK_BASE_URL, TALVIN_ANALYTICS_HOST, TALVIN_SENTRY_DSN; empty means that service is off).
//
// An environment variable of the same name, when set and not empty, replaces the built value when the
// program starts. The tests use it to point a built program at servers of their own on loopback ports
// chosen at run time; nothing else needs it.
//
// Stateless; any thread.
#pragma once

#include <string>

namespace talvin::services {

// The vendor's API base; feedback goes to this plus "/feedback".
std::string FeedbackBaseURL();
// The analytics ingestion host (scheme and host, no path) the relay forwards to.
std::string AnalyticsHost();
// The crash-report DSN of the backend. Never logged or shown.
std::string CrashReportDSN();

}  // namespace talvin::services
