// The desktop smoke test, run under Xvfb by ctest. It links the desktop shell and drives the real window
// from inside, through the hooks of DesktopOptions that `talvin` itself never sets: every step waits for
// the thing it checks (a script's answer, a dialog, a recorded address), never for a guessed time. The
// deadline of each wait only turns a hang into a failure.
//
//   desktop_smoke checks TALVIN_BINARY SCREENSHOT.png
//       1. runs the real `talvin` on a temporary HOME until its page has loaded, ends it with SIGTERM and
//          expects status 0 after one shutdown;
//       2. in this process, on another temporary HOME: the page comes from talvin://app/, files carry their
//          content types and other requests reach the fallback handler; bound calls answer and reject;
//          events arrive in order and cannot break out of their script; the answer and payload texts go
//          through window.talvin.parseJSON; Settings emits open-settings with null; Ctrl+V pastes the
//          clipboard's exact text and an empty clipboard pastes nothing; outside links open in the
//          "browser" and never in the window; the file dialog has its title and filters and Cancel gives
//          empty text; then a screenshot, and Ctrl+Q ends the run after one shutdown with status 0.
//   desktop_smoke close-window | quit-from-page
//       once the page has loaded, closes the window as its close button does, or has the page call
//       window.talvin.runtime.Quit(), and expects one shutdown and status 0.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "shell/assets.hpp"
#include "shell/desktop/desktop_shell.hpp"
#include "shell/desktop/window_driver.hpp"
#include "support/temp_home.hpp"

extern char** environ;

namespace {

using talvin::shell::desktop::DesktopOptions;
using talvin::shell::desktop::DesktopShell;
using namespace talvin::testing;  // the window driver: Check, WaitUntil, Js...

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// The real program, as a user starts it, on a temporary home: its page loads, and SIGTERM ends it cleanly.
void RealBinaryEndsOnSigterm(const std::string& binary) {
  TempDir home;
  TempDir logs;
  const std::string err_path = logs.Join("stderr.txt");
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (!entry.starts_with("HOME=") && !entry.starts_with("XDG_")) env.push_back(entry);
  }
  env.push_back("HOME=" + home.path());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string arg0 = binary;
  char* argv[] = {arg0.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp.data()) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    Fail("cannot start " + binary);
    return;
  }
  posix_spawn_file_actions_destroy(&actions);

  const auto until = std::chrono::steady_clock::now() + kWindowDeadline;
  bool loaded = false;
  int status = 0;
  bool exited = false;
  while (std::chrono::steady_clock::now() < until) {
    if (ReadFile(err_path).find("[Desktop] page loaded: talvin://app/") != std::string::npos) {
      loaded = true;
      break;
    }
    if (waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // polling a file, not guessing a time
  }
  Check(loaded, "talvin opened its window on talvin://app/");
  if (!exited) {
    kill(pid, SIGTERM);
    waitpid(pid, &status, 0);
  }
  Check(WIFEXITED(status) && WEXITSTATUS(status) == 0, "talvin ended with status 0 after SIGTERM");
  const std::string err = ReadFile(err_path);
  CheckEq<size_t>(Count(err, "[App] shutdown: done"), 1, "talvin shut down once after SIGTERM");
  Check(err.find("[App] shutdown: closing all sessions") < err.find("[App] shutdown: closing local DB"),
        "sessions closed before the store");
  if (Failures() > 0) std::fprintf(stderr, "--- talvin's standard error ---\n%s\n", err.c_str());
}

struct Recorded {
  std::mutex mu;
  std::vector<std::string> urls;
  std::vector<std::string> Get() {
    std::lock_guard lock(mu);
    return urls;
  }
};

GtkWindow* FindDialog(const char* title) {
  GList* windows = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* w = windows; w != nullptr; w = w->next) {
    const char* t = gtk_window_get_title(GTK_WINDOW(w->data));
    if (t != nullptr && std::string(t) == title && GTK_IS_FILE_CHOOSER(w->data)) found = GTK_WINDOW(w->data);
  }
  g_list_free(windows);
  return found;
}

