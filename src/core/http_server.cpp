// Asio's handler fences are invisible to ThreadSanitizer, which g++ 12 warns about in
// the tsan build; the scheduler's mutexes already order what the fences order.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <utility>  // before Asio: 1.74 uses std::exchange without it

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "core/http.hpp"
#include "core/http_messages.hpp"
#include "core/panic.hpp"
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
         equals_ascii_case_insensitive(name, "transfer-encoding") || equals_ascii_case_insensitive(name, "connection");
}

class Session;

class ServerCore {
 public:
  ServerCore(ServerOptions options, Handler handler)
      : options_(std::move(options)), handler_(std::move(handler)) {
    if (options_.threads == 0) options_.threads = 1;
  }
  ~ServerCore() { stop(); }
  ServerCore(const ServerCore&) = delete;
  ServerCore& operator=(const ServerCore&) = delete;

  Result<void> listen() {
    error_code ec;
    const auto address = asio::ip::make_address(options_.address, ec);
    if (ec) return fail(kInvalidListenAddress, options_.address);
    const tcp::endpoint endpoint(address, options_.port);
    const auto refused = [&] {
      return fail(kListenFailed, options_.address, options_.port, ec.message());
    };
    if (acceptor_.open(endpoint.protocol(), ec)) return refused();
    // Lets a restarted server take its port back while old connections linger.
    if (acceptor_.set_option(asio::socket_base::reuse_address(true), ec)) return refused();
    if (acceptor_.bind(endpoint, ec)) return refused();
    if (acceptor_.listen(asio::socket_base::max_listen_connections, ec)) return refused();
    port_ = acceptor_.local_endpoint(ec).port();
    if (ec) return refused();
    accept();
    for (unsigned i = 0; i < options_.threads; ++i) {
      threads_.emplace_back([this] { run_worker(); });
    }
    return {};
  }

  std::uint16_t port() const { return port_; }
  const ServerOptions& options() const { return options_; }
  const Handler& handler() const { return handler_; }
  bool stopping() const { return stopping_.load(std::memory_order_acquire); }

  void stop();
  void forget(std::uint64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    sessions_.erase(id);
  }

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

  ServerOptions options_;
  const Handler handler_;
  std::atomic<bool> stopping_{false};
  std::mutex stop_mutex_;
  bool joined_ = false;  // guarded by stop_mutex_
  std::mutex mutex_;
  std::uint64_t next_id_ = 0;                                  // guarded by mutex_
  std::map<std::uint64_t, std::weak_ptr<Session>> sessions_;  // guarded by mutex_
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
      : core_(core), id_(id), stream_(std::move(socket)) {}
  ~Session() { core_.forget(id_); }

  asio::any_io_executor executor() { return stream_.get_executor(); }

  // On the session's strand.
  void run() { read_header(); }

  // On the session's strand: the server stops. A response being written is finished
  // first; anything else ends now.
  void request_close() {
    close_requested_ = true;
    if (!writing_) close();
  }

 private:
  void read_header() {
    if (close_requested_ || closed_) return close();
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(
        std::min<std::size_t>(core_.options().max_header_bytes, UINT32_MAX)));
    parser_->body_limit(static_cast<std::uint64_t>(core_.options().max_body_bytes));
    stream_.expires_after(core_.options().idle_timeout);
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             beast::bind_front_handler(&Session::on_header, shared_from_this()));
  }

  void on_header(error_code ec, std::size_t) {
    if (closed_) return;
    if (ec) return on_read_error(ec);
    const auto expect_field = parser_->get()[bhttp::field::expect];
    const std::string_view expect(expect_field.data(), expect_field.size());
    if (!parser_->is_done() && equals_ascii_case_insensitive(expect, "100-continue")) {
      // The client waits for our word before it sends the body.
      continue_ = bhttp::response<bhttp::empty_body>(bhttp::status::continue_, parser_->get().version());
      writing_ = true;
      bhttp::async_write(stream_, continue_,
                         [self = shared_from_this()](error_code write_ec, std::size_t) {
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

    Response reply;
    bool fault = false;
    try {
      reply = core_.handler()(request);
    } catch (...) {
      report_panic(panic_info_from_current_exception());
      fault = true;
    }
    fault = fault || reply.status < 200 || reply.status > 599;
    for (const auto& [name, value] : reply.headers) {
      fault = fault || !is_token(name) || !is_clean_value(value);
    }

    response_ = bhttp::response<bhttp::string_body>();
    response_.version(message.version());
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
    const bool keep = message.keep_alive() && !core_.stopping() && !close_requested_;
    response_.keep_alive(keep);
    const unsigned status = response_.result_int();
    if (status == 204 || status == 304) {
      response_.body().clear();
    } else if (message.method() == bhttp::verb::head) {
      response_.content_length(response_.body().size());
      response_.body().clear();
    } else {
      response_.prepare_payload();
    }
    write(keep, false);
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
    stream_.async_read_some(asio::buffer(drain_),
                            [self = shared_from_this()](error_code ec, std::size_t) {
                              if (ec || self->close_requested_) return self->close();
                              self->drain();
                            });
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  ServerCore& core_;
  const std::uint64_t id_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  bhttp::response<bhttp::empty_body> continue_;
  bhttp::response<bhttp::string_body> response_;
  std::array<char, 4096> drain_{};
  bool writing_ = false;
  bool close_requested_ = false;
  bool closed_ = false;
};

void ServerCore::accept() {
  acceptor_.async_accept(asio::make_strand(io_), [this](error_code ec, tcp::socket socket) {
    on_accept(ec, std::move(socket));
  });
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
  std::shared_ptr<Session> session;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping()) return;
    const std::uint64_t id = next_id_++;
    session = std::make_shared<Session>(*this, std::move(socket), id);
    sessions_[id] = session;
  }
  asio::dispatch(session->executor(), [session] { session->run(); });
  accept();
}

void ServerCore::stop() {
  std::lock_guard<std::mutex> stop_lock(stop_mutex_);
  if (joined_) return;
  std::vector<std::shared_ptr<Session>> live;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_.store(true, std::memory_order_release);
    for (const auto& [id, weak] : sessions_) {
      if (auto session = weak.lock()) live.push_back(std::move(session));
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

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [field, value] : headers) {
    if (equals_ascii_case_insensitive(field, name)) return std::string_view(value);
  }
  return std::nullopt;
}

struct Server::Impl {
  Impl(ServerOptions options, Handler handler) : core(std::move(options), std::move(handler)) {}
  ServerCore core;
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::Server(Server&&) noexcept = default;
Server& Server::operator=(Server&&) noexcept = default;
Server::~Server() = default;

Result<Server> Server::start(ServerOptions options, Handler handler) {
  auto impl = std::make_unique<Impl>(std::move(options), std::move(handler));
  auto listening = impl->core.listen();
  if (!listening) return fail(listening.error());
  return Server(std::move(impl));
}

std::uint16_t Server::port() const { return impl_ ? impl_->core.port() : 0; }

void Server::stop() {
  if (impl_) impl_->core.stop();
}

}  // namespace zdz::http
