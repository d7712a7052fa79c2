// The analytics relay against a real analytics host on loopback that records what it receives: what is
// forwarded (and exactly how), what is refused without contacting anyone, what comes back, and failures.
#include "services/analytics_relay.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "support/recording_server.hpp"
#include "support/servers.hpp"

namespace talvin::services {
namespace {

using testing::CannedAnswer;
using testing::RecordingServer;
using testing::SilentPort;

// Drives the analytics relay by calling its handler directly with hand-made page requests, with a
// recording server or a silent port on loopback as the analytics host. Each test looks at one or
// both ends: the response handed back to the page, and the requests the host recorded. An empty
// record is the proof that a refusal was decided inside the relay. Tests of the opt-out and the
// time limit fill in the options themselves; the others need only a host.
PageRequest Req(std::string method, std::string path, std::string query = "", std::string body = "",
                std::vector<std::pair<std::string, std::string>> headers = {}) {
  return {std::move(method), std::move(path), std::move(query), std::move(headers), std::move(body)};
}

// Sets only the host; the time limit and the opt-out check keep their defaults.
AnalyticsRelay RelayTo(const std::string& host) {
  AnalyticsRelayOptions options;
  options.host = host;
  return AnalyticsRelay(std::move(options));
}

// Returns the first match and compares names with their case, so a test must spell a header as the
// relay returns it. A missing header and an empty one both give "".
std::string Header(const PageResponse& r, const std::string& name) {
  for (const auto& [n, v] : r.headers) {
    if (n == name) return v;
  }
  return "";
}

TEST(AnalyticsRelayTest, ForwardsIngestionRequestsExactlyAndOnlyTheirContentType) {
  RecordingServer host;
  // The canned answer mixes a header the page should get, Cache-Control, with cookie, cross-origin
  // and unknown ones that must be dropped on the way back.
  host.Answer({200, "application/json",
               {{"Set-Cookie", "ph=1; Path=/"}, {"Access-Control-Allow-Origin", "*"},
                {"Access-Control-Allow-Credentials", "true"}, {"Cache-Control", "no-store"}, {"X-Upstream", "1"}},
               "{\"status\":1}"});
  // The host is given with a trailing slash on purpose: joined with "/e/" it must still arrive as
  // "/e/" and not "//e/", which the path comparison below checks.
  const AnalyticsRelay relay = RelayTo(host.url() + "/");

  struct Case {
    PageRequest request;
  };
  // The first body is built with an explicit length because its fourth byte is NUL; from the bare
  // literal it would be cut to three bytes. The second case spells its header name in lower case,
  // and the last has %3D in its query, which must arrive still encoded.
  const std::vector<Case> cases = {
      {Req("POST", "/e/", "ip=0&_=1700000000000&ver=1.455.2&compression=gzip-js", std::string("\x1f\x8b\x08\x00", 4),
           {{"Content-Type", "text/plain"}, {"Cookie", "session=abc"}, {"User-Agent", "Mozilla/5.0"},
            {"Origin", "http://127.0.0.1:1"}, {"Authorization", "Bearer t0ken"}})},
      {Req("POST", "/i/v0/e/", "", "{\"event\":\"app_start\"}", {{"content-type", "application/json"}})},
      {Req("POST", "/batch/", "", "[]", {{"Content-Type", "application/json"}})},
      {Req("GET", "/e/", "data=eyJldmVudCI6IngifQ%3D%3D&ip=1")},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const PageRequest& in = cases[i].request;
    SCOPED_TRACE(in.method + " " + in.path);
    const PageResponse out = relay.Handle(in);
    // The host keeps its records across the loop, so case i is entry i and the wait is for i + 1
    // requests. An extra request sent for one case would shift the entries of those after it.
    ASSERT_TRUE(host.WaitFor(i + 1));
    const auto got = host.Requests()[i];
    EXPECT_EQ(got.method, in.method);
    EXPECT_EQ(got.path, in.path);
    EXPECT_EQ(got.query, in.query);
    EXPECT_EQ(got.body, in.body);
    std::string sent_type;
    for (const auto& [n, v] : in.headers) {
      if (n == "Content-Type" || n == "content-type") sent_type = v;
    }
    // The GET case has no content type to compare.
    if (in.method == "POST") {
      EXPECT_EQ(got.Header("Content-Type"), sent_type);
    }
    // Checked for every case, including those that send none of these headers, so the relay may
    // not add a User-Agent of its own either.
    for (const char* never : {"Cookie", "User-Agent", "Origin", "Authorization", "Referer"}) {
      EXPECT_FALSE(got.HasHeader(never)) << never;
    }

    EXPECT_EQ(out.status, 200);
    EXPECT_EQ(out.content_type, "application/json");
    EXPECT_EQ(out.body, "{\"status\":1}");
    EXPECT_EQ(Header(out, "Cache-Control"), "no-store");
    for (const auto& [n, v] : out.headers) {
      EXPECT_NE(n, "Set-Cookie");
      EXPECT_NE(n, "X-Upstream");
      EXPECT_FALSE(n.starts_with("Access-Control-")) << n;
    }
  }
}

// An error status from the host is still an answer: it keeps its code, body and Retry-After, and
// is not turned into the 502 used when no answer comes.
TEST(AnalyticsRelayTest, UpstreamErrorsPassThroughUnchanged) {
  RecordingServer host;
  host.Answer({400, "application/json", {{"Retry-After", "7"}}, "{\"type\":\"validation_error\"}"});
  const PageResponse out = RelayTo(host.url()).Handle(Req("POST", "/e/", "", "{}", {{"Content-Type", "application/json"}}));
  EXPECT_EQ(out.status, 400);
  EXPECT_EQ(out.body, "{\"type\":\"validation_error\"}");
  EXPECT_EQ(Header(out, "Retry-After"), "7");
}

TEST(AnalyticsRelayTest, AnythingButIngestionIsRefusedWithoutContactingAnyone) {
  RecordingServer host;
  const AnalyticsRelay relay = RelayTo(host.url());
  // Many entries are near misses of the accepted paths: no final slash, something after it, dot
  // segments, or a capital letter. The last two have an accepted method and path but a query that
  // can't be copied into a request line as it is: a line break would end the line early, and #
  // starts a fragment.
  const std::vector<PageRequest> refused = {
      Req("GET", "/"),
      Req("GET", "/favicon.ico"),
      Req("POST", "/flags/", "v=2", "{}"),
      Req("POST", "/decide/", "v=3", "{}"),
      Req("GET", "/array/phc_key/config"),
      Req("GET", "/static/recorder.js"),
      Req("POST", "/s/", "", "{}"),
      Req("GET", "/api/projects/"),
      Req("POST", "/e"),
      Req("POST", "/e/x"),
      Req("POST", "/e/../api/projects/"),
      Req("POST", "/E/"),
      Req("PUT", "/e/", "", "{}"),
      Req("DELETE", "/e/"),
      Req("OPTIONS", "/e/"),
      Req("PATCH", "/batch/"),
      Req("POST", "/e/", "a=1 HTTP/1.1\r\nHost: evil"),
      Req("POST", "/e/", "a=1#frag"),
  };
  for (const PageRequest& r : refused) {
    SCOPED_TRACE(r.method + " " + r.path + "?" + r.query);
    const PageResponse out = relay.Handle(r);
    EXPECT_EQ(out.status, 404);
    // A refusal, the OPTIONS one included, carries no cross-origin headers, so a browser's
    // preflight from another origin gets no permission.
    for (const auto& [n, v] : out.headers) EXPECT_FALSE(n.starts_with("Access-Control-")) << n;
  }
  EXPECT_TRUE(host.Requests().empty());
}

TEST(AnalyticsRelayTest, NothingIsForwardedWithoutAHostOrAfterOptingOut) {
  RecordingServer host;
  // An empty host answers 404, as an unknown path does, while opting out below has its own status,
  // 403, and message.
  EXPECT_EQ(RelayTo("").Handle(Req("POST", "/e/", "", "{}")).status, 404);

  std::atomic<bool> opted_out{true};
  AnalyticsRelayOptions options;
  options.host = host.url();
  // The callback reads the flag by reference, so the flag must outlive the relay. The relay has to
  // ask it on each request; an answer remembered from construction would fail the second half of
  // this test.
  options.opted_out = [&] { return opted_out.load(); };
  const AnalyticsRelay relay(std::move(options));
  const PageResponse refused = relay.Handle(Req("POST", "/e/", "", "{}"));
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "analytics are turned off\n");
  EXPECT_TRUE(host.Requests().empty());

