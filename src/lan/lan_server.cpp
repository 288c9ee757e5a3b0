#include "lan/lan_server.hpp"

#include <fmt/format.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "core/clock.hpp"
#include "core/content_type.hpp"
#include "core/http.hpp"
#include "core/panic.hpp"
#include "core/sync.hpp"
#include "core/uuid.hpp"
#include "lan/lan_addresses.hpp"
#include "lan/lan_messages.hpp"

// Lock order: the Local Wi-Fi state lock (outside this file), then `emit_mutex`, then
// `pending_mutex`; `waiters_mutex`, `timer_mutex` and `feed_mutex` are never held
// together with another lock here.
// No lock is held while the core writes: `Exchange::respond` only posts the answer to
// the connection's strand.

namespace zdz::lan {

namespace {

using Clock = std::chrono::steady_clock;
using ExchangePtr = std::shared_ptr<http::Exchange>;

// Above every bound of the feed and the relays together, so that those bounds, not the
// descriptor table, are what a crowd of peers meets (where the descriptors allow fewer,
// the server core keeps the connections to its share of them).
constexpr std::size_t kMaxConnections = kMaxWaiters + kMaxPendingRelays + 512;
constexpr std::size_t kMaxHeaderBytes = 16 * 1024;
constexpr std::chrono::milliseconds kIdleTimeout{15'000};
constexpr std::chrono::milliseconds kHeaderTimeout{5'000};

http::Response json_response(unsigned status, const Json& value) {
  http::Response response;
  response.status = static_cast<int>(status);
  response.body = json::write_compact(value);
  response.headers = {{"Content-Type", "application/json"},
                      {"Cache-Control", "no-store"},
                      {"X-Content-Type-Options", "nosniff"},
                      {"Referrer-Policy", "no-referrer"}};
  return response;
}

http::Response error_response(unsigned status, std::string_view error) {
  Json body = Json::object();
  body["error"] = std::string(error);
  return json_response(status, body);
}

http::Response page_response(std::string_view path, std::string_view bytes) {
  http::Response response;
  response.status = 200;
  response.body = std::string(bytes);
  response.headers = {{"Content-Type", std::string(lan_content_type(path))},
                      {"Cache-Control", "no-store"},
                      {"X-Content-Type-Options", "nosniff"},
                      {"Referrer-Policy", "no-referrer"}};
  return response;
}

struct Waiter {
  std::uint64_t after;
  Clock::time_point deadline;
  ExchangePtr exchange;
};

struct Pending {
  ExchangePtr exchange;
  Clock::time_point accepted;
};

}  // namespace

struct LanServerShared::Impl {
  explicit Impl(LanServerOptions opts) : options(std::move(opts)) {}

  LanServerOptions options;
  std::string server_id = new_uuid_v4_text();
  std::atomic<std::uint64_t> revision{1};
  std::atomic<bool> running{false};
  // A relay's number is drawn and the relay emitted under one lock, so the Producer
  // hears relays in the order of their numbers and can rank simultaneous buzzes by
  // arrival. The emitter only posts to the Producer's loop, so nothing waits long here.
  Mutex emit_mutex;
  std::uint64_t relay_counter ZDZ_GUARDED_BY(emit_mutex) = 0;
  std::uint16_t port = 0;
  // Filled once the port is bound; a request that arrives sooner waits for it.
  mutable Mutex hosts_mutex;
  std::set<std::string> allowed_hosts ZDZ_GUARDED_BY(hosts_mutex);

  Mutex waiters_mutex;
  std::deque<Waiter> waiters ZDZ_GUARDED_BY(waiters_mutex);  // arrival order, so deadlines are in order too

  PoisonableMutex pending_mutex;
  std::map<std::string, Pending> pending ZDZ_GUARDED_BY(pending_mutex);
  std::deque<std::string> pending_order
      ZDZ_GUARDED_BY(pending_mutex);                            // ids by acceptance; may hold answered ones
  std::set<ExchangePtr> reading ZDZ_GUARDED_BY(pending_mutex);  // relays whose body is on its way

  // The feed's own thread answers the waiters of each new revision, so the store write
  // that bumped it never waits for the phones.
  Mutex feed_mutex;
  std::condition_variable feed_wake;
  bool feed_stop ZDZ_GUARDED_BY(feed_mutex) = false;
  // The revision last answered.
  std::uint64_t feed_answered ZDZ_GUARDED_BY(feed_mutex) = 1;
  std::thread feed;

  Mutex timer_mutex;
  std::condition_variable timer_wake;
  bool timer_stop ZDZ_GUARDED_BY(timer_mutex) = false;
  std::thread timer;

  Mutex stop_mutex;
  bool stopped = false;  // guarded by stop_mutex
  std::optional<http::Server> server;

  // ---- the access rule and routing, on the connection's strand ----

  LanRoute route(const http::Request& request) const {
    MutexLock lock(hosts_mutex);
    return route_lan_request(request, allowed_hosts);
  }

  void handle(const ExchangePtr& exchange) {
    switch (route(exchange->request())) {
      case LanRoute::kRefused:
        exchange->respond(error_response(403, kErrLocalOnly));
        return;
      case LanRoute::kLongPoll:
        return long_poll(exchange);
      case LanRoute::kPage:
        return serve_page(exchange);
      case LanRoute::kRelay:
        return relay(exchange);
      case LanRoute::kMethodUnavailable:
        break;
    }
    exchange->respond(error_response(405, kErrMethod));
  }

  void serve_page(const ExchangePtr& exchange) {
    const std::string path = page_path_for(exchange->request().target);
    if (!path.empty()) {
      for (const auto& page : lan_pages()) {
        if (page.path == path) {
          exchange->respond(page_response(page.path, page.bytes));
          return;
        }
      }
    }
    exchange->respond(error_response(404, kErrFileUnavailable));
  }

  void long_poll(const ExchangePtr& exchange) {
    const std::uint64_t after = parse_after(exchange->request().target);
    std::optional<http::Response> now;
    {
      MutexLock lock(waiters_mutex);
      const std::uint64_t current = revision.load();
      if (!running.load()) {
        now = error_response(503, kErrStopped);
      } else if (waiters.size() >= kMaxWaiters) {
        now = error_response(503, kErrTooManyConnections);
      } else if (after != current) {
        now = revision_response(current);
      } else {
        waiters.push_back(Waiter{after, Clock::now() + options.waiter_deadline, exchange});
      }
    }
    if (now) {
      exchange->respond(std::move(*now));
    } else {
      wake_timer();
    }
  }

  static http::Response revision_response(std::uint64_t value) {
    Json body = Json::object();
    body["revision"] = value;
    return json_response(200, body);
  }

  void relay(const ExchangePtr& exchange) {
    {
      PoisonGuard guard(pending_mutex);
      if (guard.poisoned() || pending.size() + reading.size() >= kMaxPendingRelays) {
        exchange->respond(error_response(503, kErrBusy));
        return;
      }
      if (!running.load()) {
        exchange->respond(error_response(503, kErrStopped));
        return;
      }
      reading.insert(exchange);
    }
    const auto refuse = [&](unsigned status, std::string_view error) {
      release_reading(exchange);
      exchange->respond(error_response(status, error));
    };
    const auto& request = exchange->request();
    const auto type = http::find_header(request.headers, "Content-Type");
    if (!type || type->substr(0, 16) != "application/json") return refuse(415, kErrJsonRequired);
    const auto length = exchange->declared_length();
    if (exchange->chunked() || !length || *length > kMaxRelayBody) return refuse(413, kErrTooLarge);
    exchange->read_body(kMaxRelayBody, options.body_deadline,
                        [this, exchange](http::BodyOutcome outcome) { body_arrived(exchange, outcome); });
  }

  void release_reading(const ExchangePtr& exchange) {
    // Also after a poisoning: the slot must not stay taken.
    PoisonGuard guard(pending_mutex);
    reading.erase(exchange);
  }

  void body_arrived(const ExchangePtr& exchange, http::BodyOutcome outcome) {
    const auto refuse = [&](unsigned status, std::string_view error) {
      release_reading(exchange);
      exchange->respond(error_response(status, error));
    };
    if (outcome == http::BodyOutcome::kTooLarge) return refuse(413, kErrTooLarge);
    if (outcome != http::BodyOutcome::kComplete) return refuse(400, kErrInvalidRequest);
    const auto& request = exchange->request();
    auto parsed = json::parse(request.body);
    if (!parsed || !parsed->is_object()) return refuse(400, kErrInvalidJson);
    const bool from_host = request.target == "/api/host";
    if (!from_host && parsed->contains("hostRemote")) return refuse(400, kErrInvalidRequest);

    Json body;
    if (from_host) {
      body = Json::object();
      body["hostRemote"] = std::move(*parsed);
    } else {
      body = std::move(*parsed);
    }
    {
      MutexLock emit_lock(emit_mutex);
      const std::string id = server_id + ":" + std::to_string(++relay_counter);
      const std::int64_t received_at = std::max<std::int64_t>(0, system_clock().now_ms());
      {
        PoisonGuard guard(pending_mutex);
        if (guard.poisoned()) {
          exchange->respond(error_response(503, kErrBusy));
          return;
        }
        reading.erase(exchange);
        if (!running.load()) {
          exchange->respond(error_response(503, kErrStopped));
          return;
        }
        pending.emplace(id, Pending{exchange, Clock::now()});
        pending_order.push_back(id);
      }
      Json payload = Json::object();
      payload["id"] = id;
      payload["body"] = std::move(body);
      payload["receivedAt"] = received_at;
      if (options.emit) {
        try {
          options.emit(payload);
        } catch (...) {
          // An undelivered relay expires with its 504.
        }
      }
    }
    wake_timer();
  }

  // ---- the feed ----

  // Constant time, on the caller's thread: the feed thread does the answering.
  void bump() {
    revision.fetch_add(1);
    { MutexLock lock(feed_mutex); }
    feed_wake.notify_one();
  }

  void run_feed() {
    // A woken thread of the ordinary class may take the CPU of the thread that woke it,
    // and the store write that bumped would then wait out the whole fan-out; a batch
    // thread never preempts its waker, so the write goes on and the phones are
    // answered beside it.
    sched_param batch{};
    (void)::pthread_setschedparam(::pthread_self(), SCHED_BATCH, &batch);
    MutexLock lock(feed_mutex);
    for (;;) {
      while (!feed_stop && revision.load() == feed_answered) lock.wait(feed_wake);
      if (feed_stop) return;
      // Bumps that come while this round answers are seen by the next one.
      feed_answered = revision.load();
      const std::uint64_t current = feed_answered;
      lock.unlock();
      try {
        answer_waiters(current);
      } catch (...) {
        report_panic(panic_info_from_current_exception());
      }
      lock.lock();
    }
  }

  void answer_waiters(std::uint64_t current) {
    std::vector<ExchangePtr> due;
    {
      MutexLock lock(waiters_mutex);
      std::deque<Waiter> keep;
      for (auto& waiter : waiters) {
        if (waiter.after == current) {
          keep.push_back(std::move(waiter));
        } else {
          due.push_back(std::move(waiter.exchange));
        }
      }
      waiters.swap(keep);
    }
    answer_all(due, revision_response(current));
  }

  // One answer for all of them, serialised once: each connection sends its head and
  // the one shared body in a single scatter write, on its own strand, so a phone that
  // is slow to read or gone holds up only itself.
  static void answer_all(const std::vector<ExchangePtr>& exchanges, const http::Response& answer) {
    if (exchanges.empty()) return;
    const auto shared = std::make_shared<const http::SharedResponse>(answer);
    for (const auto& exchange : exchanges) exchange->respond_shared(shared);
  }

  // ---- deadlines ----

  void wake_timer() {
    { MutexLock lock(timer_mutex); }
    timer_wake.notify_one();
  }

  // Expires what is due and tells when to look again.
  std::optional<Clock::time_point> sweep() {
    const auto now = Clock::now();
    std::optional<Clock::time_point> next;
    std::vector<ExchangePtr> expired_waiters;
    {
      MutexLock lock(waiters_mutex);
      while (!waiters.empty() && waiters.front().deadline <= now) {
        expired_waiters.push_back(std::move(waiters.front().exchange));
        waiters.pop_front();
      }
      if (!waiters.empty()) next = waiters.front().deadline;
    }
    answer_all(expired_waiters, revision_response(revision.load()));

    std::vector<ExchangePtr> expired_relays;
    if (PoisonGuard guard(pending_mutex); !guard.poisoned()) {
      while (!pending_order.empty()) {
        auto found = pending.find(pending_order.front());
        if (found == pending.end()) {
          pending_order.pop_front();
          continue;
        }
        // Exactly the deadline is still in time.
        const auto due = found->second.accepted + options.relay_deadline;
        if (due >= now) {
          const auto wake = due + std::chrono::milliseconds(1);
          next = next ? std::min(*next, wake) : wake;
          break;
        }
        expired_relays.push_back(std::move(found->second.exchange));
        pending.erase(found);
        pending_order.pop_front();
      }
    }
    for (auto& exchange : expired_relays) exchange->respond(error_response(504, kErrNotResponding));
    return next;
  }

  void run_timer() {
    MutexLock lock(timer_mutex);
    while (!timer_stop) {
      lock.unlock();
      std::optional<Clock::time_point> next;
      try {
        next = sweep();
      } catch (...) {
        report_panic(panic_info_from_current_exception());
      }
      lock.lock();
      if (timer_stop) break;
      if (next) {
        lock.wait_until(timer_wake, *next);
      } else {
        lock.wait(timer_wake);
      }
    }
  }

  // ---- stop ----

  void stop() {
    MutexLock stop_lock(stop_mutex);
    if (stopped) return;
    stopped = true;
    running.store(false);
    {
      MutexLock lock(timer_mutex);
      timer_stop = true;
    }
    timer_wake.notify_one();
    if (timer.joinable()) timer.join();
    {
      MutexLock lock(feed_mutex);
      feed_stop = true;
    }
    feed_wake.notify_one();
    if (feed.joinable()) feed.join();

    std::vector<ExchangePtr> open;
    {
      MutexLock lock(waiters_mutex);
      for (auto& waiter : waiters) open.push_back(std::move(waiter.exchange));
      waiters.clear();
    }
    {
      // A poisoned pending lock is still emptied: the peers are owed an answer and
      // the server is going away.
      PoisonGuard guard(pending_mutex);
      for (auto& [id, entry] : pending) open.push_back(std::move(entry.exchange));
      pending.clear();
      pending_order.clear();
      for (const auto& exchange : reading) open.push_back(exchange);
      reading.clear();
    }
    answer_all(open, error_response(503, kErrStopped));
    open.clear();
    // Answers already posted are written within the core's stop grace.
    if (server) server->stop();
  }
};

LanServerShared::LanServerShared(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LanServerShared::~LanServerShared() {
  if (impl_) impl_->stop();
}
std::uint16_t LanServerShared::port() const { return impl_->port; }
bool LanServerShared::running() const { return impl_->running.load(); }
std::uint64_t LanServerShared::revision() const { return impl_->revision.load(); }
void LanServerShared::bump_revision() { impl_->bump(); }
const std::string& LanServerShared::server_id() const { return impl_->server_id; }
std::size_t LanServerShared::waiting() const {
  MutexLock lock(impl_->waiters_mutex);
  return impl_->waiters.size();
}
void LanServerShared::poison_pending_lock() { impl_->pending_mutex.poison(); }

std::string_view main_window_target() { return "main"; }

Result<std::shared_ptr<LanServerShared>> lan_http_start(LanServerOptions options) {
  const std::uint16_t requested = options.port;
  auto shared =
      std::make_shared<LanServerShared>(std::make_unique<LanServerShared::Impl>(std::move(options)));
  auto& impl = shared->impl();
  http::ServerOptions server_options;
  server_options.address = impl.options.listen_address;
  server_options.port = requested;
  server_options.threads = 2;
  server_options.max_header_bytes = kMaxHeaderBytes;
  server_options.idle_timeout = kIdleTimeout;
  server_options.header_timeout = kHeaderTimeout;
  server_options.max_connections = kMaxConnections;
  // The handler reaches the state through a raw pointer: the server is stopped and
  // joined before the state goes.
  LanServerShared::Impl* raw = &impl;
  impl.running.store(true);
  MutexLock hosts_lock(impl.hosts_mutex);
  std::string last_error;
  const int attempts = std::max(1, impl.options.bind_attempts);
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(impl.options.bind_retry);
    auto started =
        http::Server::start_exchanges(server_options, [raw](ExchangePtr exchange) { raw->handle(exchange); });
    if (started) {
      impl.server.emplace(std::move(*started));
      break;
    }
    last_error = started.error().system_text.empty() ? started.error().message : started.error().system_text;
  }
  if (!impl.server) {
    impl.running.store(false);
    impl.stopped = true;
    return fail(fmt::runtime(kCannotOpenPort), requested, last_error);
  }
  impl.port = impl.server->port();
  const std::string port_text = std::to_string(impl.port);
  for (const auto& address : impl.options.addresses) {
    std::string host = address;
    host += ':';
    host += port_text;
    impl.allowed_hosts.insert(std::move(host));
  }
  impl.allowed_hosts.insert("127.0.0.1:" + port_text);
  hosts_lock.unlock();
  impl.timer = std::thread([raw] { raw->run_timer(); });
  impl.feed = std::thread([raw] { raw->run_feed(); });
  return shared;
}

void lan_server_stop(LanServerShared& server) { server.impl().stop(); }

void answer_lan_request(LanServerShared& server, std::string_view id, std::uint64_t status,
                        const Json& data) {
  auto& impl = server.impl();
  ExchangePtr exchange;
  {
    PoisonGuard guard(impl.pending_mutex);
    if (guard.poisoned()) return;
    auto found = impl.pending.find(std::string(id));
    if (found == impl.pending.end()) return;
    exchange = std::move(found->second.exchange);
    impl.pending.erase(found);
  }
  const unsigned sent = status >= 200 && status <= 599 ? static_cast<unsigned>(status) : 500;
  exchange->respond(json_response(sent, data));
}

bool lan_access_allowed(const http::Request& request, const std::set<std::string>& allowed_hosts) {
  const auto peer = parse_ipv4(request.peer_address);
  if (!peer || !is_local_ipv4(*peer)) return false;
  const auto host = http::find_header(request.headers, "Host");
  if (!host || allowed_hosts.count(std::string(*host)) == 0) return false;
  if (const auto origin = http::find_header(request.headers, "Origin")) {
    if (*origin != "http://" + std::string(*host)) return false;
  }
  return true;
}

LanRoute route_lan_request(const http::Request& request, const std::set<std::string>& allowed_hosts) {
  if (!lan_access_allowed(request, allowed_hosts)) return LanRoute::kRefused;
  if (request.method == "GET" && request.target.compare(0, 8, "/events?") == 0) return LanRoute::kLongPoll;
  if (request.method == "GET") return LanRoute::kPage;
  if (request.method == "POST" && (request.target == "/api/host" || request.target == "/api/mobile")) {
    return LanRoute::kRelay;
  }
  return LanRoute::kMethodUnavailable;
}

namespace {

// The phone pages' own files only: anything else is bytes.
constexpr http::ContentTypeEntry kLanContentTypes[] = {
    {"html", "text/html; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"webp", "image/webp"},
    {"ico", "image/x-icon"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
};

}  // namespace

std::string_view lan_content_type(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = last.rfind('.');
  if (dot == std::string_view::npos) return http::kOctetStream;
  return http::content_type_for_extension(kLanContentTypes, last.substr(dot + 1),
                                          http::ExtensionCase::kExact);
}

std::uint64_t parse_after(std::string_view target) {
  const auto at = target.find("after=");
  if (at == std::string_view::npos) return 0;
  std::string_view value = target.substr(at + 6);
  value = value.substr(0, value.find('&'));
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return 0;
  std::uint64_t out = 0;
  for (const char c : value) {
    if (c < '0' || c > '9') return 0;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (out > (UINT64_MAX - digit) / 10) return 0;
    out = out * 10 + digit;
  }
  return out;
}

std::string page_path_for(std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  if (path.find('%') != std::string_view::npos || path.find('\\') != std::string_view::npos) return {};
  std::size_t start = 0;
  for (;;) {
    const auto end = path.find('/', start);
    const std::string_view segment =
        path.substr(start, end == std::string_view::npos ? path.npos : end - start);
    if (segment == "..") return {};
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (path == "/" || path == "/live" || path == "/buzzer" || path.substr(0, 6) == "/play/")
    return "/index.html";
  if (path == "/host") return "/host.html";
  return std::string(path);
}

}  // namespace zdz::lan
