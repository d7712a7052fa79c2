/*
 * Turns the argument list into one CommandLine value that names the action and carries its options
 * or a text to print. ParseCommandLine picks the command from the first argument and hands the
 * rest to ParseServe or ParseRelay, which read it in a single pass from left to right. The first
 * help option or mistake they meet ends the parse, and its result replaces the options collected
 * so far.
 */
#include "shell/command_line.hpp"

#include <charconv>
#include <optional>

#include "shell/browser/server.hpp"

namespace talvin::shell {

namespace {

// Starts from a fresh CommandLine, so options read before the mistake do not reach the caller. A
// blank line separates the message from the usage text.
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

// Accepts a whole decimal number from 0 to 65535. from_chars skips no blanks and takes no plus
// sign, and the end check rejects trailing text: "8080" gives 8080, while "", "80x" and "70000"
// give nullopt.
std::optional<int> ParsePort(const std::string& text) {
  int port = -1;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || port < 0 || port > 65535) return std::nullopt;
  return port;
}

// "--name=value": cuts the value off `arg` and returns it; nullopt for an option without "=".
std::optional<std::string> TakeInlineValue(std::string& arg) {
  // Short options and plain words keep their "=", so the callers' error messages show them whole.
  if (!arg.starts_with("--")) return std::nullopt;
  // The first "=" splits, so "--host=a=b" becomes "--host" with the value "a=b". "--port=" gives
  // an empty string rather than nullopt, which tells a value left empty from one not given inline.
  const size_t eq = arg.find('=');
  if (eq == std::string::npos) return std::nullopt;
  std::string value = arg.substr(eq + 1);
  arg.resize(eq);
  return value;
}

CommandLine ParseServe(const std::vector<std::string>& args, size_t first) {
  CommandLine cl;
  cl.action = CommandLine::Action::kServe;
  for (size_t i = first; i < args.size(); ++i) {
    // A copy, because TakeInlineValue shortens the string it is given.
    std::string arg = args[i];
    std::optional<std::string> value = TakeInlineValue(arg);
    // An inline value wins; otherwise the next argument is consumed by advancing the loop's own
    // index, so that it is not read again as an option. Call it at most once for an option, and
    // only for one that needs a value.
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
      // Catches both a missing value and an empty one, as in "--host=".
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
  // Checked after the loop, once both settings are final, so --allow-remote may stand before or
  // after --host. The default host passes through the same check.
  if (!cl.serve.allow_remote && !browser::IsLoopbackHost(cl.serve.host)) {
    return UsageError("talvin serve: refusing to listen on " + cl.serve.host +
                          ", which is not a loopback address; add --allow-remote if you mean it",
                      ServeUsage());
  }
  return cl;
}

// "HOST:PORT", "[IPv6]:PORT" or ":PORT" (loopback).
CommandLine ParseRelay(const std::vector<std::string>& args, size_t first) {
  CommandLine cl;
  cl.action = CommandLine::Action::kRelay;
  // When --listen is repeated, the last one wins; without it, the defaults of the relay options
  // stay as they are.
  for (size_t i = first; i < args.size(); ++i) {
    std::string arg = args[i];
    std::optional<std::string> value = TakeInlineValue(arg);
    if (arg == "-h" || arg == "--help") return Help(RelayUsage());
    if (arg != "--listen") {
      return UsageError(arg.starts_with("-") ? "talvin relay: unknown option " + arg
                                             : "talvin relay: unexpected argument " + arg,
                        RelayUsage());
    }
    if (!value) {
      if (i + 1 >= args.size()) return UsageError("talvin relay: --listen needs HOST:PORT", RelayUsage());
      value = args[++i];
    }
    // The last colon marks the port, since an IPv6 host has colons of its own: "[::1]:8640" splits
    // into "[::1]" and "8640".
    const size_t colon = value->rfind(':');
    if (colon == std::string::npos) {
      return UsageError("talvin relay: invalid --listen \"" + *value + "\": want HOST:PORT", RelayUsage());
    }
    std::string host = value->substr(0, colon);
    // The brackets only set the host apart from the port, so they are removed: "[::1]" becomes
    // "::1".
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    const auto port = ParsePort(value->substr(colon + 1));
    if (!port) {
      return UsageError("talvin relay: invalid port in --listen \"" + *value + "\": want a number from 0 to 65535",
                        RelayUsage());
    }
    // ":8640" leaves the host empty, which means loopback here and not every interface.
    cl.relay.host = host.empty() ? "127.0.0.1" : host;
    cl.relay.port = *port;
  }
  return cl;
}

}  // namespace

CommandLine ParseCommandLine(const std::vector<std::string>& args) {
  if (args.empty()) return CommandLine{};  // no command: the desktop window
  const std::string& first = args[0];
  if (first == "-h" || first == "--help" || first == "help") {
    // Only "help" looks at a second argument. Any other word after it, or none, leads to the
    // general usage text below.
    if (first == "help" && args.size() > 1 && args[1] == "serve") return Help(ServeUsage());
    if (first == "help" && args.size() > 1 && args[1] == "relay") return Help(RelayUsage());
    return Help(Usage());
  }
  if (first == "--version") {
    CommandLine cl;
    cl.action = CommandLine::Action::kVersion;
    return cl;
  }
  // The 1 skips the command name, so the parser sees only what follows it.
  if (first == "serve") return ParseServe(args, 1);
  if (first == "relay") return ParseRelay(args, 1);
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
         "  relay          Run Talvin's model relay: the assistant's link to an OpenAI-compatible or\n"
         "                 Anthropic model, for Talvin apps on this or other machines\n"
         "  help [serve|relay]  Show this help, or the help of a command\n"
         "\n"
         "Options:\n"
         "  -h, --help     Show this help\n"
         "      --version  Print the version\n"
         "\n"
         "Run 'talvin serve --help' or 'talvin relay --help' for a command's options.\n";
}

std::string NoDisplayHint() {
  return "talvin: no display to open the window on (DISPLAY and WAYLAND_DISPLAY are unset or unreachable); run "
         "'talvin serve' to use Talvin in a web browser\n";
}

// Serves both as the help text and as the tail of each usage error in ParseServe. Options and
// defaults are plain text here, not derived from the parser, so a change to either needs a
// matching edit.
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

namespace talvin::shell {

// As with ServeUsage, the text is written by hand and has to be kept in step with ParseRelay and
// the relay's defaults.
std::string RelayUsage() {
  return "Usage: talvin relay [--listen HOST:PORT]\n"
         "\n"
         "Runs Talvin's model relay: it answers the assistant's requests with an OpenAI-compatible or\n"
         "Anthropic model. The one line on standard output is the address; point Talvin at it with\n"
         "TALVIN_PROXY_URL. Logs go to standard error. Ctrl-C stops it.\n"
         "\n"
         "Options:\n"
         "      --listen HOST:PORT   Address to listen on (default 127.0.0.1:8640; port 0 picks a free one).\n"
         "                           Off loopback every request needs the token kept in ~/.talvin/relay-token;\n"
         "                           set TALVIN_PROXY_TOKEN to it where Talvin runs.\n"
         "  -h, --help               Show this help\n"
         "\n"
         "Environment (the API key is never a flag):\n"
         "  TALVIN_MODEL_PROVIDER    openai (any OpenAI-compatible server) or anthropic\n"
         "  TALVIN_MODEL_BASE_URL    the provider's base URL (else OPENAI_BASE_URL or ANTHROPIC_BASE_URL)\n"
         "  TALVIN_MODEL             the model name\n"
         "  TALVIN_MODEL_API_KEY     the API key (else OPENAI_API_KEY or ANTHROPIC_API_KEY)\n"
         "With none of these set, the Model settings saved in Talvin serve, then an Ollama on\n"
         "http://127.0.0.1:11434.\n";
}

}  // namespace talvin::shell
