// The workspace's keyboard shortcuts in the desktop window, run under Xvfb by ctest. Real key presses go to
// the GTK window (window_driver.hpp: PressKey), so each one meets what a person's would: the window's menu
// accelerators, WebKit's own key handling and input method, then the page. The program checks that every
// shortcut of the workspace reaches the page with Control as its modifier and does its job, that the
// browser-only Alt forms do nothing here, and that the shortcut help names the Control keys.
//
//   desktop_shortcuts SCREENSHOT_PREFIX
//       on a temporary HOME (so the sample SQLite connection is seeded): opens the sample connection, then
//       presses Ctrl+T (with a text field focused, then in the new chat), Ctrl+1, Ctrl+2, Ctrl+Shift+] and
//       Ctrl+Shift+[ (as a US keyboard sends them: } and { with Shift), Ctrl+W, Alt+T, Alt+1, Ctrl+B twice,
//       Ctrl+L, Ctrl+Shift+R, Ctrl+/ (screenshots of the help in both themes at SCREENSHOT_PREFIX-help-light.png
//       and -dark.png) and Ctrl+/ again, Ctrl+, and Escape; last Ctrl+Q, which the window's Quit takes.
//
// After each key a sentinel key nothing binds (Pause) follows it: once the page has seen the sentinel, it
// has seen the key too or never will, so a key the window or WebKit swallowed fails at once instead of at
// a deadline.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "shell/desktop/desktop_shell.hpp"
#include "shell/desktop/window_driver.hpp"
#include "shell/fallback.hpp"
#include "support/temp_home.hpp"

namespace {

using talvin::shell::desktop::DesktopOptions;
using talvin::shell::desktop::DesktopShell;
using namespace talvin::testing;

constexpr auto kCtrl = GDK_CONTROL_MASK;
constexpr auto kCtrlShift = static_cast<GdkModifierType>(GDK_CONTROL_MASK | GDK_SHIFT_MASK);
constexpr auto kAlt = GDK_MOD1_MASK;

// What the page saw of one key press: its keydown as the page's own handler left it.
struct Seen {
  std::string key;
  std::string code;
  bool ctrl = false;
  bool shift = false;
  bool alt = false;
  bool handled = false;  // the page's shortcut handler took it (it suppresses the default action)
};

std::string Describe(const Seen& s) {
  return std::string(s.ctrl ? "Ctrl+" : "") + (s.shift ? "Shift+" : "") + (s.alt ? "Alt+" : "") + s.key + " (" +
         s.code + ")" + (s.handled ? ", handled" : ", not handled");
}

class Workspace {
 public:
  explicit Workspace(DesktopShell& shell) : shell_(shell), view_(shell.web_view()) {}

  WebKitWebView* view() const { return view_; }

  // Clicks the sample connection on the connections screen and waits for its workspace to connect.
  bool OpenSample() {
    if (!WaitUntil([&] { return Js(view_, R"JS(return SampleCard() !== undefined)JS") == "true"; },
                   "the sample connection's card")) {
      return false;
    }
    Js(view_, "SampleCard().click(); return null");
    return WaitUntil(
        [&] {
          return Js(view_, R"JS(return document.querySelector('[role="img"][aria-label="Connected"]') !== null)JS") ==
                 "true";
        },
        "the workspace to connect");
  }

  // Records, after the page's own handler, each keydown that is not a modifier key alone.
  void WatchKeys() {
    Js(view_, R"JS(
      window.keysSeen = [];
      window.addEventListener("keydown", (e) => {
        if (["Control", "Shift", "Alt"].includes(e.key)) return;
        window.keysSeen.push({ key: e.key, code: e.code, ctrl: e.ctrlKey, shift: e.shiftKey, alt: e.altKey,
                               handled: e.defaultPrevented });
      });
      return null;
    )JS");
  }

