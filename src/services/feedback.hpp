// The user's feedback, posted to the vendor's feedback endpoint as one JSON object with five text members
// in this order: category, message, platform, userId, version.
//
// Stateless; any thread.
#pragma once

#include <string>

#include "base/result.hpp"

namespace talvin::services {

struct Feedback {
  std::string category;
  std::string message;
  std::string platform;  // the platform the shell reports ("linux", "darwin")
  std::string user_id;   // the installation identifier, or "unknown"
  std::string version;   // the program's version text ("v0.2.1")
};

// The request body.
std::string FeedbackBody(const Feedback& feedback);

// POSTs the body to `base_url` + "/feedback" with "Content-Type: application/json" and no other header of
// ours, within 15 seconds for the whole exchange, following redirects; the answer's body is never read.
// Errors: "build request: ..." (no address configured, or one that cannot be used), "send feedback: ..."
// (transport failure, including the time limit), "server returned HTTP %d" (a final status of 300 or more).
// The final status on success.
base::Result<int> PostFeedback(const std::string& base_url, const Feedback& feedback);

}  // namespace talvin::services
