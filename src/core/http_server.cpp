// Asio's handler fences are invisible to ThreadSanitizer, which g++ 12 warns about in
// the tsan build; the scheduler's mutexes already order what the fences order.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>  // before Asio: 1.74 uses std::exchange without it

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "core/http.hpp"
#include "core/http_messages.hpp"
#include "core/panic.hpp"
#include "core/sync.hpp"
#include "core/text.hpp"

// Threads: `threads` workers run the one io_context. Every connection lives on its own
// strand, so its steps never overlap, and the handler runs on that strand.
//
// Lock order: `ServerCore::stop_mutex_` before `ServerCore::mutex_`; neither is held
// while a handler runs or while a connection is worked on.

namespace zdz::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using beast::error_code;

// After a refusal the client may still be sending the body we will not read; reading
// and dropping it a little while keeps the kernel from resetting the connection before
// the client has read our answer.
constexpr std::chrono::seconds kLingerTime{2};

using text::equals_ascii_case_insensitive;

// A file body takes at most this much of a worker's turn before the other connections
// on that worker get theirs.
constexpr std::size_t kFileTurn = 4 * 1024 * 1024;
// Where a file cannot be spliced to the socket, it is copied through a buffer this big.
constexpr std::size_t kCopyPiece = 64 * 1024;

bool is_token(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) return false;
  }
  return true;
}

