// The desktop transfer and the release download against bare libcurl in the same run:
//  - one 1 GiB item from the transfer server to libcurl, against libcurl reading the
//    same file by file:// (goal: at most 1.5 times its time), with a bare sendfile
//    server's time for the same GET beside it;
//  - a 256 MiB release file by the resumable download (written, then checked against
//    its digest), against a bare libcurl GET into a file from the same loopback server
//    (goal: at most 1.3 times its time).

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>

#include "bench_summary.hpp"
#include "content/content_records.hpp"
#include "content/release_download.hpp"
#include "content/transfer_manifest.hpp"
#include "content/transfer_state.hpp"
#include "core/crypto.hpp"
#include "core/http.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace zdz;

// Both sizes are whole multiples of the 1 MiB block write_pattern() writes: 1,024 blocks here and
// 256 below, so the files come out at exactly these lengths. The release benchmark relies on that,
// since it states kReleaseBytes as both the response length and the target's size.
constexpr std::size_t kItemBytes = std::size_t{1} << 30;
constexpr std::size_t kReleaseBytes = std::size_t{256} << 20;

// The function-local static makes the folder on the first call and hands the same one to both
// benchmarks and to the cleanup in main. canonical() needs an existing path, so this cannot be
// called once the folder is gone.
fs::path bench_folder() {
  static test_support::TempDir dir{"zdz-content-bench"};
  return fs::canonical(dir.path());
}

// Writes whole blocks only, so a size that is no multiple of 1 MiB is rounded up: 1.5 MiB would
// give a 2 MiB file.
void write_pattern(const fs::path& path, std::size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  std::string block(1 << 20, '\0');
  // The values repeat every 251 bytes: i = 8 gives 248, i = 9 gives 279 % 251 = 28. Each block
  // starts the pattern afresh.
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 31 % 251);
  for (std::size_t done = 0; done < size; done += block.size()) std::fwrite(block.data(), 1, block.size(), f);
  std::fclose(f);
}

// libcurl takes a return value other than the byte count it offered as a write error, so even a
// sink that keeps nothing must claim all of it.
std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }
// fwrite counts items, hence the product with size. A short write returns too few bytes, which
// makes libcurl fail the transfer and curl_get() abort.
std::size_t to_file(char* data, std::size_t size, std::size_t count, void* file) {
  return std::fwrite(data, size, count, static_cast<std::FILE*>(file)) * size;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Each call uses a fresh handle, so no connection is carried over and the connect is part of the
// time. An empty authorization sends no extra header; a null sink discards the body.
Clock::duration curl_get(const std::string& url, const std::string& authorization, std::FILE* sink) {
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // An empty string turns proxies off, even one named in the environment, so loopback requests go
  // straight to the server.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_slist* headers = nullptr;
  if (!authorization.empty()) headers = curl_slist_append(headers, authorization.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (sink) {
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, to_file);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, sink);
  } else {
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  }
  const auto start = Clock::now();
  if (curl_easy_perform(curl) != CURLE_OK) std::abort();
  const auto took = Clock::now() - start;
  // libcurl does not copy the header list, so it must live until the transfer has ended.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return took;
}

// The least any loopback server can do for one GET: a blocking sendfile of the whole
// file after a fixed head, one connection at a time. Shown beside the goal so that what
// loopback TCP itself costs the client is visible in every run.
class BareSendfileServer {
 public:
  explicit BareSendfileServer(fs::path file) : file_(std::move(file)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port was left at zero, so bind() picks a free one and getsockname() reads it back into
    // the same address.
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      std::abort();
    }
    port_ = ntohs(address.sin_port);
  }
  ~BareSendfileServer() { ::close(listener_); }

  // Serves the next connection on a thread of its own while `get` runs.
  Clock::duration time_one(const std::function<Clock::duration(const std::string&)>& get) {
    // The socket has been listening since the constructor, so a client that connects before
    // accept() runs waits in the backlog. `get` must connect once, or the join below never
    // returns.
    std::thread serving([this] {
      const int peer = ::accept(listener_, nullptr, nullptr);
      char request[4096];
      (void)::recv(peer, request, sizeof request, 0);
      const int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
      struct stat st {};
      ::fstat(fd, &st);
      // The length tells the client where the body ends. MSG_MORE on the send lets the head leave
      // together with the first file bytes.
      const std::string head = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", st.st_size);
      (void)::send(peer, head.data(), head.size(), MSG_MORE | MSG_NOSIGNAL);
      // sendfile() advances offset itself and may move less than asked, so the loop has no step of
      // its own. Zero or an error ends it.
      for (off_t offset = 0; offset < st.st_size;) {
        if (::sendfile(peer, fd, &offset, static_cast<std::size_t>(st.st_size - offset)) <= 0) break;
      }
      ::close(fd);
      ::close(peer);
    });
    const auto took = get(fmt::format("http://127.0.0.1:{}/item", port_));
    serving.join();
    return took;
  }

 private:
  fs::path file_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
};

