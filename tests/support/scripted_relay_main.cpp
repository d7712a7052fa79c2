// talvin-scripted-relay: serves a scripted model relay on loopback for end-to-end tests.
//
//   talvin-scripted-relay SCRIPT.json [--port N] [--record FILE]
//
// Prints "http://127.0.0.1:PORT" on standard output once it listens, then serves the script (a JSON list of
// turns, see ParseRelayScript) until SIGINT or SIGTERM. With --record, every request received is appended to
// FILE as one JSON line {"method", "path", "headers", "body"} as it arrives.
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

#include "support/scripted_relay.hpp"

namespace {

int Usage() {
  std::cerr << "usage: talvin-scripted-relay SCRIPT.json [--port N] [--record FILE]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string script_path;
  std::string record_path;
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      try {
        port = std::stoi(argv[++i]);
      } catch (const std::exception&) {
        return Usage();
      }
    } else if (arg == "--record" && i + 1 < argc) {
      record_path = argv[++i];
    } else if (script_path.empty() && !arg.starts_with("--")) {
      script_path = arg;
    } else {
      return Usage();
    }
  }
  if (script_path.empty()) return Usage();

  std::ifstream in(script_path, std::ios::binary);
  if (!in) {
    std::cerr << "talvin-scripted-relay: cannot read " << script_path << "\n";
    return 1;
  }
  std::stringstream text;
  text << in.rdbuf();
  auto script = talvin::testing::ParseRelayScript(text.str());
  if (!script) {
    std::cerr << "talvin-scripted-relay: " << script.error().message() << "\n";
    return 1;
  }

  // SIGINT and SIGTERM are taken by sigwait below; block them before any server thread starts.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  try {
    talvin::testing::ScriptedRelay relay(std::move(*script), port);
    std::ofstream record;
    std::mutex record_mu;
    if (!record_path.empty()) {
      record.open(record_path, std::ios::app | std::ios::binary);
      if (!record) {
        std::cerr << "talvin-scripted-relay: cannot write " << record_path << "\n";
        return 1;
      }
      relay.OnRequest([&](const talvin::testing::RelayRequest& req) {
        nlohmann::json headers = nlohmann::json::object();
        for (const auto& [k, v] : req.headers) headers[k] = v;
        nlohmann::json line = {{"method", req.method}, {"path", req.path}, {"headers", headers},
                               {"body", req.json.is_discarded() ? nlohmann::json(req.body) : req.json}};
        std::lock_guard lock(record_mu);
        record << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
        record.flush();
      });
    }
    std::cout << relay.url() << std::endl;
    int sig = 0;
    sigwait(&stop_signals, &sig);
    relay.OnRequest(nullptr);
    relay.Stop();
  } catch (const std::exception& e) {
    std::cerr << "talvin-scripted-relay: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
