// Crash reports: the DSN, the envelope and what is taken out of it; and, end to end, a child program that
// crashes in each way while a real crash-report endpoint on loopback records what arrives.
#include "services/crash_report.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

#include "services/secret_scrub.hpp"
#include "support/recording_server.hpp"

extern char** environ;

namespace talvin::services::crash {
namespace {

using nlohmann::json;
using testing::RecordingServer;
using testing::SilentPort;

TEST(CrashDsnTest, ParsesTheProjectAddress) {
  auto dsn = ParseDsn("https://abc123@o17.ingest.example.io/4506");
  ASSERT_TRUE(dsn.ok()) << dsn.error().message();
  EXPECT_EQ(dsn->EnvelopeURL(), "https://o17.ingest.example.io/api/4506/envelope/");
  EXPECT_EQ(dsn->AuthHeader(), "Sentry sentry_version=7, sentry_client=talvin-crash/1.0, sentry_key=abc123");

  auto with_path = ParseDsn("http://key:oldsecret@127.0.0.1:9000/sentry/42/");
  ASSERT_TRUE(with_path.ok()) << with_path.error().message();
  EXPECT_EQ(with_path->EnvelopeURL(), "http://127.0.0.1:9000/sentry/api/42/envelope/");
  EXPECT_EQ(with_path->AuthHeader().find("oldsecret"), std::string::npos);
}

TEST(CrashDsnTest, UnusableDsnsAreErrorsThatNeverQuoteIt) {
  for (const std::string bad : {"", "not a dsn", "https://o17.example.io/42", "https://key@o17.example.io/",
                                "ftp://key@example.io/42", "https://key@/42"}) {
    SCOPED_TRACE(bad);
    auto dsn = ParseDsn(bad);
    ASSERT_FALSE(dsn.ok());
    if (!bad.empty()) {
      EXPECT_EQ(dsn.error().message().find(bad), std::string::npos);
    }
  }
}

// The three parts of an envelope: its header, the item's header and the event.
struct Envelope {
  json header;
  json item;
  json event;
  size_t payload_bytes = 0;
};

Envelope Split(const std::string& text) {
  Envelope e;
  const size_t first = text.find('\n');
  const size_t second = text.find('\n', first + 1);
  EXPECT_NE(second, std::string::npos);
  e.header = json::parse(text.substr(0, first));
  e.item = json::parse(text.substr(first + 1, second - first - 1));
  std::string payload = text.substr(second + 1);
  if (!payload.empty() && payload.back() == '\n') payload.pop_back();
  e.payload_bytes = payload.size();
  e.event = json::parse(payload);
  return e;
}

TEST(CrashEnvelopeTest, CarriesTheEventWithReleaseStackAndNoSecrets) {
  Event event;
  event.level = "fatal";
  event.type = "std::runtime_error";
  event.value = "connect postgres://talvin:hunter2@db:5432/shop: UPDATE users SET password = 'hunter2'";
  event.mechanism = "cpp_exception";
  event.handled = false;
  event.frames = {{0x1010, 0x1000, "/opt/talvin", "inner()"}, {0x2020, 0x1000, "/opt/talvin", "outer()"},
                  {0x7f0000001234, 0x7f0000000000, "/lib/libc.so.6", ""}};
  const std::string text = BuildEnvelope(event, "v0.2.1", "0123456789abcdef0123456789abcdef", 1765000000.5);
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;

  const Envelope e = Split(text);
  EXPECT_EQ(e.header["event_id"], "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(e.item["type"], "event");
  EXPECT_EQ(e.item["length"], e.payload_bytes);
  EXPECT_EQ(e.event["release"], "v0.2.1");
  EXPECT_EQ(e.event["level"], "fatal");
  EXPECT_EQ(e.event["platform"], "native");
  const json& ex = e.event["exception"]["values"][0];
  EXPECT_EQ(ex["type"], "std::runtime_error");
  EXPECT_EQ(ex["value"], "connect postgres://talvin:xxxxx@db:5432/shop: UPDATE users SET password = 'xxxxx'");
  EXPECT_EQ(ex["mechanism"]["handled"], false);
  const json& frames = ex["stacktrace"]["frames"];
  ASSERT_EQ(frames.size(), 3u);  // outermost first
  EXPECT_EQ(frames[0]["instruction_addr"], "0x7f0000001234");
  EXPECT_FALSE(frames[0].contains("function"));
  EXPECT_EQ(frames[1]["function"], "outer()");
  EXPECT_EQ(frames[2]["function"], "inner()");
  EXPECT_EQ(e.event["debug_meta"]["images"].size(), 2u);
  for (const char* absent : {"server_name", "user", "request", "extra"}) EXPECT_FALSE(e.event.contains(absent));
}

TEST(SecretScrubTest, TakesOutPasswordsKeysTokensAndConnectionStrings) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"postgres://talvin:s3cr3t@db:5432/x?sslmode=require", "postgres://talvin:xxxxx@db:5432/x?sslmode=require"},
      {"mysql://root:p%40ss@localhost/shop", "mysql://root:xxxxx@localhost/shop"},
      {"talvin:s3cr3t@tcp(127.0.0.1:3306)/chinook", "talvin:xxxxx@tcp(127.0.0.1:3306)/chinook"},
      {"host=db user=talvin password=s3cr3t dbname=x", "host=db user=talvin password=xxxxx dbname=x"},
      {"host=db password='two words' port=1", "host=db password='xxxxx' port=1"},
      {"{\"apiKey\":\"sk-ant-api03-abcdefghijkl\"}", "{\"apiKey\":\"xxxxx\"}"},
      {"Authorization: Bearer eyJhbGciOi.abc.def", "Authorization: xxxxx"},
      {"sent with Bearer eyJhbGciOi.abc.def", "sent with Bearer xxxxx"},
      {"the key sk-proj-ABCDEFGH12345678 failed", "the key xxxxx failed"},
      {"token=abc&x=1", "token=xxxxx&x=1"},
      {"ALTER USER bob IDENTIFIED BY 'hunter2'", "ALTER USER bob IDENTIFIED BY 'xxxxx'"},
      {"key file: 0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", "key file: xxxxx"},
      {"no such table: orders", "no such table: orders"},
      {"connection 12 not found", "connection 12 not found"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ScrubSecrets(in), want) << in;
}

// ---- a crashing child program against a recording endpoint

struct ChildEnd {
  bool exited = false;
  int code = -1;    // when exited
  int signal = 0;   // when killed by a signal
};

ChildEnd RunChild(const std::string& dsn, const std::string& mode) {
  const std::string binary = CRASH_CHILD_BINARY;
  std::vector<char*> argv = {const_cast<char*>(binary.c_str()), const_cast<char*>(dsn.c_str()),
                             const_cast<char*>(mode.c_str()), nullptr};
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, binary.c_str(), nullptr, nullptr, argv.data(), environ), 0);
  int status = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      ADD_FAILURE() << "crash_child " << mode << " did not end";
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ChildEnd end;
  if (WIFEXITED(status)) {
    end.exited = true;
    end.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    end.signal = WTERMSIG(status);
  }
  return end;
}

