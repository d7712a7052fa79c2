// The browser-mode protocol over a real loopback socket: tokens, the Host check, every status of a bound
// call, the UI files and the fallback, quitting, and calls that overlap.
#include <cstdio>
#include <fstream>
#include <regex>
#include <future>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bridge/decode.hpp"
#include "shell/assets.hpp"
#include "shell/browser/token.hpp"
#include "shell/serve_fixture.hpp"
#include "support/threaded_test.hpp"

namespace talvin::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The first argument is the token that was sent, the second the one that is set. Equality alone is
// not enough: the last pair is equal and still must not match, so an empty token never lets an
// empty one in.
TEST(ServeTokenTest, OnlyTheExactTokenMatches) {
  using shell::browser::TokenMatches;
  EXPECT_TRUE(TokenMatches("abc123", "abc123"));
  EXPECT_FALSE(TokenMatches("", "abc123"));
  EXPECT_FALSE(TokenMatches("abc12", "abc123"));    // a prefix
  EXPECT_FALSE(TokenMatches("abc1234", "abc123"));  // longer
  EXPECT_FALSE(TokenMatches("abc124", "abc123"));   // same length, last byte differs
  EXPECT_FALSE(TokenMatches("", ""));               // no token set: nothing matches
}

TEST(ServeTokenTest, NewTokensAreDistinct64HexDigits) {
  auto a = shell::browser::NewServeToken();
  auto b = shell::browser::NewServeToken();
  // Both results are checked before the dereferences below, which need a value. The inequality
  // cannot prove randomness; it catches a generator that returns a constant.
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_THAT(*a, ::testing::MatchesRegex("[0-9a-f]{64}"));
  EXPECT_NE(*a, *b);
}

// A token travels in two places: the X-Talvin-Token header of calls and the query of the event
// stream's address. Hence no '&', '#' or '%', which have a meaning of their own in an address, and
// no line break, which would end the header line. The empty token is refused too.
TEST(ServeTokenTest, ChosenTokensMustFitAnAddressAndAHeader) {
  EXPECT_TRUE(shell::browser::CheckServeToken("test-token_1.2~").ok());
  for (const char* bad : {"", "two words", "line\nbreak", "a&b", "a#b", "50%", "caf\xc3\xa9"}) {
    EXPECT_FALSE(shell::browser::CheckServeToken(bad).ok()) << bad;
  }
}

TEST_F(ServeTest, CallAnswersWithTheResultJson) {
  auto res = Call("ListConnections", "[]");
  // SetUp() only launches the App's start-up on another thread, so this request may arrive before
  // it is done. The call then waits for start-up instead of failing, and no test here has to wait
  // first.
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
  EXPECT_THAT(res->body, StartsWith("[{\"id\":1,\"name\":\"Sample Store (SQLite)\""));
  // The body is exactly what the bridge answers in-process.
  EXPECT_EQ(res->body, bridge_->Call("ListConnections", "[]").body);

  // An operation without a result answers null; an empty body is a call without arguments.
  auto saved = Call("SaveQuery", R"(["q-gone", 1, "soon gone", "SELECT 1"])");
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->status, 200) << saved->body;
  // The query was saved just above, with 200 asserted, so this deletes something that exists and
  // "null" is the answer of a successful deletion.
  auto none = Call("DeleteSavedQuery", "[\"q-gone\"]");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 200);
  EXPECT_EQ(none->body, "null");
  auto empty_body = Call("GetAppInfo", "");
  ASSERT_TRUE(empty_body);
  EXPECT_EQ(empty_body->status, 200);
  // The whole text is compared, so a new field, another key order or another version number means
  // editing this line.
  EXPECT_EQ(empty_body->body, "{\"name\":\"Talvin\",\"platform\":\"linux\",\"version\":\"v0.2.1\"}");
}

