// Speed of the cloud media work against floors measured in the same run:
//  - describing a 1 GiB library file (hashed, cache empty) against `sha256sum` of it
//    (goal: ratio at most 1.1);
//  - describing it again from the digest cache against one `stat` and one map look-up
//    (goal: ratio at most 5);
//  - uploading 256 MiB to a loopback HTTPS server with the signed upload against a bare
//    libcurl PUT of the same file to it (goal: ratio at most 1.2).
// ZDZ_MEDIA_BENCH_BYTES sets another size for the described file; the upload is a
// quarter of it.

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <unordered_map>

#include "bench_summary.hpp"
#include "core/crypto.hpp"
#include "core/files.hpp"
#include "media/digest_cache.hpp"
#include "media/media_cloud.hpp"
#include "media/media_states.hpp"
#include "sha256sum.hpp"
#include "support/temp_dir.hpp"
#include "support/tls_test_server.hpp"

namespace {

namespace fs = std::filesystem;
using zdz::bench::sha256sum_of;
using Clock = std::chrono::steady_clock;
using zdz::media::MediaApp;

// Times describing and uploading library files next to a plain tool doing the same job, and
// records the quotient. One MediaApp, built on first use, serves the three benchmarks, and its
// documents, its state and the generated files sit under one run folder. library_file writes
// random data, registers it under an address and returns its digest; the benchmarks then ask for
// the file by that address. Each round runs our side, then the floor, checks both results and adds
// the times to two sums, whose quotient goes to record_goal. Setup and cache clearing stay outside
// the timed spans.
fs::path bench_folder() { return zdz::test_support::run_folder("zdz-media-cloud-bench"); }

// Unset, this gives 2^30 = 1073741824 bytes. strtoull reads the leading decimal digits, so "64M"
// gives 64, and text without a leading number gives 0.
std::uint64_t described_bytes() {
  if (const char* text = std::getenv("ZDZ_MEDIA_BENCH_BYTES")) return std::strtoull(text, nullptr, 10);
  return std::uint64_t{1} << 30;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Accepts each event, drops it and returns success, so the timed work spends nothing on delivering
// events.
class NoEvents final : public zdz::EventSink {
 public:
  zdz::Result<void> emit_to_all(std::string_view, const zdz::Json&) override { return {}; }
};

// The static is built once, so state set by one benchmark is still there in the next. That is why
// the uncached benchmark has to clear the digests itself, and why the cached one can prepare them
// before its loop.
MediaApp& app() {
  static MediaApp media = [] {
    MediaApp m;
    m.file_ops = &zdz::files::real_file_ops();
    m.identifier = std::string(zdz::media::kStandardIdentifier);
    m.product_name = std::string(zdz::media::kStandardNamespace);
    m.documents_dir = []() -> zdz::Result<fs::path> { return bench_folder() / "Documents"; };
    m.local_data_dir = []() -> zdz::Result<fs::path> { return bench_folder() / "state"; };
    m.states = std::make_shared<zdz::media::MediaStates>();
    return m;
  }();
  return media;
}

// A file of random bytes registered in the library under `address`; its digest.
std::string library_file(const std::string& relative, std::uint64_t size, const std::string& address) {
  const fs::path path = bench_folder() / "Documents" / "Zideruduzu" / relative;
  fs::create_directories(path.parent_path());
  {
    // The stream lives in this inner block so that its destructor flushes and closes the file
    // before the hash below reads it back.
    std::ofstream out(path, std::ios::binary);
    // The fixed seed gives the same bytes for the same size in each run.
    std::mt19937_64 random(7);
    std::string block(1 << 20, '\0');
    for (std::uint64_t written = 0; written < size; written += block.size()) {
      for (std::size_t i = 0; i + 8 <= block.size(); i += 8) {
        const std::uint64_t value = random();
        std::memcpy(block.data() + i, &value, 8);
      }
      // The last block is cut to what is left: for 1572864 bytes the first write takes 1048576 and
      // the second 524288. A size of 0 never enters the loop and leaves an empty file.
      out.write(block.data(),
                static_cast<std::streamsize>(std::min<std::uint64_t>(size - written, block.size())));
    }
  }
  auto digest = zdz::media::hash_file_sha256(zdz::files::real_file_ops(), path);
  auto adopted = zdz::media::adopt_scanned_media(app(), {relative, digest.value_or(""), address});
  // Both results are checked before the digest is dereferenced. The benchmarks cannot work without
  // a registered file, so a failure ends the process.
  if (!digest || !adopted) std::abort();
  return *digest;
}

// Two benchmarks use this file, and the static makes only the first call write and hash it. They
// call this before their loops, which keeps that cost out of the measured time.
const std::string& described_digest() {
  static const std::string digest =
      library_file("Bench/big.bin", described_bytes(), "https://cdn.test/big.bin");
  return digest;
}

// The address must equal the one described_digest registers, since it is the only thing here that
// ties the request to the file.
zdz::media::MediaBackupSourceRequest big_source() {
  zdz::media::MediaBackupSourceRequest request;
  request.url = "https://cdn.test/big.bin";
  return request;
}

void BM_DescribeVsSha256sum(benchmark::State& state) {
  const std::string& expected = described_digest();
  const fs::path file = bench_folder() / "Documents" / "Zideruduzu" / "Bench" / "big.bin";
  NoEvents events;
  double ours = 0, baseline = 0;
  for (auto _ : state) {
    // Both the digests held in the app's state and the digest file on disk have to go, or a round
    // could be answered without hashing. Removing a file that does not exist is no error, so the
    // first round needs no special case.
    zdz::media::reset_digest_cache(app().state());
    fs::remove(bench_folder() / "state" / "media-state" / "digests-v1.jsonl");
    const auto t0 = Clock::now();
    auto described = zdz::media::media_describe_source_work(app(), events, big_source());
    const auto t1 = Clock::now();
    const std::string theirs = sha256sum_of(file);
    const auto t2 = Clock::now();
    // Three digests must agree: the one from setup, ours and the tool's. A wrong or failed run
    // therefore returns before its times are added or a goal is recorded.
    if (!described || described->sha256 != expected || theirs != expected) {
      state.SkipWithError("the digests differ");
      return;
    }
    ours += seconds(t1 - t0);
    baseline += seconds(t2 - t1);
    state.SetIterationTime(seconds(t1 - t0));
  }
  // This divides the sums, not the mean of each round's ratio: rounds of 1, 1 and 2 s against 1 s
  // each give 4 / 3 = 1.33.
  state.counters["ratio_vs_sha256sum"] = ours / baseline;
  zdz::bench::record_goal("describe vs sha256sum", ours / baseline, 1.1);
}
BENCHMARK(BM_DescribeVsSha256sum)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_CachedDescribeVsStatAndLookup(benchmark::State& state) {
  const std::string& expected = described_digest();
  const fs::path file = bench_folder() / "Documents" / "Zideruduzu" / "Bench" / "big.bin";
  NoEvents events;
  // This untimed call puts the digest in the cache, so the rounds below measure the cached path
  // from the first one on.
  if (!zdz::media::media_describe_source_work(app(), events, big_source())) {
    state.SkipWithError("first description failed");
    return;
  }
  std::unordered_map<std::string, std::string> floor_map{{file.string(), expected}};
  double ours = 0, baseline = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto described = zdz::media::media_describe_source_work(app(), events, big_source());
    const auto t1 = Clock::now();
    struct stat st {};
    const bool statted = ::stat(file.c_str(), &st) == 0;
    // The key string is built inside the timed span, so the floor pays for that as well as for the
    // look-up. DoNotOptimize keeps the compiler from dropping a result nobody reads.
    auto found = floor_map.find(file.string());
    benchmark::DoNotOptimize(found);
    const auto t2 = Clock::now();
    if (!described || described->sha256 != expected || !statted) {
      state.SkipWithError("the cached description failed");
      return;
    }
    ours += seconds(t1 - t0);
    baseline += seconds(t2 - t1);
    state.SetIterationTime(seconds(t1 - t0));
  }
  state.counters["ratio_vs_stat_lookup"] = ours / baseline;
  zdz::bench::record_goal("cached describe vs stat and look-up", ours / baseline, 5);
}
BENCHMARK(BM_CachedDescribeVsStatAndLookup)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);

