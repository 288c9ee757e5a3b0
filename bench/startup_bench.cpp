// Speed of the start-up check's media verification, against baselines in the same run,
// over a media folder of 2,000 files totalling 2 GiB:
//  - the second run with nothing changed against the first run (goal: ratio under
//    0.05, since unchanged files are not read again);
//  - the second run against a bare walk of the same folders that stats every file
//    (goal: ratio at most 2);
//  - the first run's reading against `cat` of the same files to /dev/null (goal: ratio
//    at most 1.2), in this long-lived process and again with the check run as a fresh
//    process of its own beside a fresh `cat`: a new process has a new heap, so a
//    buffer that lands on an unlucky address shows there and not here.
// Both read from the page cache once the folder has been read once, so the ratios
// compare the work of the check, not the disk. ZDZ_STARTUP_BENCH_BYTES sets another
// total size (for a quick run).

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "bench_summary.hpp"
#include "core/files.hpp"
#include "shell/startup.hpp"
#include "shell/startup_internal.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 2000;
constexpr const char* kVersion = "0.2.496";

// A fresh check process is handed its parent's folder.
fs::path& given_folder() {
  static fs::path folder;
  return folder;
}

fs::path bench_folder() {
  if (!given_folder().empty()) return given_folder();
  return zdz::test_support::run_folder("zdz-startup-bench");
}

std::uint64_t total_bytes() {
  if (const char* text = std::getenv("ZDZ_STARTUP_BENCH_BYTES")) return std::strtoull(text, nullptr, 10);
  return std::uint64_t{2} << 30;
}

fs::path local_folder() { return bench_folder() / "local"; }
fs::path record_file() { return local_folder() / zdz::shell::verified_files_record_name(kVersion); }

// 2,000 files in 40 folders, of equal size, random content.
const std::vector<fs::path>& media_files() {
  static const std::vector<fs::path> files = [] {
    std::vector<fs::path> out;
    const std::uint64_t each = total_bytes() / kFiles;
    std::mt19937_64 random(7);
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i + 8 <= block.size(); i += 8) {
      const std::uint64_t value = random();
      std::memcpy(block.data() + i, &value, 8);
    }
    for (int n = 0; n < kFiles; ++n) {
      const fs::path dir = bench_folder() / "media" / ("Folder " + std::to_string(n % 40));
      fs::create_directories(dir);
      const fs::path path = dir / ("clip " + std::to_string(n) + ".mp4");
      std::ofstream file(path, std::ios::binary);
      for (std::uint64_t written = 0; written < each; written += block.size()) {
        file.write(block.data(),
                   static_cast<std::streamsize>(std::min<std::uint64_t>(each - written, block.size())));
      }
      out.push_back(path);
    }
    fs::create_directories(local_folder());
    return out;
  }();
  return files;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// One stage run; its duration, or a negative value when it did not check every file.
double timed_run(std::uint64_t expected_bytes) {
  zdz::shell::StartupState state;
  const auto t0 = Clock::now();
  auto done = zdz::shell::verify_media_files(zdz::files::real_file_ops(), bench_folder() / "media",
                                             local_folder(), kVersion, state, 0);
  const auto t1 = Clock::now();
  auto report = state.read();
  if (!done || !report || report->checked != kFiles || !report->warnings.empty() ||
      report->bytes != expected_bytes) {
    return -1;
  }
  return seconds(t1 - t0);
}

// `cat` of every file to /dev/null, the list handed over on standard input.
double timed_cat() {
  const auto t0 = Clock::now();
  FILE* pipe = ::popen("xargs -0 cat > /dev/null", "w");
  if (pipe == nullptr) return -1;
  for (const fs::path& file : media_files()) {
    std::fwrite(file.c_str(), 1, file.native().size() + 1, pipe);
  }
  const int status = ::pclose(pipe);
  const auto t1 = Clock::now();
  return status == 0 ? seconds(t1 - t0) : -1;
}

// The floor of an unchanged check: list every folder and stat every file in it.
std::size_t stat_walk(const std::string& dir) {
  std::size_t files = 0;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.' && (e->d_name[1] == 0 || (e->d_name[1] == '.' && e->d_name[2] == 0))) continue;
    const std::string path = dir + "/" + e->d_name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode))
      files += stat_walk(path);
    else
      ++files;
  }
  ::closedir(d);
  return files;
}