TEST_F(ServeTest, RejectionsAnswer422WithExactlyTheErrorText) {
  struct Case {
    const char* operation;
    const char* body;
  };
  const Case cases[] = {
      {"ListChatSessions", "[\"not a number\"]"},  // wrong kind
      {"ListChatSessions", "[1.5]"},               // integer with a fraction
      {"ListChatSessions", "[1, 2]"},              // wrong argument count
      {"ListChatSessions", "[1,"},                 // malformed JSON
      {"ListChatSessions", "{\"connectionId\": 1}"},  // not an array
      {"ListChatSessions", "null"},
      {"ListChatSessions", "garbage"},
      {"GetAppInfo", "[\"unexpected\"]"},
  };
  // No error text is spelled out here: the expected one comes from calling the same Bridge
  // in-process with the same arguments. The texts may change freely as long as HTTP passes them on
  // unaltered.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.operation) + " " + c.body);
    auto res = Call(c.operation, c.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 422);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
    const bridge::CallResult direct = bridge_->Call(c.operation, c.body);
    // Makes sure the direct call was rejected as well; otherwise the next line could compare the
    // reply with a result instead of an error.
    ASSERT_EQ(direct.status, bridge::CallResult::Status::kRejected);
    EXPECT_EQ(res->body, direct.body);
    // Two empty texts would also be equal, so the comparison above needs this check beside it.
    EXPECT_FALSE(res->body.empty());
  }
  // The fraction case again, now for its kind: a number that does not fit an integer parameter is
  // reported with the parse error prefix, like arguments that cannot be read.
  auto fraction = Call("ListChatSessions", "[1.5]");
  ASSERT_TRUE(fraction);
  EXPECT_THAT(fraction->body, StartsWith(bridge::kParseErrorPrefix));
}

TEST_F(ServeTest, TheOperationsOwnErrorReachesThePageWhole) {
  // Browser mode has no file dialog: the operation's error carries the shell's cause.
  auto res = Call("BrowseForSQLiteFile", "[]");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 422);
  // The text has two parts: the operation's own prefix and the cause that
  // BrowserShell::OpenFileDialog returns, the same constant the shell's own test checks.
  EXPECT_EQ(res->body, std::string("file dialog error: ") + shell::browser::kNoFileDialog);

  // Texts with quotes, line breaks and non-ASCII letters arrive byte for byte.
  auto label = Call("SaveQuery", R"(["q1", 1, "Café \"best\"\nsellers", "SELECT 1"])");
  ASSERT_TRUE(label);
  ASSERT_EQ(label->status, 200) << label->body;
  EXPECT_THAT(label->body, HasSubstr(R"("label":"Café \"best\"\nsellers")"));
}

