/*
 * Answers HTTP requests from a table that tests fill with add(), and collects what pages send to
 * /report. The constructor starts listening and works out the origin, so pages can refer to it
 * before they are added. Requests are handled on the GTK loop without a lock, so a test must pump
 * the loop for an answer and use the object on that thread.
 */
#include "desktop_gtk/loopback_site.hpp"

#include <stdexcept>

namespace zdz::desktop::gtk::testing {

LoopbackSite::LoopbackSite() {
  server_ = soup_server_new(nullptr, nullptr);
  // The null path makes this the handler for all paths.
  soup_server_add_handler(server_, nullptr, handle, this, nullptr);
  GError* error = nullptr;
  if (!soup_server_listen_local(server_, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error)) {
    std::string text = error ? error->message : "unknown";
    if (error) g_error_free(error);
    throw std::runtime_error("no loopback site: " + text);
  }
  // Port 0 was asked for, so the real port is read back from the listening address.
  GSList* uris = soup_server_get_uris(server_);
  GUri* uri = static_cast<GUri*>(uris->data);
  origin_ = "http://127.0.0.1:" + std::to_string(g_uri_get_port(uri));
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
}

LoopbackSite::~LoopbackSite() {
  soup_server_disconnect(server_);
  g_object_unref(server_);
}

void LoopbackSite::add(const std::string& path, const std::string& body, const std::string& type) {
  pages_[path] = {body, type};
}

void LoopbackSite::handle(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*,
                          gpointer data) {
  auto* self = static_cast<LoopbackSite*>(data);
  // A missing or undecodable query still counts as a report, with empty text.
  if (std::string(path) == "/report") {
    const char* query = g_uri_get_query(soup_server_message_get_uri(message));
    char* text = query ? g_uri_unescape_string(query, nullptr) : nullptr;
    self->reports_.emplace_back(text ? text : "");
    g_free(text);
    soup_server_message_set_status(message, 204, nullptr);
    return;
  }
  auto found = self->pages_.find(path);
  if (found == self->pages_.end()) {
    soup_server_message_set_status(message, 404, nullptr);
    return;
  }
  soup_server_message_set_status(message, 200, nullptr);
  soup_server_message_set_response(message, found->second.second.c_str(), SOUP_MEMORY_COPY,
                                   found->second.first.data(), found->second.first.size());
}

}  // namespace zdz::desktop::gtk::testing
