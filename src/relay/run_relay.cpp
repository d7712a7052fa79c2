/*
 * Runs the relay as a foreground process from start-up to a clean stop. It blocks the quit
 * signals, prepares a token if the host is not loopback, opens stored settings if there are any,
 * and starts the server. The main thread then only waits for a signal, while requests resolve
 * their model through a callback that reads the store.
 */
#include "relay/run_relay.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <memory>
#include <thread>

#include "base/log.hpp"
#include "base/peer_socket.hpp"
#include "base/strings.hpp"
#include "crypto/password_cipher.hpp"
#include "relay/model_settings_store.hpp"
#include "relay/relay_server.hpp"
#include "store/local_db.hpp"

namespace talvin::relay {

int RunRelay(const RelayCommandOptions& options) {
  sigset_t quit;
  sigemptyset(&quit);
  sigaddset(&quit, SIGINT);
  sigaddset(&quit, SIGTERM);
  // Threads inherit this mask, so it has to be set before the server starts any. The signals then
  // stay pending until sigtimedwait below collects them.
  pthread_sigmask(SIG_BLOCK, &quit, nullptr);
  // Writing to a connection the client has closed would otherwise kill the process; now the write
  // just fails.
  std::signal(SIGPIPE, SIG_IGN);

  RelayServerOptions server_options;
  server_options.host = options.host;
  server_options.port = options.port;
  if (!base::IsLoopbackHost(options.host)) {
    auto token = GetOrCreateRelayToken();
    if (!token) {
      std::fprintf(stderr, "talvin relay: %s\n", token.error().message().c_str());
      return 1;
    }
    server_options.token = *token;
    base::Logf("[Relay] listening beyond this machine: clients must send the token kept in {}/relay-token "
               "(set TALVIN_PROXY_TOKEN to it where Talvin runs)",
               store::DataDir());
  }

  // Settings stored by a Talvin on this machine count too; a machine without one gets no store made.
  std::unique_ptr<store::LocalDB> db;
  std::string crypto_key;
  struct stat st {};
  if (::stat((store::DataDir() + "/talvin.db").c_str(), &st) == 0) {
    if (auto opened = store::LocalDB::NewLocalDB(); opened) {
      db = std::move(*opened);
      if (auto key = crypto::GetOrCreateKey(); key) crypto_key = *key;
    } else {
      // Not fatal: the relay goes on with the environment's settings alone.
      base::Logf("[Relay] stored model settings not read: {}", opened.error());
    }
  }
  // Holds references to db and crypto_key. Both are declared before the server and so are
  // destroyed after it.
  auto stored = [&db, &crypto_key]() -> StoredModelSettings {
    if (!db) return {};
    auto s = LoadModelSettings(*db, crypto_key);
    if (!s) {
      base::Logf("[Relay] stored model settings not read: {}", s.error());
      return {};
    }
    return *s;
  };
  server_options.resolve = [stored](const base::Context& ctx) { return ResolveModel(ctx, ProcessGetenv, stored()); };

  // Resolved here only for the log. A failure does not stop the start, since each turn resolves
  // the model again.
  if (auto first = ResolveModel(base::Context::Background(), ProcessGetenv, stored()); !first) {
    base::Logf("[Relay] model settings: {}", first.error());
  } else if (!*first) {
    base::Logf("[Relay] {}", kNoModelConfigured);
  } else {
    base::Logf("[Relay] model: provider={} model={} url={} (from {})", ProviderName((*first)->provider),
               (*first)->model.empty() ? "(first listed)" : (*first)->model, base::RedactURL((*first)->base_url),
               (*first)->source);
  }

  RelayServer server(server_options);
  auto port = server.Start();
  if (!port) {
    std::fprintf(stderr, "talvin relay: %s\n", port.error().message().c_str());
    return 1;
  }
  std::printf("Talvin relay is listening on %s\n", server.url().c_str());
  // Output to a pipe is buffered, so a parent process waiting for this line might not see it
  // without the flush.
  std::fflush(stdout);

  for (;;) {
    const timespec tick{0, 200 * 1000 * 1000};
    // Returns -1 after 200 ms without a signal, and the loop waits again.
    const int signal = sigtimedwait(&quit, nullptr, &tick);
    if (signal == SIGINT || signal == SIGTERM) {
      base::Logf("[Relay] received {}, stopping", signal == SIGINT ? "SIGINT" : "SIGTERM");
      break;
    }
  }
  // Joins the server before the store is closed, because a running request may still be reading
  // settings from it.
  server.Stop();
  if (db) (void)db->Close();
  base::Logf("[Relay] stopped");
  return 0;
}

}  // namespace talvin::relay
