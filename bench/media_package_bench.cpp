// Speed of media packages against the zip tools, in the same run:
//  - writing a package of 1 GiB in 64 files with media_package_write_zip against
//    `zip -0 -X -q` of the same files (goal: ratio at most 2; the writer reads every
//    file three times: measure, copy, measure again);
//  - reading that package into a staging folder with import_media_package against
//    `unzip -q` of it (goal: ratio at most 1.5).
// ZDZ_PACKAGE_BENCH_BYTES sets another total size (for a quick run).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "bench_summary.hpp"
#include "media/media_package.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Times writing and reading a media package against command-line tools handling the same clips.
// sources() generates the clips once, and both benchmarks share them; the reading one first packs
// them into an archive of its own. Each round clears its output folders untimed, times our call,
// then times the tool through the shell, and adds both to running sums. Only our time is reported
// as the benchmark's time, while the quotient of the sums goes to record_goal.
constexpr int kFiles = 64;

fs::path bench_folder() { return zdz::test_support::run_folder("zdz-package-bench"); }

std::uint64_t total_bytes() {
  if (const char* text = std::getenv("ZDZ_PACKAGE_BENCH_BYTES")) return std::strtoull(text, nullptr, 10);
  return std::uint64_t{1} << 30;
}

// The static runs the generator on the first call only, and later calls return the same records.
// Callers fetch them before starting a clock, so making the clips is never timed.
const std::vector<zdz::media::PackageFileRecord>& sources() {
  static const std::vector<zdz::media::PackageFileRecord> records = [] {
    std::vector<zdz::media::PackageFileRecord> out;
    const fs::path folder = bench_folder() / "src";
    fs::create_directories(folder);
    // One generator runs on through all the files, so the clips differ from each other, and random
    // bytes leave a compressor nothing to gain.
    std::mt19937_64 random(7);
    std::string block(1 << 20, '\0');
    // The default gives 1073741824 / 64 = 16777216 bytes a file, or 16 blocks. The division drops
    // the remainder: a total of 100 gives 1 byte each, 64 in all.
    const std::uint64_t each = total_bytes() / kFiles;
    for (int i = 0; i < kFiles; ++i) {
      const std::string name = "clip" + std::to_string(i) + ".mp4";
      std::ofstream file(folder / name, std::ios::binary);
      for (std::uint64_t written = 0; written < each; written += block.size()) {
        for (std::size_t j = 0; j + 8 <= block.size(); j += 8) {
          const std::uint64_t value = random();
          std::memcpy(block.data() + j, &value, 8);
        }
        file.write(block.data(),
                   static_cast<std::streamsize>(std::min<std::uint64_t>(each - written, block.size())));
      }
      out.push_back({folder / name, "Show/" + name, {"/show/" + name}});
    }
    return out;
  }();
  return records;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// std::system waits for the command to end, so a clock around this call covers the tool's whole
// run and the shell's start.
int run(const std::string& command) { return std::system(command.c_str()); }

void BM_WritePackageVsZip(benchmark::State& state) {
  const auto& items = sources();
  const fs::path out = bench_folder() / "out";
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    // Old archives must go first, because zip adds to an archive that already exists instead of
    // starting a new one.
    fs::remove_all(out);
    fs::create_directories(out);
    const auto start = Clock::now();
    auto written = zdz::media::media_package_write_zip(zdz::files::real_file_ops(), nullptr, out / "ours.zip",
                                                       items, {}, std::nullopt);
    const double mine = seconds(Clock::now() - start);
    if (!written) state.SkipWithError(written.error().c_str());
    const auto start_zip = Clock::now();
    // The cd lets the shell expand *.mp4 in the source folder and stores bare file names. sync -f
    // flushes the file system holding the archive, so the tool's time includes getting the data to
    // disk.
    run("cd '" + (bench_folder() / "src").string() + "' && zip -0 -X -q '" + (out / "zip.zip").string() +
        "' *.mp4 && sync -f '" + (out / "zip.zip").string() + "'");
    const double tool = seconds(Clock::now() - start_zip);
    ours += mine;
    theirs += tool;
    state.SetIterationTime(mine);
  }
  zdz::bench::record_goal("package write / zip -0 -X -q", ours / theirs, 2.0);
}
BENCHMARK(BM_WritePackageVsZip)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

void BM_ReadPackageVsUnzip(benchmark::State& state) {
  const fs::path zip = bench_folder() / "read.zip";
  // The archive is an input here, so it is made once, before the loop, and reused if it is already
  // there.
  if (!fs::exists(zip)) {
    (void)zdz::media::media_package_write_zip(zdz::files::real_file_ops(), nullptr, zip, sources(), {},
                                              std::nullopt);
  }
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    const fs::path staging = bench_folder() / "stage";
    const fs::path unzipped = bench_folder() / "unzipped";
    // Both targets start empty in each round. Files left from the round before would make unzip
    // stop and ask whether to replace them.
    fs::remove_all(staging);
    fs::remove_all(unzipped);
    fs::create_directories(staging);
    fs::create_directories(unzipped);
    const auto start = Clock::now();
    auto read = zdz::media::import_media_package(zdz::files::real_file_ops(), zip, staging);
    const double mine = seconds(Clock::now() - start);
    if (!read) state.SkipWithError(read.error().c_str());
    const auto start_unzip = Clock::now();
    run("unzip -q '" + zip.string() + "' -d '" + unzipped.string() + "'");
    const double tool = seconds(Clock::now() - start_unzip);
    ours += mine;
    theirs += tool;
    state.SetIterationTime(mine);
  }
  // Sums are divided, so longer rounds weigh more: 2 and 4 s against 2 and 2 s give 6 / 4 = 1.5.
  zdz::bench::record_goal("package read / unzip -q", ours / theirs, 1.5);
}
BENCHMARK(BM_ReadPackageVsUnzip)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace

ZDZ_BENCH_MAIN_WITH_GOALS([] { fs::remove_all(bench_folder()); })