  opted_out = false;  // opting in again takes effect at once
  EXPECT_EQ(relay.Handle(Req("POST", "/e/", "", "{}")).status, 200);
  // One record in total: the refused request never arrived, and the accepted one was sent once.
  EXPECT_EQ(host.Requests().size(), 1u);
}

TEST(AnalyticsRelayTest, AnUnreachableOrSilentHostGives502ProxyError) {
  SilentPort silent;
  AnalyticsRelayOptions options;
  options.host = silent.url();
  options.timeout = std::chrono::milliseconds(500);  // the program's limit is 15 s; the behaviour is the same
  const PageResponse stalled = AnalyticsRelay(options).Handle(Req("POST", "/e/", "", "{}"));
  EXPECT_EQ(stalled.status, 502);
  EXPECT_EQ(stalled.body, "proxy error\n");
  EXPECT_EQ(stalled.content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(Header(stalled, "X-Content-Type-Options"), "nosniff");

  // Here the connection itself fails, as nothing listens on the port. The page sees the same 502
  // and body as for a timeout.
  const int closed_port = testing::ClosedLoopbackPort();
  const PageResponse refused =
      RelayTo("http://127.0.0.1:" + std::to_string(closed_port)).Handle(Req("GET", "/e/", "data=x"));
  EXPECT_EQ(refused.status, 502);
  EXPECT_EQ(refused.body, "proxy error\n");
}

// With the program's own limit: a host that accepts and stays silent holds the request for the whole 15
// seconds (a slow network is not cut short), then the page gets 502.
TEST(AnalyticsRelayTest, ASilentHostIsGivenFifteenSeconds) {
  SilentPort silent;
  AnalyticsRelayOptions options;
  options.host = silent.url();
  // The options leave the timeout unset, so this measures the default. A steady clock keeps a
  // change of the system time out of the measurement.
  const auto start = std::chrono::steady_clock::now();
  const PageResponse out = AnalyticsRelay(options).Handle(Req("POST", "/e/", "", "{}"));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(out.status, 502);
  EXPECT_EQ(out.body, "proxy error\n");
  // Only a lower bound, with half a second of slack below 15 s. Giving up early fails the test; a
  // slow machine does not.
  EXPECT_GE(waited, std::chrono::milliseconds(14500));
}

}  // namespace
}  // namespace talvin::services
