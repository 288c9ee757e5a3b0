/*
 * Turns loopback HTTP requests into asset requests and the handler's answers back into HTTP
 * responses. `start` makes the secret, ties it and `serve` into the function the server threads
 * run, and builds `base_` once the port is known. A request passes the secret check, then the
 * method check, then `serve`. That function holds its own copies and no pointer to the
 * MediaServer, so the threads share nothing of the object.
 */
#include "desktop/gtk/media_server.hpp"

#include <fmt/format.h>

#include "core/crypto.hpp"

namespace zdz::desktop::gtk {

namespace {

// Each byte gives two digits, high half first: 0xA7 becomes "a7". Sixteen bytes make 32
// characters, none of which needs escaping in an address.
std::string new_secret() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string secret;
  for (std::uint8_t byte : crypto::random_bytes(16)) {
    secret += kHex[byte >> 4];
    secret += kHex[byte & 15];
  }
  return secret;
}

http::Response not_found() {
  http::Response response;
  response.status = 404;
  response.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
  return response;
}

}  // namespace

std::optional<SchemeRequest> MediaServer::to_scheme_request(const http::Request& request,
                                                            const std::string& secret) {
  std::string prefix = "/" + secret + "/";
  // An empty secret is refused by itself, since its prefix "//" would match a target such as
  // "//x".
  if (secret.empty() || request.target.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  std::string rest = request.target.substr(prefix.size());
  rest = rest.substr(0, rest.find_first_of("?#"));
  SchemeRequest out;
  out.method = request.method;
  // The asset handler reads the path of the address, whatever its scheme and host.
  out.uri = "asset://localhost/" + rest;
  out.headers = request.headers;
  return out;
}

Result<std::unique_ptr<MediaServer>> MediaServer::start(Serve serve) {
  std::unique_ptr<MediaServer> server(new MediaServer());
  std::string secret = new_secret();
  http::ServerOptions options;
  options.address = "127.0.0.1";
  options.port = 0;
  // Media elements keep several range requests open at once.
  options.threads = 4;
  options.max_body_bytes = 0;
  auto started =
      http::Server::start(options, [serve = std::move(serve), secret](const http::Request& request) {
        auto asset = to_scheme_request(request, secret);
        if (!asset) return not_found();
        // Checked after the secret, so a POST without it gets 404 and not 405.
        if (request.method != "GET" && request.method != "HEAD") {
          http::Response refused;
          refused.status = 405;
          refused.headers = {{"Allow", "GET, HEAD"}};
          return refused;
        }
        std::optional<SchemeResponse> answer = serve(*asset);
        if (!answer) return not_found();
        http::Response response;
        response.status = answer->status;
        response.headers = std::move(answer->headers);
        response.body = std::move(answer->body);
        return response;
      });
  if (!started) return fail(started.error());
  server->server_.emplace(std::move(*started));
  // Port 0 let the system choose, so the address can be built only after the start.
  server->base_ = fmt::format("http://127.0.0.1:{}/{}", server->server_->port(), secret);
  return server;
}

MediaServer::~MediaServer() { stop(); }

void MediaServer::stop() {
  if (server_) server_->stop();
}

}  // namespace zdz::desktop::gtk