TEST(CrashChildTest, EachKindOfCrashArrivesWithReleaseAndStackAndTheProcessStillDies) {
  RecordingServer sentry;
  sentry.Answer({200, "application/json", {}, "{\"id\":\"x\"}"});
  const std::string dsn = "http://publickey@127.0.0.1:" + std::to_string(sentry.port()) + "/42";
  struct Case {
    std::string mode;
    int signal;  // how the child must end
    std::string type;
    std::string frame;  // a function that must be on the stack
    std::string level;
  };
  const std::vector<Case> cases = {
      {"segv", SIGSEGV, "SIGSEGV", "CrashChildSegfault()", "fatal"},
      {"abort", SIGABRT, "SIGABRT", "CrashChildAbort()", "fatal"},
      {"throw", SIGABRT, "std::runtime_error", "CrashChildThrow()", "fatal"},
      {"thread-throw", SIGABRT, "std::runtime_error", "CrashChildThrow()", "fatal"},
      {"caught", 0, "chat turn failure", "main", "error"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.mode);
    const ChildEnd end = RunChild(dsn, c.mode);
    if (c.signal != 0) {
      EXPECT_FALSE(end.exited) << "exit code " << end.code;
      EXPECT_EQ(end.signal, c.signal);
    } else {
      EXPECT_TRUE(end.exited);
      EXPECT_EQ(end.code, 0);
    }
    ASSERT_TRUE(sentry.WaitFor(i + 1, std::chrono::seconds(1)));  // sent before the child ended
    const auto requests = sentry.Requests();
    ASSERT_EQ(requests.size(), i + 1) << "one report per crash";
    const auto& r = requests[i];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/api/42/envelope/");
    EXPECT_EQ(r.Header("Content-Type"), "application/x-sentry-envelope");
    EXPECT_NE(r.Header("X-Sentry-Auth").find("sentry_key=publickey"), std::string::npos);
    for (const char* secret : {"hunter2", "sk-live"}) {
      EXPECT_EQ(r.body.find(secret), std::string::npos) << secret << " in " << r.body;
    }

    const Envelope e = Split(r.body);
    EXPECT_EQ(e.event["release"], "v9.9.9-test");
    EXPECT_EQ(e.event["level"], c.level);
    const json& ex = e.event["exception"]["values"][0];
    EXPECT_EQ(ex["type"], c.type);
    bool found = false;
    for (const json& f : ex["stacktrace"]["frames"]) {
      found = found || (f.contains("function") && f["function"].get<std::string>().starts_with(c.frame));
    }
    EXPECT_TRUE(found) << c.frame << " not on " << ex["stacktrace"].dump();
    if (c.mode == "throw") {
      EXPECT_NE(ex["value"].get<std::string>().find("postgres://talvin:xxxxx@"), std::string::npos);
    }
  }
}

TEST(CrashChildTest, ASilentServiceHoldsNobodyUp) {
  SilentPort silent;
  const std::string dsn = "http://publickey@127.0.0.1:" + std::to_string(silent.port()) + "/42";
  // Flush gives up after its limit; a crash still ends the process (after at most the 2-second wait).
  const ChildEnd flushed = RunChild(dsn, "flush");
  EXPECT_TRUE(flushed.exited);
  EXPECT_EQ(flushed.code, 3);
  const ChildEnd crashed = RunChild(dsn, "segv");
  EXPECT_EQ(crashed.signal, SIGSEGV);
}

TEST(CrashClientTest, WithoutAStartNothingIsReportedAndFlushHasNothingToWaitFor) {
  EXPECT_FALSE(Running());
  CaptureCaughtFailure("x", "y");
  EXPECT_TRUE(Flush(std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace talvin::services::crash