TEST_F(ServeTest, StatusCodesOfTheProtocol) {
  const std::string host = HostHeader();
  const std::string token = kTestToken;
  // As long as the right token, so a comparison of lengths alone could not tell them apart.
  const std::string wrong = std::string(token.size(), 'f');
  struct Case {
    std::string name;
    std::string request;  // the whole request text
    int status;
    std::string body;     // expected body start; empty: not checked
  };
  // Content-Length is counted from the body, so the server knows where the request ends.
  // "Connection: close" makes it hang up after the reply, which the loop below relies on when it
  // waits for the end of the stream.
  auto post = [&](const std::string& path, const std::string& headers, const std::string& body) {
    return "POST " + path + " HTTP/1.1\r\nHost: " + host + "\r\n" + headers +
           "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
  };
  auto get = [&](const std::string& path, const std::string& headers) {
    return "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n" + headers + "Connection: close\r\n\r\n";
  };
  const std::string with_token = "X-Talvin-Token: " + token + "\r\n";
  // The table also fixes the order of the checks. An unknown operation without a token gives 401,
  // not 404, so the token is checked before the name; OPTIONS without a token gives 405, so the
  // method is checked before the token. Calls take the token from the header only, the event
  // stream takes it from the query. The last body is one byte too long: 16777216 - 3 letters plus
  // the four characters of [" and "] make 16777217.
  const std::vector<Case> cases = {
      {"right token", post("/__talvin/call/ListConnections", with_token, "[]"), 200, "[{"},
      {"missing token", post("/__talvin/call/ListConnections", "", "[]"), 401, "missing or wrong token"},
      {"wrong token", post("/__talvin/call/ListConnections", "X-Talvin-Token: " + wrong + "\r\n", "[]"), 401, ""},
      {"token in the query does not count for calls",
       post("/__talvin/call/ListConnections?token=" + token, "", "[]"), 401, ""},
      {"unknown operation", post("/__talvin/call/NoSuchThing", with_token, "[]"), 404,
       "unknown operation NoSuchThing"},
      {"unknown operation without token reveals nothing", post("/__talvin/call/NoSuchThing", "", "[]"), 401, ""},
      {"call with GET", get("/__talvin/call/ListConnections", with_token), 405, ""},
      {"preflight is not answered", "OPTIONS /__talvin/call/ListConnections HTTP/1.1\r\nHost: " + host +
                                        "\r\nOrigin: http://evil.example\r\nConnection: close\r\n\r\n",
       405, ""},
      {"events with POST", post("/__talvin/events?token=" + token, "", ""), 405, ""},
      {"quit with GET", get("/__talvin/quit", with_token), 405, ""},
      {"quit without token", post("/__talvin/quit", "", ""), 401, ""},
      {"events without token", get("/__talvin/events", ""), 401, ""},
      {"events with a wrong token", get("/__talvin/events?token=" + wrong, ""), 401, ""},
      {"unknown reserved path", get("/__talvin/nothing", ""), 404, ""},
      {"body over 16 MiB",
       post("/__talvin/call/ListConnections", with_token, "[\"" + std::string((16u << 20) - 3, 'x') + "\"]"), 413,
       "request body too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(port_);
    ASSERT_TRUE(conn.connected());
    ASSERT_TRUE(conn.Send(c.request));
    EXPECT_EQ(conn.Status(), c.status);
    // Status() returns as soon as the head is there, while the body may still be on its way.
    // Waiting for the close makes Body() complete before it is compared.
    conn.WaitForEof();
    if (!c.body.empty()) {
      EXPECT_THAT(conn.Body(), StartsWith(c.body));
    }
    // No CORS headers, ever.
    EXPECT_THAT(conn.Head(), ::testing::Not(HasSubstr("Access-Control-")));
  }
  EXPECT_FALSE(server_->Stopping()) << "a quit without the token must not stop the server";
}

TEST_F(ServeTest, BodiesUpToTheLimitReachTheBridge) {
  // 4 MiB of arguments: read whole and decoded (the argument count is wrong, so 422, not 413).
  const std::string big = "[\"" + std::string(4u << 20, 'x') + "\", 1]";
  // ListChatSessions takes one argument and gets two here: the long string and 1.
  auto res = Call("ListChatSessions", big);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 422);
  // A body cut short would be malformed JSON and would be answered 422 too, so the status proves
  // little. The text must match the answer to the whole body.
  EXPECT_EQ(res->body, bridge_->Call("ListChatSessions", big).body);
}

