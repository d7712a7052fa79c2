// The entry point. `talvin relay` runs the model relay on its own. `talvin serve` (and, until the desktop window exists, plain `talvin`) starts the
// application object, serves the UI to a browser on this machine and runs until Ctrl-C, SIGTERM or a quit
// from the page, then shuts down cleanly. `--help` and `--version` answer and exit; a usage error prints
// the usage on standard error and exits with status 2.
#include <cstdio>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "relay/run_relay.hpp"
#include "shell/browser/serve.hpp"
#include "shell/command_line.hpp"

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
      break;
  }
  return talvin::shell::browser::RunServe(cl.serve);
}
