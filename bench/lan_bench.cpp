// The LAN server's change feed and pages on loopback.
//
// Long-poll wake: 200 phones wait on /events; each of 120 bumps is timed until the last
// of them has its answer. Goal: p99 at most 50 ms. The floor is the same 200
// connections held and answered by a bare Asio server in the same run; the ratio to it
// is printed beside. Pages: the seven pages fetched over one keep-alive connection,
// from our server and from nginx serving the same bytes (ratio = our throughput over
// nginx's). Without nginx that benchmark skips with a reason. A store write with 0,
// 200 and 1,000 phones waiting, each after the same pause of the writer: the bump on
// the writer's thread stays flat (goal: 1,000 phones at most 1.3 times 200), and so
// does the durable put that follows it while the phones are answered (goal: 1,000
// phones at most 1.3 times none); beside them the same put with 1,000 phones answered
// only after it, and the put with no phone and no pause. The
// fan-out: 1,000 phones wait, one change answers them all, timed until the last has
// read its answer, against nginx with the nchan module holding the same long-polls in
// the same run (goal: at most 2 times nchan's median round).

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <list>
#include <optional>
#include <thread>

#include <boost/asio.hpp>

#include "bench_summary.hpp"
#include "lan/lan_server.hpp"
#include "nginx.hpp"
#include "store/store.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tcp = asio::ip::tcp;

constexpr int kPhones = 200;
constexpr int kBumps = 120;

// ---- the phones: plain sockets, one poll() over all of them ----

struct Phone {
  int fd = -1;
  std::string in;
};

int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) std::abort();
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fd;
}

void send_all(int fd, const std::string& text) {
  std::size_t sent = 0;
  while (sent < text.size()) {
    const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) std::abort();
    sent += static_cast<std::size_t>(n);
  }
}

// Whether `in` holds one whole response; it is then taken off.
bool take_response(std::string& in) {
  const auto end = in.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  std::size_t length = 0;
  std::string head = in.substr(0, end);
  std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
  if (const auto at = head.find("content-length:"); at != std::string::npos) {
    length = std::strtoul(head.c_str() + at + 15, nullptr, 10);
  }
  if (in.size() < end + 4 + length) return false;
  in.erase(0, end + 4 + length);
  return true;
}

// Waits until every phone has one answer; false past the deadline.
bool read_all(std::vector<Phone>& phones, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  std::vector<bool> done(phones.size(), false);
  std::size_t left = phones.size();
  std::vector<pollfd> fds(phones.size());
  char buffer[4096];
  while (left > 0) {
    if (Clock::now() > deadline) return false;
    for (std::size_t i = 0; i < phones.size(); ++i) fds[i] = pollfd{done[i] ? -1 : phones[i].fd, POLLIN, 0};
    if (::poll(fds.data(), fds.size(), 100) < 0) return false;
    for (std::size_t i = 0; i < phones.size(); ++i) {
      if (done[i] || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::recv(phones[i].fd, buffer, sizeof(buffer), 0);
      if (n <= 0) return false;
      phones[i].in.append(buffer, static_cast<std::size_t>(n));
      if (take_response(phones[i].in)) {
        done[i] = true;
        --left;
      }
    }
  }
  return true;
}

bool wait_until(const std::function<bool()>& held, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!held()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

double p99_ms(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  const auto at = static_cast<std::size_t>(std::ceil(0.99 * static_cast<double>(samples.size()))) - 1;
  return samples[std::min(at, samples.size() - 1)];
}

double median(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

// For each bump: the phones ask, `held` says once all of them wait, `bump` answers
// them; the times until the last answer, in ms. Empty when something failed.
std::vector<double> wake_times(std::uint16_t port, const std::function<bool()>& held,
                               const std::function<void()>& bump, std::uint64_t first_revision) {
  std::vector<Phone> phones(kPhones);
  for (auto& phone : phones) phone.fd = connect_to(port);
  std::vector<double> times;
  std::uint64_t revision = first_revision;
  for (int round = 0; round < kBumps; ++round) {
    const std::string ask =
        fmt::format("GET /events?after={} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", revision, port);
    for (auto& phone : phones) send_all(phone.fd, ask);
    if (!wait_until(held, std::chrono::seconds(10))) break;
    const auto began = Clock::now();
    bump();
    if (!read_all(phones, std::chrono::seconds(10))) break;
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - began).count());
    ++revision;
  }
  for (auto& phone : phones) ::close(phone.fd);
  if (times.size() != static_cast<std::size_t>(kBumps)) times.clear();
  return times;
}

// ---- the floor: a bare Asio server holding the same polls ----

class BareServer {
 public:
  BareServer() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~BareServer() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::size_t held() const { return held_.load(); }
  void bump() {
    asio::post(io_, [this] {
      const std::uint64_t revision = ++revision_;
      held_.store(0);
      for (auto& connection : connections_) {
        if (!connection.waiting) continue;
        connection.waiting = false;
        connection.out = fmt::format(
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
            "{}\r\n\r\n{{\"revision\":{}}}",
            std::to_string(revision).size() + 13, revision);
        asio::async_write(connection.socket, asio::buffer(connection.out),
                          [this, &connection](boost::system::error_code ec, std::size_t) {
                            if (!ec) read(connection);
                          });
      }
    });
  }

 private:
  struct Connection {
    explicit Connection(tcp::socket s) : socket(std::move(s)) {}
    tcp::socket socket;
    asio::streambuf in;
    std::string out;
    bool waiting = false;
  };

  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      if (ec) return;
      socket.set_option(tcp::no_delay(true));
      read(connections_.emplace_back(std::move(socket)));
      accept();
    });
  }
  void read(Connection& connection) {
    asio::async_read_until(connection.socket, connection.in, "\r\n\r\n",
                           [this, &connection](boost::system::error_code ec, std::size_t n) {
                             if (ec) return;
                             connection.in.consume(n);
                             connection.waiting = true;
                             ++held_;
                           });
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::list<Connection> connections_;  // only the io thread touches them
  std::atomic<std::size_t> held_{0};
  std::uint64_t revision_ = 1;
  std::thread thread_;
};

