// Speed of the music library's scan against the reads it cannot avoid, in the same run:
//  - a first scan of 10,000 files of 200 KiB (each fingerprinted) against opening each
//    file and reading its 128 KiB with pread (goal: ratio at most 1.5);
//  - an unchanged rescan of the same library against a bare lstat walk of the tree
//    (goal: ratio at most 2);
//  - resolving a registered track in a library of 5,000 and of 50,000 tracks against
//    one of 20 (goal: 50,000 within 2 times of 20);
//  - resolving a VirtualDJ track in a catalog of 85,000 entries against one of 1,000
//    (goal: within 2 times).
// ZDZ_MUSIC_BENCH_FILES sets another number of files (for a quick run).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/json.hpp"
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
    if (::pread(fd, buffer.data(), 65536, 0) > 0 &&
        ::pread(fd, buffer.data() + 65536, 65536, kFileBytes - 65536) > 0)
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

// One resolve, true when it gave a file.
using Resolve = std::function<bool()>;

zdz::music::MusicApp bench_app(const fs::path& home) {
  zdz::music::MusicApp app;
  app.file_ops = &zdz::files::real_file_ops();
  app.state = zdz::music::new_music_state();
  app.local_data_dir = [home]() -> zdz::Result<fs::path> { return home / "state"; };
  app.allow_file = [](const fs::path&) -> zdz::Result<void> { return {}; };
  return app;
}

// A local folder with a library of `tracks` tracks, one of which is a real file.
Resolve registered_resolve(std::size_t tracks) {
  const fs::path home =
      zdz::test_support::run_folder("zdz-music-bench") / ("resolve-" + std::to_string(tracks));
  const fs::path root = home / "library";
  fs::create_directories(root);
  std::ofstream(root / "real.mp3", std::ios::binary) << std::string(kFileBytes, 'r');
  const zdz::music::MusicApp app = bench_app(home);
  zdz::music::Library library;
  library.id = "bench-" + std::to_string(tracks);
  library.root = root.string();
  library.online = true;
  for (std::size_t i = 0; i < tracks; ++i) {
    zdz::music::Track track;
    track.library_id = library.id;
    track.relative_path = "Folder " + std::to_string(i / 100) + "/track " + std::to_string(i) + ".mp3";
    track.id = "id-" + std::to_string(i);
    track.file_size = kFileBytes;
    track.fingerprint = std::string(64, 'f');
    track.availability = "ready";
    library.tracks.push_back(std::move(track));
  }
  zdz::music::Track& real = library.tracks[tracks / 2];
  real.relative_path = "real.mp3";
  real.fingerprint =
      zdz::music::file_fingerprint(*app.file_ops, root / "real.mp3", zdz::music::FingerprintMode::kQuick)
          .value();
  if (!zdz::music::save_music_libraries(app, {library})) std::abort();
  return [app, track = real] {
    auto path = zdz::music::resolve_registered_track_file(app, track);
    return path && *path;
  };
}

// A VirtualDJ folder whose one playlist holds `entries` locations, one of them a real file.
Resolve virtualdj_resolve(std::size_t entries) {
  const fs::path home = zdz::test_support::run_folder("zdz-music-bench") / ("vdj-" + std::to_string(entries));
  const fs::path music = home / "Music";
  fs::create_directories(music);
  fs::create_directories(home / "VirtualDJ" / "Playlists");
  std::ofstream(music / "real.mp3", std::ios::binary) << "real";
  std::string list;
  for (std::size_t i = 0; i < entries; ++i) {
    list += i == entries / 2
                ? (music / "real.mp3").string()
                : (music / ("Folder " + std::to_string(i / 100)) / ("track " + std::to_string(i) + ".mp3"))
                      .string();
    list += "\n";
  }
  std::ofstream(home / "VirtualDJ" / "Playlists" / "All.m3u", std::ios::binary) << list;
  const zdz::music::MusicApp app = bench_app(home);
  auto catalog = zdz::music::connect_virtualdj_folder(app, home / "VirtualDJ");
  if (!catalog) std::abort();
  return [app, id = catalog->lists.at(0).tracks.at(entries / 2).id] {
    auto path = zdz::music::resolve_virtualdj_track(app, id);
    return path && *path;
  };
}

// The program has one library file and one catalog; the bench's several take turns in
// the one parsed copy of each, so each round first reads its own (untimed), as the
// program did once.
double seconds_per_resolve(const Resolve& resolve, int rounds) {
  (void)resolve();
  const auto t0 = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    if (!resolve()) std::abort();
  }
  return seconds(Clock::now() - t0) / rounds;
}

void compare_resolves(benchmark::State& state, const Resolve& large, const Resolve& small,
                      const char* ratio) {
  double ours = 0, baseline = 0;
  for (auto _ : state) {
    const double t_large = seconds_per_resolve(large, 200);
    const double t_small = seconds_per_resolve(small, 200);
    ours += t_large;
    baseline += t_small;
    state.SetIterationTime(t_large);
  }
  state.counters["baseline_s"] = baseline / static_cast<double>(state.iterations());
  state.counters[ratio] = ours / baseline;
}

void BM_ResolveVsTwentyTracks(benchmark::State& state) {
  compare_resolves(state, registered_resolve(static_cast<std::size_t>(state.range(0))),
                   registered_resolve(20), "ratio_vs_twenty");
}
BENCHMARK(BM_ResolveVsTwentyTracks)
    ->Arg(5'000)
    ->Arg(50'000)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMicrosecond);

void BM_VirtualDjResolveVsThousandEntries(benchmark::State& state) {
  compare_resolves(state, virtualdj_resolve(85'000), virtualdj_resolve(1'000), "ratio_vs_thousand");
}
BENCHMARK(BM_VirtualDjResolveVsThousandEntries)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  fs::remove_all(zdz::test_support::run_folder("zdz-music-bench"), ignored);
  return 0;
}
