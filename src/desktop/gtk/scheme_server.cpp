/*
 * Carries a WebKit scheme request from the GTK thread to a worker and its answer back.
 * `handle_request` copies what the handler needs, the worker reads the body and calls `serve`, and
 * a function posted to the GTK thread finishes the request. Contexts, running requests and the
 * server share one State, so it lives as long as any of them needs it. `shutdown` closes that
 * State, after which `handle_request` fails each new request.
 */
#include "desktop/gtk/scheme_server.hpp"

#include <fmt/format.h>
#include <libsoup/soup.h>

#include <atomic>
#include <mutex>

#include "core/panic.hpp"
#include "core/runtime.hpp"
#include "core/sync.hpp"
#include "desktop/gtk/glib_ptr.hpp"
#include "desktop/gtk/gtk_display.hpp"
#include "desktop/gtk/messages.hpp"

namespace zdz::desktop::gtk {

// Lock order: `mutex` guards `runtime` and `open`; no handler runs while it is held.
struct SchemeServer::State {
  // Both functions are set in the constructor, before any context can send a request, and not
  // changed later; that is why they are read without the mutex.
  Serve serve;
  LabelOf label_of;
  Mutex mutex;
  bool open ZDZ_GUARDED_BY(mutex) = true;
  // Null once `open` is false; check `open` under the same lock before using it.
  std::unique_ptr<runtime::Runtime> runtime ZDZ_GUARDED_BY(mutex);
};

namespace {

// Header names ignore case, and g_ascii_tolower does so whatever the locale. "Content-Type"
// matches "content-type"; texts of different length never match.
bool same_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (g_ascii_tolower(a[i]) != g_ascii_tolower(b[i])) return false;
  }
  return true;
}

// A request without a body has a null stream and reads as empty. Reads may come back short, so the
// loop goes on until one gives nothing more.
std::string read_all(GInputStream* stream) {
  std::string out;
  if (!stream) return out;
  char buffer[65536];
  for (;;) {
    gssize n = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, nullptr);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

void finish_failed(WebKitURISchemeRequest* request) {
  std::string text = fmt::format(messages::kSchemeNotServed, webkit_uri_scheme_request_get_uri(request));
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, text.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  // WebKit keeps its own copy of the error, so this one is still ours to free.
  g_error_free(error);
}

void finish_with(WebKitURISchemeRequest* request, SchemeResponse response) {
  // The body moves to the heap and the GBytes takes it over without copying its bytes; the string
  // is deleted when the last reference goes, which may be long after this function ends.
  auto* body = new std::string(std::move(response.body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer data) { delete static_cast<std::string*>(data); }, body);
  auto stream = GRef<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes));
  gint64 length = static_cast<gint64>(g_bytes_get_size(bytes));
  // The stream holds its own reference, so the bytes outlive this one. The length is taken before
  // letting go.
  g_bytes_unref(bytes);
  auto reply = GRef<WebKitURISchemeResponse>::adopt(webkit_uri_scheme_response_new(stream.get(), length));
  webkit_uri_scheme_response_set_status(reply.get(), static_cast<guint>(response.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : response.headers) {
    if (same_ignoring_case(name, "content-type")) {
      webkit_uri_scheme_response_set_content_type(reply.get(), value.c_str());
    }
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(reply.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, reply.get());
}

void handle_request(WebKitURISchemeRequest* raw, gpointer data) {
  // A copy of the shared pointer, so the State stays alive for the worker even if the context
  // drops its own.
  auto state = *static_cast<std::shared_ptr<SchemeServer::State>*>(data);
  // WebKit's pointer is only lent for this call; the extra reference keeps the request until it is
  // finished later.
  auto request = GRef<WebKitURISchemeRequest>::share(raw);
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(raw);
  // Asked here because views belong to the GTK thread, and before the lock because it calls
  // outside code.
  std::string label = view && state->label_of ? state->label_of(view) : std::string();
  auto scheme_request = std::make_shared<SchemeRequest>(scheme_request_from(raw, label));
  auto body = GRef<GInputStream>::adopt(webkit_uri_scheme_request_get_http_body(raw));
  std::string scheme = webkit_uri_scheme_request_get_scheme(raw);

  // Held from the check of `open` until the work is queued, so `shutdown` cannot take the runtime
  // away in between.
  MutexLock lock(state->mutex);
  if (!state->open) {
    finish_failed(raw);
    return;
  }
  state->runtime->spawn_blocking(
      [state, request, scheme_request, body, scheme] {
        scheme_request->body = read_all(body.get());
        std::optional<SchemeResponse> response = state->serve(scheme, *scheme_request);
        // The worker never finishes the request itself: both outcomes, and the failure function
        // below, go back to the GTK thread.
        post_to_gtk([request, response = std::move(response)]() mutable {
          if (response) {
            finish_with(request.get(), std::move(*response));
          } else {
            finish_failed(request.get());
          }
        });
      },
      [request](std::string) { post_to_gtk([request] { finish_failed(request.get()); }); });
}

}  // namespace

SchemeRequest scheme_request_from(WebKitURISchemeRequest* request, const std::string& webview_label) {
  SchemeRequest out;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  out.method = method ? method : "GET";
  out.uri = webkit_uri_scheme_request_get_uri(request);
  out.webview_label = webview_label;
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    // The walk is done before the call returns, so handing it the address of the local `out` is
    // sound. A repeated header gives one entry for each occurrence.
    soup_message_headers_foreach(
        headers,
        [](const char* name, const char* value, gpointer into) {
          static_cast<SchemeRequest*>(into)->headers.emplace_back(name, value);
        },
        &out);
  }
  return out;
}

SchemeServer::SchemeServer(Serve serve, LabelOf label_of) : state_(std::make_shared<State>()) {
  state_->serve = std::move(serve);
  state_->label_of = std::move(label_of);
  state_->runtime = std::make_unique<runtime::Runtime>(runtime::RuntimeOptions{1, 16});
}

SchemeServer::~SchemeServer() { shutdown(); }

void SchemeServer::register_on(WebKitWebContext* context, const std::string& scheme) {
  // The context gets a shared pointer of its own on the heap, deleted by the last function when
  // the registration ends. A context that outlives the server thus still finds a State, closed by
  // then.
  webkit_web_context_register_uri_scheme(
      context, scheme.c_str(), handle_request, new std::shared_ptr<State>(state_),
      [](gpointer data) { delete static_cast<std::shared_ptr<State>*>(data); });
}

void SchemeServer::shutdown() {
  std::unique_ptr<runtime::Runtime> runtime;
  {
    MutexLock lock(state_->mutex);
    state_->open = false;
    // Moved out under the lock but destroyed after it, since the wait below lets handlers finish
    // and none may run while the mutex is held. A second call, as from the destructor, moves a
    // null pointer and waits for nothing.
    runtime = std::move(state_->runtime);
  }
  runtime.reset();  // waits for the requests being served
}

}  // namespace zdz::desktop::gtk