std::shared_ptr<zdz::lan::LanServerShared> start_lan_server() {
  zdz::lan::LanServerOptions options;
  options.port = 0;
  options.listen_address = "127.0.0.1";
  auto server = zdz::lan::lan_http_start(std::move(options));
  if (!server) std::abort();
  return *server;
}

void BM_LongPollWakeOf200Phones(benchmark::State& state) {
  for (auto _ : state) {
    auto lan = start_lan_server();
    const auto ours = wake_times(
        lan->port(), [&] { return lan->waiting() == static_cast<std::size_t>(kPhones); },
        [&] { lan->bump_revision(); }, lan->revision());
    zdz::lan::lan_server_stop(*lan);
    BareServer bare;
    const auto floor = wake_times(
        bare.port(), [&] { return bare.held() == static_cast<std::size_t>(kPhones); }, [&] { bare.bump(); },
        1);
    if (ours.empty() || floor.empty()) {
      state.SkipWithError("a round of polls was not answered within 10 s");
      return;
    }
    const double p99 = p99_ms(ours);
    const double floor_p99 = p99_ms(floor);
    state.counters["p99_ms"] = p99;
    state.counters["floor_p99_ms"] = floor_p99;
    state.counters["ratio_to_floor"] = p99 / std::max(1e-6, floor_p99);
    zdz::bench::record_goal("long-poll wake of 200 phones, p99 in ms", p99, 50.0);
  }
}
BENCHMARK(BM_LongPollWakeOf200Phones)->Unit(benchmark::kMillisecond)->Iterations(1);

// A durable one-row put into a class of 100 rows, as a page's write makes it.
class NullSink : public zdz::store::EventSink {
 public:
  zdz::Result<void> emit_to_all(std::string_view, const zdz::Json&) override { return {}; }
};

zdz::Json feed_row(std::size_t i, int round) {
  return zdz::Json{{"game_session_id", "show-1"},
                   {"id", "row-" + std::to_string(i)},
                   {"name", "Row number " + std::to_string(i)},
                   {"score", round}};
}

void must(bool ok) {
  if (!ok) std::abort();
}

// One case of the write: a store with a class of 100 rows and a LAN server that
// `phone_count` phones poll. Each case has its own folder, store, server and phones.
class FeedCase {
 public:
  static constexpr std::size_t kRows = 100;

