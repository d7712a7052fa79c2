// OpenDisplay and RunDesktop of desktop_shell.hpp: the program's life with the window.
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <thread>

#include "app/app.hpp"
#include "base/log.hpp"
#include "bridge/bridge.hpp"
#include "shell/desktop/desktop_shell.hpp"
#include "store/local_db.hpp"

namespace talvin::shell::desktop {

using base::Logf;

bool OpenDisplay() {
  auto set = [](const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
  };
  if (!set("DISPLAY") && !set("WAYLAND_DISPLAY")) return false;
  g_set_prgname("talvin");
  return gtk_init_check(nullptr, nullptr);
}

int RunDesktop(const DesktopOptions& options) {
  // A peer gone mid-write (the page's process, a relay) must not end the program.
  std::signal(SIGPIPE, SIG_IGN);
  g_set_application_name("Talvin");

  Logf("[Main] Talvin starting up");
  app::App app;
  auto bridge = std::make_unique<bridge::Bridge>(app);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  int status = 0;
  {
    DesktopOptions shell_options = options;
    if (!shell_options.fallback) shell_options.fallback = AnalyticsRelayFallback(app);
    DesktopShell shell(*bridge, shell_options, loop);
    Logf("[Main] data directory: {}", store::DataDir());
    shell.Show();
    // startup runs beside the page's loading; a call that arrives first waits for it.
    std::thread starter([&] { app.startup(&shell); });
    auto quit = +[](gpointer data) -> gboolean {
      Logf("[Main] received a signal, shutting down");
      static_cast<DesktopShell*>(data)->Quit();
      return G_SOURCE_CONTINUE;
    };
    const guint term = g_unix_signal_add(SIGTERM, quit, &shell);
    const guint intr = g_unix_signal_add(SIGINT, quit, &shell);

    g_main_loop_run(loop);

    g_source_remove(term);
    g_source_remove(intr);
    shell.Close();
    starter.join();
    bridge.reset();  // waits for the calls still running
    app.shutdown();
  }
  g_main_loop_unref(loop);
  Logf("[Main] Talvin stopped");
  return status;
}

}  // namespace talvin::shell::desktop
