#include "shell/command_line.hpp"

#include <charconv>
#include <optional>

#include "shell/browser/server.hpp"

namespace talvin::shell {

namespace {

CommandLine UsageError(const std::string& message, const std::string& usage) {
  CommandLine cl;
  cl.action = CommandLine::Action::kUsageError;
  cl.text = message + "\n\n" + usage;
  return cl;
}

CommandLine Help(std::string text) {
  CommandLine cl;
  cl.action = CommandLine::Action::kHelp;
  cl.text = std::move(text);
  return cl;
}

std::optional<int> ParsePort(const std::string& text) {
  int port = -1;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || port < 0 || port > 65535) return std::nullopt;
  return port;
}

CommandLine ParseServe(const std::vector<std::string>& args, size_t first) {
  CommandLine cl;
  cl.action = CommandLine::Action::kServe;
  for (size_t i = first; i < args.size(); ++i) {
    std::string arg = args[i];
    std::optional<std::string> value;
    if (arg.starts_with("--")) {
      if (const size_t eq = arg.find('='); eq != std::string::npos) {
        value = arg.substr(eq + 1);
        arg.resize(eq);
      }
    }
    auto take_value = [&]() -> std::optional<std::string> {
      if (value) return value;
      if (i + 1 < args.size()) return args[++i];
      return std::nullopt;
    };
    if (arg == "-h" || arg == "--help") return Help(ServeUsage());
    if (arg == "--allow-remote") {
      if (value) return UsageError("talvin serve: --allow-remote takes no value", ServeUsage());
      cl.serve.allow_remote = true;
    } else if (arg == "--host") {
      auto host = take_value();
      if (!host || host->empty()) return UsageError("talvin serve: --host needs an address", ServeUsage());
      cl.serve.host = *host;
    } else if (arg == "--port") {
      auto text = take_value();
      if (!text) return UsageError("talvin serve: --port needs a number", ServeUsage());
      auto port = ParsePort(*text);
      if (!port) {
        return UsageError("talvin serve: invalid port \"" + *text + "\": want a number from 0 to 65535",
                          ServeUsage());
      }
      cl.serve.port = *port;
    } else if (arg.starts_with("-")) {
      return UsageError("talvin serve: unknown option " + arg, ServeUsage());
    } else {
      return UsageError("talvin serve: unexpected argument " + arg, ServeUsage());
    }
  }
  if (!cl.serve.allow_remote && !browser::IsLoopbackHost(cl.serve.host)) {
    return UsageError("talvin serve: refusing to listen on " + cl.serve.host +
                          ", which is not a loopback address; add --allow-remote if you mean it",
                      ServeUsage());
  }
  return cl;
}

}  // namespace

CommandLine ParseCommandLine(const std::vector<std::string>& args) {
  if (args.empty()) return CommandLine{};  // no command: the desktop window
  const std::string& first = args[0];
  if (first == "-h" || first == "--help" || first == "help") {
    if (first == "help" && args.size() > 1 && args[1] == "serve") return Help(ServeUsage());
    return Help(Usage());
  }
  if (first == "--version") {
    CommandLine cl;
    cl.action = CommandLine::Action::kVersion;
    return cl;
  }
  if (first == "serve") return ParseServe(args, 1);
  if (first.starts_with("-")) return UsageError("talvin: unknown option " + first, Usage());
  return UsageError("talvin: unknown command " + first, Usage());
}

std::string Usage() {
  return "Usage: talvin [command] [options]\n"
         "\n"
         "Talvin is a database client built around an AI assistant.\n"
         "\n"
         "Commands:\n"
         "  (none)         Open the Talvin window (needs a display)\n"
         "  serve          Serve the UI to a web browser on this machine and print the address to open\n"
         "  help [serve]   Show this help, or the help of serve\n"
         "\n"
         "Options:\n"
         "  -h, --help     Show this help\n"
         "      --version  Print the version\n"
         "\n"
         "Run 'talvin serve --help' for the options of serve.\n";
}

std::string NoDisplayHint() {
  return "talvin: no display to open the window on (DISPLAY and WAYLAND_DISPLAY are unset or unreachable); run "
         "'talvin serve' to use Talvin in a web browser\n";
}

std::string ServeUsage() {
  return "Usage: talvin serve [--host ADDRESS] [--port PORT] [--allow-remote]\n"
         "\n"
         "Serves the Talvin UI over HTTP. The one line on standard output is the address to open in a\n"
         "browser; it carries the access token. Logs go to standard error. Ctrl-C stops the server.\n"
         "\n"
         "Options:\n"
         "      --host ADDRESS   Address to listen on (default 127.0.0.1)\n"
         "      --port PORT      Port to listen on; 0 picks a free port (default 0)\n"
         "      --allow-remote   Allow a --host that is not a loopback address. The token in the address\n"
         "                       is then the only guard: anyone who can reach the port and learns the token\n"
         "                       controls Talvin, and the traffic is not encrypted. Prefer an SSH tunnel.\n"
         "  -h, --help           Show this help\n"
         "\n"
         "Environment:\n"
         "  TALVIN_SERVE_TOKEN   The access token to use instead of a random one\n";
}

}  // namespace talvin::shell