  FeedCase(std::size_t phone_count, const fs::path& folder) {
    fs::create_directories(folder);
    zdz::Json rows = zdz::Json::array();
    // A score no put below writes, so that every put changes its row.
    for (std::size_t i = 0; i < kRows; ++i) rows.push_back(feed_row(i, -2));
    must(zdz::store::write_staged_verified(zdz::files::real_file_ops(), folder / "Team.json",
                                           zdz::json::write_canonical(rows))
             .has_value());
    store_ = zdz::store::new_flat_store(folder, {}, {});
    must(zdz::store::entity_all_rows_snapshot(*store_, "Team").has_value());
    put(-1);  // the first save after a load also writes what the next ones keep
    lan_ = start_lan_server();
    phones_.resize(phone_count);
    for (auto& phone : phones_) phone.fd = connect_to(lan_->port());
  }
  ~FeedCase() {
    for (auto& phone : phones_) ::close(phone.fd);
    zdz::lan::lan_server_stop(*lan_);
  }
  FeedCase(const FeedCase&) = delete;
  FeedCase& operator=(const FeedCase&) = delete;

  // Every phone asks again and waits; false when they do not all wait within 10 s.
  bool ask() {
    const std::string ask = fmt::format("GET /events?after={} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n",
                                        lan_->revision(), lan_->port());
    for (auto& phone : phones_) send_all(phone.fd, ask);
    return wait_until([&] { return lan_->waiting() == phones_.size(); }, std::chrono::seconds(10));
  }
  void put(int round) {
    zdz::store::PutRecords records;
    records.records.push_back(feed_row(static_cast<std::size_t>(round) % kRows, round));
    auto r =
        zdz::store::apply_entity_mutation(*store_, "Team", std::move(records), true, std::nullopt, sink_);
    must(r && r->durable);
  }
  void bump() { lan_->bump_revision(); }
  bool answered() { return read_all(phones_, std::chrono::seconds(10)); }

 private:
  NullSink sink_;
  zdz::store::StorePtr store_;
  std::shared_ptr<zdz::lan::LanServerShared> lan_;
  std::vector<Phone> phones_;
};

struct FeedTimes {
  std::vector<double> bump_us, put_ms, put_cpu_us;
  double bump() const { return bump_us.empty() ? -1 : median(bump_us); }
  double put() const { return put_ms.empty() ? -1 : median(put_ms); }
  double cpu() const { return put_cpu_us.empty() ? -1 : median(put_cpu_us); }
};

double thread_cpu_us() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

// A put that comes a few milliseconds after the last one costs two to three times one
// that follows it at once, whether the writer slept or spun in between, almost all of
// it kernel time in the put's own calls. While 1,000 phones ask again those
// milliseconds pass, and with no phone they would not: so every case's writer sleeps
// the same `kWriterPause` before its change, as the store's writer waits between a
// producer's edits, and the put with no pause is shown beside.
constexpr auto kWriterPause = std::chrono::milliseconds(5);

enum class Answer { kDuringPut, kAfterPut };

// One round of a case: the phones ask, the writer sleeps `pause`, and the change is
// made as the store makes it, the bump then the durable put while the server's threads
// answer the phones; or, with `kAfterPut`, the same put with the phones still waiting
// and the bump after it, the same case without the fan-out beside the put.
bool feed_round(FeedCase& feed, int round, Answer answer, std::chrono::milliseconds pause, FeedTimes& times) {
  if (!feed.ask()) return false;
  if (pause.count() > 0) std::this_thread::sleep_for(pause);
  const auto began = Clock::now();
  if (answer == Answer::kDuringPut) feed.bump();
  const auto bumped = Clock::now();
  const double cpu_before = thread_cpu_us();
  feed.put(round);
  const double cpu_after = thread_cpu_us();
  const auto written = Clock::now();
  if (answer == Answer::kAfterPut) {
    feed.bump();
  } else {
    times.bump_us.push_back(std::chrono::duration<double, std::micro>(bumped - began).count());
  }
  times.put_ms.push_back(std::chrono::duration<double, std::milli>(written - bumped).count());
  times.put_cpu_us.push_back(cpu_after - cpu_before);
  return feed.answered();
}