void CheckPageAndScheme(WebKitWebView* view) {
  CheckEq<std::string>(Js(view, "return location.href"), "\"talvin://app/\"", "the page comes from talvin://app/");
  const auto files = JsJson(view, R"JS(
    const index = await fetch("/index.html");
    const missing = await fetch("/no/such/file?x=1", { method: "GET" });
    const posted = await fetch("/analytics/e/?v=2", { method: "POST", body: "payload" });
    return [index.status, index.headers.get("content-type"), missing.status, await missing.text(),
            posted.status, await posted.text()];
  )JS");
  CheckEq<std::string>(files.dump(),
                       R"([200,"text/html; charset=utf-8",404,"not found: /no/such/file",418,"POST /analytics/e/ v=2 payload"])",
                       "embedded files and the fallback handler over the scheme");
}

void CheckCalls(WebKitWebView* view) {
  const auto list = JsJson(view, "return await window.talvin.backend.App.ListConnections()");
  Check(list.is_array() && list.size() == 1 && list[0].value("name", "") == "Sample Store (SQLite)" &&
            list[0].value("type", "") == "sqlite",
        "ListConnections answers the sample connection: " + list.dump());
  const auto rejected = JsJson(view, R"JS(
    try { await window.talvin.backend.App.DeleteConnection(1.5); return "resolved"; }
    catch (e) { return [typeof e, e]; }
  )JS");
  Check(rejected.is_array() && rejected[0] == "string" &&
            rejected[1].get<std::string>().starts_with("error parsing arguments: "),
        "a rejected call rejects with the error text as a plain string: " + rejected.dump());
  // Every answer goes through window.talvin.parseJSON, which the page may replace.
  const auto raw = JsJson(view, R"JS(
    const original = window.talvin.parseJSON;
    window.talvin.parseJSON = (text) => ({ text });
    try { return await window.talvin.backend.App.GetAppInfo(); } finally { window.talvin.parseJSON = original; }
  )JS");
  CheckEq<std::string>(raw.value("text", ""), R"({"name":"Talvin","platform":"linux","version":"v0.2.1"})",
                       "a call's answer reaches parseJSON as the result's JSON text");
}

void CheckEvents(DesktopShell& shell, WebKitWebView* view) {
  Js(view, R"JS(
    window.smokeEvents = [];
    window.talvin.runtime.EventsOn("smoke:event", (p) => window.smokeEvents.push(p));
    window.smokeRaw = [];
    return null;
  )JS");
  // From several threads at once, each one's events in its own order; then a payload that tries to break
  // out of its script.
  constexpr int kThreads = 4;
  constexpr int kEach = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&shell, t] {
      for (int i = 0; i < kEach; ++i) {
        shell.EmitEvent("smoke:event", "{\"t\":" + std::to_string(t) + ",\"i\":" + std::to_string(i) + "}");
      }
    });
  }
  for (auto& th : threads) th.join();
  const std::string nasty = "a\"b\\c'd</script><script>x()</script>\u2028e\u2029f\n";
  nlohmann::json payload = {{"text", nasty}};
  shell.EmitEvent("smoke:event", payload.dump());
  WaitUntil([&] { return Js(view, "return window.smokeEvents.length") == std::to_string(kThreads * kEach + 1); },
            "every event to reach the page");
  const auto got = JsJson(view, "return window.smokeEvents");
  bool ordered = got.is_array() && got.size() == kThreads * kEach + 1;
  std::vector<int> next(kThreads, 0);
  for (size_t k = 0; ordered && k + 1 < got.size(); ++k) {
    const int t = got[k].value("t", -1);
    ordered = t >= 0 && t < kThreads && got[k].value("i", -1) == next[t]++;
  }
  Check(ordered, "events arrive in emission order");
  Check(got.is_array() && !got.empty() && got.back() == payload,
        "a payload with quotes, </script>, U+2028 and U+2029 arrives intact");
  // The payload text goes through parseJSON too.
  Js(view, R"JS(
    window.smokeRaw = [];
    window.smokeParse = window.talvin.parseJSON;
    window.talvin.parseJSON = (text) => ({ text });
    window.talvin.runtime.EventsOn("smoke:raw", (p) => window.smokeRaw.push(p));
    return null;
  )JS");
  shell.EmitEvent("smoke:raw", "{\"big\":12345678901234567890}");
  WaitUntil([&] { return Js(view, "return window.smokeRaw.length") == "1"; }, "the raw event");
  CheckEq<std::string>(Js(view, "window.talvin.parseJSON = window.smokeParse; return window.smokeRaw[0].text"),
                       "\"{\\\"big\\\":12345678901234567890}\"", "an event's payload reaches parseJSON as its text");
}

