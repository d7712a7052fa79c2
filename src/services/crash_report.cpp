/*
 * Turns crashes and caught failures into Sentry envelopes and posts them from one sender thread.
 * Ordinary reports are built by the reporting thread, queued under `mu` and announced by a byte in
 * a pipe. A fatal signal can't lock or allocate, so its handler leaves raw addresses in globals
 * and writes a different byte, and the sender builds that report. Start must publish the client
 * before it installs the handlers, since they find it through `g_client`. The client is never
 * freed, and Stop only marks it stopped.
 */
#include "services/crash_report.hpp"

#include <cxxabi.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include <curl/curl.h>

#include "base/json_writer.hpp"
#include "base/log.hpp"
#include "base/uuid.hpp"
#include "services/http_client.hpp"
#include "services/secret_scrub.hpp"

namespace talvin::services::crash {

namespace {

constexpr char kClientName[] = "talvin-crash/1.0";
constexpr int kMaxFrames = 64;
// Shared by the wait in the signal handler, the time limit of the fatal report's request, and the
// flushes in OnTerminate and Stop.
constexpr auto kFatalWait = std::chrono::seconds(2);
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

const char* SignalName(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
  }
}

const char* SignalText(int sig) {
  switch (sig) {
    case SIGSEGV: return "Segmentation fault";
    case SIGBUS: return "Bus error";
    case SIGILL: return "Illegal instruction";
    case SIGFPE: return "Floating-point exception";
    case SIGABRT: return "Aborted";
    default: return "Fatal signal";
  }
}

std::string EventId() {
  auto uuid = base::NewUUID();
  // Without a UUID the current second, padded with zeros to 32 hexadecimal digits, keeps the id in
  // the required form.
  std::string id = uuid ? *uuid : fmt::format("{:032x}", static_cast<uint64_t>(std::time(nullptr)));
  // A UUID has 36 characters, four of them dashes; 32 digits remain.
  std::erase(id, '-');
  return id;
}

double Now() {
  using namespace std::chrono;
  // Keeps the fraction: 1500 ms after the epoch gives 1.5.
  return duration_cast<duration<double>>(system_clock::now().time_since_epoch()).count();
}

std::string Hex(uintptr_t v) { return fmt::format("0x{:x}", v); }

std::string OsName() {
  struct utsname info{};
  if (::uname(&info) != 0) return "unknown";
  return info.sysname;
}

// The client. Made once and never freed: the signal handler and a sender thread that outlives Stop may
// still reach it at the very end of the process.
struct Client {
  Dsn dsn;
  std::string release;
  std::string url;
  std::string auth;
  // A pipe rather than a condition variable, because write may be called in a signal handler. 'E'
  // means envelopes are queued, 'F' a fatal signal, 'Q' quit.
  int wake[2] = {-1, -1};  // the sender thread reads; Capture and the signal handler write

