// `talvin relay`: Talvin's model relay as a program of its own. Listens (loopback by default), prints one
// line on standard output, "Talvin relay is listening on http://HOST:PORT", and serves until SIGINT or
// SIGTERM. Off loopback every request needs the bearer token kept in DataDir()/relay-token (made on first
// start, mode 0600). The model comes from the environment and, when Talvin has stored Model settings on
// this machine, from those (see model_config.hpp).
//
// Call from the main thread before any other thread exists: it blocks SIGINT and SIGTERM for the process.
#pragma once

#include <string>

namespace talvin::relay {

struct RelayCommandOptions {
  std::string host = "127.0.0.1";
  int port = 8640;
};

// The exit status: 0 after a clean stop, 1 when the relay could not start.
int RunRelay(const RelayCommandOptions& options);

}  // namespace talvin::relay
