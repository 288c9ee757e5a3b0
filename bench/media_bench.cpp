// Speed of the media library against the system's own tools, in the same run:
//  - hashing a 1 GiB file with hash_file_sha256 against `sha256sum` of the same file
//    (goal: ratio at most 1.1);
//  - counting a library of 10,000 files with count_media_files against a bare walk of
//    std::filesystem over the same tree.
//  - a loopback download with download_media against a bare libcurl transfer of the
//    same body into a file with fsync (goal: ratio at most 1.2);
//  - a repeated resolution of an unchanged, mapped, already hashed file against
//    hashing that file once (goal: ratio below 1/1000);
//  - an upload in 1 MiB chunks with local_media_transfer against one write and fsync
//    of the whole file (goal: ratio at most 1.3).
// ZDZ_MEDIA_BENCH_BYTES sets another size for the hashed file (for a quick run) and for
// the downloaded and resolved one (256 MiB by default); the upload is a quarter of it.

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/http.hpp"
#include "core/uuid.hpp"
#include "media/media.hpp"
#include "sha256sum.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using zdz::bench::sha256sum_of;
using Clock = std::chrono::steady_clock;

// Parent of what these benchmarks write, removed at the end of main. Callers build related paths
// from separate calls, so it has to return the same folder throughout a run.
fs::path bench_folder() { return zdz::test_support::run_folder("zdz-media-bench"); }

// The variable is read as plain decimal bytes. strtoull stops at the first other character, so
// "64M" means 64 bytes, and text without leading digits gives 0.
std::uint64_t hashed_file_bytes() {
  if (const char* text = std::getenv("ZDZ_MEDIA_BENCH_BYTES")) return std::strtoull(text, nullptr, 10);
  return std::uint64_t{1} << 30;
}

// Written once, on first use. The fixed seed gives the same content in each run of the same size.
const fs::path& big_file() {
  static const fs::path file = [] {
    const fs::path path = bench_folder() / "big.bin";
    std::ofstream out(path, std::ios::binary);
    std::mt19937_64 random(42);
    std::string block(1 << 20, '\0');
    for (std::uint64_t written = 0; written < hashed_file_bytes(); written += block.size()) {
      for (std::size_t i = 0; i + 8 <= block.size(); i += 8) {
        const std::uint64_t value = random();
        std::memcpy(block.data() + i, &value, 8);
      }
      // The last block is cut to what is left: for 1,500,000 bytes the first write is 1,048,576
      // and the second 451,424.
      const std::uint64_t left = hashed_file_bytes() - written;
      out.write(block.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(left, block.size())));
    }
    return path;
  }();
  return file;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_HashFileSha256VsSha256sum(benchmark::State& state) {
  const fs::path& file = big_file();
  // This untimed pass also supplies the reference digest that both sides must match in the loop.
  const std::string expected = sha256sum_of(file);  // also brings the file into the page cache
  double ours = 0;
  double baseline = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const auto digest = zdz::media::hash_file_sha256(zdz::files::real_file_ops(), file);
    const auto t1 = Clock::now();
    const std::string theirs = sha256sum_of(file);
    const auto t2 = Clock::now();
    if (!digest || *digest != expected || theirs != expected) {
      state.SkipWithError("the digests differ");
      return;
    }
    ours += seconds(t1 - t0);
    baseline += seconds(t2 - t1);
    // With UseManualTime the reported time is what is set here, so it covers our hash alone; the
    // sha256sum time shows up just in the counters.
    state.SetIterationTime(seconds(t1 - t0));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * hashed_file_bytes()));
  state.counters["sha256sum_s"] = baseline / static_cast<double>(state.iterations());
  // Both totals cover the same iterations, so their quotient is the ratio of the means: 3.3 s
  // against 3.0 s gives 1.1.
  state.counters["ratio_vs_sha256sum"] = ours / baseline;
}
BENCHMARK(BM_HashFileSha256VsSha256sum)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// Builds 100 folders of 100 files once. File n holds n bytes, so the first in each folder is
// empty, a folder holds 0 + 1 + ... + 99 = 4,950 bytes and the whole library 495,000.
const fs::path& library() {
  static const fs::path root = [] {
    const fs::path path = bench_folder() / "library";
    for (int folder = 0; folder < 100; ++folder) {
      const fs::path dir = path / ("Folder " + std::to_string(folder));
      fs::create_directories(dir);
      for (int file = 0; file < 100; ++file) {
        std::ofstream(dir / ("clip " + std::to_string(file) + ".mp4"), std::ios::binary)
            << std::string(file, 'x');
      }
    }
    return path;
  }();
  return root;
}

// Adds to bytes without clearing it, so the caller must pass in zero. Because symlink_status does
// not follow links, a symbolic link counts as a file but adds no bytes.
std::uint64_t bare_walk(const fs::path& root, std::uint64_t& bytes) {
  std::uint64_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const auto status = entry.symlink_status();
    if (fs::is_directory(status)) continue;
    ++files;
    if (fs::is_regular_file(status)) bytes += entry.file_size();
  }
  return files;
}