bool is_clean_value(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool is_framing_field(std::string_view name) {
  return equals_ascii_case_insensitive(name, "content-length") ||
         equals_ascii_case_insensitive(name, "transfer-encoding") ||
         equals_ascii_case_insensitive(name, "connection");
}

// The servers this program may run at once (the LAN, the desktop transfer, a game's
// files, the video-player bridge, the loopback media), and what one connection may hold:
// its socket and a file it sends.
constexpr std::size_t kServersAtOnce = 5;
constexpr std::size_t kDescriptorsPerConnection = 2;

class Session;
struct ExchangeImpl;

// Where a connection stands, as the accepting side sees it when the cap is reached.
enum class Phase : int {
  kHead,     // idle, or still sending a request head: may be closed for a newcomer
  kBusy,     // a complete head arrived and its request is in hand
  kEvicted,  // closed for a newcomer; the connection ends on its strand
};
using PhaseCell = std::atomic<Phase>;

// A head that has first byte in the buffer reads at most this much per step before its
// parser takes over.
constexpr std::size_t kFirstRead = 4096;

class ServerCore {
 public:
  ServerCore(ServerOptions options, Handler handler, ExchangeHandler exchanges = {})
      : options_(std::move(options)), handler_(std::move(handler)), exchanges_(std::move(exchanges)) {
    if (options_.threads == 0) options_.threads = 1;
    if (options_.header_timeout.count() <= 0) options_.header_timeout = options_.idle_timeout;
  }
  ~ServerCore() { stop(); }
  ServerCore(const ServerCore&) = delete;
  ServerCore& operator=(const ServerCore&) = delete;

  tl::expected<void, StartFailure> listen() {
    error_code ec;
    const auto address = asio::ip::make_address(options_.address, ec);
    if (ec) {
      return tl::unexpected(
          StartFailure{fmt::format(fmt::runtime(kInvalidListenAddress), options_.address), {}});
    }
    const tcp::endpoint endpoint(address, options_.port);
    const auto refused = [&] {
      return tl::unexpected(StartFailure{
          fmt::format(fmt::runtime(kListenFailed), options_.address, options_.port, ec.message()),
          ec.message(), ec.value()});
    };
    if (acceptor_.open(endpoint.protocol(), ec)) return refused();
    // Lets a restarted server take its port back while old connections linger.
    if (acceptor_.set_option(asio::socket_base::reuse_address(true), ec)) return refused();
    if (acceptor_.bind(endpoint, ec)) return refused();
    if (acceptor_.listen(asio::socket_base::max_listen_connections, ec)) return refused();
    port_ = acceptor_.local_endpoint(ec).port();
    if (ec) return refused();
    raise_open_file_limit();
    const std::size_t share = server_connection_share();
    if (options_.max_connections == 0 || options_.max_connections > share) options_.max_connections = share;
    accept();
    for (unsigned i = 0; i < options_.threads; ++i) {
      threads_.emplace_back([this] { run_worker(); });
    }
    return {};
  }

  std::uint16_t port() const { return port_; }
  const ServerOptions& options() const { return options_; }
  const Handler& handler() const { return handler_; }
  const ExchangeHandler& exchanges() const { return exchanges_; }
  bool stopping() const { return stopping_.load(std::memory_order_acquire); }

  void stop();
  void forget(std::uint64_t id) {
    MutexLock lock(mutex_);
    sessions_.erase(id);
  }

  struct Entry {
    std::weak_ptr<Session> session;
    std::shared_ptr<PhaseCell> phase;
  };

 private:
  void run_worker() {
    // A completion step that throws must not take the worker away from the others.
    for (;;) {
      try {
        io_.run();
        return;
      } catch (...) {
      }
    }
  }

  void accept();
  void on_accept(error_code ec, tcp::socket socket);
  // Under `mutex_`: takes the oldest connection that has no complete request head out
  // of the count and puts it in `evicted`, to be closed; false when every one is busy.
  bool evict_oldest_waiting(std::weak_ptr<Session>& evicted) ZDZ_REQUIRES(mutex_);

  ServerOptions options_;
  const Handler handler_;
  const ExchangeHandler exchanges_;
  std::atomic<bool> stopping_{false};
  Mutex stop_mutex_;
  bool joined_ ZDZ_GUARDED_BY(stop_mutex_) = false;
  Mutex mutex_;
  std::uint64_t next_id_ ZDZ_GUARDED_BY(mutex_) = 0;
  std::map<std::uint64_t, Entry> sessions_ ZDZ_GUARDED_BY(mutex_);  // ids grow with age
  // Declared after what sessions use: the io_context's end destroys the last of them.
  asio::io_context io_;
  tcp::acceptor acceptor_{asio::make_strand(io_)};
  asio::steady_timer retry_{acceptor_.get_executor()};
  std::uint16_t port_ = 0;
  std::vector<std::thread> threads_;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(ServerCore& core, tcp::socket socket, std::uint64_t id)
      : core_(core), id_(id), peer_(peer_of(socket)), stream_(std::move(socket)) {}
  ~Session() { core_.forget(id_); }

  asio::any_io_executor executor() { return stream_.get_executor(); }
  const std::shared_ptr<PhaseCell>& phase() const { return phase_; }

  // On the session's strand: the accepting side gave this connection's place to a
  // newcomer.
  void evict() { close(); }

  // On the session's strand.
  void run() { read_header(); }

  // On the session's strand: the server stops. A response being written may finish
  // within the grace time; anything else ends now.
  void request_close() {
    close_requested_ = true;
    if (!writing_) return close();
    stop_timer_.expires_after(kStopWriteGrace);
    stop_timer_.async_wait([self = shared_from_this()](error_code ec) {
      if (!ec) self->close();
    });
  }

 private:
  static std::string peer_of(const tcp::socket& socket) {
    error_code ec;
    const auto endpoint = socket.remote_endpoint(ec);
    return ec ? std::string() : endpoint.address().to_string();
  }

  void read_header() {
    if (close_requested_ || closed_) return close();
    // Only this strand leaves kBusy; the accepting side only ever leaves kHead.
    Phase busy = Phase::kBusy;
    phase_->compare_exchange_strong(busy, Phase::kHead);
    if (evicted()) return close();
    parser_.emplace();
    parser_->header_limit(
        static_cast<std::uint32_t>(std::min<std::size_t>(core_.options().max_header_bytes, UINT32_MAX)));
    if (core_.exchanges()) {
      // The exchange's handler sets the cap once it has seen the head.
      parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    } else {
      parser_->body_limit(static_cast<std::uint64_t>(core_.options().max_body_bytes));
    }
    if (buffer_.size() > 0) return read_head();
    // Waiting for a request to begin is idle time; once it has begun, its head has
    // its own, usually shorter, deadline.
    stream_.expires_after(core_.options().idle_timeout);
    stream_.async_read_some(buffer_.prepare(kFirstRead),
                            [self = shared_from_this()](error_code ec, std::size_t n) {
                              if (self->closed_) return;
                              self->buffer_.commit(n);
                              if (ec) return self->close();
                              self->read_head();
                            });
  }

  void read_head() {
    if (close_requested_ || closed_) return close();
    stream_.expires_after(core_.options().header_timeout);
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             beast::bind_front_handler(&Session::on_header, shared_from_this()));
  }

  void on_header(error_code ec, std::size_t) {
    if (closed_) return;
    if (ec) return on_read_error(ec);
    // Whoever comes first: the head completing, or a newcomer taking this place.
    Phase head = Phase::kHead;
    if (!phase_->compare_exchange_strong(head, Phase::kBusy)) return close();
    // A transfer coding that does not end in one chunked leaves the body without a length
    // both sides agree on (a Content-Length beside it, or none at all): whatever is read
    // as the body or as the next request could be the other one.
    if (parser_->get().count(bhttp::field::transfer_encoding) != 0 && !parser_->chunked()) {
      return refuse(bhttp::status::bad_request);
    }
    if (core_.exchanges()) return start_exchange();
    const auto expect_field = parser_->get()[bhttp::field::expect];
    const std::string_view expect(expect_field.data(), expect_field.size());
    if (!parser_->is_done() && equals_ascii_case_insensitive(expect, "100-continue")) {
      // The client waits for our word before it sends the body.
      continue_ = bhttp::response<bhttp::empty_body>(bhttp::status::continue_, parser_->get().version());
      writing_ = true;
      bhttp::async_write(stream_, continue_, [self = shared_from_this()](error_code write_ec, std::size_t) {
        self->writing_ = false;
        if (write_ec || self->close_requested_) return self->close();
        self->read_body();
      });
      return;
    }
    read_body();
  }

  void read_body() {
    if (parser_->is_done()) return answer();
    stream_.expires_after(core_.options().idle_timeout);
    bhttp::async_read(stream_, buffer_, *parser_,
                      beast::bind_front_handler(&Session::on_body, shared_from_this()));
  }

  void on_body(error_code ec, std::size_t) {
    if (closed_) return;
    if (ec) return on_read_error(ec);
    answer();
  }

  void on_read_error(error_code ec) {
    if (ec == bhttp::error::body_limit) return refuse(bhttp::status::payload_too_large);
    if (ec == bhttp::error::header_limit) {
      return refuse(bhttp::status::request_header_fields_too_large);
    }
    const bool parse_error = ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category();
    if (parse_error && ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
      return refuse(bhttp::status::bad_request);
    }
    close();  // the client left, timed out, or the server stops
  }

  void answer() {
    // Once the server stops, no handler starts any more.
    if (close_requested_ || core_.stopping()) return close();
    auto message = parser_->release();
    Request request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    for (const auto& field : message) {
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    request.body = std::move(message.body());
    request.peer_address = peer_;

    Response reply;
    bool fault = false;
    try {
      reply = core_.handler()(request);
    } catch (...) {
      report_panic(panic_info_from_current_exception());
      fault = true;
    }
    const bool keep = message.keep_alive() && !core_.stopping() && !close_requested_;
    send_reply(std::move(reply), fault, message.version(), message.method() == bhttp::verb::head, keep,
               false);
  }

 public:
  // ---- exchanges, all on the strand ----

  // The exchange's answer arrives.
  void deliver(Response reply) {
    if (closed_) return;
    if (body_reading_) {
      // End the read first; its completion writes this answer.
      queued_ = std::move(reply);
      error_code ignored;
      stream_.socket().cancel(ignored);
      return;
    }
    finish_exchange(std::move(reply));
  }

  // A shared answer arrives: its head for this exchange and the shared body go out in
  // one scatter write, neither copied. An exchange the shared heads do not fit (another
  // protocol version, or a request body still unread or being read) takes a copy on
  // the ordinary path.
  void deliver_shared(std::shared_ptr<const SharedResponse> shared) {
    if (closed_) return;
    const bool complete = parser_ && parser_->is_done();
    if (body_reading_ || !complete || (head_version_ != 10 && head_version_ != 11)) {
      return deliver(shared->copy());
    }
    const bool keep = head_keep_alive_ && !core_.stopping() && !close_requested_;
    const std::string& head = shared->head(head_version_ % 10, keep);
    const std::array<asio::const_buffer, 2> pieces{
        asio::buffer(head), head_method_is_head_ ? asio::const_buffer() : asio::buffer(shared->body())};
    writing_ = true;
    stream_.expires_after(core_.options().idle_timeout);
    asio::async_write(stream_, pieces,
                      [self = shared_from_this(), shared = std::move(shared), keep](
                          error_code ec, std::size_t) { self->on_write(ec, keep, false); });
  }

  void read_exchange_body(std::shared_ptr<ExchangeImpl> exchange, std::size_t max_bytes,
                          std::chrono::milliseconds deadline, std::function<void(BodyOutcome)> done);

 private:
  void start_exchange();

  void finish_exchange(Response reply) {
    // Unread body bytes would be taken for the next request: such a connection ends.
    const bool complete = parser_ && parser_->is_done();
    const bool keep = complete && head_keep_alive_ && !core_.stopping() && !close_requested_;
    send_reply(std::move(reply), false, head_version_, head_method_is_head_, keep, !complete);
  }

  void send_reply(Response reply, bool fault, unsigned version, bool head_method, bool keep,
                  bool linger_after) {
    fault = fault || reply.status < 200 || reply.status > 599;
    for (const auto& [name, value] : reply.headers) {
      fault = fault || !is_token(name) || !is_clean_value(value);
    }
    fault = fault || (reply.file && !reply.file->file);
    if (!fault && reply.file) return answer_with_file(version, head_method, std::move(reply), keep);

    response_ = bhttp::response<bhttp::string_body>();
    response_.version(version);
    if (fault) {
      response_.result(bhttp::status::internal_server_error);
      response_.set(bhttp::field::content_type, "text/plain");
      response_.body() = std::string(bhttp::obsolete_reason(bhttp::status::internal_server_error));
    } else {
      response_.result(static_cast<unsigned>(reply.status));
      for (const auto& [name, value] : reply.headers) {
        if (!is_framing_field(name)) response_.insert(name, value);
      }
      response_.body() = std::move(reply.body);
    }
    response_.keep_alive(keep);
    const unsigned status = response_.result_int();
    if (status == 204 || status == 304) {
      response_.body().clear();
    } else if (head_method) {
      response_.content_length(response_.body().size());
      response_.body().clear();
    } else {
      response_.prepare_payload();
    }
    write(keep, linger_after);
  }

  void answer_with_file(unsigned version, bool head_method, Response reply, bool keep) {
    file_head_ = bhttp::response<bhttp::empty_body>();
    file_head_.version(version);
    file_head_.result(static_cast<unsigned>(reply.status));
    for (const auto& [name, value] : reply.headers) {
      if (!is_framing_field(name)) file_head_.insert(name, value);
    }
    file_head_.keep_alive(keep);
    const unsigned status = file_head_.result_int();
    const bool no_body = status == 204 || status == 304;
    if (!no_body) file_head_.content_length(reply.file->length);
    file_ = std::move(reply.file);
    if (no_body || head_method) file_->length = 0;
    // The head goes out ahead of the body in the same segment (MSG_MORE), so that a
    // small file still costs one packet.
    std::ostringstream head;
    head << file_head_.base();
    pending_head_ = head.str();
    writing_ = true;
    file_keep_ = keep;
    copy_body_ = false;
    // Our own calls below must never block the worker; Asio's reads and writes on a
    // non-blocking socket go on as before.
    error_code ec;
    stream_.socket().non_blocking(true, ec);
    if (ec) {
      file_.reset();
      writing_ = false;
      return close();
    }
    send_file();
  }

  // On the strand: hands the kernel as much of the pending head and the file range as
  // the socket takes now (the body by sendfile, straight from the page cache), then
  // waits for room, or finishes the response.
  void send_file() {
    if (closed_) return;
    const int sock = stream_.socket().native_handle();
    std::size_t budget = kFileTurn;
    while (!pending_head_.empty() || file_->length > 0) {
      ssize_t sent = 0;
      if (!pending_head_.empty()) {
        const int more = file_->length > 0 ? MSG_MORE : 0;
        sent = ::send(sock, pending_head_.data(), pending_head_.size(), MSG_NOSIGNAL | more);
        if (sent > 0) pending_head_.erase(0, static_cast<std::size_t>(sent));
      } else {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(file_->length, budget));
        if (copy_body_) {
          sent = copy_file_piece(sock, want);
        } else {
          auto offset = static_cast<off_t>(file_->offset);
          sent = ::sendfile(sock, file_->file->fd(), &offset, want);
          if (sent < 0 && (errno == EINVAL || errno == ENOSYS)) {
            // A file system that cannot splice: the body is read and sent by copy.
            copy_body_ = true;
            continue;
          }
        }
        if (sent == 0) {
          // The file shrank: the announced length cannot be kept.
          return end_file(false);
        }
        if (sent > 0) {
          file_->offset += static_cast<std::uint64_t>(sent);
          file_->length -= static_cast<std::uint64_t>(sent);
        }
      }
      if (sent < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return wait_for_room();
        return end_file(false);
      }
      const auto taken = static_cast<std::size_t>(sent);
      if (taken >= budget) {
        // A fast reader must not keep this worker from the other connections.
        asio::post(executor(), [self = shared_from_this()] { self->send_file(); });
        return;
      }
      budget -= taken;
    }
    end_file(true);
  }

  // One piece read by position and sent without waiting; what the socket did not take
  // is read again next time. 0 when the file ends early.
  ssize_t copy_file_piece(int sock, std::size_t want) {
    file_buffer_.resize(kCopyPiece);
    want = std::min(want, kCopyPiece);
    ssize_t got = 0;
    do {
      got = ::pread(file_->file->fd(), file_buffer_.data(), want, static_cast<off_t>(file_->offset));
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return got;
    return ::send(sock, file_buffer_.data(), static_cast<std::size_t>(got), MSG_NOSIGNAL);
  }

  void wait_for_room() {
    // Each wait has its own number: a timer that fired just as its wait ended (so the
    // cancel came too late) finds a later number, or no wait at all, and leaves the
    // connection alone.
    const std::uint64_t wait = ++room_wait_;
    waiting_for_room_ = true;
    file_timer_.expires_after(core_.options().idle_timeout);
    file_timer_.async_wait([self = shared_from_this(), wait](error_code ec) {
      if (ec || !self->waiting_for_room_ || self->room_wait_ != wait) return;
      self->close();  // the reader took nothing for the idle time
    });
    stream_.socket().async_wait(tcp::socket::wait_write, [self = shared_from_this()](error_code ec) {
      self->waiting_for_room_ = false;
      self->file_timer_.cancel();
      if (ec || self->closed_) return self->end_file(false);
      self->send_file();
    });
  }

  void end_file(bool complete) {
    file_.reset();
    pending_head_.clear();
    if (!complete) {
      writing_ = false;
      return close();
    }
    on_write({}, file_keep_, false);
  }

  void refuse(bhttp::status status) {
    response_ = bhttp::response<bhttp::string_body>();
    response_.version(11);
    response_.result(status);
    response_.set(bhttp::field::content_type, "text/plain");
    response_.body() = std::string(bhttp::obsolete_reason(status));
    response_.keep_alive(false);
    response_.prepare_payload();
    write(false, true);
  }

  void write(bool keep, bool linger_after) {
    writing_ = true;
    stream_.expires_after(core_.options().idle_timeout);
    bhttp::async_write(stream_, response_,
                       [self = shared_from_this(), keep, linger_after](error_code ec, std::size_t) {
                         self->on_write(ec, keep, linger_after);
                       });
  }

  void on_write(error_code ec, bool keep, bool linger_after) {
    writing_ = false;
    if (ec || closed_) return close();
    if (!keep || close_requested_) {
      if (linger_after && !close_requested_) return linger();
      return close();
    }
    read_header();
  }

  void linger() {
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(kLingerTime);
    drain();
  }

  void drain() {
    stream_.async_read_some(asio::buffer(drain_), [self = shared_from_this()](error_code ec, std::size_t) {
      if (ec || self->close_requested_) return self->close();
      self->drain();
    });
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    stop_timer_.cancel();
    file_timer_.cancel();
    file_.reset();
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  bool evicted() const { return phase_->load() == Phase::kEvicted; }

  ServerCore& core_;
  const std::uint64_t id_;
  const std::string peer_;
  const std::shared_ptr<PhaseCell> phase_ = std::make_shared<PhaseCell>(Phase::kHead);
  beast::tcp_stream stream_;
  asio::steady_timer stop_timer_{stream_.get_executor()};
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  bhttp::response<bhttp::empty_body> continue_;
  bhttp::response<bhttp::string_body> response_;
  bhttp::response<bhttp::empty_body> file_head_;
  std::optional<FileBody> file_;
  std::string pending_head_;
  bool file_keep_ = false;
  bool copy_body_ = false;
  std::vector<char> file_buffer_;
  asio::steady_timer file_timer_{stream_.get_executor()};
  std::uint64_t room_wait_ = 0;
  bool waiting_for_room_ = false;
  std::array<char, 4096> drain_{};
  bool writing_ = false;
  bool close_requested_ = false;
  bool closed_ = false;
  // The exchange of the request in hand.
  unsigned head_version_ = 11;
  bool head_keep_alive_ = false;
  bool head_method_is_head_ = false;
  bool body_reading_ = false;
  bool body_timed_out_ = false;
  std::optional<Response> queued_;
  asio::steady_timer body_timer_{stream_.get_executor()};
};

struct ExchangeImpl final : Exchange {
  ExchangeImpl(std::shared_ptr<Session> owner, Request head, std::optional<std::uint64_t> length,
               bool is_chunked)
      : session(std::move(owner)), req(std::move(head)), length_(length), chunked_(is_chunked) {}

  const Request& request() const override { return req; }
  std::optional<std::uint64_t> declared_length() const override { return length_; }
  bool chunked() const override { return chunked_; }

  void read_body(std::size_t max_bytes, std::chrono::milliseconds deadline,
                 std::function<void(BodyOutcome)> done) override {
    if (answered() || body_asked.exchange(true)) return;
    auto self = std::static_pointer_cast<ExchangeImpl>(shared_from_this_exchange());
    asio::dispatch(session->executor(), [self, max_bytes, deadline, done = std::move(done)]() mutable {
      self->session->read_exchange_body(self, max_bytes, deadline, std::move(done));
    });
  }

  bool respond(Response response) override {
    if (done.exchange(true)) return false;
    asio::post(session->executor(),
               [s = session, r = std::move(response)]() mutable { s->deliver(std::move(r)); });
    return true;
  }

  bool respond_shared(std::shared_ptr<const SharedResponse> response) override {
    if (!response || done.exchange(true)) return false;
    asio::post(session->executor(),
               [s = session, r = std::move(response)]() mutable { s->deliver_shared(std::move(r)); });
    return true;
  }

  bool answered() const override { return done.load(); }

  std::shared_ptr<Exchange> shared_from_this_exchange() { return self_.lock(); }

  std::shared_ptr<Session> session;
  Request req;
  std::optional<std::uint64_t> length_;
  bool chunked_;
  std::atomic<bool> done{false};
  std::atomic<bool> body_asked{false};
  std::weak_ptr<Exchange> self_;
};

void Session::start_exchange() {
  if (close_requested_ || core_.stopping()) return close();
  const auto& head = parser_->get();
  head_version_ = head.version();
  head_keep_alive_ = head.keep_alive();
  head_method_is_head_ = head.method() == bhttp::verb::head;
  Request request;
  request.method = std::string(head.method_string());
  request.target = std::string(head.target());
  for (const auto& field : head) {
    request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  request.peer_address = peer_;
  std::optional<std::uint64_t> length;
  if (auto declared = parser_->content_length()) length = *declared;
  auto exchange =
      std::make_shared<ExchangeImpl>(shared_from_this(), std::move(request), length, parser_->chunked());
  exchange->self_ = exchange;
  try {
    core_.exchanges()(exchange);
  } catch (...) {
    report_panic(panic_info_from_current_exception());
    Response fault;
    fault.status = 0;  // answered as the handler fault it is
    exchange->respond(std::move(fault));
  }
}

void Session::read_exchange_body(std::shared_ptr<ExchangeImpl> exchange, std::size_t max_bytes,
                                 std::chrono::milliseconds deadline, std::function<void(BodyOutcome)> done) {
  if (closed_ || exchange->answered()) return;
  parser_->body_limit(static_cast<std::uint64_t>(max_bytes));
  if (parser_->is_done()) return done(BodyOutcome::kComplete);
  if (const auto length = parser_->content_length(); length && *length > max_bytes) {
    return done(BodyOutcome::kTooLarge);
  }
  body_reading_ = true;
  body_timed_out_ = false;
  // Our own timer rather than the stream's: the stream's closes the socket, and the
  // peer is still owed an answer.
  stream_.expires_never();
  body_timer_.expires_after(deadline);
  body_timer_.async_wait([self = shared_from_this()](error_code ec) {
    if (ec || !self->body_reading_) return;
    self->body_timed_out_ = true;
    error_code ignored;
    self->stream_.socket().cancel(ignored);
  });
  const auto expect_field = parser_->get()[bhttp::field::expect];
  const std::string_view expect(expect_field.data(), expect_field.size());
  auto read = [self = shared_from_this(), exchange, done = std::move(done)]() mutable {
    bhttp::async_read(self->stream_, self->buffer_, *self->parser_,
                      [self, exchange, done = std::move(done)](error_code ec, std::size_t) mutable {
                        self->body_reading_ = false;
                        self->body_timer_.cancel();
                        if (self->closed_) return;
                        if (self->queued_) {
                          auto reply = std::move(*self->queued_);
                          self->queued_.reset();
                          return self->finish_exchange(std::move(reply));
                        }
                        if (self->close_requested_) return self->close();
                        BodyOutcome outcome = BodyOutcome::kComplete;
                        if (self->body_timed_out_) {
                          outcome = BodyOutcome::kTimedOut;
                        } else if (ec == bhttp::error::body_limit) {
                          outcome = BodyOutcome::kTooLarge;
                        } else if (ec) {
                          outcome = BodyOutcome::kFailed;
                        } else {
                          exchange->req.body = std::move(self->parser_->get().body());
                        }
                        done(outcome);
                      });
  };
  if (equals_ascii_case_insensitive(expect, "100-continue")) {
    continue_ = bhttp::response<bhttp::empty_body>(bhttp::status::continue_, parser_->get().version());
    stream_.expires_after(core_.options().idle_timeout);
    bhttp::async_write(
        stream_, continue_,
        [self = shared_from_this(), read = std::move(read)](error_code ec, std::size_t) mutable {
          self->stream_.expires_never();
          if (ec || self->closed_) {
            self->body_reading_ = false;
            return self->close();
          }
          read();
        });
    return;
  }
  read();
}

void ServerCore::accept() {
  acceptor_.async_accept(asio::make_strand(io_),
                         [this](error_code ec, tcp::socket socket) { on_accept(ec, std::move(socket)); });
}

void ServerCore::on_accept(error_code ec, tcp::socket socket) {
  if (stopping() || !acceptor_.is_open()) return;
  if (ec) {
    // Out of descriptors and the like: try again shortly rather than spin or give up.
    retry_.expires_after(std::chrono::milliseconds(50));
    retry_.async_wait([this](error_code wait_ec) {
      if (!wait_ec && !stopping()) accept();
    });
    return;
  }
  // A response goes out in more than one write (a file body after its head): without
  // this, each would wait for the client's delayed acknowledgement.
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  std::shared_ptr<Session> session;
  std::weak_ptr<Session> evicted;
  {
    MutexLock lock(mutex_);
    if (stopping()) return;
    if (options_.max_connections != 0 && sessions_.size() >= options_.max_connections) {
      // A crowd of idle peers must not lock out the ones that ask for something: the
      // place goes to the newcomer, unless every connection is serving a request.
      if (!evict_oldest_waiting(evicted)) {
        error_code ignored;
        socket.close(ignored);
        accept();
        return;
      }
    }
    const std::uint64_t id = next_id_++;
    session = std::make_shared<Session>(*this, std::move(socket), id);
    sessions_[id] = Entry{session, session->phase()};
  }
  // Locked outside `mutex_`: the last reference may go here, and its end takes the lock.
  if (auto old = evicted.lock()) asio::post(old->executor(), [old] { old->evict(); });
  asio::dispatch(session->executor(), [session] { session->run(); });
  accept();
}

bool ServerCore::evict_oldest_waiting(std::weak_ptr<Session>& evicted) {
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
    Phase head = Phase::kHead;
    if (!it->second.phase->compare_exchange_strong(head, Phase::kEvicted)) continue;
    // One already ending frees its place just the same; it then has nothing to close.
    evicted = std::move(it->second.session);
    sessions_.erase(it);
    return true;
  }
  return false;
}

void ServerCore::stop() {
  MutexLock stop_lock(stop_mutex_);
  if (joined_) return;
  std::vector<std::shared_ptr<Session>> live;
  {
    MutexLock lock(mutex_);
    stopping_.store(true, std::memory_order_release);
    for (const auto& [id, entry] : sessions_) {
      if (auto session = entry.session.lock()) live.push_back(std::move(session));
    }
  }
  asio::post(acceptor_.get_executor(), [this] {
    error_code ignored;
    acceptor_.close(ignored);
    retry_.cancel();
  });
  for (auto& session : live) {
    asio::post(session->executor(), [session] { session->request_close(); });
  }
  live.clear();
  // With the acceptor and every connection closed the io_context runs out of work and
  // each worker returns.
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  joined_ = true;
}

}  // namespace

OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

std::size_t descriptor_reserve(std::size_t limit) { return std::max<std::size_t>(64, limit / 8); }

std::size_t server_connection_share() {
  // Beyond this the kernel's own table, not the limit, is what runs out.
  constexpr std::size_t kLargest = std::size_t{1} << 20;
  rlimit limit{};
  std::size_t allowed = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    allowed = limit.rlim_cur == RLIM_INFINITY ? kLargest : std::min<std::size_t>(limit.rlim_cur, kLargest);
  }
  const std::size_t reserve = descriptor_reserve(allowed);
  const std::size_t left = allowed > reserve ? allowed - reserve : 0;
  return std::max<std::size_t>(1, left / (kServersAtOnce * kDescriptorsPerConnection));
}

