// Feedback and the analytics opt-out: the bound operations that reach the vendor's services.
#include "app/app.hpp"
#include "base/format.hpp"
#include "base/log.hpp"
#include "services/endpoints.hpp"
#include "services/feedback.hpp"
#include "user/identity.hpp"

namespace talvin::app {

namespace {

// Serves both as the filter for GetSettings and as the stored name; changing it would leave
// choices already saved unread.
constexpr char kAnalyticsOptOutSetting[] = "analytics.optedOut";

}  // namespace

base::Status App::SubmitFeedback(const std::string& message, const std::string& category) {
  base::Logf("[App] SubmitFeedback: category={} len={}", base::Quote(category), message.size());
  WaitUntilStarted();
  // A failure here does not stop the feedback: it is sent with the user id "unknown".
  auto id = user::GetOrCreateUserID();
  services::Feedback feedback;
  feedback.category = category;
  feedback.message = message;
  feedback.platform = ctx != nullptr ? ctx->Platform() : HeadlessShell().Platform();
  feedback.user_id = id ? *id : "unknown";
  feedback.version = Version;
  auto status = services::PostFeedback(services::FeedbackBaseURL(), feedback);
  if (!status) {
    base::Logf("[App] SubmitFeedback: {}", status.error());
    return status.error();
  }
  base::Logf("[App] SubmitFeedback: sent OK (status {})", *status);
  return base::Ok();
}

// Needs localDB to be set, as it is used without a check. When the read fails, the flag keeps the
// value it had.
void App::LoadAnalyticsOptOut() {
  auto stored = localDB->GetSettings(kAnalyticsOptOutSetting);
  if (!stored) {
    base::Logf("[App] startup: cannot read the analytics choice: {}", stored.error());
    return;
  }
  auto it = stored->find(kAnalyticsOptOutSetting);
  // Only the exact text "true" opts out; a missing row or any other text counts as not opted out.
  analytics_opted_out_ = it != stored->end() && it->second == "true";
  if (analytics_opted_out_) base::Logf("[App] startup: analytics opted out: the relay forwards nothing");
}

base::Status App::SetAnalyticsOptOut(bool opted_out) {
  base::Logf("[App] SetAnalyticsOptOut: {}", opted_out);
  // Waiting first keeps the load at startup, which writes the same flag, from overwriting the new
  // choice.
  WaitUntilStarted();
  analytics_opted_out_ = opted_out;  // at once, also when it cannot be stored
  if (!localDB) return base::Error(kNoLocalDB);
  if (auto st = localDB->PutSettings({{kAnalyticsOptOutSetting, std::string(opted_out ? "true" : "false")}}); !st) {
    base::Logf("[App] SetAnalyticsOptOut: {}", st.error());
    return base::Wrap("save the analytics choice", st.error());
  }
  return base::Ok();
}

// Waits so that the answer reflects the stored choice and not the flag's value before startup has
// read it.
bool App::AnalyticsOptedOut() {
  WaitUntilStarted();
  return analytics_opted_out_;
}

}  // namespace talvin::app
