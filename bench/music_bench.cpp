// Speed of the music library's scan against the reads it cannot avoid, in the same run:
//  - a first scan of 10,000 files of 200 KiB (each fingerprinted) against opening each
//    file and reading its 128 KiB with pread (goal: ratio at most 1.5);
//  - an unchanged rescan of the same library against a bare lstat walk of the tree
//    (goal: ratio at most 2).
// ZDZ_MUSIC_BENCH_FILES sets another number of files (for a quick run).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "music/music.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kFileBytes = 200 * 1024;

std::size_t file_count() {
  if (const char* text = std::getenv("ZDZ_MUSIC_BENCH_FILES")) return std::strtoull(text, nullptr, 10);
  return 10'000;
}

const fs::path& library_root() {
  static const fs::path root = [] {
    const fs::path path = zdz::test_support::run_folder("zdz-music-bench") / "library";
    std::string bytes(kFileBytes, '\0');
    for (std::size_t i = 0; i < file_count(); ++i) {
      const fs::path dir = path / ("Folder " + std::to_string(i / 100));
      if (i % 100 == 0) fs::create_directories(dir);
      for (std::size_t b = 0; b < bytes.size(); b += 4096) bytes[b] = static_cast<char>(i + b);
      std::ofstream(dir / ("track " + std::to_string(i) + ".mp3"), std::ios::binary) << bytes;
    }
    return path;
  }();
  return root;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// What any fingerprinting scan must do: find each file, open it, read its two blocks.
std::size_t bare_reads(const fs::path& root) {
  std::vector<char> buffer(128 * 1024);
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    if (::pread(fd, buffer.data(), 65536, 0) > 0 && ::pread(fd, buffer.data() + 65536, 65536, kFileBytes - 65536) > 0)
      ++files;
    ::close(fd);
  }
  return files;
}

std::size_t bare_lstat_walk(const fs::path& root) {
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    struct stat st;
    if (::lstat(entry.path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) ++files;
  }
  return files;
}

zdz::music::Library fresh_library() {
  zdz::music::Library library;
  library.id = "bench";
  library.root = library_root().string();
  return library;
}

void BM_FirstScanVsPread(benchmark::State& state) {
  const fs::path& root = library_root();
  bare_reads(root);  // the page cache holds the files for both sides
  double ours = 0, baseline = 0;
  for (auto _ : state) {
    zdz::music::Library library = fresh_library();
    const auto t0 = Clock::now();
    auto scanned = zdz::music::rescan_library(zdz::files::real_file_ops(), library);
    const auto t1 = Clock::now();
    const std::size_t read = bare_reads(root);
    const auto t2 = Clock::now();
    if (!scanned || library.tracks.size() != file_count() || read != file_count()) {
      state.SkipWithError("the scan did not find every file");
      return;
    }
    ours += seconds(t1 - t0);
    baseline += seconds(t2 - t1);
    state.SetIterationTime(seconds(t1 - t0));
  }
  state.counters["pread_s"] = baseline / static_cast<double>(state.iterations());
  state.counters["ratio_vs_pread"] = ours / baseline;
}
BENCHMARK(BM_FirstScanVsPread)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_UnchangedRescanVsLstatWalk(benchmark::State& state) {
  const fs::path& root = library_root();
  zdz::music::Library library = fresh_library();
  if (!zdz::music::rescan_library(zdz::files::real_file_ops(), library)) {
    state.SkipWithError("the first scan failed");
    return;
  }
  double ours = 0, baseline = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto scanned = zdz::music::rescan_library(zdz::files::real_file_ops(), library);
    const auto t1 = Clock::now();
    const std::size_t walked = bare_lstat_walk(root);
    const auto t2 = Clock::now();
    if (!scanned || library.tracks.size() != walked) {
      state.SkipWithError("the rescan and the walk disagree");
      return;
    }
    ours += seconds(t1 - t0);
    baseline += seconds(t2 - t1);
    state.SetIterationTime(seconds(t1 - t0));
  }
  state.counters["lstat_walk_s"] = baseline / static_cast<double>(state.iterations());
  state.counters["ratio_vs_lstat_walk"] = ours / baseline;
}
BENCHMARK(BM_UnchangedRescanVsLstatWalk)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  fs::remove_all(zdz::test_support::run_folder("zdz-music-bench"), ignored);
  return 0;
}