  std::mutex mu;
  std::condition_variable idle_cv;
  std::deque<std::string> queue;  // envelopes waiting; guarded by mu
  bool sending = false;           // guarded by mu
  bool stopped = false;           // guarded by mu
  std::thread sender;
};

std::atomic<Client*> g_client{nullptr};

// What the signal handler leaves for the sender thread. Written only by the first fatal signal.
std::atomic<bool> g_fatal_reported{false};
// Plain globals filled before the handler writes its byte, and read by the sender after it has
// received that byte.
volatile sig_atomic_t g_fatal_signal = 0;
void* g_fatal_addresses[kMaxFrames];
volatile sig_atomic_t g_fatal_depth = 0;
// Set by the sender when its attempt to post is over, whether or not the service accepted the
// report; it ends the handler's wait.
std::atomic<bool> g_fatal_sent{false};
// Lets the handler skip a report, or stop waiting for one, when no thread is there to send it.
std::atomic<bool> g_sender_alive{false};

std::terminate_handler g_previous_terminate = nullptr;

// Makes one attempt. A failure or a status of 300 and above is logged and the report is dropped,
// so a dead service can't hold up the queue for good.
void Post(Client& c, const std::string& envelope, std::chrono::milliseconds timeout) {
  HttpRequest request;
  request.method = "POST";
  request.url = c.url;
  request.headers = {{"Content-Type", "application/x-sentry-envelope"}, {"X-Sentry-Auth", c.auth}};
  request.body = envelope;
  request.timeout = timeout;
  // Only the status of the answer is used.
  request.read_body = false;
  auto response = Send(request);
  if (!response) {
    base::Logf("[Main] crash report not sent: {}", response.error());
  } else if (response->status >= 300) {
    base::Logf("[Main] crash report not accepted: HTTP {}", response->status);
  }
}

// Runs on the sender thread, where symbolizing, allocating and network calls are allowed; the
// crashed thread is meanwhile waiting in its handler.
void SendFatal(Client& c) {
  Event e;
  e.level = "fatal";
  e.signal = g_fatal_signal;
  e.type = SignalName(e.signal);
  e.value = SignalText(e.signal);
  e.mechanism = "signalhandler";
  e.handled = false;
  // Frames 0 and 1 are the capture and the handler; then the signal trampoline and the faulting code.
  e.frames = Symbolize(g_fatal_addresses, g_fatal_depth, 2);
  Post(c, BuildEnvelope(e, c.release, EventId(), Now()), kFatalWait);
  g_fatal_sent = true;
}

void SenderLoop(Client* c) {
  // Clears the flag on each way out of the loop, so that a handler no longer waits for a thread
  // that has ended.
  struct Alive {
    ~Alive() { g_sender_alive = false; }
  } alive;
  for (;;) {
    char b = 0;
    const ssize_t n = ::read(c->wake[0], &b, 1);
    // An interrupted read is tried again; the end of the pipe or another error ends the thread.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    if (b == 'F') {
      SendFatal(*c);
      continue;
    }
    if (b == 'Q') return;
    // One byte drains the whole queue. If three envelopes are queued before the first wake-up, the
    // first 'E' sends all three and the other two find the queue empty.
    for (;;) {
      std::string envelope;
      {
        std::lock_guard lock(c->mu);
        // The check and the clearing of `sending` share one lock, so Flush can't see an idle
        // client while an envelope is still on its way.
        if (c->queue.empty()) {
          c->sending = false;
          c->idle_cv.notify_all();
          break;
        }
        // Taken out under the lock but posted after it is released, so threads that enqueue don't
        // wait for the network.
        envelope = std::move(c->queue.front());
        c->queue.pop_front();
        c->sending = true;
      }
      Post(*c, envelope, std::chrono::seconds(10));
    }
  }
}

void Enqueue(Client& c, std::string envelope) {
  {
    std::lock_guard lock(c.mu);
    // After Stop a report is dropped silently.
    if (c.stopped) return;
    c.queue.push_back(std::move(envelope));
    c.sending = true;  // until the sender has drained the queue
  }
  // Written after the envelope is in the queue, so the sender finds it when it wakes.
  const char b = 'E';
  (void)!::write(c.wake[1], &b, 1);
}

// Only what a signal handler may call: clock_gettime and nanosleep.
void WaitForFatalReport() {
  auto nanos = [] {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
  };
  // Uses the monotonic clock, so a change of the system time neither cuts the wait short nor
  // stretches it.
  const int64_t deadline = nanos() + std::chrono::nanoseconds(kFatalWait).count();
  // Steps of 10 ms, so about 200 looks at the flags in 2 seconds. An interrupted sleep does no
  // harm, since the loop checks the deadline again.
  const timespec step{0, 10 * 1000 * 1000};
  while (!g_fatal_sent && g_sender_alive && nanos() < deadline) nanosleep(&step, nullptr);
}

