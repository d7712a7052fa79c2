// The entry point: `talvin` starts the application object, reports where its data lives and runs until
// it is asked to quit (Ctrl-C or SIGTERM), then shuts down cleanly.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>

#include "app/app.hpp"
#include "base/log.hpp"
#include "store/local_db.hpp"

namespace {

// Blocks the quit signals in every thread, so that only the main thread's sigwait receives them.
sigset_t QuitSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("talvin %s\n", talvin::app::Version);
      return 0;
    }
    std::fprintf(stderr, "talvin: unknown option %s\n", argv[i]);
    return 2;
  }

  const sigset_t quit = QuitSignals();
  pthread_sigmask(SIG_BLOCK, &quit, nullptr);

  talvin::base::Logf("[Main] Talvin starting up");
  talvin::app::App app;
  talvin::app::HeadlessShell shell;
  std::thread starter([&] { app.startup(&shell); });
  starter.join();

  std::printf("Talvin is running. Data directory: %s\nPress Ctrl-C to quit.\n", talvin::store::DataDir().c_str());
  std::fflush(stdout);

  int signal = 0;
  sigwait(&quit, &signal);
  talvin::base::Logf("[Main] received {}, shutting down", signal == SIGINT ? "SIGINT" : "SIGTERM");
  app.shutdown();
  return 0;
}