bool is_loopback_address(std::string_view address) {
  error_code ec;
  const auto parsed = asio::ip::make_address(std::string(address), ec);
  return !ec && parsed.is_loopback();
}

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [field, value] : headers) {
    if (equals_ascii_case_insensitive(field, name)) return std::string_view(value);
  }
  return std::nullopt;
}

SharedResponse::SharedResponse(const Response& response) {
  bool fault = response.status < 200 || response.status > 599 || response.file.has_value();
  for (const auto& [name, value] : response.headers)
    fault = fault || !is_token(name) || !is_clean_value(value);
  if (fault) {
    original_.status = 500;
    original_.headers = {{"Content-Type", "text/plain"}};
    original_.body = std::string(bhttp::obsolete_reason(bhttp::status::internal_server_error));
  } else {
    original_ = response;
  }
  const bool no_body = original_.status == 204 || original_.status == 304;
  if (!no_body) body_ = original_.body;
  for (unsigned minor : {0u, 1u}) {
    for (bool keep : {false, true}) {
      bhttp::response<bhttp::empty_body> head;
      head.version(10 + minor);
      head.result(static_cast<unsigned>(original_.status));
      for (const auto& [name, value] : original_.headers) {
        if (!is_framing_field(name)) head.insert(name, value);
      }
      head.keep_alive(keep);
      if (!no_body) head.content_length(body_.size());
      std::ostringstream text;
      text << head.base();
      heads_[minor * 2 + (keep ? 1 : 0)] = text.str();
    }
  }
}

