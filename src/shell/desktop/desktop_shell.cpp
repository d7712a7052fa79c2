/*
 * Runs the app's page in a GTK window with a WebKit view and connects it to the bridge. Page
 * messages arrive in OnScriptMessage and are answered by a bridge call or a window service; events
 * go the other way as scripts that EmitEvent queues and FlushEvents sends from the main loop. Work
 * started on other threads reaches GTK through OnMainLoop, while mu_ guards the closing flag, the
 * event queue and the waiting dialogs. The constructor builds the widgets, Show loads the page,
 * and Close rejects further work and releases blocked dialog callers.
 */
#include "shell/desktop/desktop_shell.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <optional>
#include <utility>

#include "base/format.hpp"
#include "base/log.hpp"
#include "bridge/bridge.hpp"
#include "shell/desktop/app_scheme.hpp"
#include "shell/desktop/file_dialog.hpp"
#include "shell/desktop/main_loop.hpp"
#include "shell/desktop/native_menu.hpp"
#include "shell/desktop/page_scripts.hpp"
#include "shell/desktop/runtime_script.hpp"
#include "shell/desktop/scheme_handler.hpp"
#include "store/local_db.hpp"

namespace talvin::shell::desktop {

using base::Logf;

namespace {

constexpr int kWidth = 1024;
constexpr int kHeight = 768;
// The window's colour until the page paints: red 27, green 38, blue 54, opaque.
constexpr GdkRGBA kBackground{27 / 255.0, 38 / 255.0, 54 / 255.0, 1.0};

// A missing property and one that is not a string both give "". The text is copied out because
// JavaScriptCore returns an allocated string that must be freed here.
std::string StringProperty(JSCValue* object, const char* name) {
  JSCValue* value = jsc_value_object_get_property(object, name);
  std::string out;
  if (value != nullptr && jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    out = text != nullptr ? text : "";
    g_free(text);
  }
  if (value != nullptr) g_object_unref(value);
  return out;
}

// Tells a missing property from an empty string, which StringProperty cannot. OnScriptMessage uses
// it to separate bridge calls from runtime services.
bool HasStringProperty(JSCValue* object, const char* name) {
  JSCValue* value = jsc_value_object_get_property(object, name);
  const bool is_string = value != nullptr && jsc_value_is_string(value);
  if (value != nullptr) g_object_unref(value);
  return is_string;
}

// Answers a call: {ok, text}.
void ReplyToCall(WebKitScriptMessageReply* reply, JSCContext* context, bool ok, const std::string& text) {
  JSCValue* answer = jsc_value_new_object(context, nullptr, nullptr);
  JSCValue* ok_value = jsc_value_new_boolean(context, ok);
  // Passing the bytes with their length keeps text that contains a NUL from being cut short there.
  GBytes* bytes = g_bytes_new(text.data(), text.size());
  JSCValue* text_value = jsc_value_new_string_from_bytes(context, bytes);
  g_bytes_unref(bytes);
  jsc_value_object_set_property(answer, "ok", ok_value);
  jsc_value_object_set_property(answer, "text", text_value);
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(text_value);
  g_object_unref(ok_value);
  g_object_unref(answer);
}

}  // namespace

// The meeting point of one blocked OpenFileDialog call and whoever answers it. The waiting thread,
// the dialog's callback and dialogs_ share ownership, so it outlives whichever of them finishes
// first.
struct DesktopShell::DialogWait {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<base::Result<std::string>> result;