void CheckSettings(DesktopShell& shell, WebKitWebView* view) {
  Js(view, R"JS(
    window.smokeSettings = [];
    window.talvin.runtime.EventsOn("open-settings", (...args) => window.smokeSettings.push(args));
    return null;
  )JS");
  GtkWidget* item = shell.MenuItem("Talvin", "Settings");
  Check(item != nullptr, "the Talvin menu has Settings");
  if (item == nullptr) return;
  gtk_menu_item_activate(GTK_MENU_ITEM(item));
  WaitUntil([&] { return Js(view, "return window.smokeSettings.length") == "1"; }, "open-settings");
  CheckEq<std::string>(Js(view, "return window.smokeSettings"), "[[null]]", "Settings emits open-settings with null");
}

void CheckPaste(DesktopShell& shell, WebKitWebView* view) {
  Js(view, R"JS(
    const field = document.createElement("textarea");
    field.id = "smoke-field";
    field.setAttribute("aria-label", "smoke field");
    document.body.appendChild(field);
    field.focus();
    return null;
  )JS");
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  const std::string text = "He said \"hi\" \\ C:\\path\\n\nsecond line ')</script>\u2028";
  gtk_clipboard_set_text(clipboard, text.c_str(), -1);
  Check(gtk_accel_groups_activate(G_OBJECT(shell.window()), GDK_KEY_v, GDK_CONTROL_MASK), "Ctrl+V is bound");
  WaitUntil([&] { return Js(view, "return document.getElementById('smoke-field').value.length") != "0"; },
            "the pasted text");
  CheckEq<std::string>(Js(view, "return document.getElementById('smoke-field').value"), nlohmann::json(text).dump(),
                       "Paste inserts exactly the clipboard's text");
  // An empty clipboard inserts nothing. Clipboard reads are answered in the order they were asked, and
  // scripts run in the order they were sent: once a later read has been answered and a script has come
  // back, the empty paste has done all it would ever do.
  gtk_clipboard_set_text(clipboard, "", -1);
  gtk_menu_item_activate(GTK_MENU_ITEM(shell.MenuItem("Edit", "Paste")));
  bool read = false;
  shell.ReadClipboardText([&read](talvin::base::Result<std::string>) { read = true; });
  WaitUntil([&] { return read; }, "a clipboard read after the empty paste");
  CheckEq<std::string>(Js(view, "return document.getElementById('smoke-field').value"), nlohmann::json(text).dump(),
                       "an empty clipboard pastes nothing");
  // Select All and Cut run their scripts in the page: the field ends empty and the text is on the clipboard.
  gtk_accel_groups_activate(G_OBJECT(shell.window()), GDK_KEY_a, GDK_CONTROL_MASK);
  gtk_accel_groups_activate(G_OBJECT(shell.window()), GDK_KEY_x, GDK_CONTROL_MASK);
  WaitUntil([&] { return Js(view, "return document.getElementById('smoke-field').value") == "\"\""; },
            "Cut to empty the field");
  char* cut = gtk_clipboard_wait_for_text(clipboard);
  CheckEq<std::string>(cut != nullptr ? cut : "", text, "Select All and Cut put the text on the clipboard");
  g_free(cut);
}

