/*
 * Drives a GTK window holding a WebKit page from inside its own process, with the default main
 * loop doing the work. Script calls start an asynchronous operation and then iterate that loop
 * until a callback reports back, so other handlers can run while a caller waits. Key presses are
 * only queued here and take effect once the loop runs again. Checks and timeouts end in one
 * failure counter, so a run carries on after a failed check and the total can be read at the end.
 */
#include "shell/desktop/window_driver.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <optional>
#include <vector>

#include "shell/desktop/desktop_shell.hpp"

namespace talvin::testing {

namespace {

// Shared by the whole program and raised only in Fail; it is a plain int, so checks belong on one
// thread.
int failures = 0;

// One physical key as an event needs it: the key value says what was typed, the key code says
// which key was hit.
struct Key {
  guint keyval;
  guint16 keycode;
  bool modifier;
};

// The hardware key code of `keyval` on the display's keymap, on the first layout, at the level that
// `shifted` asks for when the keymap has both.
std::optional<guint16> KeycodeOf(GdkKeymap* keymap, guint keyval, bool shifted) {
  // GDK allocates this array and the caller frees it. The early return covers a key value that the
  // keymap cannot produce.
  GdkKeymapKey* keys = nullptr;
  gint n = 0;
  if (!gdk_keymap_get_entries_for_keyval(keymap, keyval, &keys, &n) || n == 0) return std::nullopt;
  std::optional<guint16> found;
  for (gint i = 0; i < n && !found; ++i) {
    // Level 0 is the plain symbol and level 1 the shifted one, so GDK_KEY_Z with Shift held
    // matches the Z key at level 1.
    if (keys[i].group == 0 && keys[i].level == (shifted ? 1 : 0)) found = static_cast<guint16>(keys[i].keycode);
  }
  // A key value may exist only on another level or layout, as when Shift is held with a key that
  // has no shifted symbol; the first entry then serves.
  if (!found) found = static_cast<guint16>(keys[0].keycode);
  g_free(keys);
  return found;
}

void PutKeyEvent(GtkWidget* window, GdkEventType type, const Key& key, GdkModifierType state) {
  GdkDisplay* display = gtk_widget_get_display(window);
  GdkEvent* event = gdk_event_new(type);
  // The event owns a reference to its window and gdk_event_free drops it, so one must be taken
  // here or the window would lose a reference per event.
  event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
  event->key.send_event = FALSE;
  event->key.time = GDK_CURRENT_TIME;
  event->key.state = state;
  event->key.keyval = key.keyval;
  event->key.hardware_keycode = key.keycode;
  event->key.group = 0;
  event->key.is_modifier = key.modifier ? 1 : 0;
  GdkDevice* keyboard = gdk_seat_get_keyboard(gdk_display_get_default_seat(display));
  // A new event carries no device; the seat's keyboard is named both as the device and as its
  // source.
  gdk_event_set_device(event, keyboard);
  gdk_event_set_source_device(event, keyboard);
  gdk_display_put_event(display, event);  // the queue keeps a copy
  gdk_event_free(event);
}

}  // namespace

int Failures() { return failures; }

void Fail(const std::string& what) {
  ++failures;
  std::fprintf(stderr, "FAIL: %s\n", what.c_str());
}

void Check(bool ok, const std::string& what) {
  if (!ok) {
    Fail(what);
  } else {
    std::fprintf(stderr, "ok: %s\n", what.c_str());
  }
}

// Tests the condition before the first iteration, so one that already holds returns true without
// dispatching anything. It is tested again after each iteration, which means `done` may run many
// times and should be cheap and free of side effects.
bool WaitUntil(const std::function<bool()>& done, const std::string& what) {
  const auto until = std::chrono::steady_clock::now() + kWindowDeadline;
  // A tick, so that the deadline is noticed even when nothing else happens.
  const guint tick = g_timeout_add(
      100, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool ok = true;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) {
      Fail("timed out waiting for " + what);
      ok = false;
      break;
    }
    // Blocks until a source is ready instead of spinning; the tick wakes it about every 100 ms.
    g_main_context_iteration(nullptr, TRUE);
  }
  g_source_remove(tick);
  return ok;
}