void BM_WritesWithWaitingPhones(benchmark::State& state) {
  constexpr int kRounds = 40;
  FeedTimes none, some, many, quiet, back_to_back;
  bool ok = true;
  for (auto _ : state) {
    zdz::test_support::TempDir dir{"zdz-lan-feed"};
    FeedCase no_phone(0, dir.path() / "0");
    FeedCase few(200, dir.path() / "200");
    FeedCase crowd(1000, dir.path() / "1000");
    // The same put with no phone and no pause: what a writer that never sleeps pays.
    for (int round = 0; round < kRounds && ok; ++round) {
      ok = feed_round(no_phone, kRounds + round, Answer::kDuringPut, std::chrono::milliseconds(0),
                      back_to_back);
    }
    // The cases take turns, so that each meets the same machine and the same folder
    // history.
    for (int round = 0; round < kRounds && ok; ++round) {
      ok = feed_round(no_phone, round, Answer::kDuringPut, kWriterPause, none) &&
           feed_round(few, round, Answer::kDuringPut, kWriterPause, some) &&
           feed_round(crowd, 2 * round, Answer::kDuringPut, kWriterPause, many) &&
           feed_round(crowd, 2 * round + 1, Answer::kAfterPut, kWriterPause, quiet);
    }
  }
  if (!ok) {
    state.SkipWithError("a round of polls was not answered within 10 s");
    return;
  }
  // Medians: on a busy machine one round in which the writer lost its CPU to another
  // program would be most of a mean.
  state.counters["bump_us_0"] = none.bump();
  state.counters["bump_us_200"] = some.bump();
  state.counters["bump_us_1000"] = many.bump();
  state.counters["put_ms_0"] = none.put();
  state.counters["put_ms_200"] = some.put();
  state.counters["put_ms_1000"] = many.put();
  state.counters["put_ms_1000_answered_after"] = quiet.put();
  state.counters["put_ms_0_no_pause"] = back_to_back.put();
  state.counters["put_cpu_us_0"] = none.cpu();
  state.counters["put_cpu_us_1000"] = many.cpu();
  state.counters["put_cpu_us_1000_answered_after"] = quiet.cpu();
  state.counters["put_cpu_us_0_no_pause"] = back_to_back.cpu();
  zdz::bench::record_goal("durable put while 1,000 phones are answered / with no phone",
                          many.put() / none.put(), 1.3);
  // The bump wakes the sleeping feed thread, a cost of its own that no phone adds to:
  // the growth in phones is 1,000 against 200.
  zdz::bench::record_goal("bump on the writer's thread, 1,000 phones / 200 phones", many.bump() / some.bump(),
                          1.3);
}
BENCHMARK(BM_WritesWithWaitingPhones)->Unit(benchmark::kMillisecond)->Iterations(1);

// ---- fan-out to 1,000 phones against nginx with the nchan module ----

constexpr std::size_t kFanOutPhones = 1000;
constexpr int kFanOutRounds = 20;

// Reads with one epoll set, so that the reading side costs the same per answer
// whichever server answers, and little: a poll() over every phone for every few
// answers would be most of what is timed. The first answer's head goes to `head`.
bool read_all_epoll(std::vector<Phone>& phones, std::chrono::seconds limit, std::string* head = nullptr) {
  const int set = ::epoll_create1(EPOLL_CLOEXEC);
  if (set < 0) return false;
  for (std::size_t i = 0; i < phones.size(); ++i) {
    epoll_event want{};
    want.events = EPOLLIN;
    want.data.u64 = i;
    ::epoll_ctl(set, EPOLL_CTL_ADD, phones[i].fd, &want);
  }
  const auto deadline = Clock::now() + limit;
  std::size_t left = phones.size();
  std::vector<epoll_event> ready(256);
  char buffer[4096];
  bool ok = true;
  while (left > 0 && ok) {
    if (Clock::now() > deadline) ok = false;
    const int n = ::epoll_wait(set, ready.data(), static_cast<int>(ready.size()), 100);
    if (n < 0 && errno != EINTR) ok = false;
    for (int k = 0; k < n && ok; ++k) {
      Phone& phone = phones[ready[static_cast<std::size_t>(k)].data.u64];
      const ssize_t got = ::recv(phone.fd, buffer, sizeof(buffer), 0);
      if (got <= 0) {
        ok = false;
        break;
      }
      phone.in.append(buffer, static_cast<std::size_t>(got));
      if (head != nullptr && head->empty()) *head = phone.in.substr(0, phone.in.find("\r\n\r\n"));
      if (take_response(phone.in)) {
        ::epoll_ctl(set, EPOLL_CTL_DEL, phone.fd, nullptr);
        --left;
      }
    }
  }
  ::close(set);
  return ok;
}

