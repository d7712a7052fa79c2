// The relay's own answers: access control, bounds and refusals, over real HTTP on loopback.
#include <sys/stat.h>

#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "base/files.hpp"
#include "relay/relay_support.hpp"
#include "support/servers.hpp"
#include "support/temp_home.hpp"
#include "support/threaded_test.hpp"

namespace talvin::relay::testing {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Puts a RelayServer in front of a scripted fake provider and checks the status, body and
// Retry-After header that plain HTTP posts get back. Each fixture test fills in
// RelayServerOptions, calls Start and then Post, which needs the port of the running relay. The
// fake counts the requests it receives, so a test can also show that a refused post went no
// further than the relay. The token file test at the end needs no server and works on a temporary
// home directory.
constexpr char kToken[] = "0123456789abcdef0123456789abcdef";
constexpr char kBody[] = R"({"system":"s","messages":[{"role":"user","text":"hi"}],"tools":[]})";

// Gives resolver lambdas the Result type they must return. An empty optional is still a success
// here: it means that no model is configured, not that resolving failed.
base::Result<std::optional<ModelConfig>> Fixed(std::optional<ModelConfig> c) { return c; }

struct Answer {
  int status = 0;
  std::string body;
  std::string retry_after;
};

class RelayServerTest : public ::testing::Test {
 protected:
  // Returns void because ASSERT_TRUE can only be used in such a function. The fake is built before
  // the resolver, since the provider config is made from the running fake.
  void Start(RelayServerOptions options, std::vector<RelayTurn> script = {}) {
    fake_ = std::make_unique<ScriptedRelay>(std::move(script));
    PlayProvider(*fake_, Provider::kOpenAI);
    // A resolver set by the test is kept, which is how the tests without a model and with an
    // unreachable provider replace the fake.
    if (!options.resolve) {
      options.resolve = [c = FakeProviderConfig(Provider::kOpenAI, *fake_, "m")](const base::Context&) { return Fixed(c); };
    }
    relay_ = std::make_unique<RelayServer>(std::move(options));
    auto port = relay_->Start();
    ASSERT_TRUE(port) << port.error().message();
  }

  // Makes a new client per call, so posts running on several threads share no connection. If no
  // HTTP response arrives, the Answer keeps status 0, which matches none of the expected codes.
  Answer Post(httplib::Headers headers, const std::string& body = kBody,
              const std::string& type = "application/json", const std::string& path = "/v1/chat") {
    httplib::Client c("127.0.0.1", relay_->port());
    c.set_read_timeout(30s);
    auto res = c.Post(path, headers, body, type);
    if (!res) return {};
    return {res->status, res->body, res->get_header_value("Retry-After")};
  }

  // Members are destroyed in reverse order, so the relay goes away before the provider it talks
  // to.
  std::unique_ptr<ScriptedRelay> fake_;
  std::unique_ptr<RelayServer> relay_;
};

// The shortest complete answer: one piece of text and the end mark. The relay turns it into a
// text_delta event and a done event.
RelayTurn Done() { return OpenAITurn({OpenAIChunk({{"content", "ok"}}), "data: [DONE]"}); }

TEST_F(RelayServerTest, ATokenGuardsEveryRequestWhenSet) {
  RelayServerOptions o;
  o.token = kToken;
  // One scripted turn is enough for four posts, because the three refused ones must not use any.
  Start(o, {Done()});
  const Answer none = Post({});
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(none.body, "unauthorized: this relay needs its bearer token (TALVIN_PROXY_TOKEN)");
  // The right token with one more character catches a comparison that looks at the prefix alone;
  // the next line has the right token under the wrong scheme.
  EXPECT_EQ(Post({{"Authorization", std::string("Bearer ") + kToken + "x"}}).status, 401);
  EXPECT_EQ(Post({{"Authorization", std::string("Basic ") + kToken}}).status, 401);
  EXPECT_EQ(fake_->RequestCount(), 0u) << "a refused request never reaches the provider";
  const Answer ok = Post({{"Authorization", std::string("Bearer ") + kToken}});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "data: {\"type\":\"text_delta\",\"text\":\"ok\"}\n\ndata: {\"type\":\"done\"}\n\n");
}

TEST_F(RelayServerTest, RefusesWhatIsNotAChatRequestWithAShortText) {
  RelayServerOptions o;
  o.max_body_bytes = 1024;
  Start(o);
  struct Case {
    httplib::Headers headers;
    std::string body, type, path;
    int status;
    std::string text;
  };
  // The 2048 spaces are not JSON either, yet 413 is expected instead of 400, so the size limit has
  // to be applied before parsing.
  const std::vector<Case> cases = {
      {{}, kBody, "text/plain", "/v1/chat", 415, "unsupported media type: the request body must be application/json"},
      {{}, "{not json", "application/json", "/v1/chat", 400, "bad request: the request body is not JSON"},
      {{}, R"({"messages":{}})", "application/json", "/v1/chat", 400, "bad request: request: \"messages\" must be a list"},
      {{}, std::string(2048, ' '), "application/json", "/v1/chat", 413, "request body too large (limit 1024 bytes)"},
      {{}, kBody, "application/json", "/v2/other", 404, "not found"},
      // A page on a rebound DNS name reaches the loopback port with its own host name.
      {{{"Host", "evil.example:80"}}, kBody, "application/json", "/v1/chat", 403,
       "forbidden: the Host header does not name this relay"},
  };
  for (const auto& c : cases) {
    const Answer a = Post(c.headers, c.body, c.type, c.path);
    EXPECT_EQ(a.status, c.status) << c.text;
    EXPECT_EQ(a.body, c.text);
  }
  EXPECT_EQ(fake_->RequestCount(), 0u);
}

