// Speed of the media library against the system's own tools, in the same run:
//  - hashing a 1 GiB file with hash_file_sha256 against `sha256sum` of the same file
//    (goal: ratio at most 1.1);
//  - counting a library of 10,000 files with count_media_files against a bare walk of
//    std::filesystem over the same tree.
// ZDZ_MEDIA_BENCH_BYTES sets another size for the hashed file (for a quick run).

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "core/files.hpp"
#include "media/media.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

fs::path bench_folder() {
  return zdz::test_support::run_folder("zdz-media-bench");
}

std::uint64_t hashed_file_bytes() {
  if (const char* text = std::getenv("ZDZ_MEDIA_BENCH_BYTES")) return std::strtoull(text, nullptr, 10);
  return std::uint64_t{1} << 30;
}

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
      const std::uint64_t left = hashed_file_bytes() - written;
      out.write(block.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(left, block.size())));
    }
    return path;
  }();
  return file;
}

std::string sha256sum_of(const fs::path& path) {
  const std::string command = "sha256sum '" + path.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  char out[65] = {};
  const std::size_t got = std::fread(out, 1, 64, pipe);
  ::pclose(pipe);
  return std::string(out, got);
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_HashFileSha256VsSha256sum(benchmark::State& state) {
  const fs::path& file = big_file();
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
    state.SetIterationTime(seconds(t1 - t0));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * hashed_file_bytes()));
  state.counters["sha256sum_s"] = baseline / static_cast<double>(state.iterations());
  state.counters["ratio_vs_sha256sum"] = ours / baseline;
}
BENCHMARK(BM_HashFileSha256VsSha256sum)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

const fs::path& library() {
  static const fs::path root = [] {
    const fs::path path = bench_folder() / "library";
    for (int folder = 0; folder < 100; ++folder) {
      const fs::path dir = path / ("Folder " + std::to_string(folder));
      fs::create_directories(dir);
      for (int file = 0; file < 100; ++file) {
        std::ofstream(dir / ("clip " + std::to_string(file) + ".mp4"), std::ios::binary) << std::string(file, 'x');
      }
    }
    return path;
  }();
  return root;
}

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

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  fs::remove_all(bench_folder(), ignored);
  return 0;
}