// A field of a response head, from the name's colon to the line's end.
std::string field_of(const std::string& head, std::string_view name) {
  std::string lower = head;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  const auto at = lower.find("\r\n" + std::string(name) + ":");
  if (at == std::string::npos) return {};
  auto from = at + 3 + name.size();
  while (from < head.size() && head[from] == ' ') ++from;
  return head.substr(from, head.find("\r\n", from) - from);
}

// The subscribers nchan holds now, from its status page.
std::size_t nchan_subscribers(std::uint16_t port) {
  const int fd = connect_to(port);
  send_all(fd, fmt::format("GET /status HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", port));
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof(buffer), 0)) > 0;)
    text.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  const auto at = text.find("subscribers: ");
  return at == std::string::npos ? 0 : std::strtoul(text.c_str() + at + 13, nullptr, 10);
}

// Rounds in which every phone waits and one change answers them all: the time from the
// change until the last phone has read its answer, in ms, per round. Empty when a
// round failed.
using AskFor = std::function<std::string()>;
std::vector<double> fan_out_times(std::uint16_t port, const AskFor& ask, const std::function<bool()>& held,
                                  const std::function<void()>& change, std::string* head) {
  std::vector<Phone> phones(kFanOutPhones);
  for (auto& phone : phones) phone.fd = connect_to(port);
  std::vector<double> times;
  for (int round = 0; round < kFanOutRounds; ++round) {
    const std::string request = ask();
    for (auto& phone : phones) send_all(phone.fd, request);
    if (!wait_until(held, std::chrono::seconds(10))) break;
    head->clear();
    const auto began = Clock::now();
    change();
    if (!read_all_epoll(phones, std::chrono::seconds(10), head)) break;
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - began).count());
  }
  for (auto& phone : phones) ::close(phone.fd);
  if (times.size() != static_cast<std::size_t>(kFanOutRounds)) times.clear();
  return times;
}