// libcurl takes a return of 0 as the end of the body, which is what fread gives at the end of the
// file.
std::size_t read_file_body(char* buffer, std::size_t size, std::size_t count, void* user) {
  return std::fread(buffer, 1, size * count, static_cast<FILE*>(user));
}
// Claiming the full size tells libcurl the response data was taken; a smaller number would abort
// the transfer.
std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// Each call opens the file and makes a new curl handle, so the floor includes a fresh connection
// and TLS handshake. The resolve list must live until the transfer is over, hence it is freed
// after the handle.
bool bare_put(const zdz::test_support::TlsTestServer& server, const fs::path& file, std::uint64_t size) {
  FILE* in = std::fopen(file.c_str(), "rb");
  if (in == nullptr) return false;
  CURL* curl = curl_easy_init();
  curl_slist* resolve = curl_slist_append(nullptr, server.resolve_entry().c_str());
  const std::string url = server.url("/bucket/bare.bin");
  const std::string ca = server.ca_file();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
  // curl_easy_setopt is variadic and converts nothing, so the value must be passed as exactly
  // curl_off_t.
  curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
  curl_easy_setopt(curl, CURLOPT_READFUNCTION, read_file_body);
  curl_easy_setopt(curl, CURLOPT_READDATA, in);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve);
  const bool ok = curl_easy_perform(curl) == CURLE_OK;
  curl_easy_cleanup(curl);
  curl_slist_free_all(resolve);
  std::fclose(in);
  return ok;
}

