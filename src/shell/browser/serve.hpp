// `talvin serve`: runs the application in browser mode. Creates the App, binds the HTTP server, prints
// the address to open (with its token) as the one line on standard output, starts the App on a thread of
// its own while the server already answers (bound calls wait for start-up by themselves), and serves until
// SIGINT, SIGTERM or a quit from the page. Then it stops accepting, ends the event streams, waits for the
// running calls and shuts the App down.
//
// Call from the main thread before any other thread exists: it blocks SIGINT and SIGTERM for the whole
// process so that one thread alone receives them.
#pragma once

#include <string>

namespace talvin::shell::browser {

struct ServeCommandOptions {
  std::string host = "127.0.0.1";
  int port = 0;
  bool allow_remote = false;
};

// The exit status: 0 after a clean shutdown, 1 when the server could not start.
int RunServe(const ServeCommandOptions& options);

}  // namespace talvin::shell::browser