void OnFatalSignal(int sig, siginfo_t*, void*) {
  // Kept because the calls below may change errno.
  const int saved_errno = errno;
  Client* c = g_client.load();
  // The exchange comes last, so the single fatal report is claimed only if there is a client and a
  // sender. It also keeps quiet the SIGABRT that follows a report made by OnTerminate.
  if (c != nullptr && g_sender_alive && !g_fatal_reported.exchange(true)) {
    g_fatal_signal = sig;
    g_fatal_depth = CaptureAddresses(g_fatal_addresses, kMaxFrames);
    const char b = 'F';
    // Waits only if the byte went out; otherwise the sender knows nothing of the crash.
    if (::write(c->wake[1], &b, 1) == 1) WaitForFatalReport();
  }
  // The default action from here on: the signal raised again stays pending (it is blocked while the handler
  // runs) and ends the process as soon as the handler returns.
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  raise(sig);
  errno = saved_errno;
}

// Runs in an ordinary context, unlike the signal handler, so it builds the envelope itself and
// sends it by way of the normal queue.
void OnTerminate() {
  Client* c = g_client.load();
  if (c != nullptr && !g_fatal_reported.exchange(true)) {
    Event e;
    e.level = "fatal";
    e.mechanism = "cpp_exception";
    e.handled = false;
    if (std::exception_ptr ep = std::current_exception()) {
      // The C++ runtime names the type even for something not derived from std::exception, such as
      // a thrown int.
      const std::type_info* type = abi::__cxa_current_exception_type();
      e.type = type != nullptr ? Demangle(type->name()) : "exception";
      // Rethrowing is how the text is reached: what() is available only through a typed catch.
      try {
        std::rethrow_exception(ep);
      } catch (const std::exception& ex) {
        e.value = ex.what();
      } catch (...) {
        e.value = "exception of type " + e.type;
      }
    } else {
      e.type = "std::terminate";
      e.value = "terminate called without an active exception";
    }
    e.frames = CurrentStack();
    Enqueue(*c, BuildEnvelope(e, c->release, EventId(), Now()));
    // The process ends below and would take the sender thread with it, so the report gets its time
    // here.
    Flush(kFatalWait);
  }
  // The earlier handler normally doesn't return; abort covers the case that there is none or that
  // it does.
  if (g_previous_terminate != nullptr) g_previous_terminate();
  std::abort();
}

void InstallHandlers() {
  // An alternate stack, so a stack overflow can still be reported (main thread only).
  static std::vector<char> alt_stack(size_t{64} << 10);
  stack_t ss{};
  ss.ss_sp = alt_stack.data();
  ss.ss_size = alt_stack.size();
  sigaltstack(&ss, nullptr);

  for (int sig : kFatalSignals) {
    struct sigaction sa{};
    sa.sa_sigaction = &OnFatalSignal;
    // SA_ONSTACK moves the handler to the alternate stack; without it a handler for an overflowed
    // stack would have no room to run.
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
  }
  g_previous_terminate = std::set_terminate(&OnTerminate);
}

}  // namespace

std::string Dsn::EnvelopeURL() const {
  return fmt::format("{}://{}{}/api/{}/envelope/", scheme, host, path, project_id);
}

std::string Dsn::AuthHeader() const {
  return fmt::format("Sentry sentry_version=7, sentry_client={}, sentry_key={}", kClientName, public_key);
}