TEST_F(ServeTest, HostHeaderMustNameThisServer) {
  const std::string port = std::to_string(port_);
  struct Case {
    std::string host;
    int status;
  };
  // A host name counts in either letter case, but only together with this server's port; the bare
  // address is refused. The neighbouring port is port_ - 1, for example 39999 for 40000; for port
  // 1 it is 2, since 0 is no port to name.
  const Case cases[] = {
      {"127.0.0.1:" + port, 200},
      {"localhost:" + port, 200},
      {"LOCALHOST:" + port, 200},
      {"evil.example:" + port, 403},  // a rebound DNS name
      {"evil.example", 403},
      {"127.0.0.1:" + std::to_string(port_ == 1 ? 2 : port_ - 1), 403},  // another port
      {"127.0.0.1", 403},
      {"", 403},
  };
  for (const auto& c : cases) {
    // One path for each kind of answer: a bound call, the page and the runtime script, so the Host
    // check cannot hold for calls alone.
    for (const std::string path : {"/__talvin/call/GetAppInfo", "/", "/__talvin/runtime.js"}) {
      SCOPED_TRACE("Host " + c.host + " " + path);
      RawConnection conn(port_);
      const bool is_call = path.starts_with("/__talvin/call/");
      std::string request = std::string(is_call ? "POST " : "GET ") + path + " HTTP/1.1\r\n";
      // The empty host leaves the header out altogether rather than sending it blank.
      if (!c.host.empty()) request += "Host: " + c.host + "\r\n";
      // The right token goes with every request, so a 403 can only be due to the host.
      request += "X-Talvin-Token: " + std::string(kTestToken) + "\r\nConnection: close\r\n";
      // The length must be that of "[]", two bytes; with a larger one the server would wait for
      // bytes that never come.
      request += is_call ? "Content-Length: 2\r\n\r\n[]" : "\r\n";
      ASSERT_TRUE(conn.Send(request));
      EXPECT_EQ(conn.Status(), c.status);
    }
  }
  // The event stream is guarded the same way.
  RawConnection events(port_);
  events.Send("GET /__talvin/events?token=" + std::string(kTestToken) +
              " HTTP/1.1\r\nHost: evil.example:" + port + "\r\n\r\n");
  EXPECT_EQ(events.Status(), 403);
  // Read only after the 403 has arrived, when the request has been decided: a refused stream must
  // not be counted as a client.
  EXPECT_EQ(server_->EventClientCount(), 0u);
}