std::uint64_t all_bytes() { return (total_bytes() / kFiles) * kFiles; }

void BM_SecondRunVsFirstRun(benchmark::State& state) {
  media_files();
  timed_cat();  // into the page cache
  double first = 0;
  double second = 0;
  for (auto _ : state) {
    fs::remove(record_file());
    const double a = timed_run(all_bytes());
    const double b = timed_run(0);
    if (a < 0 || b < 0) {
      state.SkipWithError("a run did not check every file as expected");
      return;
    }
    first += a;
    second += b;
    state.SetIterationTime(b);
  }
  state.counters["first_run_s"] = first / static_cast<double>(state.iterations());
  state.counters["ratio_vs_first_run"] = second / first;
  zdz::bench::record_goal("second start-up check, unchanged / first run", second / first, 0.05);
}
BENCHMARK(BM_SecondRunVsFirstRun)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_SecondRunVsStatWalk(benchmark::State& state) {
  media_files();
  timed_cat();
  fs::remove(record_file());
  if (timed_run(all_bytes()) < 0) {
    state.SkipWithError("the first run did not check every file");
    return;
  }
  double ours = 0;
  double walk = 0;
  for (auto _ : state) {
    // Several rounds each: one unchanged check takes milliseconds.
    for (int round = 0; round < 10; ++round) {
      const double a = timed_run(0);
      const auto t0 = Clock::now();
      const std::size_t seen = stat_walk((bench_folder() / "media").native());
      const double b = seconds(Clock::now() - t0);
      if (a < 0 || seen != kFiles) {
        state.SkipWithError("a run or the walk did not see every file");
        return;
      }
      ours += a;
      walk += b;
    }
    state.SetIterationTime(ours);
  }
  state.counters["ratio_vs_stat_walk"] = ours / walk;
  zdz::bench::record_goal("second start-up check, unchanged / bare stat walk", ours / walk, 2);
}
BENCHMARK(BM_SecondRunVsStatWalk)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// A first run, timed by `run` (negative when it failed), against `cat` of the same files,
// one after the other in each round.
void first_run_against_cat(benchmark::State& state, const std::function<double()>& run, const char* goal) {
  media_files();
  timed_cat();
  double ours = 0;
  double baseline = 0;
  for (auto _ : state) {
    const double a = run();
    const double b = timed_cat();
    if (a < 0 || b < 0) {
      state.SkipWithError("a run or cat failed");
      return;
    }
    ours += a;
    baseline += b;
    state.SetIterationTime(a);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * all_bytes()));
  state.counters["cat_s"] = baseline / static_cast<double>(state.iterations());
  state.counters["ratio_vs_cat"] = ours / baseline;
  zdz::bench::record_goal(goal, ours / baseline, 1.2);
}

void BM_FirstRunVsCat(benchmark::State& state) {
  first_run_against_cat(
      state,
      [] {
        fs::remove(record_file());
        return timed_run(all_bytes());
      },
      "first start-up check / cat of the same files");
}
BENCHMARK(BM_FirstRunVsCat)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// The argument that makes this program run one first check and exit: 0 when it checked
// every file, 1 otherwise.
constexpr std::string_view kFreshCheck = "--fresh-first-check";

// This program run again as a fresh process that does one first check; its time from
// the spawn to its exit, negative when it failed.
double timed_fresh_run() {
  fs::remove(record_file());
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string flag(kFreshCheck);
  std::string folder = bench_folder().string();
  char* argv[] = {self.data(), flag.data(), folder.data(), nullptr};
  const auto t0 = Clock::now();
  pid_t pid = -1;
  if (::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  const auto t1 = Clock::now();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds(t1 - t0) : -1;
}

void BM_FreshFirstRunVsCat(benchmark::State& state) {
  first_run_against_cat(state, timed_fresh_run, "first start-up check in a fresh process / fresh cat");
}
BENCHMARK(BM_FreshFirstRunVsCat)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && argv[1] == kFreshCheck) {
    given_folder() = argv[2];
    return timed_run(all_bytes()) < 0 ? 1 : 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  zdz::bench::print_goals();
  std::error_code ignored;
  fs::remove_all(bench_folder(), ignored);
  return 0;
}