  void Answer(base::Result<std::string> r) {
    {
      std::lock_guard lock(mu);
      // The first answer wins. The user's choice and the closing of the window can both arrive,
      // and the later one must not replace a result the waiting thread may be taking.
      if (result) return;
      result = std::move(r);
    }
    cv.notify_all();
  }
};

struct DesktopShell::Impl {
  // Handles one message from the page. TRUE tells WebKit that the message is taken care of,
  // whether the reply was sent here or will follow from a bridge call.
  static gboolean OnScriptMessage(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                  gpointer data) {
    auto* self = static_cast<DesktopShell*>(data);
    const char* page_uri = webkit_web_view_get_uri(self->web_view_);
    // ClassifyNavigation also allows about:blank, so the origin test is needed as well to limit
    // messages to the app's page.
    if (page_uri == nullptr || ClassifyNavigation(page_uri) != Navigation::kAllow ||
        !std::string_view(page_uri).starts_with(kAppOrigin)) {
      webkit_script_message_reply_return_error_message(reply, "not the app's page");
      return TRUE;
    }
    {
      // Once Close has set the flag, no new call reaches the bridge. The lock covers only this
      // check and is free again before any call starts.
      std::lock_guard lock(self->mu_);
      if (self->closing_) {
        webkit_script_message_reply_return_error_message(reply, "Talvin is closing");
        return TRUE;
      }
    }
    if (!jsc_value_is_object(message)) {
      webkit_script_message_reply_return_error_message(reply, "malformed message");
      return TRUE;
    }
    JSCContext* context = jsc_value_get_context(message);
    if (HasStringProperty(message, "call")) {
      std::string operation = StringProperty(message, "call");
      std::string args = StringProperty(message, "args");
      // The handler returns before the bridge answers, so the reply and its context need
      // references of their own. The main-loop step below releases both after replying.
      webkit_script_message_reply_ref(reply);
      g_object_ref(context);
      self->bridge_.CallAsync(std::move(operation), std::move(args), [reply, context](bridge::CallResult result) {
        // Copies of the inner lambda share this one result instead of each duplicating its body.
        auto shared = std::make_shared<bridge::CallResult>(std::move(result));
        OnMainLoop([reply, context, shared] {
          ReplyToCall(reply, context, shared->status == bridge::CallResult::Status::kOk, shared->body);
          webkit_script_message_reply_unref(reply);
          g_object_unref(context);
        });
      });
      return TRUE;
    }
    const std::string service = StringProperty(message, "runtime");
    // Runtime services act on the window directly and finish within this handler, unlike bridge
    // calls. An unknown or missing name ends in an error reply.
    if (service == "toggleMaximise") {
      GtkWindow* window = GTK_WINDOW(self->window_);
      if (gtk_window_is_maximized(window)) {
        gtk_window_unmaximize(window);
      } else {
        gtk_window_maximize(window);
      }
    } else if (service == "quit") {
      Logf("[Desktop] quit requested by the page");
      self->Quit();
    } else if (service == "openURL") {
      const std::string url = StringProperty(message, "url");
      if (auto st = self->OpenURL(url); !st) {
        webkit_script_message_reply_return_error_message(reply, st.error().message().c_str());
        return TRUE;
      }
    } else {
      webkit_script_message_reply_return_error_message(reply, "unknown runtime service");
      return TRUE;
    }
    // Reached after each service that succeeded, "quit" included: g_main_loop_quit lets the
    // current callback finish, so the page still gets its null reply.
    JSCValue* null_value = jsc_value_new_null(context);
    webkit_script_message_reply_return_value(reply, null_value);
    g_object_unref(null_value);
    return TRUE;
  }

