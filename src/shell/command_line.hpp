// The command line of `talvin`: commands, options, help and usage texts. Parsing only; main() acts on
// the result. Stateless.
//
//   talvin                 the application in its desktop window
//   talvin serve [--host ADDRESS] [--port PORT] [--allow-remote]
//   talvin relay [--listen HOST:PORT]
//   talvin --help | -h,  talvin serve --help,  talvin --version
//
// Options take their value as the next argument or after "=" ("--port=8080"). A host that is not a
// loopback address is refused unless --allow-remote is given, since the token is then the only guard.
#pragma once

#include <string>
#include <vector>

#include "relay/run_relay.hpp"
#include "shell/browser/serve.hpp"

namespace talvin::shell {

struct CommandLine {
  enum class Action {
    kDesktop,     // plain `talvin`: the desktop window
    kServe,       // `talvin serve`
    kRelay,       // `talvin relay`: the model relay on its own
    kHelp,        // print `text` on standard output, exit 0
    kVersion,     // print the version, exit 0
    kUsageError,  // print `text` on standard error, exit 2
  };
  Action action = Action::kDesktop;
  browser::ServeCommandOptions serve;
  relay::RelayCommandOptions relay;
  std::string text;
};

// `args` are the arguments after the program name.
CommandLine ParseCommandLine(const std::vector<std::string>& args);

std::string Usage();
// The one line plain `talvin` prints (then exits with status 2) when there is no display for its window.
std::string NoDisplayHint();
std::string ServeUsage();
std::string RelayUsage();

}  // namespace talvin::shell
