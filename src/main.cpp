// The entry point. Plain `talvin` opens the desktop window when there is a display, and otherwise prints a
// one-line hint to use `talvin serve` and exits with status 2. `talvin serve` starts the application
// object, serves the UI to a browser on this machine and runs until Ctrl-C, SIGTERM or a quit from the
// page. Both shut the application down cleanly and exit with status 0. `talvin relay` runs the model relay
// on its own. `--help` and `--version` answer and exit; a usage error prints the usage on standard error and
// exits with status 2.
#include <cstdio>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "base/log.hpp"
#include "relay/run_relay.hpp"
#include "services/crash_report.hpp"
#include "services/endpoints.hpp"
#include "shell/browser/serve.hpp"
#include "shell/command_line.hpp"
#include "shell/desktop/desktop_shell.hpp"

int main(int argc, char** argv) {
  using talvin::shell::CommandLine;
  const std::vector<std::string> args(argv + 1, argv + argc);
  const CommandLine cl = talvin::shell::ParseCommandLine(args);
  switch (cl.action) {
    case CommandLine::Action::kHelp:
      std::fputs(cl.text.c_str(), stdout);
      return 0;
    case CommandLine::Action::kVersion:
      std::printf("talvin %s\n", talvin::app::Version);
      return 0;
    case CommandLine::Action::kUsageError:
      std::fputs(cl.text.c_str(), stderr);
      return 2;
    case CommandLine::Action::kRelay:
      return talvin::relay::RunRelay(cl.relay);
    case CommandLine::Action::kServe:
    case CommandLine::Action::kDesktop:
      break;
  }

  // Crash reporting, before either shell starts. An exception that leaves main (or any thread) and a fatal
  // signal are reported from the client's own handlers, flushed for at most 2 seconds, and then end the
  // process as they would have; after a normal end the client is flushed for at most 2 seconds.
  namespace crash = talvin::services::crash;
  // Without a DSN (the default build) crash reporting is off, silently.
  if (const std::string dsn = talvin::services::CrashReportDSN(); !dsn.empty()) {
    if (auto st = crash::Start(dsn, talvin::app::Version); !st) {
      talvin::base::Logf("[Main] Sentry init failed: {}", st.error());
    }
  }

  int status = 0;
  if (cl.action == CommandLine::Action::kServe) {
    status = talvin::shell::browser::RunServe(cl.serve);
  } else if (!talvin::shell::desktop::OpenDisplay()) {
    std::fputs(talvin::shell::NoDisplayHint().c_str(), stderr);
    status = 2;
  } else {
    status = talvin::shell::desktop::RunDesktop({});
  }
  crash::Stop();
  return status;
}
