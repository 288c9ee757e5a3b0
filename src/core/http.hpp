#pragma once
// HTTP/1.1 for the program's own services: a small server core with its own threads
// (loopback media, the LAN server) and a client for outside services.
//
// Bodies are held whole in memory, in both directions, except a response body that the
// server streams from an open file, a streamed GET's body and a streamed request body.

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

#include <tl/expected.hpp>

#include "core/result.hpp"

namespace zdz::http {

// Header fields in the order they were sent or are to be sent; names as written.
using Headers = std::vector<std::pair<std::string, std::string>>;

// The value of the first field called `name` (compared without case), or none.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

// True for an IPv4 address of 127.0.0.0/8 and for the IPv6 loopback address ::1, in
// their usual text forms; false for anything else, names and bad text included.
bool is_loopback_address(std::string_view address);

struct Request {
  std::string method;  // as sent: "GET", "POST", ...
  std::string target;  // as sent: "/media/a.mp4?x=1"
  Headers headers;
  std::string body;
  // The connected client's IP address as text ("127.0.0.1", "::1"); empty when the
  // system could not tell it.
  std::string peer_address;
};

// An open file descriptor that a response owns; closed when the last owner lets go.
class OpenFile {
 public:
  explicit OpenFile(int fd) noexcept : fd_(fd) {}
  ~OpenFile();
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// A response body read from a file while it is sent: `length` bytes from `offset`.
// The bytes are read by position, so the descriptor's own offset does not matter.
struct FileBody {
  std::shared_ptr<OpenFile> file;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // When set, the body is this file range instead of `body`, sent with its length as
  // Content-Length. A file that ends early cuts the connection rather than send a
  // short body under a longer length.
  std::optional<FileBody> file;
};

// ---------------------------------------------------------------------------------
// Server

// Called on one of the server's threads, for several connections at once when the
// server has more than one thread; it must not call `Server::stop`. A handler that
// throws is answered with 500. The server writes the framing itself: Content-Length,
// Transfer-Encoding and Connection fields of the response are replaced, a HEAD request
// gets the headers of the body without the body, and 204 and 304 get no body. A file
// body is written piece by piece on the connection's own strand, so a client that
// reads slowly holds no thread and delays no other connection. A status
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
  // Once the first byte of a request has arrived, how long its whole head may take.
  // Zero: the idle timeout.
  std::chrono::milliseconds header_timeout{0};
  // At most this many open connections, and never more than `server_connection_share`;
  // 0: that share. At the cap a new connection takes the place of the oldest one that
  // has not sent a complete request head (idle, or still sending its head), which is
  // closed; only when every open connection is busy with a request is the new one
  // closed as soon as it is accepted.
  std::size_t max_connections = 0;
};

// The process's descriptors as its servers share them. Peers never get the reserve:
// the store, the commands and the program's own files keep it whatever a crowd of
// connections does.
//
// Raises the soft limit of open descriptors to the hard one (a server holds one per
// peer, and the soft limit is often far below what the hard one allows). Every server
// does so as it starts; idempotent, any thread.
void raise_open_file_limit();
// Descriptors kept back from peers at a limit of `limit`: an eighth, at least 64.
std::size_t descriptor_reserve(std::size_t limit);
// The most connections one server may hold at the current limit: what the reserve
// leaves, shared by the servers this program may run at once, each connection counted
// with the file it may be sending.
std::size_t server_connection_share();

// ---------------------------------------------------------------------------------
// Exchanges: a server that hands each request over as soon as its head has arrived.
//
// The handler sees method, target, headers and peer before any body byte is read; it
// answers at once, asks for the body with its own size cap and deadline, or keeps the
// exchange and answers it later from any thread. An exchange held open costs no
// thread. Nothing is refused by the core before the handler has seen the head: no 413
// and no "100 Continue" until the handler asks for the body.

// What became of a body the handler asked for.
enum class BodyOutcome {
  kComplete,  // the whole body arrived (Request::body holds it)
  kTooLarge,  // more than the cap was sent or declared
  kTimedOut,  // the deadline passed first
  kFailed,    // the peer left or sent a malformed body
};

// One answer written to many exchanges, as a change feed wakes its waiters with it:
// serialised once, with a head for each protocol version and connection fate made up
// front, and a body that every exchange sends from this one buffer, its head and the
// body handed to the kernel together in one scatter write. Framing is the server's, as
// for `Response`; an answer the server would refuse as a handler fault (see `Handler`)
// is made the same 500 here, and a file body cannot be shared. Immutable once made, so
// any thread may hold and send it.
class SharedResponse {
 public:
  explicit SharedResponse(const Response& response);