  // Presses the keys, then the sentinel; what the page saw of the keys, or nothing when they never reached it.
  std::optional<Seen> Press(guint keyval, GdkModifierType mods, const std::string& name) {
    const auto count = JsJson(view_, "return window.keysSeen.length");
    const int before = count.is_number_integer() ? count.get<int>() : 0;
    PressKey(shell_.window(), keyval, mods);
    PressKey(shell_.window(), GDK_KEY_Pause);
    const std::string since = "window.keysSeen.slice(" + std::to_string(before) + ")";
    WaitUntil([&] { return Js(view_, "return " + since + ".some((k) => k.key === 'Pause')") == "true"; },
              "the sentinel after " + name);
    const auto seen = JsJson(view_, "return " + since + ".filter((k) => k.key !== 'Pause')");
    if (!seen.is_array() || seen.size() != 1) {
      Fail(name + " did not reach the page: it saw " + seen.dump());
      return std::nullopt;
    }
    const auto& k = seen[0];
    return Seen{k.value("key", ""),      k.value("code", ""),   k.value("ctrl", false),
                k.value("shift", false), k.value("alt", false), k.value("handled", false)};
  }

  // The number of open tabs and the place of the active one (from 1; 0 when none is active), as "3 tabs, #2".
  std::string Tabs() {
    const auto got = JsJson(view_, R"JS(
      const tabs = [...document.querySelectorAll('[role="tablist"][aria-label="Open tabs"] [role="tab"]')];
      return [tabs.length, tabs.findIndex((t) => t.getAttribute("aria-selected") === "true") + 1];
    )JS");
    if (!got.is_array() || got.size() != 2) return "no tab strip: " + got.dump();
    return std::to_string(got[0].get<int>()) + " tabs, #" + std::to_string(got[1].get<int>());
  }

  // Waits until the page's answer to `script` is `want`, then checks it (so a wrong state fails with it shown).
  void Expect(const std::string& script, const std::string& want, const std::string& what) {
    std::string got;
    WaitUntil([&] { return (got = Js(view_, script)) == want; }, what);
    CheckEq(got, want, what);
  }
  void ExpectTabs(const std::string& want, const std::string& what) {
    std::string got;
    WaitUntil([&] { return (got = Tabs()) == want; }, what);
    CheckEq(got, want, what);
  }

  // Lets the page run a frame, so that a state change that was going to happen has been drawn.
  void NextFrame() {
    Js(view_, "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return null");
  }

