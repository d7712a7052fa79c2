// DesktopShell: the native window of `talvin` on Linux: GTK 3 and WebKitGTK 4.1. It is the app::Shell of
// the desktop, and RunDesktop runs the whole program with it.
//
// - Window: "Talvin", 1024 x 768, centred, a normal decorated GTK window with a menu bar ("Talvin":
//   Settings, Quit; "Edit": Undo, Redo, Cut, Copy, Paste, Select All) whose accelerators use Control.
// - Page: the embedded UI tree at talvin://app/ (a custom scheme registered secure and CORS-enabled; see
//   app_scheme.hpp), with the desktop runtime injected at document start (runtime_script.hpp). The page's
//   own storage (local storage) is kept in ~/.talvin/webkit.
// - Calls: the runtime posts {call, args} to the "talvin" script message handler; each call runs on a
//   thread of its own (Bridge::CallAsync) and its answer goes back to the page from the main loop.
// - Events: queued in emission order and run in the page with evaluate_javascript (page_scripts.hpp).
// - Navigation never leaves the app's origin: http and https addresses open in the system's browser, new
//   windows are refused, downloads too. The web inspector exists only in debug builds.
//
// Threads: GTK and WebKit are used only on the main thread (the one that called RunDesktop). The
// app::Shell methods may be called from any thread; they hand their work to the main loop. OpenFileDialog
// blocks its caller (a bound call's own thread) until the dialog is answered or the window closes.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "app/shell.hpp"
#include "shell/fallback.hpp"

typedef struct _GMainLoop GMainLoop;
typedef struct _GtkWidget GtkWidget;
typedef struct _GtkAccelGroup GtkAccelGroup;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;

namespace talvin::bridge {
class Bridge;
}

namespace talvin::shell::desktop {

class DesktopShell;

struct DesktopOptions {
  FallbackHandler fallback;  // NotFoundFallback when empty

  // WebKit's memory and drawing settings. Kept lean by default: one page that never navigates needs no
  // page cache (WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER), and the page draws fine without the GPU, which under
  // X often means a software GL stack that costs memory and start-up time
  // (WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER). bench/desktop_startup_bench compares the choices.
  int cache_model = -1;            // a WebKitCacheModel; -1: WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER
  int hardware_acceleration = -1;  // a WebKitHardwareAccelerationPolicy; -1: the lean default above

  // For programs that drive the window from inside (the desktop smoke test, the start-up benchmark);
  // `talvin` itself sets none of these, so neither a page nor a user can reach them.
  // Runs on the main loop once the window exists, before the page starts loading.
  std::function<void(DesktopShell&)> on_window_created;
  // Runs on the main loop once, when the app's page has finished loading.
  std::function<void(DesktopShell&)> on_page_loaded;
  // Replaces the system's browser for http and https addresses.
  std::function<void(const std::string&)> open_url;
};

class DesktopShell : public app::Shell {
 public:
  // Call on the main thread after gtk_init. `loop` is the loop RunDesktop runs; Quit stops it.
  DesktopShell(bridge::Bridge& bridge, DesktopOptions options, GMainLoop* loop);
  ~DesktopShell() override;
  DesktopShell(const DesktopShell&) = delete;
  DesktopShell& operator=(const DesktopShell&) = delete;

  // Shows the window and starts loading the page. Main thread.
  void Show();
  // After the loop has stopped: hides the window, answers waiting dialogs with an error, and stops
  // taking calls and events. Main thread.
  void Close();

  // app::Shell; any thread.
  void EmitEvent(std::string_view name, std::string payload_json) override;
  base::Result<std::string> OpenFileDialog(const app::FileDialogOptions& options) override;
  void Quit() override;
  void ReadClipboardText(std::function<void(base::Result<std::string>)> done) override;
  base::Status OpenURL(const std::string& url) override;

  // For programs that drive the window from inside; main thread.
  GtkWidget* window() const { return window_; }
  WebKitWebView* web_view() const { return web_view_; }
  GtkAccelGroup* accel_group() const { return accel_group_; }
  // The menu item with this label in the submenu with this label; nullptr when there is none.
  GtkWidget* MenuItem(const std::string& submenu, const std::string& item) const;

  // Menu actions (main thread).
  void Paste();
  void RunScript(const std::string& script);

 private:
  struct DialogWait;
  struct Impl;

  void FlushEvents();
  void FailWaitingDialogs();

  bridge::Bridge& bridge_;
  DesktopOptions options_;
  GMainLoop* loop_;
  GtkWidget* window_ = nullptr;
  GtkWidget* menu_bar_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  WebKitWebView* web_view_ = nullptr;
  GtkAccelGroup* accel_group_ = nullptr;
  std::unique_ptr<Impl> impl_;

  std::mutex mu_;
  std::deque<std::string> event_scripts_;  // mu_: events waiting for the main loop, in emission order
  bool flush_scheduled_ = false;           // mu_
  bool closing_ = false;                   // mu_
  std::set<std::shared_ptr<DialogWait>> dialogs_;  // mu_: dialogs whose callers wait
};

// Connects GTK to the display named by DISPLAY or WAYLAND_DISPLAY; false when neither is set or the display
// cannot be opened. Call once, from the main thread, before RunDesktop.
bool OpenDisplay();

// Runs the program with the desktop window: creates the App, opens the window on the page, runs `startup`
// on a thread of its own while the page loads, and runs until the window is closed, Quit (menu, Ctrl+Q,
// the page) or SIGTERM/SIGINT; then shuts the App down once. Call from the main thread after
// OpenDisplay succeeded. The exit status: 0.
int RunDesktop(const DesktopOptions& options);

}  // namespace talvin::shell::desktop
