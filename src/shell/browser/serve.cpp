#include "shell/browser/serve.hpp"

#include <pthread.h>
#include <signal.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "app/app.hpp"
#include "base/log.hpp"
#include "bridge/bridge.hpp"
#include "shell/browser/browser_shell.hpp"
#include "shell/browser/server.hpp"
#include "shell/browser/token.hpp"
#include "shell/fallback.hpp"
#include "store/local_db.hpp"

namespace talvin::shell::browser {

namespace {

sigset_t QuitSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

base::Result<std::string> ChooseToken() {
  const char* env = std::getenv("TALVIN_SERVE_TOKEN");
  if (env == nullptr || *env == '\0') return NewServeToken();
  if (auto st = CheckServeToken(env); !st) return base::Wrap("TALVIN_SERVE_TOKEN", st.error());
  return std::string(env);
}

}  // namespace

int RunServe(const ServeCommandOptions& options) {
  // Every thread started from here on inherits the blocked quit signals; only the watcher below takes them.
  const sigset_t quit = QuitSignals();
  pthread_sigmask(SIG_BLOCK, &quit, nullptr);
  // A closed standard output (`talvin serve | head -1`) or a peer gone mid-write must not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  auto token = ChooseToken();
  if (!token) {
    std::fprintf(stderr, "talvin serve: %s\n", token.error().message().c_str());
    return 1;
  }

  base::Logf("[Main] Talvin starting up");
  app::App app;
  bridge::Bridge bridge(app);
  ServerOptions server_options;
  server_options.host = options.host;
  server_options.port = options.port;
  server_options.token = *token;
  server_options.fallback = AnalyticsRelayFallback(app);
  Server server(bridge, server_options);
  BrowserShell shell(server);

  auto port = server.Bind();
  if (!port) {
    base::Logf("[Main] cannot start the server: {}", port.error());
    std::fprintf(stderr, "talvin serve: %s\n", port.error().message().c_str());
    return 1;
  }
  base::Logf("[Serve] serving on {}", server.BaseUrl());
  if (options.allow_remote) {
    base::Logf("[Serve] listening beyond this machine: the token is the only guard, and traffic is not encrypted");
  }
  base::Logf("[Main] data directory: {}", store::DataDir());
  std::printf("Talvin is serving on %s#token=%s\n", server.BaseUrl().c_str(), token->c_str());
  std::fflush(stdout);

  std::thread starter([&] { app.startup(&shell); });
  std::thread watcher([&] {
    const timespec tick{0, 200 * 1000 * 1000};
    while (!server.Stopping()) {
      const int signal = sigtimedwait(&quit, nullptr, &tick);
      if (signal == SIGINT || signal == SIGTERM) {
        base::Logf("[Main] received {}, shutting down", signal == SIGINT ? "SIGINT" : "SIGTERM");
        server.Stop();
      }
    }
    // The server waits for every connection to end, and a bound call may run for as long as its time-out:
    // cancel what runs so the process ends within moments.
    app.CancelRunningWork();
  });

  server.Run();  // returns once stopped and every connection has ended
  server.Stop();
  watcher.join();
  starter.join();
  app.shutdown();
  base::Logf("[Main] Talvin stopped");
  return 0;
}

}  // namespace talvin::shell::browser
