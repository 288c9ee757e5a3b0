#pragma once
// The second front door of the asset scheme. WebKitGTK plays no media element whose
// source is a custom scheme, so the asset files are also served over HTTP on the
// loopback address: http://127.0.0.1:PORT/SECRET/<the path as the asset scheme takes
// it>. The same handler answers both doors (scope and grants, 403, ranges, 416,
// multipart, the CORS header). Only 127.0.0.1 listens; the port and the secret are
// fresh every run, so neither another program nor a page of another origin can guess
// an address; a request without the secret is answered 404 and reaches no handler.
//
// Threads: the server's own; `serve` is called on them, several at once.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/http.hpp"
#include "core/result.hpp"
#include "desktop/scheme.hpp"

namespace zdz::desktop::gtk {

class MediaServer {
 public:
  // Answers one asset request; none when nothing serves it (answered 404).
  using Serve = std::function<std::optional<SchemeResponse>(const SchemeRequest& request)>;

  // Listens on 127.0.0.1 at a free port with a new secret. Fails with the server's
  // sentence.
  static Result<std::unique_ptr<MediaServer>> start(Serve serve);
  ~MediaServer();  // stops
  MediaServer(const MediaServer&) = delete;
  MediaServer& operator=(const MediaServer&) = delete;

  // "http://127.0.0.1:PORT/SECRET": what goes before "/" and the encoded path.
  const std::string& base() const { return base_; }

  // Waits for the requests being answered, then takes no more. Any thread but the
  // server's own; idempotent.
  void stop();

  // The request the asset handler sees for one HTTP request, or none when the target
  // lacks the secret. Pure; for tests.
  static std::optional<SchemeRequest> to_scheme_request(const http::Request& request,
                                                        const std::string& secret);

 private:
  MediaServer() = default;
  std::optional<http::Server> server_;
  std::string base_;
};

}  // namespace zdz::desktop::gtk