void BM_TransferItemAgainstFileUrl(benchmark::State& state) {
  const fs::path file = bench_folder() / "media/item.mp4";
  if (!fs::exists(file)) {
    fs::create_directories(file.parent_path());
    write_pattern(file, kItemBytes);
  }
  auto built = content::build_transfer(files::real_file_ops(), file.parent_path(),
                                       {{file, content::TransferSource::Origin::kMediaRoot, {}, {}}}, "",
                                       "bench", [](const std::string&) {
                                         return content::ItemClass{"general", "videos", "review"};
                                       });
  if (!built) std::abort();
  // Copied now because *built is moved into the shared transfer below.
  const std::string id = built->files.front().id;
  content::TransferState transfer;
  (void)transfer.begin_prepare();
  transfer.end_prepare(std::make_shared<const content::PreparedTransfer>(std::move(*built)));
  auto connected = transfer.connect();
  if (!connected) std::abort();
  const std::string url = fmt::format("http://127.0.0.1:{}/v1/items/{}", (*connected)["port"].get<int>(), id);
  const std::string authorization = "Authorization: Bearer " + (*connected)["code"].get<std::string>();
  BareSendfileServer bare(file);
  Clock::duration ours{}, theirs{}, bare_server{};
  // The three fetches take turns within each iteration, so a change in the machine's load touches
  // all of them.
  for (auto _ : state) {
    ours += curl_get(url, authorization, nullptr);
    theirs += curl_get("file://" + file.string(), "", nullptr);
    bare_server += bare.time_one([](const std::string& bare_url) { return curl_get(bare_url, "", nullptr); });
  }
  // A ratio of summed times, not a mean of ratios: 1.8 s against 1.5 s gives 1.2. The tiny minimum
  // keeps the divisor above zero.
  const double ratio = seconds(ours) / std::max(1e-12, seconds(theirs));
  const auto per_run_ms = [&](Clock::duration d) {
    return 1000 * seconds(d) / static_cast<double>(state.iterations());
  };
  state.counters["ratio"] = ratio;
  state.counters["ours_ms"] = per_run_ms(ours);
  state.counters["file_ms"] = per_run_ms(theirs);
  state.counters["bare_sendfile_ms"] = per_run_ms(bare_server);
  state.counters["ours_per_bare"] = seconds(ours) / std::max(1e-12, seconds(bare_server));
  bench::record_goal("transfer item time / file:// time", ratio, 1.5);
}
// The library's own time column covers all three fetches of an iteration; the counters hold the
// separate figures.
BENCHMARK(BM_TransferItemAgainstFileUrl)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ReleaseDownloadAgainstBareGet(benchmark::State& state) {
  const fs::path source = bench_folder() / "release.zip";
  if (!fs::exists(source)) write_pattern(source, kReleaseBytes);
  const std::string digest = [&] {
    crypto::Sha256 sha;
    std::FILE* f = std::fopen(source.c_str(), "rb");
    std::string block(1 << 20, '\0');
    std::size_t n = 0;
    // Hashes block by block, so the 256 MiB file is never held in memory whole.
    while ((n = std::fread(block.data(), 1, block.size(), f)) > 0)
      sha.update(std::string_view(block.data(), n));
    std::fclose(f);
    return crypto::to_hex(sha.finish());
  }();
  http::ServerOptions options;
  auto server = http::Server::start(options, [&](const http::Request&) {
    http::Response r;
    // Every request opens the file anew and is answered with all of it, from offset 0.
    const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    r.file = http::FileBody{std::make_shared<http::OpenFile>(fd), 0, kReleaseBytes};
    return r;
  });
  if (!server) std::abort();
  const std::string url = fmt::format("http://127.0.0.1:{}/release.zip", server->port());
  const fs::path downloads = bench_folder() / "downloads";
  fs::create_directories(downloads);
  content::ReleaseCancel cancel;
  Clock::duration ours{}, theirs{};
  for (auto _ : state) {
    // A partial file left under this name could let the resumable download start part way, and the
    // round would no longer time the whole transfer. Removing a missing file is no error.
    fs::remove(downloads / (digest + ".part"));
    content::DownloadTarget target{url, digest, kReleaseBytes, {}};
    auto start = Clock::now();
    auto got = content::download_release_file(files::real_file_ops(), downloads, target, {}, cancel, {});
    ours += Clock::now() - start;
    if (!got) std::abort();
    // Mode "wb" empties the file, so each bare GET writes from the start as well.
    std::FILE* sink = std::fopen((downloads / "bare.bin").c_str(), "wb");
    theirs += curl_get(url, "", sink);
    std::fclose(sink);
  }
  const double ratio = seconds(ours) / std::max(1e-12, seconds(theirs));
  state.counters["ratio"] = ratio;
  bench::record_goal("release download time / bare GET time", ratio, 1.3);
}
BENCHMARK(BM_ReleaseDownloadAgainstBareGet)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

// The macro calls this after the goals are printed. It takes one argument, so a comma in this body
// must stay inside parentheses, as the one below does.
ZDZ_BENCH_MAIN_WITH_GOALS([] {
  std::error_code ignored;
  fs::remove_all(bench_folder(), ignored);
})
