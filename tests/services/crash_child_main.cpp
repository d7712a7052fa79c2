// crash_child DSN MODE: a program that starts the crash-report client with DSN and release "v9.9.9-test",
// and then, by MODE:
//   segv          raises SIGSEGV in CrashChildSegfault
//   abort         calls abort() in CrashChildAbort
//   throw         throws a std::runtime_error out of main (through CrashChildThrow); its text holds secrets
//   thread-throw  the same exception, thrown on another thread
//   caught        reports a caught failure whose text holds secrets, stops the client and exits 0
//   flush         reports a caught failure and exits 3 when Flush(300 ms) gave up (a silent service), 0 when
//                 everything went out
// Its environment also holds a secret, which no report may carry. Exit status 2: the client did not start.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include "services/crash_report.hpp"

namespace crash = talvin::services::crash;

constexpr char kSecretText[] =
    "connect to postgres://talvin:hunter2-secret@db.internal:5432/shop failed; password=hunter2-secret";

[[gnu::noinline]] void CrashChildSegfault() { std::raise(SIGSEGV); }
[[gnu::noinline]] void CrashChildAbort() { std::abort(); }
[[gnu::noinline]] void CrashChildThrow() { throw std::runtime_error(kSecretText); }

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: crash_child DSN MODE\n", stderr);
    return 64;
  }
  setenv("TALVIN_TEST_DB_PASSWORD", "hunter2-secret", 1);
  if (auto st = crash::Start(argv[1], "v9.9.9-test"); !st) {
    std::fprintf(stderr, "crash_child: %s\n", st.error().message().c_str());
    return 2;
  }
  const std::string mode = argv[2];
  if (mode == "segv") CrashChildSegfault();
  if (mode == "abort") CrashChildAbort();
  if (mode == "throw") CrashChildThrow();
  if (mode == "thread-throw") {
    std::thread t([] { CrashChildThrow(); });
    t.join();
  }
  if (mode == "caught") {
    crash::CaptureCaughtFailure(
        "chat turn failure",
        "open mysql: talvin:hunter2-secret@tcp(127.0.0.1:3306)/shop: denied; api_key=sk-live-hunter2secret");
    crash::Stop();
    return 0;
  }
  if (mode == "flush") {
    crash::CaptureCaughtFailure("chat turn failure", "something failed");
    return crash::Flush(std::chrono::milliseconds(300)) ? 0 : 3;
  }
  return 1;
}