  // Returning FALSE leaves a displayable response to WebKit's default handling. Navigations and
  // new windows are decided here in full, so those paths return TRUE.
  static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer data) {
    auto* self = static_cast<DesktopShell*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      // Nothing is downloaded: a response the view cannot show is dropped.
      if (!webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      return FALSE;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri_text = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // A missing address becomes "", which ClassifyNavigation refuses.
    const std::string uri = uri_text != nullptr ? uri_text : "";
    const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
    switch (ClassifyNavigation(uri)) {
      case Navigation::kAllow:
        if (!new_window) {
          webkit_policy_decision_use(decision);
          return TRUE;
        }
        Logf("[Desktop] refused a new window for {}", base::Quote(uri));
        break;
      case Navigation::kOpenOutside:
        // Only a person's click opens the browser; a frame or script that loads another origin does not.
        if (webkit_navigation_action_is_user_gesture(action)) {
          Logf("[Desktop] opening {} in the system browser", base::Quote(uri));
          (void)self->OpenURL(uri);
        } else {
          Logf("[Desktop] refused navigation to {}", base::Quote(uri));
        }
        break;
      case Navigation::kRefuse:
        Logf("[Desktop] refused navigation to {}", base::Quote(uri));
        break;
    }
    // Each case that breaks out of the switch ends here, including an address handed to the system
    // browser, so the view stays on its current page.
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  static void OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<DesktopShell*>(data);
    if (event != WEBKIT_LOAD_FINISHED) return;
    const char* uri = webkit_web_view_get_uri(view);
    if (uri == nullptr || !std::string_view(uri).starts_with(kAppOrigin)) return;
    Logf("[Desktop] page loaded: {}", uri);
    if (self->options_.on_page_loaded) {
      // The hook is moved out and cleared before it runs, so it fires for the first finished load
      // only. A reload after a crash finishes again but finds no hook.
      auto hook = std::move(self->options_.on_page_loaded);
      self->options_.on_page_loaded = nullptr;
      hook(*self);
    }
  }

  static gboolean OnLoadFailed(WebKitWebView*, WebKitLoadEvent, char* uri, GError* error, gpointer) {
    Logf("[Desktop] cannot load {}: {}", base::Quote(uri != nullptr ? uri : ""),
         error != nullptr ? error->message : "unknown error");
    // FALSE lets WebKit go on with its own handling of the failure; this handler only logs it.
    return FALSE;
  }

  static void OnWebProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
    Logf("[Desktop] the page's process ended ({}); reloading the page",
         reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory limit" : "crashed");
    // Loads the start address rather than the last one, so the page begins afresh in a new
    // process.
    webkit_web_view_load_uri(view, kStartUrl);
  }

  static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer data) {
    Logf("[Desktop] window closed");
    static_cast<DesktopShell*>(data)->Quit();
    return TRUE;  // the window stays until the program has shut down
  }
};

DesktopShell::DesktopShell(bridge::Bridge& bridge, DesktopOptions options, GMainLoop* loop)
    : bridge_(bridge), options_(std::move(options)), loop_(loop), impl_(std::make_unique<Impl>()) {
  // Done before ServeAppScheme gets the handler, so there is one to call even when the caller set
  // none.
  if (!options_.fallback) options_.fallback = NotFoundFallback;

  // The page's storage (its preferences in local storage) lives beside the rest of Talvin's data.
  const std::string web_data = store::DataDir() + "/webkit";
  const std::string web_cache = web_data + "/cache";
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", web_data.c_str(), "base-cache-directory", web_cache.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  // The context holds its own reference to the data manager, so the local one can go. The
  // reference to the context itself is kept in context_ until the destructor.
  g_object_unref(data);
  context_ = context;
  // A negative option means "not set" and selects the default given here; the hardware
  // acceleration setting below follows the same rule.
  webkit_web_context_set_cache_model(context, options_.cache_model >= 0
                                                  ? static_cast<WebKitCacheModel>(options_.cache_model)
                                                  : WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  ServeAppScheme(context, options_.fallback);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string runtime = DesktopRuntimeScript(bridge_.Operations());
  const std::string app_pages = std::string(kStartUrl) + "*";
  const char* allow[] = {app_pages.c_str(), nullptr};
  // Injected at document start, the runtime script is in place before the page's own scripts run.
  // The allow list and the top-frame setting keep it out of other addresses and embedded frames.
  WebKitUserScript* script =
      webkit_user_script_new(runtime.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  // Connected before the handler is registered, so no message can arrive without a receiver. The
  // signal's detail must be the same name that is registered below.
  g_signal_connect(content, (std::string("script-message-with-reply-received::") + kMessageHandler).c_str(),
                   G_CALLBACK(&Impl::OnScriptMessage), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandler, nullptr);

  web_view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(web_view_);
  webkit_settings_set_hardware_acceleration_policy(
      settings, options_.hardware_acceleration >= 0
                    ? static_cast<WebKitHardwareAccelerationPolicy>(options_.hardware_acceleration)
                    : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // The page's own scripts never read the clipboard; the Edit menu's scripts run as the user's gesture, which
  // is all Cut, Copy and Paste need, so javascript-can-access-clipboard stays off.
#ifdef NDEBUG
  webkit_settings_set_enable_developer_extras(settings, FALSE);
#else
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
  webkit_web_view_set_background_color(web_view_, &kBackground);
  g_signal_connect(web_view_, "decide-policy", G_CALLBACK(&Impl::OnDecidePolicy), this);
  g_signal_connect(web_view_, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) {
                     return static_cast<GtkWidget*>(nullptr);  // never a second window
                   }),
                   nullptr);
  g_signal_connect(web_view_, "load-changed", G_CALLBACK(&Impl::OnLoadChanged), this);
  g_signal_connect(web_view_, "load-failed", G_CALLBACK(&Impl::OnLoadFailed), this);
  g_signal_connect(web_view_, "web-process-terminated", G_CALLBACK(&Impl::OnWebProcessTerminated), this);

  // macOS's title-bar options (transparent title bar, hidden title, full-size content, toolbar) have no GTK
  // counterpart; the window is a normal decorated one.
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), "Talvin");
  gtk_window_set_default_size(GTK_WINDOW(window_), kWidth, kHeight);
  gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  g_signal_connect(window_, "delete-event", G_CALLBACK(&Impl::OnDelete), this);
  accel_group_ = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(window_), accel_group_);

  // These callbacks hold a bare pointer to the shell, so the menu must not outlive it. The menu
  // bar sits inside window_, which the destructor destroys.
  menu_bar_ = BuildMenuBar(accel_group_, MenuActions{
                                              .settings = [this] { EmitEvent("open-settings", "null"); },
                                              .quit =
                                                  [this] {
                                                    Logf("[Desktop] quit from the menu");
                                                    Quit();
                                                  },
                                              .paste = [this] { Paste(); },
                                              .run_script = [this](const char* script) { RunScript(script); },
                                          });
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  // The menu bar keeps its natural height, while the web view expands into the rest of the window.
  gtk_box_pack_start(GTK_BOX(box), menu_bar_, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(web_view_), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window_), box);
}