base::Result<Dsn> ParseDsn(const std::string& text) {
  InitCurlOnce();
  if (text.empty()) return base::Error("no crash-report DSN in this build");
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u) return base::Error("out of memory");
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
    return base::Error("the crash-report DSN is not a web address");
  }
  // A missing part comes back as an empty string, so the checks below need to test only for that.
  auto part = [&](CURLUPart which) -> std::string {
    char* value = nullptr;
    if (curl_url_get(u.get(), which, &value, 0) != CURLUE_OK || value == nullptr) return {};
    std::string out(value);
    curl_free(value);
    return out;
  };
  Dsn dsn;
  dsn.scheme = part(CURLUPART_SCHEME);
  if (dsn.scheme != "https" && dsn.scheme != "http") return base::Error("the crash-report DSN is not http or https");
  dsn.public_key = part(CURLUPART_USER);
  if (dsn.public_key.empty()) return base::Error("the crash-report DSN carries no public key");
  dsn.host = part(CURLUPART_HOST);
  if (dsn.host.empty()) return base::Error("the crash-report DSN names no host");
  // Curl reports a port only if the text names one, so a default port is not added.
  if (std::string port = part(CURLUPART_PORT); !port.empty()) dsn.host += ":" + port;
  std::string path = part(CURLUPART_PATH);
  while (!path.empty() && path.back() == '/') path.pop_back();
  const size_t slash = path.rfind('/');
  dsn.project_id = slash == std::string::npos ? path : path.substr(slash + 1);
  dsn.path = slash == std::string::npos ? "" : path.substr(0, slash);
  // The id goes into the URL as it stands, so only lower-case letters, digits, "-" and "_" are let
  // through.
  if (dsn.project_id.empty() ||
      dsn.project_id.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz-_") != std::string::npos) {
    return base::Error("the crash-report DSN names no project");
  }
  return dsn;
}

// Builds the text in three parts: a header line with the id, an item header with the payload's
// length, and the JSON event itself. It touches no shared client state, so the sender and
// reporting threads can each call it.
std::string BuildEnvelope(const Event& event, const std::string& release, const std::string& event_id,
                          double timestamp) {
  base::JsonWriter body;
  body.BeginObject();
  body.Member("event_id", event_id);
  body.Key("timestamp").Double(timestamp);
  body.Member("platform", "native");
  body.Member("level", event.level);
  body.Member("release", release);
  body.Key("contexts").BeginObject().Key("os").BeginObject().Member("name", OsName()).EndObject().EndObject();
  body.Key("sdk").BeginObject().Member("name", "talvin.crash").Member("version", "1.0").EndObject();

  body.Key("exception").BeginObject().Key("values").BeginArray().BeginObject();
  // Type and value may hold text from the program, so both are scrubbed here, the one place where
  // every event passes.
  body.Member("type", ScrubSecrets(event.type));
  body.Member("value", ScrubSecrets(event.value));
  body.Key("mechanism").BeginObject().Member("type", event.mechanism).Member("handled", event.handled);
  // Zero marks an event that no signal caused, and the signal details are then left out.
  if (event.signal != 0) {
    body.Key("meta").BeginObject().Key("signal").BeginObject();
    body.Member("number", event.signal).Member("name", SignalName(event.signal));
    body.EndObject().EndObject();
  }
  body.EndObject();
  body.Key("stacktrace").BeginObject().Key("frames").BeginArray();
  // The service lists frames outermost first.
  for (auto it = event.frames.rbegin(); it != event.frames.rend(); ++it) {
    body.BeginObject().Member("instruction_addr", Hex(it->address));
    if (!it->function.empty()) body.Member("function", it->function);
    if (!it->module.empty()) body.Member("package", it->module);
    body.EndObject();
  }
  body.EndArray().EndObject();
  body.EndObject().EndArray().EndObject();

  // The modules the frames are in, for symbolication on the service's side.
  std::vector<std::pair<std::string, uintptr_t>> images;
  // Each module is listed once, with the base address from its first frame; frames without a
  // module are passed over.
  for (const auto& f : event.frames) {
    if (f.module.empty()) continue;
    bool seen = false;
    for (const auto& [name, base_addr] : images) seen = seen || name == f.module;
    if (!seen) images.emplace_back(f.module, f.module_base);
  }
  body.Key("debug_meta").BeginObject().Key("images").BeginArray();
  for (const auto& [name, base_addr] : images) {
    body.BeginObject().Member("type", "elf").Member("code_file", name).Member("image_addr", Hex(base_addr));
    body.EndObject();
  }
  body.EndArray().EndObject();
  body.EndObject();

  const std::string& payload = body.text();
  std::string envelope = fmt::format("{{\"event_id\":\"{}\"}}\n", event_id);
  // The length counts the bytes of the JSON alone, without the newline added after it.
  envelope += fmt::format("{{\"type\":\"event\",\"length\":{},\"content_type\":\"application/json\"}}\n",
                          payload.size());
  envelope += payload;
  envelope += "\n";
  return envelope;
}