void BM_CountMediaFilesVsBareWalk(benchmark::State& state) {
  const fs::path& root = library();
  double ours = 0;
  double baseline = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const auto count = zdz::media::count_media_files(zdz::files::real_file_ops(), root);
    const auto t1 = Clock::now();
    std::uint64_t bytes = 0;
    const std::uint64_t files = bare_walk(root, bytes);
    const auto t2 = Clock::now();
    // 100 folders times 100 files. Comparing the byte totals as well shows that both walks read
    // the sizes, not just the names.
    if (count.files != 10000 || files != count.files || bytes != count.bytes) {
      state.SkipWithError("the totals differ");
      return;
    }
    ours += seconds(t1 - t0);
    baseline += seconds(t2 - t1);
    state.SetIterationTime(seconds(t1 - t0));
  }
  state.counters["bare_walk_s"] = baseline / static_cast<double>(state.iterations());
  state.counters["ratio_vs_bare_walk"] = ours / baseline;
}
BENCHMARK(BM_CountMediaFilesVsBareWalk)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

// Shares its variable with hashed_file_bytes but has a smaller default, since body keeps this many
// bytes in memory.
std::uint64_t body_bytes() {
  if (const char* text = std::getenv("ZDZ_MEDIA_BENCH_BYTES")) return std::strtoull(text, nullptr, 10);
  return std::uint64_t{256} << 20;
}

// Generated once and kept until exit, so views into it stay valid. Whole 8-byte words are filled,
// and a remainder stays zero: with 20 bytes, the first 16 are random and the last 4 are zero.
const std::string& body() {
  static const std::string bytes = [] {
    std::string out(body_bytes(), '\0');
    std::mt19937_64 random(7);
    for (std::size_t i = 0; i + 8 <= out.size(); i += 8) {
      const std::uint64_t value = random();
      std::memcpy(out.data() + i, &value, 8);
    }
    return out;
  }();
  return bytes;
}

// Starts from the system setup and points both folders below bench_folder, so downloads and
// uploads stay out of the user's own folders and go away with main's cleanup. Granting access to a
// file becomes a step that just succeeds.
zdz::media::MediaApp bench_app() {
  zdz::media::MediaApp app = zdz::media::system_media_app(std::string(zdz::media::kStandardIdentifier),
                                                          std::string(zdz::media::kStandardNamespace));
  app.documents_dir = []() -> zdz::Result<fs::path> { return bench_folder() / "Documents"; };
  app.local_data_dir = []() -> zdz::Result<fs::path> { return bench_folder() / "local"; };
  app.grant_asset_file = [](const fs::path&) -> zdz::Result<void> { return {}; };
  return app;
}

// write may accept fewer bytes than asked, so the loop goes on from where it stopped. On an error
// it returns 0, which differs from the size of a non-empty block and makes libcurl end the
// transfer.
std::size_t write_to_fd(char* data, std::size_t size, std::size_t count, void* user) {
  const int fd = *static_cast<int*>(user);
  std::size_t done = 0;
  while (done < size * count) {
    const ssize_t n = ::write(fd, data + done, size * count - done);
    if (n <= 0) return 0;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

// The floor: one libcurl transfer straight into a file, synced.
bool bare_curl_to_file(const std::string& url, const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // libcurl hands this address to write_to_fd, so the variable must outlive curl_easy_perform.
  int target = fd;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_to_fd);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &target);
  const bool ok = curl_easy_perform(curl) == CURLE_OK;
  curl_easy_cleanup(curl);
  // Runs before the close, while the descriptor is valid, and inside the caller's timed span, so
  // the baseline pays for reaching the disk too.
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  return ok && synced;
}