// The window goes first and takes the menu bar and the web view with it, since both use the
// objects released after it.
DesktopShell::~DesktopShell() {
  if (window_ != nullptr) gtk_widget_destroy(window_);
  if (accel_group_ != nullptr) g_object_unref(accel_group_);
  if (context_ != nullptr) g_object_unref(context_);
}

// The creation hook runs before the load starts, so what it sets up is in place when the first
// page request is made.
void DesktopShell::Show() {
  if (options_.on_window_created) options_.on_window_created(*this);
  // The page's processes start with the load; the window maps meanwhile.
  webkit_web_view_load_uri(web_view_, kStartUrl);
  gtk_widget_show_all(window_);
  gtk_widget_grab_focus(GTK_WIDGET(web_view_));
}

void DesktopShell::Close() {
  {
    // The flag must be set before FailWaitingDialogs empties the set; otherwise a dialog could
    // register just after and wait forever. The lock ends with this block because
    // FailWaitingDialogs takes the same mutex.
    std::lock_guard lock(mu_);
    closing_ = true;
    event_scripts_.clear();
  }
  FailWaitingDialogs();
  gtk_widget_hide(window_);
  // Let the display server take the window away before shutdown, which may take a moment.
  gdk_display_flush(gtk_widget_get_display(window_));
}

// Can be called from any thread: it only queues the script under the lock and leaves running it to
// the main loop. Events sent after Close are dropped.
void DesktopShell::EmitEvent(std::string_view name, std::string payload_json) {
  std::string script = EventScript(name, payload_json);
  {
    std::lock_guard lock(mu_);
    if (closing_) return;
    event_scripts_.push_back(std::move(script));
    // At most one flush is pending. Three events emitted before the loop gets to run lead to one
    // FlushEvents call that sends three scripts in order.
    if (flush_scheduled_) return;
    flush_scheduled_ = true;
  }
  OnMainLoop([this] { FlushEvents(); });
}

void DesktopShell::FlushEvents() {
  std::deque<std::string> scripts;
  {
    std::lock_guard lock(mu_);
    // The queue is emptied and the flag cleared under one lock, so an event added afterwards
    // schedules a new flush and is not left behind. The scripts then run without the lock, and
    // emitters need not wait for them.
    scripts.swap(event_scripts_);
    flush_scheduled_ = false;
  }
  // The web process runs scripts in the order they are sent.
  for (const auto& script : scripts) RunScript(script);
}