void BM_FanOutAgainstNchan(benchmark::State& state) {
  zdz::test_support::TempDir dir{"zdz-lan-nchan"};
  const fs::path root = fs::canonical(dir.path());
  const std::uint16_t nginx_port = zdz::bench::free_port();
  zdz::bench::NginxSetup setup;
  setup.modules = {"ngx_nchan_module.so"};
  setup.connections = 4096;
  setup.server_body =
      "location = /sub { nchan_subscriber longpoll; nchan_channel_id feed; nchan_subscriber_timeout 60s; }"
      " location = /pub { nchan_publisher; nchan_channel_id feed; }"
      " location = /status { nchan_stub_status; }";
  zdz::bench::Nginx nginx(root, root / "www", nginx_port, "application/json json;", setup);
  if (!nginx.skip.empty()) {
    state.SkipWithError(nginx.skip.c_str());
    return;
  }
  double ours_ms = 0, theirs_ms = 0;
  for (auto _ : state) {
    auto lan = start_lan_server();
    std::string head;
    const auto ours = fan_out_times(
        lan->port(),
        [&] {
          return fmt::format("GET /events?after={} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", lan->revision(),
                             lan->port());
        },
        [&] { return lan->waiting() == kFanOutPhones; }, [&] { lan->bump_revision(); }, &head);
    zdz::lan::lan_server_stop(*lan);

    // nchan's long-poll: each answer names its message, and the next poll asks for the
    // one after it, as nchan's own clients do.
    const int publisher = connect_to(nginx_port);
    std::uint64_t published = 0;
    std::string nchan_head;
    std::vector<Phone> publisher_side(1);
    publisher_side[0].fd = publisher;
    const auto theirs = fan_out_times(
        nginx_port,
        [&] {
          std::string request = fmt::format("GET /sub HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n", nginx_port);
          if (!nchan_head.empty()) {
            request += "If-Modified-Since: " + field_of(nchan_head, "last-modified") + "\r\n";
            request += "If-None-Match: " + field_of(nchan_head, "etag") + "\r\n";
          }
          return request + "\r\n";
        },
        [&] { return nchan_subscribers(nginx_port) == kFanOutPhones; },
        [&] {
          const std::string body = fmt::format("{{\"revision\":{}}}", ++published);
          send_all(publisher, fmt::format("POST /pub HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: "
                                          "application/json\r\nContent-Length: {}\r\n\r\n{}",
                                          nginx_port, body.size(), body));
        },
        &nchan_head);
    // The publisher's answers, read once the phones have theirs.
    for (std::uint64_t i = 0; i < published && !theirs.empty(); ++i) {
      if (!read_all_epoll(publisher_side, std::chrono::seconds(10))) break;
    }
    ::close(publisher);
    if (ours.empty() || theirs.empty()) {
      state.SkipWithError(ours.empty() ? "a round of our polls was not answered within 10 s"
                                       : "a round of nchan's polls was not answered within 10 s");
      return;
    }
    ours_ms = median(ours);
    theirs_ms = median(theirs);
  }
  state.counters["ours_ms"] = ours_ms;
  state.counters["nchan_ms"] = theirs_ms;
  state.counters["ours_us_per_phone"] = ours_ms * 1000 / kFanOutPhones;
  state.counters["nchan_us_per_phone"] = theirs_ms * 1000 / kFanOutPhones;
  zdz::bench::record_goal("fan-out to 1,000 phones / nginx with nchan, median", ours_ms / theirs_ms, 2.0);
}
BENCHMARK(BM_FanOutAgainstNchan)->Unit(benchmark::kMillisecond)->Iterations(1);

// ---- pages against nginx ----

std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// The time of `rounds` fetches of every page over one connection, or why it failed.
std::optional<Clock::duration> fetch_pages(std::uint16_t port, int rounds, std::string* failure) {
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  const auto began = Clock::now();
  for (int i = 0; i < rounds && failure->empty(); ++i) {
    for (const auto& page : zdz::lan::lan_pages()) {
      const std::string url = fmt::format("http://127.0.0.1:{}{}", port, page.path);
      curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
      long status = 0;
      const CURLcode code = curl_easy_perform(curl);
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
      if (code != CURLE_OK || status != 200) {
        *failure = fmt::format("{} answered {} ({})", url, status, curl_easy_strerror(code));
        break;
      }
    }
  }
  const auto took = Clock::now() - began;
  curl_easy_cleanup(curl);
  if (!failure->empty()) return std::nullopt;
  return took;
}

void BM_PagesAgainstNginx(benchmark::State& state) {
  zdz::test_support::TempDir dir{"zdz-lan-bench"};
  const fs::path root = fs::canonical(dir.path());
  for (const auto& page : zdz::lan::lan_pages()) {
    zdz::test_support::put_making_folders(root / "www" / std::string(page.path.substr(1)), page.bytes);
  }
  const std::uint16_t nginx_port = zdz::bench::free_port();
  zdz::bench::Nginx nginx(root, root / "www", nginx_port,
                          "text/html html; text/javascript js; text/css css;");
  if (!nginx.skip.empty()) {
    state.SkipWithError(nginx.skip.c_str());
    return;
  }
  auto lan = start_lan_server();
  Clock::duration ours{}, theirs{};
  std::string failure;
  for (auto _ : state) {
    if (auto took = fetch_pages(lan->port(), 300, &failure)) ours += *took;
    if (auto took = fetch_pages(nginx_port, 300, &failure)) theirs += *took;
    if (!failure.empty()) break;
  }
  zdz::lan::lan_server_stop(*lan);
  if (!failure.empty()) {
    state.SkipWithError(failure.c_str());
    return;
  }
  state.counters["ratio"] = std::chrono::duration<double>(theirs).count() /
                            std::max(1e-12, std::chrono::duration<double>(ours).count());
}
BENCHMARK(BM_PagesAgainstNginx)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

ZDZ_BENCH_MAIN_WITH_GOALS([] {})