void CheckLinks(WebKitWebView* view, Recorded& opened) {
  // A file: link is refused; the https link after it opens outside. Its arrival proves the first was handled.
  Js(view, R"JS(
    for (const href of ["file:///etc/passwd", "https://example.com/outside?q=1"]) {
      const a = document.createElement("a");
      a.href = href;
      a.textContent = href;
      document.body.appendChild(a);
      a.click();
    }
    return null;
  )JS");
  WaitUntil([&] { return !opened.Get().empty(); }, "the outside link to open");
  CheckEq<std::string>(nlohmann::json(opened.Get()).dump(), R"(["https://example.com/outside?q=1"])",
                       "an outside link opens in the system browser, a file: link nowhere");
  // target=_blank does not make a window either; BrowserOpenURL takes only http and https.
  const auto refused = JsJson(view, R"JS(
    const a = document.createElement("a");
    a.href = "https://example.com/blank";
    a.target = "_blank";
    document.body.appendChild(a);
    a.click();
    window.talvin.runtime.BrowserOpenURL("javascript:alert(1)");
    window.talvin.runtime.BrowserOpenURL("http://example.com/runtime");
    return null;
  )JS");
  (void)refused;
  WaitUntil([&] { return opened.Get().size() == 3; }, "the new-window link and BrowserOpenURL");
  CheckEq<std::string>(nlohmann::json(opened.Get()).dump(),
                       R"(["https://example.com/outside?q=1","https://example.com/blank","http://example.com/runtime"])",
                       "a new-window link opens outside; BrowserOpenURL opens only http and https");
  CheckEq<std::string>(Js(view, "return location.href"), "\"talvin://app/\"", "the window never left the app");
}

void CheckFileDialog(WebKitWebView* view) {
  Js(view, R"JS(
    window.smokeBrowse = null;
    window.talvin.backend.App.BrowseForSQLiteFile().then(
      (path) => { window.smokeBrowse = ["ok", path]; }, (e) => { window.smokeBrowse = ["error", e]; });
    return null;
  )JS");
  GtkWindow* dialog = nullptr;
  WaitUntil([&] { return (dialog = FindDialog("Select SQLite Database File")) != nullptr; }, "the file dialog");
  if (dialog == nullptr) return;
  std::vector<std::string> names;
  GSList* filters = gtk_file_chooser_list_filters(GTK_FILE_CHOOSER(dialog));
  for (GSList* f = filters; f != nullptr; f = f->next) names.push_back(gtk_file_filter_get_name(GTK_FILE_FILTER(f->data)));
  g_slist_free(filters);
  CheckEq<std::string>(nlohmann::json(names).dump(),
                       R"x(["SQLite Databases (*.db, *.sqlite, *.sqlite3)","All Files (*.*)"])x",
                       "the file dialog has its two filters in order");
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  WaitUntil([&] { return Js(view, "return window.smokeBrowse") != "null"; }, "BrowseForSQLiteFile's answer");
  CheckEq<std::string>(Js(view, "return window.smokeBrowse"), R"(["ok",""])", "Cancel gives empty text");
}

// The page's bundle is a module script loaded with CORS; local storage keeps its preferences. Last, since
// it runs one of the page's scripts a second time.
void CheckModulesAndStorage(WebKitWebView* view) {
  std::string script_path;
  for (const auto& asset : talvin::shell::AllAssets()) {
    if (asset.path.ends_with(".js")) script_path = std::string(asset.path);
  }
  Check(!script_path.empty(), "the UI tree has a script");
  const auto got = JsJson(view, R"JS(
    const loaded = await new Promise((resolve) => {
      const s = document.createElement("script");
      s.type = "module";
      s.crossOrigin = "";
      s.src = )JS" + nlohmann::json(script_path + "?as-module").dump() + R"JS(;
      s.onload = () => resolve("loaded");
      s.onerror = () => resolve("error");
      document.head.appendChild(s);
    });
    localStorage.setItem("smoke", "kept");
    return [loaded, localStorage.getItem("smoke")];
  )JS");
  CheckEq<std::string>(got.dump(), R"(["loaded","kept"])", "module scripts load over the scheme; local storage works");
}