TEST_F(RelayServerTest, WithoutAModelItSaysHowToConfigureOne) {
  RelayServerOptions o;
  o.resolve = [](const base::Context&) { return Fixed(std::nullopt); };
  Start(o);
  const Answer a = Post({});
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body, kNoModelConfigured);
}

TEST_F(RelayServerTest, AnUnreachableProviderIsA502NamingIt) {
  RelayServerOptions o;
  // Nothing listens on this port, so the connection attempt itself fails and no provider status
  // exists to pass on.
  const int port = talvin::testing::ClosedLoopbackPort();
  o.resolve = [port](const base::Context&) {
    ModelConfig c;
    c.base_url = "http://127.0.0.1:" + std::to_string(port) + "/v1";
    c.model = "m";
    return Fixed(c);
  };
  Start(o);
  const Answer a = Post({});
  EXPECT_EQ(a.status, 502);
  EXPECT_THAT(a.body, HasSubstr("cannot reach the model provider at http://127.0.0.1:" + std::to_string(port) + "/v1: "));
}

THREADED_TEST_F(RelayServerTest, RequestsPerInstallationAreRateLimited) {
  RelayServerOptions o;
  o.limits.requests_per_minute = 6;  // one every ten seconds
  o.limits.burst = 2;
  // Three turns serve four posts: two for "a" and one for "b". The third post from "a" comes well
  // within the ten seconds a new allowance takes, so it is refused and uses no turn.
  Start(o, {Done(), Done(), Done()});
  EXPECT_EQ(Post({{"X-User-ID", "a"}}).status, 200);
  EXPECT_EQ(Post({{"X-User-ID", "a"}}).status, 200);
  const Answer third = Post({{"X-User-ID", "a"}});
  EXPECT_EQ(third.status, 429);
  EXPECT_THAT(third.body, HasSubstr("too many requests from this installation: try again in "));
  EXPECT_FALSE(third.retry_after.empty());
  // Another installation has its own allowance.
  EXPECT_EQ(Post({{"X-User-ID", "b"}}).status, 200);
}

THREADED_TEST_F(RelayServerTest, ConcurrentStreamsAreBoundedPerInstallationAndInAll) {
  RelayServerOptions o;
  o.limits.streams_per_installation = 1;
  o.limits.streams_total = 2;
  RelayTurn held = Done();
  // The fake stops partway through the answer until Release is called, which keeps the relay's
  // stream slot occupied.
  held.hang_after = 1;
  Start(o, {held, held, Done()});
  auto first = std::async(std::launch::async, [&] { return Post({{"X-User-ID", "a"}}); });
  // Without this wait the next post could arrive before the first one holds its slot, and would
  // then be let through.
  ASSERT_TRUE(fake_->WaitForHang(10s));
  const Answer same = Post({{"X-User-ID", "a"}});
  EXPECT_EQ(same.status, 429);
  EXPECT_EQ(same.body, "too many answers streaming at once for this installation (limit 1)");
  auto second = std::async(std::launch::async, [&] { return Post({{"X-User-ID", "b"}}); });
  // Wait until both hold their streams.
  for (int i = 0; i < 500 && fake_->RequestCount() < 2; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(100ms);
  // "c" has no stream of its own, so the limit per installation does not apply. The total of 2 is
  // used up by "a" and "b", hence 503 and not 429.
  const Answer busy = Post({{"X-User-ID", "c"}});
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, "the relay is busy: too many answers streaming at once");
  // Must come before the get() calls, which block until the held answers finish.
  fake_->Release();
  EXPECT_EQ(first.get().status, 200);
  EXPECT_EQ(second.get().status, 200);
  // The slots are free again.
  EXPECT_EQ(Post({{"X-User-ID", "a"}}).status, 200);
}

TEST(RelayTokenTest, MadeOnceKeptPrivateAndReused) {
  // Has to exist before the first token call, so that the token file is created under the
  // temporary home.
  talvin::testing::TempHome home;
  auto made = GetOrCreateRelayToken();
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_THAT(*made, ::testing::MatchesRegex("[0-9a-f]{64}"));
  const std::string path = home.DataDir() + "/relay-token";
  EXPECT_EQ(talvin::testing::FileMode(path), 0600);
  auto again = GetOrCreateRelayToken();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *made);
  // A token file that is present but too short must give an error; it is not quietly replaced with
  // a new token.
  ASSERT_TRUE(base::WriteFile(path, "short\n", 0600));
  auto bad = GetOrCreateRelayToken();
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), HasSubstr("too short"));
}

}  // namespace
}  // namespace talvin::relay::testing
