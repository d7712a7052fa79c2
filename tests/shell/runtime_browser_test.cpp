// The runtime contract (window.talvin) in a real browser: headless Chromium loads a check page from an
// in-process server and writes what it observed into the page, which the test reads from the dumped DOM.
// The page comes from the server's fallback handler, which also emits events on request, so the page can
// wait for its subscription to be in place before it asks for one.
//
// Chromium dumps the page once its load event has fired. An image of the page is held back by the server
// until the page has called Quit(), so the dump shows every check's result. (Chromium's virtual time is
// no help here: it stands still while an event stream is open.)
#include <regex>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shell/serve_fixture.hpp"

namespace talvin::testing {
namespace {

using ::testing::HasSubstr;

// Each check writes one "name=value" line into #out; the page ends by calling Quit().
constexpr char kCheckPage[] = R"html(<!doctype html>
<html><head>
<script>
  window.readyEvents = 0;
  window.addEventListener("talvin:ready", function () { window.readyEvents++; });
</script>
<script src="/__talvin/runtime.js"></script>
</head><body><pre id="out"></pre><img src="/hold.png" alt="">
<script>
  var lines = [];
  function log(name, value) {
    lines.push(name + "=" + value);
    document.getElementById("out").textContent = lines.join("\n") + "\n";
  }
  function until(test) {
    return new Promise(function (resolve, reject) {
      var tries = 0;
      (function poll() {
        if (test()) return resolve();
        if (++tries > 200) return reject("timed out");
        setTimeout(poll, 10);
      })();
    });
  }
  log("ready", window.readyEvents);
  log("hash", JSON.stringify(window.location.hash));
  log("stored", sessionStorage.getItem("talvin_serve_token"));
  var t = window.talvin;
  log("shape", [typeof t.backend.App.ListConnections, typeof t.runtime.EventsOn, typeof t.runtime.Quit,
                typeof t.runtime.BrowserOpenURL, typeof t.runtime.WindowToggleMaximise].join(","));
  (async function () {
    try {
      var info = await t.backend.App.GetAppInfo();
      log("info", info.name + " " + info.version);
      await t.backend.App.SaveQuery("q-page", 1, "from the page", "SELECT 1");
      var none = await t.backend.App.DeleteSavedQuery("q-page");
      log("none", JSON.stringify(none));
      try {
        await t.backend.App.ListChatSessions(1.5);
        log("rejected", "no");
      } catch (e) {
        log("rejected", typeof e + ":" + e);
      }
      try {
        await t.backend.App.ListChatSessions();
      } catch (e) {
        log("count", typeof e);
      }
      var first = [], second = [];
      var off = t.runtime.EventsOn("test:ping", function (p) { first.push(p.n); });
      t.runtime.EventsOn("test:ping", function (p) { second.push(p.n); });
      await t.backend.App.GetAppInfo();  // calls wait until the stream is open
      await fetch("/emit?n=1", { method: "POST" });
      await until(function () { return first.length === 1 && second.length === 1; });
      off();
      off();
      await fetch("/emit?n=2", { method: "POST" });
      await until(function () { return second.length === 2; });
      log("first", JSON.stringify(first));
      log("second", JSON.stringify(second));
      t.runtime.WindowToggleMaximise();
    } catch (e) {
      log("failed", e);
    }
    log("done", "yes");
    t.runtime.Quit();
  })();
</script>
</body></html>
)html";

class RuntimeBrowserTest : public ServeTest {
 protected:
  void SetUp() override {
    auto options = Options();
    options.fallback = [this](const shell::FallbackRequest& req) {
      shell::FallbackResponse res;
      res.status = 200;
      if (req.method == "GET" && req.path == "/check.html") {
        res.content_type = "text/html; charset=utf-8";
        res.body = kCheckPage;
      } else if (req.method == "GET" && req.path == "/hold.png") {
        Eventually([this] { return server_->Stopping(); }, std::chrono::seconds(60));
        res.status = 404;
      } else if (req.method == "POST" && req.path == "/emit") {
        shell_->EmitEvent("test:ping", "{\"n\":" + req.query.substr(req.query.find('=') + 1) + "}");
        res.body = "ok";
      } else {
        res.status = 404;
      }
      return res;
    };
    StartServer(options);
  }
};

TEST_F(RuntimeBrowserTest, PageSeesTheRuntimeContract) {
  TempDir profile;
  const std::string url =
      "http://127.0.0.1:" + std::to_string(port_) + "/check.html#token=" + std::string(kTestToken) + "&view=2";
  const auto chromium = RunCommand(
      "timeout 120 chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run "
      "--disable-background-networking --disable-component-update --disable-sync --user-data-dir=" +
      profile.path() + " --dump-dom '" + url + "' 2>/dev/null");
  ASSERT_EQ(chromium.status, 0) << chromium.output;
  std::smatch m;
  const std::string dom = chromium.output;
  ASSERT_TRUE(std::regex_search(dom, m, std::regex(R"(<pre id="out">([^<]*)</pre>)"))) << dom;
  const std::string out = m[1];

  EXPECT_THAT(out, HasSubstr("ready=1\n"));  // talvin:ready fired once, after the runtime was installed
  // The token left the address bar (the rest of the fragment stayed) and lives in the tab's storage.
  EXPECT_THAT(out, HasSubstr("hash=\"#view=2\"\n"));
  EXPECT_THAT(out, HasSubstr(std::string("stored=") + kTestToken + "\n"));
  EXPECT_THAT(out, HasSubstr("shape=function,function,function,function,function\n"));
  EXPECT_THAT(out, HasSubstr("info=Talvin v0.2.1\n"));
  EXPECT_THAT(out, HasSubstr("none=null\n"));
  // Rejections are plain strings carrying the backend's text.
  EXPECT_THAT(out, HasSubstr("rejected=string:error parsing arguments: "));
  EXPECT_THAT(out, HasSubstr("count=string\n"));
  // Both listeners got the first event; the unsubscribed one missed the second.
  EXPECT_THAT(out, HasSubstr("first=[1]\n"));
  EXPECT_THAT(out, HasSubstr("second=[1,2]\n"));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("failed=")));
  EXPECT_THAT(out, HasSubstr("done=yes\n"));
  // Quit() reached the server.
  EXPECT_TRUE(Eventually([&] { return returned_.load(); }));
}

}  // namespace
}  // namespace talvin::testing