// Setting no_proxy to "*" makes libcurl bypass proxies for every host. It applies to the whole
// process and comes before the transfers, so both sides talk to the loopback server directly.
void BM_DownloadVsBareCurl(benchmark::State& state) {
  ::setenv("no_proxy", "*", 1);
  zdz::http::ServerOptions options;
  auto server = zdz::http::Server::start(options, [](const zdz::http::Request&) {
    zdz::http::Response response;
    // Copies the shared body into each response, for our download and for the bare one alike, so
    // both sides carry that cost.
    response.body = body();
    return response;
  });
  if (!server) {
    state.SkipWithError("no server");
    return;
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(server->port()) + "/media/big.bin";
  const zdz::media::MediaApp app = bench_app();
  double ours = 0;
  double baseline = 0;
  for (auto _ : state) {
    zdz::media::MediaDownloadRequest request;
    request.url = url;
    request.force_refresh = true;
    request.subfolder = "Bench";
    request.filename = "big.bin";
    std::error_code ignored;
    // Clears the previous iteration's download before the clock starts, so each one begins without
    // an existing file. BM_RepeatedResolutionVsOneHash also keeps its file below this folder, but
    // writes it anew when it starts.
    fs::remove_all(bench_folder() / "Documents", ignored);
    const auto t0 = Clock::now();
    auto result = zdz::media::download_media(app, request);
    const auto t1 = Clock::now();
    const bool bare = bare_curl_to_file(url, bench_folder() / "bare.bin");
    const auto t2 = Clock::now();
    if (!result || !result->ok || !bare) {
      state.SkipWithError("a transfer failed");
      return;
    }
    ours += seconds(t1 - t0);
    baseline += seconds(t2 - t1);
    state.SetIterationTime(seconds(t1 - t0));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body_bytes()));
  state.counters["bare_curl_s"] = baseline / static_cast<double>(state.iterations());
  state.counters["ratio_vs_bare_curl"] = ours / baseline;
}
BENCHMARK(BM_DownloadVsBareCurl)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// Prepares a file, its map entry and a first resolution before the loop, so that the loop times
// just the repeated case. The file's path below root has to agree with the value stored in the
// map.
void BM_RepeatedResolutionVsOneHash(benchmark::State& state) {
  const zdz::media::MediaApp app = bench_app();
  const fs::path root = bench_folder() / "Documents" / "Zideruduzu";
  const fs::path file = root / "Game Media" / "resolved.bin";
  fs::create_directories(file.parent_path());
  // The temporary stream is closed at the end of this statement, so the content is flushed before
  // the file is hashed.
  std::ofstream(file, std::ios::binary) << body();
  const std::string digest = zdz::crypto::sha256_hex(body());
  if (!zdz::media::save_media_map(app, {{"show://resolved", "Game Media/resolved.bin"}})) {
    state.SkipWithError("no map");
    return;
  }
  zdz::media::MediaPathRequest request;
  request.url = "show://resolved";
  request.checksum_sha256 = digest;
  const auto h0 = Clock::now();
  const auto hashed = zdz::media::hash_file_sha256(zdz::files::real_file_ops(), file);
  const double one_hash = seconds(Clock::now() - h0);
  // The resolution in this condition is the first one and is left untimed. It comes last, so it
  // runs after the digest has been confirmed.
  if (!hashed || *hashed != digest || !zdz::media::resolve_media_request(app, request)) {
    state.SkipWithError("the first resolution failed");
    return;
  }
  double ours = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto result = zdz::media::resolve_media_request(app, request);
    const auto t1 = Clock::now();
    if (!result || !result->ok) {
      state.SkipWithError("a resolution failed");
      return;
    }
    ours += seconds(t1 - t0);
    state.SetIterationTime(seconds(t1 - t0));
  }
  state.counters["one_hash_s"] = one_hash;
  // Mean time of one resolution over the time of one hash: 200 resolutions in 20 ms are 0.1 ms
  // each, and against a hash of 200 ms that gives 0.0005, below the goal of 1/1000.
  state.counters["ratio_vs_one_hash"] = ours / static_cast<double>(state.iterations()) / one_hash;
}
BENCHMARK(BM_RepeatedResolutionVsOneHash)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);

void BM_ChunkedUploadVsOneWrite(benchmark::State& state) {
  const zdz::media::MediaApp app = bench_app();
  // A view into the static body, so nothing is copied. At the default size it covers 64 MiB, which
  // makes 64 chunks.
  const std::string_view whole = std::string_view(body()).substr(0, body_bytes() / 4);
  constexpr std::size_t kChunk = 1 << 20;
  double ours = 0;
  double baseline = 0;
  for (auto _ : state) {
    // A new id for each iteration keeps its chunks, which start again at offset 0, apart from the
    // previous upload.
    const std::string id = zdz::new_uuid_v4_text();
    const auto t0 = Clock::now();
    bool ok = true;
    // Chunks go in order and the loop stops at the first failure. substr shortens the last one:
    // 2.5 MiB is sent as 1, 1 and 0.5 MiB.
    for (std::size_t offset = 0; ok && offset < whole.size(); offset += kChunk) {
      auto chunk = whole.substr(offset, kChunk);
      ok = zdz::media::local_media_transfer(app, id, "upload.bin", offset, whole.size(), chunk).has_value();
    }
    const auto t1 = Clock::now();
    const fs::path bare = bench_folder() / "bare-upload.bin";
    const int fd = ::open(bare.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // The chain stops at the first failure, so nothing is written to a descriptor that did not
    // open. The baseline is meant to be a single write, so a short one counts as failed.
    ok = ok && fd >= 0 && ::write(fd, whole.data(), whole.size()) == static_cast<ssize_t>(whole.size()) &&
         ::fsync(fd) == 0;
    if (fd >= 0) ::close(fd);
    const auto t2 = Clock::now();
    if (!ok) {
      state.SkipWithError("an upload failed");
      return;
    }
    ours += seconds(t1 - t0);
    baseline += seconds(t2 - t1);
    state.SetIterationTime(seconds(t1 - t0));
  }
  state.counters["one_write_s"] = baseline / static_cast<double>(state.iterations());
  state.counters["ratio_vs_one_write"] = ours / baseline;
}
BENCHMARK(BM_ChunkedUploadVsOneWrite)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

// Initialize takes the library's own flags out of argv before the run. The folder is removed last,
// once no benchmark needs its files, and the error_code overload keeps a failed removal from
// throwing.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  fs::remove_all(bench_folder(), ignored);
  return 0;
}