// The real page: one HTML page titled "Talvin" whose script module and stylesheet live under /assets/, with
// the runtime's script before the page's own, and the page's Content-Security-Policy on every UI file (the
// header matches the meta tag the page carries for the desktop window, plus frame-ancestors).
TEST_F(ServeTest, RootServesThePageWithTheRuntimeFirst) {
  // The delimiter "re" is needed because the pattern itself contains )" and a plain raw string
  // would end there. The group in each pattern captures the part used later: a path or the policy.
  const std::regex module_script(R"re(<script type="module" crossorigin src="(/assets/[^"]+\.js)"></script>)re");
  const std::regex stylesheet(R"re(<link rel="stylesheet" crossorigin href="(/assets/[^"]+\.css)">)re");
  const std::regex csp_meta(R"re(<meta http-equiv="Content-Security-Policy" content="([^"]+)" />)re");
  std::string script_path, style_path;
  for (const char* path : {"/", "/index.html"}) {
    SCOPED_TRACE(path);
    auto res = Client().Get(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(res->get_header_value("Content-Security-Policy"), std::string(shell::kContentSecurityPolicy));
    EXPECT_THAT(res->body, HasSubstr("<title>Talvin</title>"));
    EXPECT_THAT(res->body, HasSubstr("<div id=\"root\"></div>"));
    // An smatch holds iterators into res->body, so it is valid only while res lives. The paths are
    // copied into strings declared outside the loop for the requests that follow it.
    std::smatch script, style, meta;
    ASSERT_TRUE(std::regex_search(res->body, script, module_script)) << res->body;
    ASSERT_TRUE(std::regex_search(res->body, style, stylesheet)) << res->body;
    ASSERT_TRUE(std::regex_search(res->body, meta, csp_meta)) << res->body;
    // The header is the meta tag's policy with frame-ancestors appended, a directive browsers
    // ignore in a meta tag. A change to the page's policy therefore has to be made in the constant
    // as well.
    EXPECT_EQ(meta[1].str() + "; frame-ancestors 'none'", std::string(shell::kContentSecurityPolicy));
    script_path = script[1].str();
    style_path = style[1].str();
    const size_t runtime = res->body.find("<script src=\"/__talvin/runtime.js\"></script>");
    // npos is the largest size_t, so without this check the comparison with <head> below would
    // pass for a page that lacks the script.
    ASSERT_NE(runtime, std::string::npos);
    EXPECT_LT(runtime, static_cast<size_t>(script.position(0)));
    EXPECT_LT(res->body.find("<head>"), runtime);
    // No inline script: every script element names its source.
    EXPECT_EQ(res->body.find("<script>"), std::string::npos);
  }
  // The path comes from the page itself, so the test does not depend on the file name the UI build
  // gave it.
  auto script = Client().Get(script_path);
  ASSERT_TRUE(script);
  EXPECT_EQ(script->status, 200);
  EXPECT_EQ(script->get_header_value("Content-Type"), "application/javascript");
  EXPECT_EQ(script->get_header_value("Content-Security-Policy"), std::string(shell::kContentSecurityPolicy));
  EXPECT_THAT(script->body, HasSubstr("ListConnections"));

  // HEAD must answer with the status and type a GET would have, but without the content.
  auto head = Client().Head(style_path);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->get_header_value("Content-Type"), "text/css");
  EXPECT_TRUE(head->body.empty());
}

TEST_F(ServeTest, RuntimeScriptIsJavaScriptNamingEveryOperation) {
  auto res = Client().Get("/__talvin/runtime.js");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/javascript");
  // The quotes are part of the search, so an operation whose name is contained in a longer one is
  // not taken as present.
  for (const auto& op : bridge_->Operations()) EXPECT_THAT(res->body, HasSubstr("\"" + op + "\"")) << op;
  EXPECT_THAT(res->body, HasSubstr("talvin:ready"));

  // It parses as JavaScript.
  TempDir dir;
  const std::string file = dir.Join("runtime.js");
  std::ofstream(file) << res->body;
  // The temporary ofstream is destroyed at the end of its statement, so the file is complete
  // before node reads it. --check parses without running, and 2>&1 brings the syntax error into
  // the failure message.
  const auto check = RunCommand("node --check " + file + " 2>&1");
  EXPECT_EQ(check.status, 0) << check.output;
}

TEST(ServeFallbackTest, RequestsForNoFileGoToTheFallbackWhole) {
  // Declared before the App, so the temporary home exists when the App is built and is removed
  // only after it is gone.
  TempHome home;
  std::mutex mu;
  std::vector<shell::FallbackRequest> seen;
  app::App app;
  bridge::Bridge bridge(app);
  auto options = TestServerOptions();
  // Called on the server's side, not on the test's thread, hence the lock around seen. It captures
  // locals by reference, so they must outlive the server, which is declared after them.
  options.fallback = [&](const shell::FallbackRequest& req) {
    std::lock_guard lock(mu);
    seen.push_back(req);
    shell::FallbackResponse res;
    res.status = 202;
    res.content_type = "application/json";
    res.headers.emplace_back("X-Relayed", "yes");
    res.body = "{\"ok\":true}";
    return res;
  };
  shell::browser::Server server(bridge, options);
  auto port = server.Bind();
  ASSERT_TRUE(port.ok());
  std::thread run([&] { server.Run(); });
  httplib::Client client("127.0.0.1", *port);

  auto posted = client.Post("/ingest/e/?ip=1&ver=2", {{"X-Custom", "v"}}, "{\"event\":\"x\"}", "text/plain");
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 202);
  EXPECT_EQ(posted->body, "{\"ok\":true}");
  EXPECT_EQ(posted->get_header_value("X-Relayed"), "yes");
  // A plain GET for a file that does not exist takes the same way as the POST; 202 is the
  // fallback's own status and shows who answered.
  auto missing = client.Get("/no/such/file.js");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 202);
  // Paths under /__talvin/ never reach it.
  auto reserved = client.Get("/__talvin/elsewhere");
  ASSERT_TRUE(reserved);
  EXPECT_EQ(reserved->status, 404);

  server.Stop();
  run.join();
  // shutdown() waits for start-up, so the App has to be started even though this test never needed
  // it, as StopServer() does for the fixture.
  app::HeadlessShell headless;
  std::thread starter([&] { app.startup(&headless); });
  starter.join();
  app.shutdown();

  // Three requests were sent and two recorded: the reserved path is missing. The server's thread
  // has been joined, so seen is read without the lock.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/ingest/e/");
  EXPECT_EQ(seen[0].query, "ip=1&ver=2");
  EXPECT_EQ(seen[0].body, "{\"event\":\"x\"}");
  bool custom = false;
  // The client adds headers of its own, so the list is searched for the pair instead of being
  // compared as a whole.
  for (const auto& [name, value] : seen[0].headers) custom |= name == "X-Custom" && value == "v";
  EXPECT_TRUE(custom);
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[1].path, "/no/such/file.js");
}

TEST_F(ServeTest, UnknownPathsAnswer404ByDefault) {
  // The last path would lead to a real UI file if its dots were resolved; it must count as unknown
  // instead.
  for (const char* path : {"/nope.html", "/assets/missing.js", "/../index.html"}) {
    auto res = Client().Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 404) << path;
  }
  auto post = Client().Post("/", "x", "text/plain");  // another method on a file path: the fallback too
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 404);
}

THREADED_TEST_F(ServeTest, QuitStopsTheServer) {
  auto res = Client().Post("/__talvin/quit", TokenHeader(), "", "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // returned_ is set on the run thread once Run() is back, so it shows the end of the serving loop
  // and not just an accepted request. TearDown() then calls Stop() again on a server that has
  // already ended.
  ASSERT_TRUE(Eventually([&] { return returned_.load(); })) << "Run() did not return after quit";
  EXPECT_FALSE(Client().Get("/"));  // nobody listens any more
}

TEST_F(ServeTest, ShellQuitStopsTheServerAndHasNoFileDialog) {
  EXPECT_EQ(shell_->Platform(), "linux");
  auto dialog = shell_->OpenFileDialog({});
  ASSERT_FALSE(dialog.ok());
  EXPECT_EQ(dialog.error().message(), shell::browser::kNoFileDialog);
  // Quitting through the shell must end Run() just as the HTTP request does.
  shell_->Quit();
  EXPECT_TRUE(Eventually([&] { return returned_.load(); }));
}

// Start-up is left to the test, so calls to the bridge wait until StartApp(). A test must call it
// before it ends if calls are still waiting: StopServer() joins the run thread first and would
// start the App only afterwards, while Run() does not return before running calls have answered.
class ServeBeforeStartupTest : public ServeTest {
 protected:
  void SetUp() override { StartServer(Options(), /*start_app=*/false); }
};

// Calls that wait (here: for start-up) hold their connections, yet the server keeps answering: more of
// them than any fixed pool of workers would have.
THREADED_TEST_F(ServeBeforeStartupTest, WaitingCallsBlockNeitherOtherRequestsNorEachOther) {
  constexpr int kWaiting = 24;
  std::vector<std::future<int>> calls;
  for (int i = 0; i < kWaiting; ++i) {
    // Each task has a thread and, through Call(), a client and connection of its own, so the calls
    // really overlap. -1 stands for a transport failure.
    calls.push_back(std::async(std::launch::async, [this] {
      auto res = Call("ListConnections", "[]");
      return res ? res->status : -1;
    }));
  }
  // No ASSERT here: returning early would leave the waiting calls' futures blocking this test forever.
  // The deadline only bounds a failure; a loaded machine may take a while to connect them all.
  EXPECT_TRUE(Eventually([&] { return server_->OpenConnections() >= kWaiting; }, std::chrono::seconds(60)))
      << server_->OpenConnections();
  // A wait of zero only asks for the state: timeout means the call has not been answered, so all
  // of them are still held when the next requests are made.
  for (auto& c : calls) EXPECT_EQ(c.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  auto runtime = Client().Get("/__talvin/runtime.js");
  ASSERT_TRUE(runtime);
  EXPECT_EQ(runtime->status, 200);
  auto events = OpenEvents();
  EXPECT_EQ(events->Status(), 200);

  StartApp();
  // Finishing start-up must release every waiting call, not just one; get() blocks until its
  // answer is there.
  for (auto& c : calls) EXPECT_EQ(c.get(), 200);
}

// Not in the ThreadSanitizer run yet: "an open connection" stands for "a running call" here, and under that
// run's slowness Stop() can come before the server has read the request. It needs a signal for a call that
// has reached the bridge.
TEST_F(ServeBeforeStartupTest, StopWaitsForRunningCallsToAnswer) {
  auto call = std::async(std::launch::async, [this] {
    auto res = Call("GetAppInfo", "[]");
    return res ? res->status : -1;
  });
  ASSERT_TRUE(Eventually([&] { return server_->OpenConnections() >= 1; }));
  // Stop() only asks for the end: it returns while the call is still waiting, and it is Run() that
  // holds out for the answer.
  server_->Stop();
  // Gives Run() time to return too early; checked at once, returned_ would be false either way.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(returned_) << "Run() returned while a call was still running";
  StartApp();
  // A call accepted before Stop() still gets its real answer, not a dropped connection.
  EXPECT_EQ(call.get(), 200);
  EXPECT_TRUE(Eventually([&] { return returned_.load(); }));
}

THREADED_TEST(ServeLimitTest, ConnectionsBeyondTheLimitGet503AndRoomComesBack) {
  TempHome home;
  app::App app;
  bridge::Bridge bridge(app);
  auto options = TestServerOptions();
  // Small enough for two event streams to fill the server, since a stream holds its connection for
  // as long as it is open.
  options.max_connections = 2;
  shell::browser::Server server(bridge, options);
  auto port = server.Bind();
  ASSERT_TRUE(port.ok());
  std::thread run([&] { server.Run(); });
  const std::string host = "Host: 127.0.0.1:" + std::to_string(*port) + "\r\n";
  const std::string events_request = "GET /__talvin/events?token=" + std::string(kTestToken) + " HTTP/1.1\r\n" + host + "\r\n";

  auto a = std::make_unique<RawConnection>(*port);
  RawConnection b(*port);
  a->Send(events_request);
  b.Send(events_request);
  // Waiting for both heads makes sure the two places are taken before the third connection is
  // opened.
  ASSERT_EQ(a->Status(), 200);
  ASSERT_EQ(b.Status(), 200);

  RawConnection third(*port);
  // No "Connection: close" here, so the hang-up checked below is the server's own decision.
  third.Send("GET /__talvin/runtime.js HTTP/1.1\r\n" + host + "\r\n");
  EXPECT_EQ(third.Status(), 503);
  EXPECT_TRUE(third.WaitForEof()) << "an overflow connection is closed, not kept";
  EXPECT_GE(server.RefusedConnections(), 1u);

  a->Close();
  // The server notices a closed stream only after a while, so the count is polled. One means that
  // just b is left and a place is free for the fourth connection.
  ASSERT_TRUE(Eventually([&] { return server.OpenConnections() == 1; }));
  RawConnection fourth(*port);
  fourth.Send("GET /__talvin/runtime.js HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
  EXPECT_EQ(fourth.Status(), 200);

  // The stream of b is still open here: Stop() must end it as well, or the join would never
  // return.
  server.Stop();
  run.join();
  app::HeadlessShell headless;
  std::thread starter([&] { app.startup(&headless); });
  starter.join();
  app.shutdown();
}

TEST(ServeBindTest, ABusyPortIsAClearError) {
  TempHome home;
  app::App app;
  bridge::Bridge bridge(app);
  // This server is bound but never run: Bind() alone takes the port, and it reports the one it got
  // for the second server to ask for.
  shell::browser::Server first(bridge, TestServerOptions());
  auto port = first.Bind();
  ASSERT_TRUE(port.ok());
  auto options = TestServerOptions();
  options.port = *port;
  shell::browser::Server second(bridge, options);
  auto again = second.Bind();
  ASSERT_FALSE(again.ok());
  // The end of the message is the system's own text for the error, so the comparison depends on
  // the platform's wording.
  EXPECT_EQ(again.error().message(), "listen on 127.0.0.1:" + std::to_string(*port) + ": Address already in use");
  app::HeadlessShell headless;
  std::thread starter([&] { app.startup(&headless); });
  starter.join();
  app.shutdown();
}

}  // namespace
}  // namespace talvin::testing
