/*
 * Answers the page's requests on the app's own scheme. WebKit calls OnSchemeRequest, which turns
 * the request into a FallbackRequest and finishes it at once when it names an embedded file. Other
 * requests go to a detached thread that reads the body and runs the fallback handler, then hands
 * the answer to OnMainLoop, because WebKit objects may only be finished on the main thread. Both
 * ways end in FinishSchemeRequest.
 */
#include "shell/desktop/scheme_handler.hpp"

#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "shell/assets.hpp"
#include "shell/desktop/app_scheme.hpp"
#include "shell/desktop/main_loop.hpp"

namespace talvin::shell::desktop {

namespace {

FallbackRequest ReadSchemeRequest(WebKitURISchemeRequest* request) {
  FallbackRequest out;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  out.method = method != nullptr ? method : "GET";
  const char* path = webkit_uri_scheme_request_get_path(request);
  const std::string_view raw_path = path != nullptr && *path != '\0' ? std::string_view(path) : "/";
  out.path = DecodePath(raw_path);
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  if (const size_t q = uri.find('?'); q != std::string::npos) {
    out.query = uri.substr(q + 1, uri.find('#', q) == std::string::npos ? std::string::npos : uri.find('#', q) - q - 1);
  }
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    SoupMessageHeadersIter iter;
    soup_message_headers_iter_init(&iter, headers);
    const char* name = nullptr;
    const char* value = nullptr;
    while (soup_message_headers_iter_next(&iter, &name, &value)) out.headers.emplace_back(name, value);
  }
  return out;
}

// Reads a request body to its end (it is small: the page's own requests).
std::string ReadBody(GInputStream* stream) {
  std::string body;
  if (stream == nullptr) return body;
  char buf[16384];
  for (;;) {
    GError* error = nullptr;
    const gssize n = g_input_stream_read(stream, buf, sizeof buf, nullptr, &error);
    // A read may return fewer bytes than the buffer holds, so only 0 (the end) or -1 (an error)
    // stops the loop.
    if (n <= 0) {
      if (error != nullptr) g_error_free(error);
      break;
    }
    body.append(buf, static_cast<size_t>(n));
  }
  return body;
}

void FinishSchemeRequest(WebKitURISchemeRequest* request, SchemeAnswer answer) {
  // The bytes of an embedded file live as long as the program; a fallback body moves into the stream.
  GInputStream* stream;
  // Taken before the fallback body is moved out below.
  const gint64 length = static_cast<gint64>(answer.body.size());
  if (answer.from_fallback) {
    auto* owned = new std::string(std::move(answer.owned_body));
    // Uses the address inside the new string, since moving a short std::string can change where
    // its bytes lie.
    stream = g_memory_input_stream_new_from_data(owned->data(), static_cast<gssize>(owned->size()),
                                                 [](gpointer) {});
    // Ties the string to the stream: WebKit may still be reading after this function returns, and
    // the bytes are freed only when the stream is finalized. The stream's own free callback above
    // is therefore empty.
    g_object_set_data_full(G_OBJECT(stream), "talvin-body", owned,
                           [](gpointer data) { delete static_cast<std::string*>(data); });
  } else {
    stream = g_memory_input_stream_new_from_data(answer.body.data(), length, nullptr);
  }
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
  // The header list replaces what set_content_type wrote, so it carries the type too.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", answer.content_type.c_str());
  // Appending keeps several headers of the same name, where replacing would leave only the last.
  for (const auto& [name, value] : answer.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void OnSchemeRequest(WebKitURISchemeRequest* request, gpointer data) {
  const FallbackHandler& handler = *static_cast<FallbackHandler*>(data);
  FallbackRequest req = ReadSchemeRequest(request);
  // The method counts too: a POST to an embedded file's path goes to the fallback.
  const bool is_file = (req.method == "GET" || req.method == "HEAD") && FindAsset(req.path) != nullptr;
  if (is_file) {
    FinishSchemeRequest(request, AnswerSchemeRequest(req, nullptr));
    return;
  }
  // The fallback handler may talk to an outside service: it runs on a thread of its own, and the answer
  // goes back from the main loop.
  g_object_ref(request);
  // The reference just taken keeps the request alive until the main loop task has finished it and
  // released it.
  GInputStream* body = webkit_uri_scheme_request_get_http_body(request);  // transfer full
  // A copy for the thread, which is detached and must not depend on the handler owned by the
  // scheme's registration.
  FallbackHandler fallback = handler;
  std::thread([request, body, fallback, req = std::move(req)]() mutable {
    req.body = ReadBody(body);
    if (body != nullptr) g_object_unref(body);
    // std::function needs a copyable callable; the shared pointer lets the task be copied without
    // copying the answer's body.
    auto answer = std::make_shared<SchemeAnswer>(AnswerSchemeRequest(req, fallback));
    OnMainLoop([request, answer] {
      FinishSchemeRequest(request, std::move(*answer));
      g_object_unref(request);
    });
  }).detach();
}

}  // namespace

void ServeAppScheme(WebKitWebContext* context, FallbackHandler fallback) {
  // The registration owns this heap copy, which each request gets back as data. It has to be in
  // place before the page is loaded from the scheme.
  webkit_web_context_register_uri_scheme(context, kScheme, &OnSchemeRequest, new FallbackHandler(std::move(fallback)),
                                         [](gpointer data) { delete static_cast<FallbackHandler*>(data); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
}

}  // namespace talvin::shell::desktop
