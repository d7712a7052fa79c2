/*
 * Runs one blocking HTTP exchange per call, on a curl handle of its own. Send checks the address,
 * sets up the handle from the request and performs it; meanwhile curl passes header lines to
 * OnHeader and body pieces to OnBody, and both write into one Exchange on Send's stack. Afterwards
 * Send turns the outcome into an error or moves the collected response out.
 */
#include "services/http_client.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "base/format.hpp"
#include "base/strings.hpp"

namespace talvin::services {

namespace {

struct Exchange {
  HttpResponse response;
  size_t max_body = 0;
  bool read_body = true;
  bool too_long = false;
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  // Reporting the piece as taken lets the transfer reach its normal end, so the status is still
  // available while the body stays empty.
  if (!ex->read_body) return n;
  // The limit is inclusive: with a limit of 10 and 8 bytes held, a piece of 2 is kept and a piece
  // of 3 ends the transfer.
  if (ex->response.body.size() + n > ex->max_body) {
    ex->too_long = true;
    return 0;  // aborts the transfer
  }
  ex->response.body.append(data, n);
  return n;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    ex->response.headers.clear();  // a new answer (after a redirect or a 1xx)
    return n;
  }
  const size_t colon = line.find(':');
  // Lines without a name, among them the blank one that ends the headers, are accepted but not
  // stored.
  if (colon == std::string_view::npos || colon == 0) return n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  ex->response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return n;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

base::Status CheckWebAddress(const std::string& url) {
  InitCurlOnce();
  CURLU* u = curl_url();
  if (u == nullptr) return base::Error("out of memory");
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> guard(u, &curl_url_cleanup);
  // With flags 0 the parser does not guess a missing scheme, so "example.com/x" fails here.
  if (CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return base::Errorf("parse {}: {}", base::Quote(url), curl_url_strerror(rc));
  }
  char* scheme = nullptr;
  if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return base::Errorf("parse {}: no scheme", base::Quote(url));
  // curl allocates the text it hands out, so it is copied into s before being freed.
  const std::string s = base::AsciiLower(scheme);
  curl_free(scheme);
  // The parser also takes schemes such as ftp, so the two allowed ones are compared by name.
  if (s != "http" && s != "https") return base::Errorf("unsupported protocol scheme {}", base::Quote(s));
  char* host = nullptr;
  if (curl_url_get(u, CURLUPART_HOST, &host, 0) != CURLUE_OK) return base::Errorf("parse {}: no host", base::Quote(url));
  curl_free(host);
  return base::Ok();
}

base::Result<HttpResponse> Send(const HttpRequest& request) {
  InitCurlOnce();
  if (auto st = CheckWebAddress(request.url); !st) return st.error();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return base::Error("cannot create an HTTP handle");
  CURL* c = curl.get();

  curl_slist* list = nullptr;
  // curl_slist_append copies the text, so the temporary string may end with the statement.
  for (const auto& [name, value] : request.headers) list = curl_slist_append(list, (name + ": " + value).c_str());
  // A name with nothing after the colon makes curl leave that header out; otherwise it could hold
  // back a larger body while waiting for a 100 answer.
  list = curl_slist_append(list, "Expect:");
  std::unique_ptr<curl_slist, SlistDeleter> headers(list);

  Exchange ex;
  ex.max_body = request.max_body_bytes;
  ex.read_body = request.read_body;

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Keeps curl from using signals for its time limits, which does not mix with exchanges on
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // curl reads 0 as no overall limit, so a zero timeout in the request lets the exchange run
  // unbounded.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
  if (request.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // curl does not copy the body but reads it from the request during the transfer; the explicit
    // size below lets it contain zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    // For a method such as PUT only the verb changes; the body still goes out the way it does for
    // POST.
    if (request.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  const CURLcode rc = curl_easy_perform(c);
  // An aborted body also leaves a write error in rc, so this test comes first to report the real
  // reason.
  if (ex.too_long) return base::Errorf("{}: answer longer than {} bytes", request.url, request.max_body_bytes);
  if (rc != CURLE_OK) {
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      return base::Error(fmt::format("{} {}: {}", request.method, base::Quote(request.url), curl_easy_strerror(rc)),
                         base::ErrorKind::kDeadlineExceeded);
    }
    return base::Errorf("{} {}: {}", request.method, base::Quote(request.url), curl_easy_strerror(rc));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  ex.response.status = static_cast<int>(status);
  return std::move(ex.response);
}

}  // namespace talvin::services
