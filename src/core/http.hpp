#pragma once
// HTTP/1.1 for the program's own services: a small server core with its own threads
// (loopback media, the LAN server) and a client for outside services.
//
// Bodies are held whole in memory, in both directions.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace zdz::http {

// Header fields in the order they were sent or are to be sent; names as written.
using Headers = std::vector<std::pair<std::string, std::string>>;

// The value of the first field called `name` (compared without case), or none.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

struct Request {
  std::string method;  // as sent: "GET", "POST", ...
  std::string target;  // as sent: "/media/a.mp4?x=1"
  Headers headers;
  std::string body;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
};

// ---------------------------------------------------------------------------------
// Server

// Called on one of the server's threads, for several connections at once when the
// server has more than one thread; it must not call `Server::stop`. A handler that
// throws is answered with 500. The server writes the framing itself: Content-Length,
// Transfer-Encoding and Connection fields of the response are replaced, a HEAD request
// gets the headers of the body without the body, and 204 and 304 get no body. A status
// outside 200..599, or a field whose name is not a token or whose value holds a line
// break or NUL, is a handler fault and answered with 500.
using Handler = std::function<Response(const Request&)>;

struct ServerOptions {
  std::string address = "127.0.0.1";  // an IPv4 or IPv6 address, never a name
  std::uint16_t port = 0;             // 0: any free port, see `Server::port`
  unsigned threads = 2;               // at least 1
  // A request whose header block is larger is answered 431, one whose body is larger
  // 413 (before the body is read when its length is declared), and the connection is
  // closed either way.
  std::size_t max_header_bytes = 16 * 1024;
  std::size_t max_body_bytes = 1024 * 1024;
  // How long a connection may take to send the next request, or to take a response;
  // past it the connection is closed.
  std::chrono::milliseconds idle_timeout{30'000};
};

// A listening server. Connections are kept alive between requests as the client asks;
// a malformed request is answered 400 and its connection closed.
class Server {
 public:
  // Binds, listens and starts the threads. Fails with kInvalidListenAddress or
  // kListenFailed (the port in use, no permission).
  static Result<Server> start(ServerOptions options, Handler handler);

  Server(Server&&) noexcept;
  Server& operator=(Server&&) noexcept;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();  // stops

  // The port actually bound (the chosen one when the options asked for 0).
  std::uint16_t port() const;

  // Stops accepting, closes idle connections and connections still sending a request,
  // lets requests whose handler is running finish and write their response (with
  // "Connection: close"), then joins every server thread. Returns when no handler runs
  // any more. Idempotent; callable from any thread except the server's own.
  void stop();

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// ---------------------------------------------------------------------------------
// Client

struct FetchRequest {
  std::string method = "GET";  // GET, POST, PUT, DELETE, HEAD, ...
  std::string url;             // http or https only
  Headers headers;
  std::string body;            // sent when not empty, and always for POST
  // The whole exchange, connection included; zero or less: no limit.
  std::chrono::milliseconds timeout{30'000};
  // Certificates and host names are checked against the system's authorities. Turn
  // off only for a peer whose certificate is checked by other means.
  bool verify_tls = true;
};

// Performs one request, blocking the calling thread (any thread) until the response
// is complete. Redirects are not followed. Any status is a response; a failure to
// reach the server, a TLS failure or the timeout fails with kRequestFailed, a field
// with a line break in its name or value with kInvalidRequestHeader. The response
// headers are those of the final response (not of "100 Continue").
Result<Response> fetch(const FetchRequest& request);

// ---------------------------------------------------------------------------------
// Streamed GET: the body goes to the caller frame by frame, never held whole.

// Trips a running `fetch_to` from any thread: the transfer is woken from its wait at
// once (not at its next tick) and ends with kRequestCancelled. Tripped before the
// fetch starts, the fetch sends nothing. Once tripped it stays tripped.
class FetchAbort {
 public:
  FetchAbort();
  ~FetchAbort();
  FetchAbort(const FetchAbort&) = delete;
  FetchAbort& operator=(const FetchAbort&) = delete;
  void abort();
  bool aborted() const;
  // A function that trips this abort; it may outlive the abort and the fetch (it then
  // does nothing that matters), so it can sit in a slot another thread fires.
  std::function<void()> waker() const;

  struct State;

 private:
  friend struct StreamRun;
  std::shared_ptr<State> state_;
};

struct StreamOptions {
  std::chrono::milliseconds connect_timeout{0};  // zero: the library's default
  std::chrono::milliseconds timeout{0};          // the whole exchange; zero: none
  long max_redirects = 0;                        // followed among http and https
  bool verify_tls = true;
};

// Where the body of the final response goes.
struct BodyReceiver {
  // Called once, before any body byte (also for an empty body), with the final
  // status and fields. True: the body is wanted; false: the transfer stops and
  // `fetch_to` answers the status without reading the body; an error stops it and is
  // `fetch_to`'s answer.
  std::function<Result<bool>(int status, const Headers& headers)> on_response;
  // Each data frame in order; an error stops the transfer and is the answer.
  std::function<Result<void>(std::string_view bytes)> on_data;
};

struct StreamOutcome {
  int status = 0;
  std::uint64_t body_bytes = 0;  // bytes handed to `on_data`
};

// Checks that transfers can be started at all (the library's one-time set-up and one
// transfer handle); kClientUnavailable otherwise. For callers that set up a client
// before they send.
Result<void> check_client();

// A GET of `url` with the given fields, blocking the calling thread. Fails with
// kRequestFailed (no connection, time-out, TLS), kRequestCancelled, or the receiver's
// error.
Result<StreamOutcome> fetch_to(const std::string& url, const Headers& headers, const StreamOptions& options,
                               BodyReceiver& receiver, FetchAbort* abort = nullptr);

}  // namespace zdz::http
