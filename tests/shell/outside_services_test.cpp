// The outside services as the page reaches them: the analytics relay behind both shells (with browser
// mode's Host check and the user's opt-out, kept across restarts) and SubmitFeedback through a bound call,
// against a real analytics host and a real feedback endpoint on loopback.
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "shell/desktop/app_scheme.hpp"
#include "shell/fallback.hpp"
#include "shell/serve_fixture.hpp"
#include "support/recording_server.hpp"

namespace talvin::testing {
namespace {

// Sets an environment variable for the fixture's lifetime.
class ScopedEnv {
 public:
  // Keeps the name as a pointer, so it must outlive the object; the string literals used here do.
  // The old value is copied, because the text getenv points at may change once the variable is
  // set.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    // An unset variable is unset again and not left empty, since getenv tells the two apart.
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Runs the app with both services pointed at recording servers on loopback, so a test can count
// and read what really went out.
class OutsideServicesTest : public ServeTest {
 protected:
  void SetUp() override { Start(); }

  // The options must hold a handler before the server starts, but the relay is built from the app
  // afterwards. The lambda bridges this by reading fallback_ at each request, so assigning it
  // later is enough.
  void Start() {
    auto options = Options();
    options.fallback = [this](const shell::FallbackRequest& r) { return fallback_(r); };
    StartServer(std::move(options));
    fallback_ = shell::AnalyticsRelayFallback(*app_);  // before any request
  }

  // Goes through Start again so that the relay is rebuilt from the current app. The recording
  // servers and the environment stay, so request counts run on across the restart.
  void Restart() {
    StopServer();
    Start();
  }

  // Takes the Host header as an argument so that one connection target can be addressed under
  // different names. The cookie is there to show that the relay does not pass it on.
  httplib::Result PostEvent(const std::string& host_header) {
    return Client().Post("/e/?ver=1.455.2&compression=gzip-js", {{"Host", host_header}, {"Cookie", "a=b"}},
                         "{\"event\":\"app_start\"}", "application/json");
  }

  // Order matters: the servers come before the variables that take their URLs, and members are
  // destroyed in reverse, so the environment is restored while the servers still exist. All of it
  // is in place before SetUp starts the app.
  RecordingServer analytics_;
  RecordingServer feedback_;
  ScopedEnv analytics_env_{"TALVIN_ANALYTICS_HOST", analytics_.url()};
  ScopedEnv feedback_env_{"TALVIN_FEEDBACK_BASE_URL", feedback_.url() + "/v1"};
  shell::FallbackHandler fallback_;
};

// Follows one count through all steps: the analytics host has 1 request after the first post,
// still 1 after the refused ones and the restart, and 2 once the user opts in again.
TEST_F(OutsideServicesTest, RelaysBehindTheHostCheckAndFollowsTheOptOutAcrossRestarts) {
  // The answer carries a cookie and a CORS header on purpose; the checks below expect both to be
  // gone when it reaches the page.
  analytics_.Answer({200, "application/json", {{"Set-Cookie", "ph=1"}, {"Access-Control-Allow-Origin", "*"}}, "{}"});
  auto sent = PostEvent(HostHeader());
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->status, 200);
  EXPECT_FALSE(sent->has_header("Set-Cookie"));
  EXPECT_FALSE(sent->has_header("Access-Control-Allow-Origin"));
  ASSERT_EQ(analytics_.Requests().size(), 1u);
  EXPECT_EQ(analytics_.Requests()[0].path, "/e/");
  EXPECT_EQ(analytics_.Requests()[0].query, "ver=1.455.2&compression=gzip-js");
  EXPECT_EQ(analytics_.Requests()[0].body, "{\"event\":\"app_start\"}");
  EXPECT_FALSE(analytics_.Requests()[0].HasHeader("Cookie"));

  // A page on another name (DNS rebinding) reaches nothing.
  auto rebound = PostEvent("attacker.example:" + std::to_string(port_));
  ASSERT_TRUE(rebound);
  EXPECT_EQ(rebound->status, 403);
  // Nor does a path the analytics client does not use.
  auto other = Client().Get("/api/projects/");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);
  // The status alone would not show that nothing was sent; the unchanged count covers both the 403
  // and the 404.
  EXPECT_EQ(analytics_.Requests().size(), 1u);

  auto opt_out = Call("SetAnalyticsOptOut", "[true]");
  ASSERT_TRUE(opt_out);
  EXPECT_EQ(opt_out->status, 200);
  auto refused = PostEvent(HostHeader());
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(analytics_.Requests().size(), 1u);

  Restart();  // the choice is kept
  auto still_refused = PostEvent(HostHeader());
  ASSERT_TRUE(still_refused);
  EXPECT_EQ(still_refused->status, 403);
  EXPECT_EQ(analytics_.Requests().size(), 1u);

  // Takes effect on the running server: the next post goes through without a restart.
  ASSERT_TRUE(Call("SetAnalyticsOptOut", "[false]"));
  auto again = PostEvent(HostHeader());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  EXPECT_EQ(analytics_.Requests().size(), 2u);