// The fallback handler of the test: tells what it received, with a status no file has.
talvin::shell::FallbackResponse EchoFallback(const talvin::shell::FallbackRequest& request) {
  talvin::shell::FallbackResponse response;
  if (request.method == "GET") return talvin::shell::NotFoundFallback(request);
  response.status = 418;
  response.headers.emplace_back("X-Smoke", "yes");
  response.body = request.method + " " + request.path + " " + request.query + " " + request.body;
  return response;
}

int RunChecks(const std::string& binary, const std::string& screenshot) {
  RealBinaryEndsOnSigterm(binary);

  TempHome home;
  talvin::base::LogCapture log;
  Recorded opened;
  DesktopOptions options;
  options.fallback = EchoFallback;
  options.open_url = [&opened](const std::string& url) {
    std::lock_guard lock(opened.mu);
    opened.urls.push_back(url);
  };
  options.on_page_loaded = [&](DesktopShell& shell) {
    // The checks run from the main loop, outside WebKit's signal.
    RunSoon([&shell, &opened, screenshot] {
      WebKitWebView* view = shell.web_view();
      CheckEq<std::string>(gtk_window_get_title(GTK_WINDOW(shell.window())), "Talvin", "the window's title");
      CheckPageAndScheme(view);
      CheckCalls(view);
      CheckEvents(shell, view);
      // Paste first: the page answers open-settings with a modal dialog, which keeps focus inside it.
      CheckPaste(shell, view);
      CheckSettings(shell, view);
      CheckLinks(view, opened);
      CheckFileDialog(view);
      Screenshot(shell, screenshot);
      CheckModulesAndStorage(view);
      Check(gtk_accel_groups_activate(G_OBJECT(shell.window()), GDK_KEY_q, GDK_CONTROL_MASK), "Ctrl+Q quits");
    });
  };
  const int status = talvin::shell::desktop::RunDesktop(options);
  CheckEq(status, 0, "the window's run ends with status 0");
  size_t shutdowns = 0;
  for (const auto& line : log.Lines()) shutdowns += line == "[App] shutdown: done";
  CheckEq<size_t>(shutdowns, 1, "Ctrl+Q shut the application down once");
  Check(std::filesystem::is_directory(home.DataDir() + "/webkit/localstorage"),
        "the page's local storage is kept in ~/.talvin/webkit");
  return Failures() == 0 ? 0 : 1;
}

// Ends the run once the page has loaded, the way `how` says: "close-window" (the window's close button) or
// "quit-from-page" (window.talvin.runtime.Quit()).
int RunEnding(const std::string& how) {
  TempHome home;
  talvin::base::LogCapture log;
  DesktopOptions options;
  options.on_page_loaded = [how](DesktopShell& shell) {
    if (how == "close-window") {
      gtk_window_close(GTK_WINDOW(shell.window()));
    } else {
      webkit_web_view_evaluate_javascript(shell.web_view(), "window.talvin.runtime.Quit()", -1, nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
    }
  };
  const int status = talvin::shell::desktop::RunDesktop(options);
  CheckEq(status, 0, how + " ends the run with status 0");
  Check(log.Has(how == "close-window" ? "[Desktop] window closed" : "[Desktop] quit requested by the page"),
        how + " was heard");
  size_t shutdowns = 0;
  for (const auto& line : log.Lines()) shutdowns += line == "[App] shutdown: done";
  CheckEq<size_t>(shutdowns, 1, how + " shut the application down once");
  return Failures() == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (!talvin::shell::desktop::OpenDisplay()) {
    std::fprintf(stderr, "desktop_smoke: no display (run it under xvfb-run)\n");
    return 1;
  }
  if (args.size() == 3 && args[0] == "checks") return RunChecks(args[1], args[2]);
  if (args.size() == 1 && (args[0] == "close-window" || args[0] == "quit-from-page")) return RunEnding(args[0]);
  std::fprintf(stderr, "usage: desktop_smoke checks TALVIN_BINARY SCREENSHOT.png | close-window | quit-from-page\n");
  return 2;
}
