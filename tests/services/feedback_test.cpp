// Feedback against a real feedback endpoint on loopback: the exact request, the endpoint's statuses, and
// the failures the settings dialog sees.
#include "services/feedback.hpp"

#include <gtest/gtest.h>

#include "support/recording_server.hpp"
#include "support/servers.hpp"

namespace talvin::services {
namespace {

using testing::CannedAnswer;
using testing::RecordingServer;
using testing::SilentPort;

Feedback Sample() {
  return {"Bug report", "The grid \"froze\"\nafter <Enter> & ü", "linux", "3f0c-user", "v0.2.1"};
}

TEST(FeedbackTest, PostsTheFiveMembersInOrderAsJsonToSlashFeedback) {
  RecordingServer endpoint;
  endpoint.Answer({201, "application/json", {}, "{\"id\":1}"});
  auto status = PostFeedback(endpoint.url() + "/api", Sample());
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_EQ(*status, 201);

  ASSERT_EQ(endpoint.Requests().size(), 1u);
  const auto r = endpoint.Requests()[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/api/feedback");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.body,
            "{\"category\":\"Bug report\",\"message\":\"The grid \\\"froze\\\"\\nafter \\u003cEnter\\u003e \\u0026 ü\","
            "\"platform\":\"linux\",\"userId\":\"3f0c-user\",\"version\":\"v0.2.1\"}");
  for (const char* never : {"Cookie", "User-Agent", "Authorization", "Expect"}) EXPECT_FALSE(r.HasHeader(never)) << never;
}

TEST(FeedbackTest, StatusesAndFailures) {
  RecordingServer endpoint;
  struct Case {
    int status;
    std::string want_error;  // empty: success
  };
  for (const Case& c : std::vector<Case>{{200, ""}, {201, ""}, {204, ""}, {400, "server returned HTTP 400"},
                                         {404, "server returned HTTP 404"}, {500, "server returned HTTP 500"}}) {
    SCOPED_TRACE(c.status);
    endpoint.Answer({c.status, "text/plain", {}, "ignored"});
    auto got = PostFeedback(endpoint.url(), Sample());
    if (c.want_error.empty()) {
      EXPECT_TRUE(got.ok()) << got.error().message();
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.want_error);
    }
  }

  auto unconfigured = PostFeedback("", Sample());
  ASSERT_FALSE(unconfigured.ok());
  EXPECT_TRUE(unconfigured.error().message().starts_with("build request: ")) << unconfigured.error().message();
  auto not_web = PostFeedback("file:///etc", Sample());
  ASSERT_FALSE(not_web.ok());
  EXPECT_TRUE(not_web.error().message().starts_with("build request: ")) << not_web.error().message();

  const int closed_port = testing::ClosedLoopbackPort();
  auto unreachable = PostFeedback("http://127.0.0.1:" + std::to_string(closed_port), Sample());
  ASSERT_FALSE(unreachable.ok());
  EXPECT_TRUE(unreachable.error().message().starts_with("send feedback: ")) << unreachable.error().message();
}

TEST(FeedbackTest, FollowsRedirectsToTheFinalStatus) {
  RecordingServer final_endpoint;
  final_endpoint.Answer({201, "application/json", {}, "{}"});
  RecordingServer moved;
  moved.Answer({307, "text/plain", {{"Location", final_endpoint.url() + "/v2/feedback"}}, ""});
  auto got = PostFeedback(moved.url(), Sample());
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, 201);
  ASSERT_EQ(final_endpoint.Requests().size(), 1u);
  EXPECT_EQ(final_endpoint.Requests()[0].body, FeedbackBody(Sample()));
}

}  // namespace
}  // namespace talvin::services