// Sends the script without waiting. No callback is passed, so neither its value nor an error
// thrown in the page is reported back.
void DesktopShell::RunScript(const std::string& script) {
  webkit_web_view_evaluate_javascript(web_view_, script.data(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

// The clipboard is read asynchronously, so the paste happens in a later turn of the main loop. A
// failed read, or text for which PasteScript gives no script, does nothing.
void DesktopShell::Paste() {
  ReadClipboardText([this](base::Result<std::string> text) {
    if (!text) return;
    if (auto script = PasteScript(*text)) RunScript(*script);
  });
}

void DesktopShell::ReadClipboardText(std::function<void(base::Result<std::string>)> done) {
  OnMainLoop([done = std::move(done)]() mutable {
    // GTK's C callback carries a single pointer, so the function moves to the heap and is deleted
    // after its one call. A clipboard without text arrives as null and is passed on as "".
    auto* callback = new std::function<void(base::Result<std::string>)>(std::move(done));
    gtk_clipboard_request_text(
        gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
        [](GtkClipboard*, const char* text, gpointer data) {
          auto* fn = static_cast<std::function<void(base::Result<std::string>)>*>(data);
          (*fn)(std::string(text != nullptr ? text : ""));
          delete fn;
        },
        callback);
  });
}

// Success means the address was accepted, not that a browser opened: the launch happens later on
// the main loop, and its failure is only logged. The check here also covers addresses the page
// sends through "openURL", which do not pass through ClassifyNavigation.
base::Status DesktopShell::OpenURL(const std::string& url) {
  if (!IsWebAddress(url)) {
    Logf("[Desktop] refused to open {}: not an http or https address", base::Quote(url));
    return base::Errorf("only http and https addresses open in the browser: {}", base::Quote(url));
  }
  OnMainLoop([this, url] {
    // A handler set in the options replaces the system launch completely.
    if (options_.open_url) {
      options_.open_url(url);
      return;
    }
    g_app_info_launch_default_for_uri_async(
        url.c_str(), nullptr, nullptr,
        [](GObject*, GAsyncResult* result, gpointer) {
          GError* error = nullptr;
          if (!g_app_info_launch_default_for_uri_finish(result, &error)) {
            Logf("[Desktop] cannot open the browser: {}", error != nullptr ? error->message : "unknown error");
            if (error != nullptr) g_error_free(error);
          }
        },
        nullptr);
  });
  return {};
}

void DesktopShell::Quit() { g_main_loop_quit(loop_); }

// Blocks the calling thread until the user answers or the window closes, while the dialog itself
// runs on the main loop.
base::Result<std::string> DesktopShell::OpenFileDialog(const app::FileDialogOptions& options) {
  // The main thread would wait here for a dialog that only its own loop can show, and so would
  // never wake.
  if (g_main_context_is_owner(g_main_context_default())) {
    return base::Error("the dialog must be opened from a call's own thread");
  }
  auto wait = std::make_shared<DialogWait>();
  {
    // Checking the flag and registering under one lock leaves no gap: either Close finds this
    // entry and fails it, or the call is refused here.
    std::lock_guard lock(mu_);
    if (closing_) return base::Error("the window is closing");
    dialogs_.insert(wait);
  }
  OnMainLoop([this, wait, options] {
    ShowOpenFileDialog(GTK_WINDOW(window_), options, [this, wait](std::string path) {
      // Answers before taking mu_, so the two mutexes are not held together. The erase does
      // nothing if FailWaitingDialogs has already emptied the set.
      wait->Answer(std::move(path));
      std::lock_guard lock(mu_);
      dialogs_.erase(wait);
    });
  });
  std::unique_lock lock(wait->mu);
  // The predicate covers an answer that came before the wait began, as well as spurious wake-ups.
  wait->cv.wait(lock, [&] { return wait->result.has_value(); });
  // The optional still counts as set after its content is moved out, so a late second answer is
  // ignored.
  return std::move(*wait->result);
}

void DesktopShell::FailWaitingDialogs() {
  std::set<std::shared_ptr<DialogWait>> waiting;
  {
    std::lock_guard lock(mu_);
    // Taking the whole set out first lets the answers be given without holding mu_, which the
    // dialog callbacks also need.
    waiting.swap(dialogs_);
  }
  for (const auto& wait : waiting) wait->Answer(base::Error("the window closed"));
}

GtkWidget* DesktopShell::MenuItem(const std::string& submenu, const std::string& item) const {
  return FindMenuItem(menu_bar_, submenu, item);
}

}  // namespace talvin::shell::desktop
