/*
 * Makes one blocking GET with libcurl and passes the response to the caller's sink. During
 * curl_easy_perform, libcurl calls OnData and OnProgress, which share the Transfer on HttpGet's
 * stack. The sink gets `begin` with the status before any `write`. A sink error or the stop flag
 * aborts the transfer; libcurl then reports only a general code, so the real reason is kept in
 * Transfer.
 */
#include "update/http_get.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <optional>

#include "base/format.hpp"

namespace talvin::update {

namespace {

struct Transfer {
  CURL* easy = nullptr;
  const HttpSink* sink = nullptr;
  const std::atomic<bool>* stop = nullptr;
  bool begun = false;
  std::optional<base::Error> sink_error;
  bool stopped = false;

  base::Status Begin() {
    // Set before the sink is called, so `begin` is not repeated even when it fails.
    begun = true;
    long status = 0;
    // Redirects are followed and their bodies skipped, so this is the final response's status.
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    return sink->begin(status);
  }
};

size_t OnData(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t bytes = size * count;
  if (!t->begun) {
    if (auto st = t->Begin(); !st) {
      t->sink_error = st.error();
      // Makes curl_easy_perform return a write error; the sink's own error waits in `sink_error`.
      return CURL_WRITEFUNC_ERROR;
    }
  }
  if (auto st = t->sink->write(std::string_view(data, bytes)); !st) {
    t->sink_error = st.error();
    return CURL_WRITEFUNC_ERROR;
  }
  return bytes;
}

// libcurl calls this often while data flows and about once a second when idle, so a stop request
// may take that long to act. A nonzero result aborts the transfer.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->stop != nullptr && t->stop->load()) {
    t->stopped = true;
    return 1;
  }
  return 0;
}

struct EasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

base::Status HttpGet(const std::string& url, std::chrono::seconds deadline, const std::vector<std::string>& headers,
                     const HttpSink& sink, const std::atomic<bool>* stop) {
  static std::once_flag curl_ready;
  // The global setup must run once per process; call_once makes other threads wait until it has
  // finished.
  std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  auto fail = [&](std::string_view cause) { return base::Errorf("Get {}: {}", base::Quote(url), cause); };
  std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
  if (!easy) return fail("cannot create an HTTP handle");
  std::unique_ptr<curl_slist, ListFree> list;
  for (const auto& h : headers) {
    curl_slist* grown = curl_slist_append(list.get(), h.c_str());
    if (grown == nullptr) return fail("out of memory");
    // Appending to a non-empty list returns the same head, so a plain reset would free the list
    // just extended. On failure the old list is intact and still owned by `list`.
    list.release();
    list.reset(grown);
  }
  Transfer t;
  t.easy = easy.get();
  t.sink = &sink;
  t.stop = stop;
  // Starts zeroed, so a first byte of 0 later means libcurl left no message.
  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  // Limits the whole transfer, redirects included: 300 seconds become 300000 ms. libcurl takes 0
  // as no limit.
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::chrono::milliseconds(deadline).count()));
  // Keeps libcurl from using signals for timeouts, which do not suit a program with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 256L * 1024);  // fewer, larger writes to disk
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnData);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  // Progress calls are off by default; without this line OnProgress would not run and `stop` would
  // have no effect.
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);

  CURLcode rc = curl_easy_perform(e);
  // Sink errors and stops also make `rc` a failure, so they are checked first to return the real
  // cause.
  if (t.sink_error) return *t.sink_error;
  if (t.stopped) return base::Error("context canceled", base::ErrorKind::kCanceled);
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    return base::Error(fmt::format("Get {}: context deadline exceeded ({})", base::Quote(url),
                                   errbuf[0] ? errbuf : curl_easy_strerror(rc)),
                       base::ErrorKind::kDeadlineExceeded);
  }
  if (rc != CURLE_OK) return fail(errbuf[0] ? errbuf : curl_easy_strerror(rc));
  // An empty body never reaches OnData, so the sink learns the status here. This way an empty 200
  // reply still opens the download's file, and an empty 404 is still refused.
  if (!t.begun) {
    if (auto st = t.Begin(); !st) return st;
  }
  return base::Ok();
}

}  // namespace talvin::update