  // The head, blank line included, for HTTP/1.`minor` (0 or 1) with the connection kept
  // open or closed after it.
  const std::string& head(unsigned minor, bool keep) const {
    return heads_[(minor == 1 ? 2 : 0) + (keep ? 1 : 0)];
  }
  std::string_view body() const { return body_; }
  // The same answer as a response of its own, for an exchange that cannot take the
  // shared bytes (another protocol version, a request body left unread).
  Response copy() const { return original_; }

 private:
  Response original_;
  std::string heads_[4];
  std::string body_;
};

class Exchange {
 public:
  virtual ~Exchange() = default;
  // The head (and, once read, the body).
  virtual const Request& request() const = 0;
  // The length the head declared, none without a Content-Length.
  virtual std::optional<std::uint64_t> declared_length() const = 0;
  virtual bool chunked() const = 0;
  // Reads the body, then calls `done` on the connection's strand. At most once per
  // exchange; a second call, or one after the answer, is ignored.
  virtual void read_body(std::size_t max_bytes, std::chrono::milliseconds deadline,
                         std::function<void(BodyOutcome)> done) = 0;
  // Writes the answer; any thread, at most once (later calls return false and do
  // nothing). An answer while the body is still being read ends that read, and the
  // connection closes after the answer.
  virtual bool respond(Response response) = 0;
  // The same with an answer shared by many exchanges; at most once, and never beside
  // `respond`.
  virtual bool respond_shared(std::shared_ptr<const SharedResponse> response) = 0;
  virtual bool answered() const = 0;
};

// Called on a server thread with every request head; it must not block.
using ExchangeHandler = std::function<void(std::shared_ptr<Exchange>)>;

// Why a server could not start.
struct StartFailure {
  std::string message;      // the sentence `Server::start` fails with
  std::string system_text;  // the system's own text of the failed step (empty for a bad address)
  int code = 0;             // the system's error number of that step, 0 when there is none
};

// How long a stopping server lets responses already being written go on.
inline constexpr std::chrono::milliseconds kStopWriteGrace{500};

// A listening server. Connections are kept alive between requests as the client asks;
// a malformed request is answered 400 and its connection closed.
class Server {
 public:
  // Binds, listens and starts the threads. Fails with kInvalidListenAddress or
  // kListenFailed (the port in use, no permission).
  static Result<Server> start(ServerOptions options, Handler handler);
  // The same, telling the system's own text of a failed bind apart.
  static tl::expected<Server, StartFailure> start_checked(ServerOptions options, Handler handler);
  // A server of exchanges (see `Exchange`). `max_body_bytes` does not apply: each
  // exchange reads its body with its own cap.
  static tl::expected<Server, StartFailure> start_exchanges(ServerOptions options, ExchangeHandler handler);

  Server(Server&&) noexcept;
  Server& operator=(Server&&) noexcept;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();  // stops

  // The port actually bound (the chosen one when the options asked for 0).
  std::uint16_t port() const;

