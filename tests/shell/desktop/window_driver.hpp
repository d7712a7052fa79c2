// What the programs that drive the real desktop window from inside share (desktop_smoke, desktop_shortcuts):
// checks that print and count, waits on the main loop for the thing they check (never a guessed time; the
// deadline only turns a hang into a failure), scripts run in the page, key presses delivered to the window
// as the display server delivers them, and screenshots.
#pragma once

#include <gdk/gdk.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

typedef struct _WebKitWebView WebKitWebView;
typedef struct _GtkWidget GtkWidget;

namespace talvin::shell::desktop {
class DesktopShell;
}

namespace talvin::testing {

constexpr auto kWindowDeadline = std::chrono::seconds(90);

// Failed checks so far.
int Failures();
void Fail(const std::string& what);
void Check(bool ok, const std::string& what);

template <typename T>
void CheckEq(const T& got, const T& want, const std::string& what) {
  if (got == want) {
    std::fprintf(stderr, "ok: %s\n", what.c_str());
    return;
  }
  std::ostringstream msg;
  msg << what << "\n    got:  " << got << "\n    want: " << want;
  Fail(msg.str());
}

// Iterates the main loop until `done` holds; false (and a failure) when the deadline passes first.
bool WaitUntil(const std::function<bool()>& done, const std::string& what);

// Runs `body` as the body of an async function in the page and returns its result as JSON text, or
// "exception: ..." when it threw or its promise rejected.
std::string Js(WebKitWebView* view, const std::string& body);
// The same, parsed; null (and a failure) when the answer is no JSON.
nlohmann::json JsJson(WebKitWebView* view, const std::string& body);

// Runs `fn` once from the main loop, outside whatever signal handler is running now.
void RunSoon(std::function<void()> fn);

// Presses and releases `keyval` with `mods` (Control, Shift, Alt as GDK_MOD1_MASK) held, the way a person
// types it: each modifier key goes down first and up last, and every event carries the hardware key code
// the display's keymap gives for its key value, so the page sees the same `key` and `code` as from a real
// keyboard. The events go into GDK's queue, as events from the display server do, and travel the same way
// from there: the window (its accelerators), then the focused web view, then the page.
void PressKey(GtkWidget* window, guint keyval, GdkModifierType mods = static_cast<GdkModifierType>(0));

// Saves the window as a PNG once the page has drawn two more frames; checks it is 1024 x 768.
void Screenshot(shell::desktop::DesktopShell& shell, const std::string& path);

}  // namespace talvin::testing