base::Status Start(const std::string& dsn_text, const std::string& release) {
  // Stop leaves `g_client` set, so a start after a stop is refused as well.
  if (g_client.load() != nullptr) return base::Error("crash reporting is already running");
  auto dsn = ParseDsn(dsn_text);
  if (!dsn) return dsn.error();
  auto* c = new Client;
  c->dsn = *dsn;
  c->release = release;
  c->url = dsn->EnvelopeURL();
  c->auth = dsn->AuthHeader();
  if (::pipe2(c->wake, O_CLOEXEC) != 0) {
    // Saved at once, because delete may change errno.
    const int err = errno;
    delete c;
    return base::Errorf("create a pipe: {}", std::strerror(err));
  }
  WarmUpStackCapture();
  InitCurlOnce();
  // The sender takes no asynchronous signal (SIGINT, SIGTERM, ...): those belong to whichever thread the
  // program chose for them.
  sigset_t all;
  sigset_t previous;
  // A new thread inherits the mask of its creator, so the signals are blocked around the creation
  // and the old mask is put back on both paths. The fatal ones stay deliverable, so a crash in the
  // sender itself still reaches the handler.
  sigfillset(&all);
  for (int sig : kFatalSignals) sigdelset(&all, sig);
  pthread_sigmask(SIG_BLOCK, &all, &previous);
  try {
    // Set before the thread exists; set afterwards, it could overwrite the false left by a sender
    // that had already ended.
    g_sender_alive = true;
    c->sender = std::thread(&SenderLoop, c);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  } catch (const std::system_error& e) {
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    g_sender_alive = false;
    ::close(c->wake[0]);
    ::close(c->wake[1]);
    delete c;
    return base::Errorf("start the sender: {}", e.what());
  }
  g_client = c;
  InstallHandlers();
  return base::Ok();
}

bool Running() {
  Client* c = g_client.load();
  if (c == nullptr) return false;
  std::lock_guard lock(c->mu);
  return !c->stopped;
}

void CaptureCaughtFailure(std::string_view type, std::string_view description) {
  Client* c = g_client.load();
  if (c == nullptr) return;
  Event e;
  e.level = "error";
  e.type = std::string(type);
  e.value = std::string(description);
  e.mechanism = "generic";
  e.handled = true;
  e.frames = CurrentStack();
  Enqueue(*c, BuildEnvelope(e, c->release, EventId(), Now()));
}

bool Flush(std::chrono::milliseconds timeout) {
  Client* c = g_client.load();
  if (c == nullptr) return true;
  std::unique_lock lock(c->mu);
  // An empty queue is not enough: the last envelope has left the queue while it is still being
  // posted, and `sending` covers that time.
  return c->idle_cv.wait_for(lock, timeout, [&] { return c->queue.empty() && !c->sending; });
}

void Stop() {
  Client* c = g_client.load();
  if (c == nullptr) return;
  // Flushes before `stopped` is set, so reports made during the wait are still accepted.
  const bool idle = Flush(kFatalWait);
  {
    std::lock_guard lock(c->mu);
    if (c->stopped) return;
    c->stopped = true;
  }
  const char b = 'Q';
  (void)!::write(c->wake[1], &b, 1);
  // A report still being sent is left to its own time limit; the process is ending.
  if (idle && c->sender.joinable()) {
    c->sender.join();
  } else if (c->sender.joinable()) {
    c->sender.detach();
  }
}

}  // namespace talvin::services::crash
