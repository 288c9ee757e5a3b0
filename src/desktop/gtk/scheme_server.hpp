#pragma once
// Serves the webviews' requests to the application's URI schemes (the app scheme, the
// asset scheme, custom ones) from plain handler functions.
//
// A request arrives on the GTK thread; it is turned into a SchemeRequest there, served
// on a worker thread (handlers read files and decompress, which must not stall the
// windows), and finished on the GTK thread again with status, headers and body.

#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/scheme.hpp"

namespace zdz::desktop::gtk {

class SchemeServer {
 public:
  // Answers one request; none when nothing serves that scheme (the load then fails).
  // Worker threads, several at once.
  using Serve =
      std::function<std::optional<SchemeResponse>(const std::string& scheme, const SchemeRequest& request)>;
  // The label of the webview that asked; empty when unknown. GTK thread.
  using LabelOf = std::function<std::string(WebKitWebView* view)>;

  SchemeServer(Serve serve, LabelOf label_of);
  // Shuts down (see `shutdown`).
  ~SchemeServer();
  SchemeServer(const SchemeServer&) = delete;
  SchemeServer& operator=(const SchemeServer&) = delete;

  // Makes `context` send its requests for `scheme` here. GTK thread. The context may
  // outlive this server: its requests then fail.
  void register_on(WebKitWebContext* context, const std::string& scheme);

  // Stops serving: requests arriving later fail at once, requests waiting for a
  // worker fail, and the call waits for the ones being served. GTK thread; once the
  // loop no longer runs, requests being finished are dropped with the loop.
  void shutdown();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The request as the handlers see it, without its body, which the server reads on the
// worker. GTK thread.
SchemeRequest scheme_request_from(WebKitURISchemeRequest* request, const std::string& webview_label);

}  // namespace zdz::desktop::gtk
