// Speed of the recovery profile's preparation and verification on a library of 10,000
// rows in 20 shows, each against the floor of writing and fsyncing the same entity files
// once into a new folder in the same run. Both are reported as they are: the
// preparation writes the library twice (the exit copy and the profile) and proves the
// exit export seven times; the verification proves it twice and compares both copies.
// The stores live in a temporary folder on disk (TMPDIR).

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "bench_summary.hpp"
#include "core/files_util.hpp"
#include "core/uuid.hpp"
#include "recovery/recovery_desk.hpp"
#include "store/store.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace recovery = zdz::recovery;
using Clock = std::chrono::steady_clock;
using zdz::Json;

constexpr std::size_t kShows = 20;
constexpr std::size_t kRows = 10000;

std::map<std::string, std::string> flat_rows() {
  Json sessions = Json::array();
  Json teams = Json::array();
  Json messages = Json::array();
  for (std::size_t s = 0; s < kShows; ++s) {
    sessions.push_back(Json{{"id", "show-" + std::to_string(s)}, {"title", "Show " + std::to_string(s)}});
  }
  for (std::size_t i = 0; teams.size() + messages.size() + sessions.size() < kRows; ++i) {
    const std::string show = "show-" + std::to_string(i % kShows);
    Json& rows = i % 2 ? messages : teams;
    rows.push_back(Json{{"game_session_id", show}, {"id", "row-" + std::to_string(i)}, {"text", "line " + std::to_string(i)},
                        {"score", static_cast<double>(i) * 0.5}});
  }
  return {{"AppSettings", "[]"},
          {"GameSession", zdz::json::write_canonical(sessions)},
          {"Message", zdz::json::write_canonical(messages)},
          {"PackPointsSession", "[]"},
          {"Team", zdz::json::write_canonical(teams)}};
}

// A begun recovery on the disk of TMPDIR (not in memory, where an fsync would cost
// nothing and the floor would be bare CPU).
struct DiskDesk {
  fs::path path = zdz::test_support::make_unique_folder(fs::temp_directory_path(), "zdz-recovery-bench");
  std::optional<recovery::testing::RecoveryDesk> desk;
  DiskDesk() {
    fs::create_directories(path / "local-first");
    for (const auto& [entity, rows] : flat_rows()) zdz::test_support::put(path / "local-first" / (entity + ".json"), rows);
    zdz::store::StoreEnv env;
    if (!zdz::store::split_flat_store(env, path / "local-first", recovery::testing::program_scopes())) std::abort();
    desk.emplace(path);
    desk->select();
  }
  ~DiskDesk() {
    desk.reset();
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

// Writes and fsyncs every entity file once into a new folder, then syncs the folder.
double write_floor(const recovery::Library& library, const fs::path& data) {
  zdz::files::FileOps& ops = zdz::files::real_file_ops();
  const fs::path folder = data / ("floor-" + zdz::new_uuid_v4_text());
  auto t0 = Clock::now();
  if (!ops.mkdir(folder)) std::abort();
  for (const auto& [entity, rows] : library) {
    if (!zdz::store::write_and_sync_new_file(ops, folder / (entity + ".json"), zdz::json::write_canonical(rows))) {
      std::abort();
    }
  }
  if (!zdz::files::fsync_dir(ops, folder)) std::abort();
  auto t1 = Clock::now();
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  return std::chrono::duration<double>(t1 - t0).count();
}

// Back to a selection that names no profile, with no exit copy, profile or marker.
void undo_preparation(recovery::testing::RecoveryDesk& desk, const recovery::Selection& fresh) {
  desk.broker().profile_lock.reset();
  std::error_code ignored;
  for (const auto& e : fs::directory_iterator(desk.data())) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(recovery::kExitCopyPrefix) || name.starts_with(recovery::kProfileFolderPrefix) ||
        name.starts_with(recovery::kReadyMarkerPrefix)) {
      fs::remove_all(e.path(), ignored);
    }
  }
  if (!recovery::write_recovery_selection(zdz::files::real_file_ops(), desk.data(), fresh)) std::abort();
}

void BM_RecoveryProfilePreparation(benchmark::State& state) {
  DiskDesk disk;
  recovery::testing::RecoveryDesk& desk = *disk.desk;
  const recovery::Library library = desk.library();
  const recovery::Selection fresh = *recovery::testing::must(recovery::read_recovery_selection(*desk.env().files, desk.data()));
  double prepared = 0, floor = 0;
  for (auto _ : state) {
    floor += write_floor(library, desk.data());
    auto t0 = Clock::now();
    auto receipt = desk.prepare();
    auto t1 = Clock::now();
    if (!receipt) std::abort();
    prepared += std::chrono::duration<double>(t1 - t0).count();
    undo_preparation(desk, fresh);
  }
  state.counters["ratio_to_write_floor"] = prepared / floor;
}
BENCHMARK(BM_RecoveryProfilePreparation)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_RecoveryProfileVerification(benchmark::State& state) {
  DiskDesk disk;
  recovery::testing::RecoveryDesk& desk = *disk.desk;
  const recovery::Library library = desk.library();
  if (!desk.prepare()) std::abort();
  double verified = 0, floor = 0;
  for (auto _ : state) {
    floor += write_floor(library, desk.data());
    auto t0 = Clock::now();
    auto receipt = desk.verify(false);
    auto t1 = Clock::now();
    if (!receipt) std::abort();
    verified += std::chrono::duration<double>(t1 - t0).count();
  }
  state.counters["ratio_to_write_floor"] = verified / floor;
}
BENCHMARK(BM_RecoveryProfileVerification)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

ZDZ_BENCH_MAIN_WITH_GOALS([] {})
