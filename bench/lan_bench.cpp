// The LAN server's change feed and pages on loopback.
//
// Long-poll wake: 200 phones wait on /events; each of 120 bumps is timed until the last
// of them has its answer. Goal: p99 at most 50 ms. The floor is the same 200
// connections held and answered by a bare Asio server in the same run; the ratio to it
// is printed beside. Pages: the seven pages fetched over one keep-alive connection,
// from our server and from nginx serving the same bytes (ratio = our throughput over
// nginx's). Without nginx that benchmark skips with a reason. The bump itself, as a
// store write makes it, with 0, 200 and 1,000 phones waiting: its time on the caller's
// thread stays flat (goal: 1,000 phones at most 1.3 times 200).

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <list>
#include <optional>
#include <thread>

#include <boost/asio.hpp>

#include "bench_summary.hpp"
#include "lan/lan_server.hpp"
#include "nginx.hpp"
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

// The bump as the store write makes it, with 0, 200 and 1,000 phones waiting: its time
// on the caller's thread, averaged over rounds in which every phone waits again. The
// answering belongs to the server's threads, so the write's time stays flat.
double bump_micros(std::size_t phones_waiting) {
  constexpr int kRounds = 20;
  auto lan = start_lan_server();
  std::vector<Phone> phones(phones_waiting);
  for (auto& phone : phones) phone.fd = connect_to(lan->port());
  double total = 0;
  int rounds = 0;
  for (; rounds < kRounds; ++rounds) {
    const std::string ask = fmt::format("GET /events?after={} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n",
                                        lan->revision(), lan->port());
    for (auto& phone : phones) send_all(phone.fd, ask);
    if (!wait_until([&] { return lan->waiting() == phones.size(); }, std::chrono::seconds(10))) break;
    const auto began = Clock::now();
    lan->bump_revision();
    total += std::chrono::duration<double, std::micro>(Clock::now() - began).count();
    if (!read_all(phones, std::chrono::seconds(10))) break;
  }
  for (auto& phone : phones) ::close(phone.fd);
  zdz::lan::lan_server_stop(*lan);
  return rounds == kRounds ? total / kRounds : -1;
}

void BM_BumpWithWaitingPhones(benchmark::State& state) {
  double none = 0, some = 0, many = 0;
  for (auto _ : state) {
    none = bump_micros(0);
    some = bump_micros(200);
    many = bump_micros(1000);
  }
  if (none < 0 || some < 0 || many < 0) {
    state.SkipWithError("a round of polls was not answered within 10 s");
    return;
  }
  state.counters["bump_us_0"] = none;
  state.counters["bump_us_200"] = some;
  state.counters["bump_us_1000"] = many;
  // With phones waiting the bump wakes the sleeping feed thread, a cost of its own that
  // no phone adds to (with none, back-to-back bumps find it awake): the growth in
  // phones is 1,000 against 200.
  zdz::bench::record_goal("bump on the writer's thread, 1,000 phones / 200 phones", many / some, 1.3);
}
BENCHMARK(BM_BumpWithWaitingPhones)->Unit(benchmark::kMillisecond)->Iterations(1);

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