 private:
  DesktopShell& shell_;
  WebKitWebView* view_;
};

// One shortcut: the keys a person presses and what the page must see of them.
struct Stroke {
  const char* name;
  guint keyval;
  GdkModifierType mods;
  Seen want;
};

// False when the keys never reached the page, so that the caller need not wait for what they would have done.
bool PressAndCheck(Workspace& w, const Stroke& s) {
  const auto seen = w.Press(s.keyval, s.mods, s.name);
  if (!seen) return false;
  CheckEq(Describe(*seen), Describe(s.want), std::string(s.name) + " reaches the page as it would from a keyboard");
  return true;
}

void CheckShortcuts(DesktopShell& shell, const talvin::base::LogCapture& log, const std::string& shots) {
  Workspace w(shell);
  // The card of the sample connection: the button named by its label.
  Js(w.view(), R"JS(
    window.SampleCard = () => [...document.querySelectorAll("button[aria-labelledby]")].find(
      (b) => document.getElementById(b.getAttribute("aria-labelledby"))?.textContent.trim() === "Sample Store (SQLite)");
    return null;
  )JS");
  if (!w.OpenSample()) return;
  w.ExpectTabs("1 tabs, #1", "the workspace opens with one chat tab");
  w.WatchKeys();

  // New chat while typing in a text field, then from the new chat's own input.
  Js(w.view(), R"JS(document.querySelector('input[aria-label="Search sessions…"]').focus(); return null)JS");
  CheckEq<std::string>(Js(w.view(), "return document.activeElement.getAttribute('aria-label')"), "\"Search sessions…\"",
                       "the sessions' search field has the focus");
  if (PressAndCheck(w, {"Ctrl+T", GDK_KEY_t, kCtrl, {"t", "KeyT", true, false, false, true}})) {
    w.ExpectTabs("2 tabs, #2", "Ctrl+T in a text field opens a new chat and activates it");
  }
  if (PressAndCheck(w, {"Ctrl+T", GDK_KEY_t, kCtrl, {"t", "KeyT", true, false, false, true}})) {
    w.ExpectTabs("3 tabs, #3", "Ctrl+T again opens a third chat");
  }

  // Activation by number, then next and previous, around both ends.
  const std::vector<std::pair<Stroke, std::string>> moves = {
      {{"Ctrl+1", GDK_KEY_1, kCtrl, {"1", "Digit1", true, false, false, true}}, "3 tabs, #1"},
      {{"Ctrl+2", GDK_KEY_2, kCtrl, {"2", "Digit2", true, false, false, true}}, "3 tabs, #2"},
      {{"Ctrl+Shift+]", GDK_KEY_braceright, kCtrlShift, {"}", "BracketRight", true, true, false, true}}, "3 tabs, #3"},
      {{"Ctrl+Shift+] on the last tab", GDK_KEY_braceright, kCtrlShift, {"}", "BracketRight", true, true, false, true}},
       "3 tabs, #1"},
      {{"Ctrl+Shift+[ on the first tab", GDK_KEY_braceleft, kCtrlShift, {"{", "BracketLeft", true, true, false, true}},
       "3 tabs, #3"},
      {{"Ctrl+Shift+[", GDK_KEY_braceleft, kCtrlShift, {"{", "BracketLeft", true, true, false, true}}, "3 tabs, #2"},
      {{"Ctrl+9 with three tabs", GDK_KEY_9, kCtrl, {"9", "Digit9", true, false, false, true}}, "3 tabs, #2"},
  };
  for (const auto& [stroke, tabs] : moves) {
    if (!PressAndCheck(w, stroke)) continue;
    w.NextFrame();
    w.ExpectTabs(tabs, std::string(stroke.name) + " leaves " + tabs);
  }
  if (PressAndCheck(w, {"Ctrl+W", GDK_KEY_w, kCtrl, {"w", "KeyW", true, false, false, true}})) {
    w.ExpectTabs("2 tabs, #2", "Ctrl+W closes the active tab");
  }

  // The browser's Alt forms are not bound in the window: the page sees them and leaves them alone.
  for (const Stroke& stroke : {Stroke{"Alt+T", GDK_KEY_t, kAlt, {"t", "KeyT", false, false, true, false}},
                               Stroke{"Alt+W", GDK_KEY_w, kAlt, {"w", "KeyW", false, false, true, false}},
                               Stroke{"Alt+1", GDK_KEY_1, kAlt, {"1", "Digit1", false, false, true, false}}}) {
    PressAndCheck(w, stroke);
    w.NextFrame();
    CheckEq<std::string>(w.Tabs(), "2 tabs, #2", std::string(stroke.name) + " changes no tab in the window");
  }

  // The sidebar collapses and comes back.
  const std::string sidebar = R"JS(
    return [document.querySelector('[aria-label="Toggle Sidebar"]').getAttribute("aria-pressed"),
            document.querySelector('aside[aria-label="Sidebar"]')?.getClientRects().length > 0])JS";
  if (PressAndCheck(w, {"Ctrl+B", GDK_KEY_b, kCtrl, {"b", "KeyB", true, false, false, true}})) {
    w.Expect(sidebar, R"(["false",false])", "Ctrl+B collapses the sidebar");
  }
  if (PressAndCheck(w, {"Ctrl+B", GDK_KEY_b, kCtrl, {"b", "KeyB", true, false, false, true}})) {
    w.Expect(sidebar, R"(["true",true])", "Ctrl+B again expands it");
  }