  // Stops accepting, closes idle connections and connections still sending a request,
  // lets requests whose handler is running finish and write their response (with
  // "Connection: close"), then joins every server thread. A response still being
  // written is given kStopWriteGrace to finish and is then cut, so a client that has
  // stopped reading cannot hold the stop. Returns when no handler runs any more.
  // Idempotent; callable from any thread except the server's own.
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
  std::string body;  // sent when not empty, and always for POST
  // The whole exchange, connection included; zero or less: no limit.
  std::chrono::milliseconds timeout{30'000};
  // Certificates and host names are checked against the system's authorities. Turn
  // off only for a peer whose certificate is checked by other means.
  bool verify_tls = true;
  // Connect directly, whatever the proxy variables of the environment say (in any
  // letter case, NO_PROXY included).
  bool ignore_proxy = false;
  // When more than this many body bytes arrive the transfer ends at once and fails with
  // FetchFailure::kBodyTooLarge; 0: no cap.
  std::size_t max_body_bytes = 0;
  // For tests only, never set by the program: as in `StreamedRequest`.
  std::string ca_file;
  std::vector<std::string> resolve;
};

// Where a failed exchange stopped.
enum class FetchFailure {
  kInvalidRequest,  // the request could not be made (a bad header, no client)
  kNoResponse,      // no complete response head arrived: refused, unreachable, timed out
  kBody,            // the head arrived but reading the body failed or timed out
  kBodyTooLarge,    // the body went past max_body_bytes
};

struct FetchError {
  FetchFailure kind = FetchFailure::kNoResponse;
  std::string message;  // the sentence `fetch` would fail with
  int status = 0;       // the final response's status once its head had arrived, else 0
};

// Performs one request, blocking the calling thread (any thread) until the response
// is complete. Redirects are not followed. Any status is a response; a failure to
// reach the server, a TLS failure or the timeout fails with kRequestFailed, a field
// with a line break in its name or value with kInvalidRequestHeader. The response
// headers are those of the final response (not of "100 Continue").
Result<Response> fetch(const FetchRequest& request);

// `fetch`, telling where a failure happened.
tl::expected<Response, FetchError> fetch_checked(const FetchRequest& request);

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
  // For tests only, never set by the program: as in `StreamedRequest`.
  std::string ca_file;
  std::vector<std::string> resolve;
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

// ---------------------------------------------------------------------------------
// Streamed request body: one request whose body is produced piece by piece while it
// is sent, with a fixed Content-Length, never chunked and never held whole.

// Gives the next piece of the body (any length but zero), none at its end, or an
// error that ends the request. Called on the thread that sends.
using BodyProducer = std::function<Result<std::optional<std::string>>()>;

struct StreamedRequest {
  std::string method = "PUT";
  // http or https only; its path and query go out as written, "." and ".." parts too.
  std::string url;
  // Sent as given, after Host; the client adds Content-Length and nothing else (no
  // Accept, no "Expect: 100-continue").
  Headers headers;
  std::uint64_t length = 0;  // the body's exact length
  BodyProducer body;
  // The whole exchange, connection included; zero or less: no limit. There is no
  // separate limit for connecting.
  std::chrono::milliseconds timeout{0};
  // For tests only, never set by the program: trust the authorities of this PEM file
  // in place of the system's, and send "host:port:address" entries to that address.
  std::string ca_file;
  std::vector<std::string> resolve;
};

// Where a streamed request stopped.
enum class StreamedFailure {
  kInvalidRequest,  // a bad header, no client
  kBody,            // the producer failed, or gave more or fewer bytes than `length`
  kNoResponse,      // refused, reset, TLS, time-out before a response head
  kCancelled,       // the abort was tripped
};

struct StreamedError {
  StreamedFailure kind = StreamedFailure::kNoResponse;
  std::string message;  // the producer's own error for kBody
};

// Sends the request, blocking the calling thread, and gives the final status once
// the response head has arrived. Redirects are not followed and the response body is
// never read. Certificates are checked against the system's authorities.
tl::expected<int, StreamedError> send_streamed(const StreamedRequest& request, FetchAbort* abort = nullptr);

}  // namespace zdz::http
