// Crash reports: a small client of the Sentry service of our own, on libcurl. Each report is one envelope
// (a header line, an item header line and the event) POSTed to the project's envelope endpoint that the
// DSN names, authenticated with the DSN's public key.
//
// What is reported: a terminating exception (std::terminate, also an exception that leaves main or a
// thread), a fatal signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT), each with the release and the stack
// where it happened; and failures the program caught and went on from (the assistant's turns). A report
// carries the exception's type, its text with secrets taken out (ScrubSecrets), the stack, the release and
// the operating system's name; nothing else of the machine or the user (no host name, no environment, no
// command line, no user name).
//
// Sending never blocks the caller: reports go out on a thread of the client's own. A fatal signal is
// handed to that thread through a pipe (the signal handler only records the stack and writes one byte);
// the crashing thread waits at most 2 seconds for the report, then the signal takes its normal course, so
// the process still dies of it. Flush waits at most as long as it is told.
//
// Threads: Start and Stop from the main thread (Start before other threads exist is best); Capture and Flush
// from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "services/stack_trace.hpp"

namespace talvin::services::crash {

// A DSN "https://PUBLIC_KEY@HOST[:PORT][/PATH]/PROJECT_ID" taken apart.
struct Dsn {
  std::string scheme;      // "https" or "http"
  std::string public_key;  // sent as sentry_key; a secret key in the DSN, if any, is ignored
  std::string host;        // host[:port]
  std::string path;        // the path before the project id, without the trailing "/"
  std::string project_id;

  std::string EnvelopeURL() const;  // scheme://host/path/api/PROJECT_ID/envelope/
  std::string AuthHeader() const;   // the X-Sentry-Auth value
};

// Errors never quote the DSN.
base::Result<Dsn> ParseDsn(const std::string& dsn);

struct Event {
  std::string level = "error";      // "fatal" or "error"
  std::string type;                 // "SIGSEGV", "std::runtime_error", ...
  std::string value;                // the description; secrets are taken out when the envelope is built
  std::string mechanism = "generic";  // "signalhandler", "cpp_exception", "generic"
  bool handled = true;
  int signal = 0;
  std::vector<StackFrame> frames;  // innermost first
};

// The envelope for `event`; `event_id` is 32 lower-case hexadecimal digits, `timestamp` seconds since the
// Unix epoch.
std::string BuildEnvelope(const Event& event, const std::string& release, const std::string& event_id,
                          double timestamp);

// Starts the process-wide client and installs the terminate and fatal-signal handlers. An empty DSN is
// an error ("no crash-report DSN in this build"); so is a DSN that does not parse. Calling it twice is an
// error.
base::Status Start(const std::string& dsn, const std::string& release);
bool Running();

// Reports a failure the program caught and went on from (level "error"), with the stack of the caller.
// Does nothing when the client is not running.
void CaptureCaughtFailure(std::string_view type, std::string_view description);

// Waits until every report so far has been sent (or given up) or `timeout` has passed; true when nothing is
// left to send.
bool Flush(std::chrono::milliseconds timeout);

// Flushes for at most 2 seconds and stops sending; the handlers stay but report nothing more.
void Stop();

}  // namespace talvin::services::crash