  // An argument of the wrong type is reported as a failed call, with 422.
  auto wrong = Call("SetAnalyticsOptOut", "[\"yes\"]");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 422);
}

// Gives an empty string when the file cannot be opened, which the caller's check for empty text
// turns into a test failure.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST_F(OutsideServicesTest, SubmitFeedbackPostsTheInstallationsDetailsAndReportsTheStatus) {
  feedback_.Answer({201, "application/json", {}, "{\"id\":7}"});
  auto ok = Call("SubmitFeedback", R"(["The chart is upside down", "Bug report"])");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  // The bound call has no result of its own, so success comes back as JSON null; the endpoint's
  // body with its id is not passed on.
  EXPECT_EQ(ok->body, "null");
  ASSERT_EQ(feedback_.Requests().size(), 1u);
  const auto r = feedback_.Requests()[0];
  EXPECT_EQ(r.path, "/v1/feedback");
  const auto body = nlohmann::json::parse(r.body);
  EXPECT_EQ(body["message"], "The chart is upside down");
  EXPECT_EQ(body["category"], "Bug report");
  EXPECT_EQ(body["platform"], "linux");
  EXPECT_EQ(body["version"], app::Version);
  const std::string user_id = ReadFile(std::string(std::getenv("HOME")) + "/.talvin/user-id");
  ASSERT_FALSE(user_id.empty());
  // Searches the file for the id instead of comparing the two, so a line break or other text
  // around it does no harm.
  EXPECT_NE(user_id.find(body["userId"].get<std::string>()), std::string::npos);

  feedback_.Answer({400, "application/json", {}, "{\"error\":\"bad\"}"});
  auto rejected = Call("SubmitFeedback", R"(["", ""])");  // nothing is validated: sent as it comes
  ASSERT_TRUE(rejected);
  // The endpoint's 400 is not handed through as the status: the call fails with 422 and the 400
  // appears only in the message.
  EXPECT_EQ(rejected->status, 422);
  EXPECT_EQ(rejected->body, "server returned HTTP 400");
  EXPECT_EQ(feedback_.Requests().size(), 2u);
}

// Same setup, but with a plain file in the way of the data directory, so the services have to work
// without stored state.
class FeedbackWithoutIdentityTest : public OutsideServicesTest {
 protected:
  void SetUp() override {
    // A file where the data directory should be: no identifier can be read or made.
    std::ofstream(std::string(std::getenv("HOME")) + "/.talvin") << "not a directory";
    // Must come after the file is written. The stream above is a temporary that closes at the end
    // of its statement, so the file is on disk when the app starts.
    Start();
  }
};

TEST_F(FeedbackWithoutIdentityTest, CarriesUserIdUnknown) {
  feedback_.Answer({201, "application/json", {}, "{}"});
  auto ok = Call("SubmitFeedback", R"(["hello", "General"])");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200) << ok->body;
  // The missing identifier does not hold the feedback back: it is sent, with a placeholder as the
  // user id.
  ASSERT_EQ(feedback_.Requests().size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(feedback_.Requests()[0].body)["userId"], "unknown");
  // Without a store the opt-out still holds for this run.
  auto opt_out = Call("SetAnalyticsOptOut", "[true]");
  ASSERT_TRUE(opt_out);
  auto refused = PostEvent(HostHeader());
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  // The list is empty over the whole test, as the only post came after the opt-out.
  EXPECT_TRUE(analytics_.Requests().empty());
}

// Calls the scheme handler directly, with no window or HTTP server in between. The variable is set
// before the app is created, as in the fixture.
TEST(DesktopRelayTest, RequestsForNoFileOnTheAppSchemeReachTheRelay) {
  TempHome home;
  RecordingServer analytics;
  ScopedEnv env("TALVIN_ANALYTICS_HOST", analytics.url());
  app::App app;
  app::HeadlessShell headless;
  app.startup(&headless);
  const shell::FallbackHandler relay = shell::AnalyticsRelayFallback(app);

  // No file answers this path, so the request falls through to the relay with its body intact.
  shell::FallbackRequest post{"POST", "/i/v0/e/", "", {{"Content-Type", "application/json"}}, "{\"e\":1}"};
  const auto answer = shell::desktop::AnswerSchemeRequest(post, relay);
  EXPECT_TRUE(answer.from_fallback);
  EXPECT_EQ(answer.status, 200);
  ASSERT_EQ(analytics.Requests().size(), 1u);
  EXPECT_EQ(analytics.Requests()[0].body, "{\"e\":1}");

  // A page the app has itself is answered without the relay, so the count stays at 1.
  const auto page = shell::desktop::AnswerSchemeRequest({"GET", "/index.html", "", {}, ""}, relay);
  EXPECT_FALSE(page.from_fallback);
  EXPECT_EQ(analytics.Requests().size(), 1u);
  app.shutdown();
}

}  // namespace
}  // namespace talvin::testing