struct Server::Impl {
  Impl(ServerOptions options, Handler handler, ExchangeHandler exchanges)
      : core(std::move(options), std::move(handler), std::move(exchanges)) {}
  ServerCore core;
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::Server(Server&&) noexcept = default;
Server& Server::operator=(Server&&) noexcept = default;
Server::~Server() = default;

Result<Server> Server::start(ServerOptions options, Handler handler) {
  auto started = start_checked(std::move(options), std::move(handler));
  if (!started) return fail(started.error().message);
  return std::move(*started);
}

tl::expected<Server, StartFailure> Server::start_checked(ServerOptions options, Handler handler) {
  auto impl = std::make_unique<Impl>(std::move(options), std::move(handler), ExchangeHandler{});
  auto listening = impl->core.listen();
  if (!listening) return tl::unexpected(listening.error());
  return Server(std::move(impl));
}

tl::expected<Server, StartFailure> Server::start_exchanges(ServerOptions options, ExchangeHandler handler) {
  auto impl = std::make_unique<Impl>(std::move(options), Handler{}, std::move(handler));
  auto listening = impl->core.listen();
  if (!listening) return tl::unexpected(listening.error());
  return Server(std::move(impl));
}

std::uint16_t Server::port() const { return impl_ ? impl_->core.port() : 0; }

void Server::stop() {
  if (impl_) impl_->core.stop();
}

}  // namespace zdz::http
