/*
 * Turns a feedback record into JSON and posts it in one blocking exchange. The address is checked
 * first, then Send carries the request, and the status alone decides the result.
 */
#include "services/feedback.hpp"

#include "base/json_writer.hpp"
#include "services/http_client.hpp"

namespace talvin::services {

std::string FeedbackBody(const Feedback& f) {
  base::JsonWriter w;
  w.BeginObject()
      .Member("category", f.category)
      .Member("message", f.message)
      .Member("platform", f.platform)
      .Member("userId", f.user_id)
      .Member("version", f.version)
      .EndObject();
  return w.text();
}

base::Result<int> PostFeedback(const std::string& base_url, const Feedback& feedback) {
  if (base_url.empty()) return base::Error("build request: this build has no feedback address");
  HttpRequest request;
  request.method = "POST";
  request.url = base_url + "/feedback";
  // Send makes the same check, but its failure would come back as "send feedback"; checking here
  // gives an unusable address its own prefix.
  if (auto st = CheckWebAddress(request.url); !st) return base::Wrap("build request", st.error());
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = FeedbackBody(feedback);
  request.timeout = std::chrono::seconds(15);
  request.follow_redirects = true;
  request.read_body = false;
  auto response = Send(request);
  if (!response) return base::Wrap("send feedback", response.error());
  // Redirects are followed, so a 3xx seen here is one curl had nowhere to follow, such as 304.
  if (response->status >= 300) return base::Errorf("server returned HTTP {}", response->status);
  return response->status;
}

}  // namespace talvin::services