  // The active chat's input takes the focus.
  Js(w.view(), "document.activeElement?.blur(); return null");
  if (PressAndCheck(w, {"Ctrl+L", GDK_KEY_l, kCtrl, {"l", "KeyL", true, false, false, true}})) {
    w.Expect(R"JS(const f = document.activeElement;
                return [f.getAttribute("aria-label"), f.getClientRects().length > 0])JS",
             R"(["Message",true])", "Ctrl+L focuses the active chat's input");
  }

  // Reconnect: the workspace opens a new session and closes the one it had.
  auto sessions = [&log](const std::string& what) {
    size_t n = 0;
    for (const auto& line : log.Lines()) n += line.starts_with("[SessionManager] " + what + " session ");
    return n;
  };
  const size_t opened = sessions("Stored");
  const size_t closed = sessions("Closed");
  if (PressAndCheck(w, {"Ctrl+Shift+R", GDK_KEY_R, kCtrlShift, {"R", "KeyR", true, true, false, true}})) {
    WaitUntil([&] { return sessions("Stored") > opened && sessions("Closed") > closed; }, "the new session");
    CheckEq(std::to_string(sessions("Stored") - opened) + " opened, " + std::to_string(sessions("Closed") - closed) +
                " closed",
            std::string("1 opened, 1 closed"), "Ctrl+Shift+R reconnects on a new session");
    w.Expect(R"JS(return document.querySelector('[role="img"][aria-label="Connected"]') !== null)JS", "true",
             "the workspace is connected again");
  }

  // The help lists the Control keys, in the table's order, and no Alt key.
  const std::string help = R"JS(
    const dialog = [...document.querySelectorAll('[role="dialog"]')].find((d) => d.textContent.includes("Keyboard Shortcuts"));
    return dialog ? [...dialog.querySelectorAll('ul[aria-label="Shortcuts"] li > span[aria-label]')].map((s) => s.getAttribute("aria-label")) : null)JS";
  if (!PressAndCheck(w, {"Ctrl+/", GDK_KEY_slash, kCtrl, {"/", "Slash", true, false, false, true}})) return;
  w.Expect(
      help,
      R"(["Ctrl + T","Ctrl + W","Ctrl + Shift + ]","Ctrl + Shift + [","Ctrl + 1 – 9","Ctrl + B","Ctrl + L","Ctrl + Shift + R","Ctrl + ,","Ctrl + /"])",
      "Ctrl+/ shows the help with the window's Control keys");
  for (const char* theme : {"light", "dark"}) {
    // The theme as Settings stores it; then the dialog's entrance (and any other finite animation) ends.
    Js(w.view(), std::string("localStorage.setItem('theme', '") + theme +
                     "'); document.documentElement.classList.toggle('dark', '" + theme + R"JS(' === 'dark');
      const finite = document.getAnimations().filter((a) => a.effect?.getComputedTiming().endTime !== Infinity);
      await Promise.all(finite.map((a) => a.finished.catch(() => null)));
      return null)JS");
    Screenshot(shell, shots + "-help-" + theme + ".png");
  }
  Js(w.view(), "localStorage.removeItem('theme'); document.documentElement.classList.remove('dark'); return null");
  if (!PressAndCheck(w,
                     {"Ctrl+/ with the help open", GDK_KEY_slash, kCtrl, {"/", "Slash", true, false, false, true}})) {
    return;
  }
  w.Expect(help, "null", "Ctrl+/ again hides the help");

  const std::string settings = R"JS(
    return [...document.querySelectorAll('[role="dialog"]')].some((d) =>
      document.getElementById(d.getAttribute("aria-labelledby"))?.textContent === "Settings"))JS";
  if (PressAndCheck(w, {"Ctrl+,", GDK_KEY_comma, kCtrl, {",", "Comma", true, false, false, true}})) {
    w.Expect(settings, "true", "Ctrl+, opens Settings");
    PressKey(shell.window(), GDK_KEY_Escape);
    w.Expect(settings, "false", "Escape closes Settings");
  }

  // Ctrl+Q belongs to the window: its Quit ends the run.
  PressKey(shell.window(), GDK_KEY_q, kCtrl);
  WaitUntil([&] { return log.Has("[Desktop] quit from the menu"); }, "Ctrl+Q to quit");
}

int Run(const std::string& shots) {
  TempHome home;
  talvin::base::LogCapture log;
  DesktopOptions options;
  options.fallback = talvin::shell::NotFoundFallback;  // the page's analytics go nowhere
  options.on_page_loaded = [&log, shots](DesktopShell& shell) {
    RunSoon([&shell, &log, shots] {
      CheckShortcuts(shell, log, shots);
      if (Failures() > 0) shell.Quit();  // the run ends even when a step failed before Ctrl+Q
    });
  };
  const int status = talvin::shell::desktop::RunDesktop(options);
  CheckEq(status, 0, "the window's run ends with status 0");
  Check(log.Has("[Desktop] quit from the menu"), "Ctrl+Q, pressed in the window, quits through the menu");
  return Failures() == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: desktop_shortcuts SCREENSHOT_PREFIX\n");
    return 2;
  }
  if (!talvin::shell::desktop::OpenDisplay()) {
    std::fprintf(stderr, "desktop_shortcuts: no display (run it under xvfb-run)\n");
    return 1;
  }
  return Run(argv[1]);
}