std::string Js(WebKitWebView* view, const std::string& body) {
  struct State {
    bool done = false;
    std::string out;
  } state;
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* object, GAsyncResult* result, gpointer data) {
        auto* st = static_cast<State*>(data);
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(object), result, &error);
        if (value == nullptr) {
          st->out = std::string("exception: ") + (error != nullptr ? error->message : "?");
          if (error != nullptr) g_error_free(error);
        } else {
          // A script that returns nothing yields the bare word undefined, which is not JSON; a
          // body meant for JsJson must therefore return a value, if only null.
          char* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
          st->out = json != nullptr ? json : "undefined";
          g_free(json);
          g_object_unref(value);
        }
        st->done = true;
      },
      &state);
  WaitUntil([&] { return state.done; }, "the script " + body.substr(0, 60));
  return state.out;
}

nlohmann::json JsJson(WebKitWebView* view, const std::string& body) {
  const std::string text = Js(view, body);
  // With exceptions turned off, a parse error comes back as a discarded value, so bad text becomes
  // a counted failure and not a throw.
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) {
    Fail("not JSON from the page: " + text);
    return nullptr;
  }
  return value;
}

// The function moves to the heap because it outlives this call. The source runs once, and its
// destroy notifier then deletes the copy, also if the source is removed before it ran.
void RunSoon(std::function<void()> fn) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Looks up every key code before queuing the first event, so a key missing from the keymap leaves
// no modifier stuck down. With Control and Shift held the queue gets Control down, Shift down, key
// down, key up, Shift up, Control up.
void PressKey(GtkWidget* window, guint keyval, GdkModifierType mods) {
  GdkKeymap* keymap = gdk_keymap_get_for_display(gtk_widget_get_display(window));
  const bool shifted = (mods & GDK_SHIFT_MASK) != 0;
  std::vector<std::pair<Key, GdkModifierType>> held;  // modifier keys, in the order they go down
  for (const auto& [mask, modifier_keyval] :
       {std::pair{GDK_CONTROL_MASK, GDK_KEY_Control_L}, std::pair{GDK_SHIFT_MASK, GDK_KEY_Shift_L},
        std::pair{GDK_MOD1_MASK, GDK_KEY_Alt_L}}) {
    if ((mods & mask) == 0) continue;
    const auto code = KeycodeOf(keymap, modifier_keyval, false);
    if (!code) {
      Fail("the keymap has no key for " + std::string(gdk_keyval_name(modifier_keyval)));
      return;
    }
    held.push_back({Key{static_cast<guint>(modifier_keyval), *code, true}, mask});
  }
  const auto code = KeycodeOf(keymap, keyval, shifted);
  if (!code) {
    Fail("the keymap has no key for " + std::string(gdk_keyval_name(keyval)));
    return;
  }
  // The state of an event is the modifiers held before it.
  auto state = static_cast<GdkModifierType>(0);
  for (const auto& [key, mask] : held) {
    PutKeyEvent(window, GDK_KEY_PRESS, key, state);
    state = static_cast<GdkModifierType>(state | mask);
  }
  const Key key{keyval, *code, false};
  PutKeyEvent(window, GDK_KEY_PRESS, key, state);
  PutKeyEvent(window, GDK_KEY_RELEASE, key, state);
  for (auto it = held.rbegin(); it != held.rend(); ++it) {
    // A release still carries its own modifier in the state: Shift goes up with Control and Shift
    // set, then Control with only Control set.
    PutKeyEvent(window, GDK_KEY_RELEASE, it->first, state);
    state = static_cast<GdkModifierType>(state & ~it->second);
  }
}

void Screenshot(shell::desktop::DesktopShell& shell, const std::string& path) {
  // Two frames of the page after everything before, so that what it drew last is on the screen.
  Js(shell.web_view(), "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return null");
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
  // The pending events were drained just above without blocking, so drawing work already queued is
  // done before the pixels are read.
  GdkWindow* window = gtk_widget_get_window(shell.window());
  GdkPixbuf* shot =
      gdk_pixbuf_get_from_window(window, 0, 0, gdk_window_get_width(window), gdk_window_get_height(window));
  Check(shot != nullptr, "a screenshot of the window");
  if (shot == nullptr) return;
  CheckEq<std::string>(std::to_string(gdk_pixbuf_get_width(shot)) + "x" + std::to_string(gdk_pixbuf_get_height(shot)),
                       "1024x768", "the window is 1024 x 768");
  GError* error = nullptr;
  Check(gdk_pixbuf_save(shot, path.c_str(), "png", &error, nullptr), "the screenshot is saved at " + path);
  if (error != nullptr) g_error_free(error);
  g_object_unref(shot);
}

}  // namespace talvin::testing
