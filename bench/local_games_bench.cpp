// The local game file server against nginx serving the same folder on loopback: one
// 256 MiB file, and 1,000 small files over one keep-alive connection. Each benchmark
// prints `ratio` = our throughput / nginx's (goal: at least 0.5). Without nginx on
// PATH or /usr/sbin the benchmarks skip with a reason.

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <boost/asio.hpp>

#include "local_games/local_game_files.hpp"
#include "nginx.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBigBytes = 256u * 1024 * 1024;
constexpr int kSmallFiles = 1000;

// Returning the full size tells libcurl that the block was consumed; any other count would fail
// the transfer. Dropping the data keeps disk writes on the client side out of the timing.
std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// Fetches every target over one handle (so one keep-alive connection); the bytes read.
double fetch_all(std::uint16_t port, const std::vector<std::string>& targets) {
  // A fresh handle has no open connection, so the time of one call includes a connect, spread over
  // its targets.
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  // An empty proxy string turns proxies off for this handle, even when an environment variable
  // such as http_proxy is set.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  double bytes = 0;
  for (const auto& target : targets) {
    const std::string url = fmt::format("http://127.0.0.1:{}/{}", port, target);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    if (curl_easy_perform(curl) != CURLE_OK) std::abort();
    curl_off_t got = 0;
    // libcurl reports this size for the latest transfer alone, hence the running sum.
    curl_easy_getinfo(curl, CURLINFO_SIZE_DOWNLOAD_T, &got);
    bytes += static_cast<double>(got);
  }
  curl_easy_cleanup(curl);
  return bytes;
}

// Member order matters: root is computed from dir and www from root. Destruction runs in reverse,
// so both server objects go before dir. A non-empty skip means that the comparison cannot run.
struct Servers {
  zdz::test_support::TempDir dir{"zdz-games-bench"};
  fs::path root = fs::canonical(dir.path());
  fs::path www = root / "www";
  std::unique_ptr<zdz::local_games::GameFileServer> ours;
  std::uint16_t our_port = zdz::bench::free_port();
  std::uint16_t nginx_port = zdz::bench::free_port();
  std::unique_ptr<zdz::bench::Nginx> nginx;
  std::string skip;

  // The files are written before either server starts. nginx comes first, so when it is
  // unavailable our server is not started and ours stays null.
  Servers() {
    fs::create_directories(www / "small");
    zdz::test_support::put(www / "big.mp4", std::string(kBigBytes, 'v'));
    for (int i = 0; i < kSmallFiles; ++i) {
      zdz::test_support::put(www / "small" / fmt::format("{}.js", i), std::string(2048, 'x'));
    }
    nginx = std::make_unique<zdz::bench::Nginx>(root, www, nginx_port, "video/mp4 mp4; text/javascript js;");
    if (!nginx->skip.empty()) {
      skip = nginx->skip;
      return;
    }
    auto started = zdz::local_games::GameFileServer::start(www, our_port);
    if (!started) {
      skip = started.error();
      return;
    }
    ours = std::move(*started);
  }
};

// Built on the first call and shared by both benchmarks, so the files are written and the servers
// started once per process.
Servers& servers() {
  static Servers s;
  return s;
}

// Both servers are timed in turn within the same iteration, so a slow spell on the machine tends
// to touch both totals.
void compare(benchmark::State& state, const std::vector<std::string>& targets) {
  auto& s = servers();
  if (!s.skip.empty()) {
    state.SkipWithError(s.skip.c_str());
    return;
  }
  Clock::duration ours{}, theirs{};
  double bytes = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    bytes += fetch_all(s.our_port, targets);
    ours += Clock::now() - start;
    start = Clock::now();
    fetch_all(s.nginx_port, targets);
    theirs += Clock::now() - start;
  }
  // Throughput ratio: the same bytes, so nginx's time over ours.
  state.counters["ratio"] = std::chrono::duration<double>(theirs).count() /
                            std::max(1e-12, std::chrono::duration<double>(ours).count());
  // Summed over the iterations, for our server alone: three runs of the large file give 3 *
  // 268,435,456 = 805,306,368.
  state.counters["bytes"] = bytes;
}

void BM_OneLargeFileAgainstNginx(benchmark::State& state) { compare(state, {"big.mp4"}); }
BENCHMARK(BM_OneLargeFileAgainstNginx)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SmallFilesOverKeepAliveAgainstNginx(benchmark::State& state) {
  std::vector<std::string> targets;
  for (int i = 0; i < kSmallFiles; ++i) targets.push_back(fmt::format("small/{}.js", i));
  compare(state, targets);
}
BENCHMARK(BM_SmallFilesOverKeepAliveAgainstNginx)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