void BM_UploadVsBarePut(benchmark::State& state) {
  const std::uint64_t size = described_bytes() / 4;
  static const std::string digest = library_file("Bench/upload.bin", size, "https://cdn.test/upload.bin");
  const fs::path file = bench_folder() / "Documents" / "Zideruduzu" / "Bench" / "upload.bin";
  zdz::test_support::TlsTestServer server;
  server.keep_bodies(false);
  zdz::media::CloudUploadSettings settings;
  settings.endpoint_domain = "r2.test";
  // The upload gets the same CA file and resolve entry as bare_put, so both sides reach the same
  // test server under its host name.
  settings.ca_file = server.ca_file();
  settings.resolve = {server.resolve_entry()};
  zdz::media::MediaCloudUploadRequest request;
  request.source_url = "https://cdn.test/upload.bin";
  request.upload_url = server.url("/bucket/upload.bin?X-Amz-Signature=1");
  request.sha256 = digest;
  request.bytes = size;
  request.content_type = "application/octet-stream";
  NoEvents events;
  double ours = 0, baseline = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto uploaded = zdz::media::media_cloud_upload_flow(app(), events, request, settings);
    const auto t1 = Clock::now();
    const bool bare = bare_put(server, file, size);
    const auto t2 = Clock::now();
    if (!uploaded || !bare) {
      // The error text is read only when the upload failed; if it succeeded, the bare PUT must be
      // the side that did not.
      state.SkipWithError(uploaded ? "the bare PUT failed" : uploaded.error().c_str());
      return;
    }
    ours += seconds(t1 - t0);
    baseline += seconds(t2 - t1);
    state.SetIterationTime(seconds(t1 - t0));
  }
  // Only our uploads count here: three rounds of 268435456 bytes make 805306368, set against the
  // manual time.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.counters["ratio_vs_bare_put"] = ours / baseline;
  zdz::bench::record_goal("signed upload vs bare PUT", ours / baseline, 1.2);
}
BENCHMARK(BM_UploadVsBarePut)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

ZDZ_BENCH_MAIN_WITH_GOALS([] {
  // The error_code overload keeps a failed delete from throwing during clean-up.
  std::error_code ignored;
  fs::remove_all(bench_folder(), ignored);
})
