// The event stream of browser mode: events emitted through the shell reach every connected client, in
// emission order, framed as server-sent events; clients that leave free their slot; shutdown ends streams.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shell/browser/event_hub.hpp"
#include "shell/serve_fixture.hpp"
#include "support/threaded_test.hpp"

namespace talvin::testing {
namespace {

using ::testing::HasSubstr;

// Fixes the exact bytes of a frame; the blank line at its end is what makes a client dispatch the
// event.
TEST(EventFrameTest, OneEventIsANameLineADataLineAndABlankLine) {
  using shell::browser::EventHub;
  EXPECT_EQ(EventHub::Frame("chat:done", R"({"sessionId":"s1"})"), "event: chat:done\ndata: {\"sessionId\":\"s1\"}\n\n");
  EXPECT_EQ(EventHub::Frame("open-settings", "null"), "event: open-settings\ndata: null\n\n");
  // An empty payload is sent as null, so the data line still holds valid JSON for the page to
  // parse.
  EXPECT_EQ(EventHub::Frame("open-settings", ""), "event: open-settings\ndata: null\n\n");
  // Line breaks can only be white space between JSON tokens; they must not split the data line.
  EXPECT_EQ(EventHub::Frame("x", "{\n  \"a\": 1\r\n}"), "event: x\ndata: {   \"a\": 1  }\n\n");
  // A break in the name would end the event line early and start a field of its own. As in the
  // payload above, each break character becomes one space, so "\r\n" turns into two.
  EXPECT_EQ(EventHub::Frame("bad\nname", "1"), "event: bad name\ndata: 1\n\n");
}

// Both clients must have the greeting before the first event is emitted, since the bodies are
// later compared in full with everything emitted from the start.
THREADED_TEST_F(ServeTest, EveryClientGetsEveryEventInEmissionOrder) {
  auto a = OpenEvents();
  auto b = OpenEvents();
  ASSERT_EQ(a->Status(), 200);
  ASSERT_EQ(b->Status(), 200);
  EXPECT_THAT(a->Head(), HasSubstr("Content-Type: text/event-stream"));
  ASSERT_TRUE(a->WaitForBody(": talvin events"));
  ASSERT_TRUE(b->WaitForBody(": talvin events"));
  ASSERT_EQ(server_->EventClientCount(), 2u);

  // Built alongside the emits, in the same order, so it doubles as the record of emission order.
  std::string expected;
  for (int i = 0; i < 50; ++i) {
    const std::string payload = R"({"sessionId":"s1","text":"part )" + std::to_string(i) + R"("})";
    shell_->EmitEvent("chat:text_delta", payload);
    expected += "event: chat:text_delta\ndata: " + payload + "\n\n";
  }
  shell_->EmitEvent("chat:done", R"({"sessionId":"s1"})");
  expected += "event: chat:done\ndata: {\"sessionId\":\"s1\"}\n\n";

  for (auto* client : {a.get(), b.get()}) {
    // The last event emitted is the marker: once it has arrived, all that came before it on the
    // same stream is there too.
    ASSERT_TRUE(client->WaitForBody("event: chat:done"));
    // Equality over the whole body catches a lost, repeated or reordered event, which a search for
    // single events would miss.
    EXPECT_EQ(client->Body(), ": talvin events\n\n" + expected);
  }
}

// The order among threads is not predictable, so the test compares the two streams with each other
// and then checks each thread's own sequence.
THREADED_TEST_F(ServeTest, EventsFromManyThreadsArriveInTheSameOrderEverywhere) {
  auto a = OpenEvents();
  auto b = OpenEvents();
  ASSERT_TRUE(a->WaitForBody(": talvin events"));
  ASSERT_TRUE(b->WaitForBody(": talvin events"));
  std::vector<std::thread> emitters;
  for (int t = 0; t < 4; ++t) {
    emitters.emplace_back([this, t] {
      // Payloads tell their emitter: thread 2 sends 2000 to 2099, so the ranges of the four
      // threads do not overlap.
      for (int i = 0; i < 100; ++i) shell_->EmitEvent("tick", std::to_string(t * 1000 + i));
    });
  }
  for (auto& e : emitters) e.join();
  // Emitted after the joins, so it comes behind all 400 ticks and marks a complete body.
  shell_->EmitEvent("end", "null");
  ASSERT_TRUE(a->WaitForBody("event: end"));
  ASSERT_TRUE(b->WaitForBody("event: end"));
  EXPECT_EQ(a->Body(), b->Body());
  // Each emitter's own events keep their order.
  const std::string body = a->Body();
  for (int t = 0; t < 4; ++t) {
    size_t pos = 0;
    for (int i = 0; i < 100; ++i) {
      // Searching on from the previous hit makes order count: a number that came too early is not
      // found. The prefix and the line break keep 5 from matching inside 50 or 1005.
      pos = body.find("data: " + std::to_string(t * 1000 + i) + "\n", pos);
      ASSERT_NE(pos, std::string::npos) << t << " " << i;
    }
  }
}

THREADED_TEST_F(ServeTest, AClientThatLeavesFreesItsSlotAndTheOthersCarryOn) {
  auto leaving = OpenEvents();
  auto staying = OpenEvents();
  ASSERT_TRUE(leaving->WaitForBody(": talvin events"));
  ASSERT_TRUE(staying->WaitForBody(": talvin events"));
  ASSERT_EQ(server_->EventClientCount(), 2u);
  // A baseline, since connections are compared with the count before the client left and not with
  // a fixed number.
  const size_t open_before = server_->OpenConnections();

  leaving->Close();
  // Noticed without any event being sent: the subscription and the connection's thread both go.
  EXPECT_TRUE(Eventually([&] { return server_->EventClientCount() == 1u; })) << server_->EventClientCount();
  // The server notices the closed socket in its own time, so the count is polled.
  EXPECT_TRUE(Eventually([&] { return server_->OpenConnections() == open_before - 1; }));

  shell_->EmitEvent("chat:done", R"({"sessionId":"s2"})");
  EXPECT_TRUE(staying->WaitForBody("event: chat:done\ndata: {\"sessionId\":\"s2\"}\n\n"));
}

// Sends the token only as a header, with none in the query string, unlike the request in the next
// test.
TEST_F(ServeTest, EventStreamAcceptsTheTokenInTheHeaderToo) {
  RawConnection conn(port_);
  conn.Send("GET /__talvin/events HTTP/1.1\r\nHost: " + HostHeader() + "\r\nX-Talvin-Token: " + kTestToken +
            "\r\n\r\n");
  ASSERT_EQ(conn.Status(), 200);
  ASSERT_TRUE(conn.WaitForBody(": talvin events"));
  shell_->EmitEvent("open-settings", "null");
  EXPECT_TRUE(conn.WaitForBody("event: open-settings\ndata: null\n\n"));
}

TEST_F(ServeTest, EventStreamIsNeverCompressed) {
  // Compression would hold events back in the compressor's buffer.
  RawConnection conn(port_);
  // Offers three encodings, so a plain answer shows the server declining them and not merely a
  // client that asked for none.
  conn.Send("GET /__talvin/events?token=" + std::string(kTestToken) + " HTTP/1.1\r\nHost: " + HostHeader() +
            "\r\nAccept-Encoding: gzip, deflate, br\r\n\r\n");
  ASSERT_EQ(conn.Status(), 200);
  EXPECT_THAT(conn.Head(), ::testing::Not(HasSubstr("Content-Encoding")));
  ASSERT_TRUE(conn.WaitForBody(": talvin events"));
  shell_->EmitEvent("chat:usage", R"({"sessionId":"s"})");
  EXPECT_TRUE(conn.WaitForBody("event: chat:usage"));
}

THREADED_TEST_F(ServeTest, StopEndsTheOpenStreams) {
  auto conn = OpenEvents();
  ASSERT_TRUE(conn->WaitForBody(": talvin events"));
  server_->Stop();
  EXPECT_TRUE(conn->WaitForEof());
  // Polled because the flag may turn true a little after the client has seen its stream end.
  EXPECT_TRUE(Eventually([&] { return returned_.load(); }));
}

// Shortens the heartbeat so a quiet stream shows one quickly. The interval has to be in the
// options before StartServer, which is why SetUp starts the server itself.
class ServeHeartbeatTest : public ServeTest {
 protected:
  void SetUp() override {
    auto options = Options();
    options.heartbeat_interval = std::chrono::milliseconds(100);
    StartServer(options);
  }
};

TEST_F(ServeHeartbeatTest, AQuietStreamGetsCommentLines) {
  auto conn = OpenEvents();
  ASSERT_TRUE(conn->WaitForBody(": keep-alive\n\n"));
  shell_->EmitEvent("chat:error", R"({"sessionId":"s","error":"boom"})");
  ASSERT_TRUE(conn->WaitForBody("event: chat:error"));
  // Comments and events interleave only at event boundaries.
  std::string body = conn->Body();
  size_t pos = 0;
  while ((pos = body.find(": keep-alive\n\n", pos)) != std::string::npos) {
    // The comment with its blank line is 14 characters long. The position stays put after the
    // erase, so two comments in a row are both removed, however many the timing produced.
    body.erase(pos, 14);
  }
  EXPECT_EQ(body, ": talvin events\n\nevent: chat:error\ndata: {\"sessionId\":\"s\",\"error\":\"boom\"}\n\n");
}

}  // namespace
}  // namespace talvin::testing
