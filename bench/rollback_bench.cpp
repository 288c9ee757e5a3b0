// Speed of the rollback export and its rehearsal on a library of 10,000 rows in 20
// shows, each against the floor of writing and fsyncing the same entity files once into
// a new folder in the same run (goal for the export: ratio at most 3; the rehearsal,
// which copies, reopens, migrates and proves the library twice, is reported as it is).
// The stores live in a temporary folder on disk (TMPDIR). The export ratio moves with
// the disk: beside its syncs (the floor's and two more, for the retry file and the
// renamed folder) the export does more work for the CPU than the floor (every partition
// file read, checked against its digest and scanned for its canonical text, the library
// digested, the written copy read back and compared byte for byte), so slow syncs (a
// disk busy with other writers) bring the two closer and a quiet disk shows that work
// in full. Both commands are timed with the library's files read beside one another on
// the blocking pool, as the program reads them, and on the calling thread alone
// (`_one_thread_ms`). Also the time of the recovery plan the recovery page asks for on
// the main thread (the exit export proved again and the selection read), against the
// same floor, and of the recovery profile's preparation and verification, reported as
// they are: the preparation writes the library twice (the exit copy and the profile)
// and proves the exit export eight times; the verification proves it three times and
// compares both copies.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "bench_summary.hpp"
#include "core/files_util.hpp"
#include "core/runtime.hpp"
#include "core/uuid.hpp"
#include "local_store/local_store.hpp"
#include "recovery/recovery_desk.hpp"
#include "recovery/recovery_profile.hpp"
#include "recovery/recovery_selection.hpp"
#include "recovery/rollback.hpp"
#include "recovery/rollback_desk.hpp"
#include "recovery/storage_recovery.hpp"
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
    rows.push_back(Json{{"game_session_id", show},
                        {"id", "row-" + std::to_string(i)},
                        {"text", "line " + std::to_string(i)},
                        {"score", static_cast<double>(i) * 0.5}});
  }
  return {{"AppSettings", "[]"},
          {"GameSession", zdz::json::write_canonical(sessions)},
          {"Message", zdz::json::write_canonical(messages)},
          {"PackPointsSession", "[]"},
          {"Team", zdz::json::write_canonical(teams)}};
}

// A migrated store with its retry journal on the disk of TMPDIR (not in memory, where
// an fsync would cost nothing and the floor would be bare CPU).
// The recovery's own steps read the library by the program's whole class table.
struct DiskDesk {
  explicit DiskDesk(const recovery::ScopeTable& scopes = recovery::testing::kScopes)
      : desk(make(path, scopes)) {}
  ~DiskDesk() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  fs::path path = zdz::test_support::make_unique_folder(fs::temp_directory_path(), "zdz-rollback-bench");
  recovery::testing::RollbackDesk desk;

  static recovery::testing::RollbackDesk make(const fs::path& data, const recovery::ScopeTable& scopes) {
    fs::create_directories(data / "local-first");
    for (const auto& [entity, rows] : flat_rows())
      zdz::test_support::put(data / "local-first" / (entity + ".json"), rows);
    zdz::store::StoreEnv env;
    if (!zdz::store::split_flat_store(env, data / "local-first", scopes)) std::abort();
    return recovery::testing::RollbackDesk(data, scopes);
  }
};

// Writes and fsyncs every entity file once into a new folder, then syncs the folder.
double write_floor(const recovery::Library& library, const fs::path& data) {
  zdz::files::FileOps& ops = zdz::files::real_file_ops();
  const fs::path folder = data / ("floor-" + zdz::new_uuid_v4_text());
  auto t0 = Clock::now();
  if (!ops.mkdir(folder)) std::abort();
  for (const auto& [entity, rows] : library) {
    if (!zdz::store::write_and_sync_new_file(ops, folder / (entity + ".json"),
                                             zdz::json::write_canonical(rows))) {
      std::abort();
    }
  }
  if (!zdz::files::fsync_dir(ops, folder)) std::abort();
  auto t1 = Clock::now();
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  return std::chrono::duration<double>(t1 - t0).count();
}

// A new export of the library, and what the old browser storage holds for it.
std::pair<std::string, recovery::Observation> export_once(recovery::testing::RollbackDesk& desk) {
  auto folder = recovery::export_rollback(desk.env(), desk.flat(), desk.scopes());
  if (!folder) std::abort();
  const std::string id = folder->filename().string().substr(recovery::kRollbackFolderPrefix.size());
  recovery::Observation observed;
  observed.pair = desk.prove(id)->original;
  return {id, observed};
}

// The blocking pool the commands lend their reads, as the program has it.
zdz::runtime::Runtime& bench_runtime() {
  static zdz::runtime::Runtime runtime;
  return runtime;
}

zdz::store::StoreEnv pooled(const zdz::store::StoreEnv& env) {
  return recovery::with_reads_on_blocking_pool(env, bench_runtime());
}

void BM_RollbackExport(benchmark::State& state) {
  DiskDesk disk;
  recovery::testing::RollbackDesk& desk = disk.desk;
  const recovery::Library library = desk.library();
  double exported = 0, floor = 0, one_thread = 0;
  const auto export_seconds = [&](const zdz::store::StoreEnv& env) {
    auto t0 = Clock::now();
    auto folder = recovery::export_rollback(env, desk.flat(), desk.scopes());
    auto t1 = Clock::now();
    if (!folder) std::abort();
    std::error_code ignored;
    fs::remove_all(*folder, ignored);
    return std::chrono::duration<double>(t1 - t0).count();
  };
  for (auto _ : state) {
    floor += write_floor(library, desk.data());
    exported += export_seconds(pooled(desk.env()));
    one_thread += export_seconds(desk.env());
  }
  // Both times too: a ratio alone does not tell a slower export from a faster floor.
  state.counters["export_ms"] = exported * 1000 / static_cast<double>(state.iterations());
  state.counters["export_one_thread_ms"] = one_thread * 1000 / static_cast<double>(state.iterations());
  state.counters["floor_ms"] = floor * 1000 / static_cast<double>(state.iterations());
  state.counters["ratio_to_write_floor"] = exported / floor;
  zdz::bench::record_goal("rollback export / write floor (10,000 rows, 20 shows)", exported / floor, 3);
}
BENCHMARK(BM_RollbackExport)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_RollbackRehearsal(benchmark::State& state) {
  DiskDesk disk;
  recovery::testing::RollbackDesk& desk = disk.desk;
  const recovery::Library library = desk.library();
  auto [id, observed] = export_once(desk);
  double rehearsed = 0, floor = 0;
  for (auto _ : state) {
    floor += write_floor(library, desk.data());
    auto t0 = Clock::now();
    auto done = recovery::rollback_rehearsal(desk.env(), desk.flat(), desk.scopes(), id, observed,
                                             desk.data(), desk.root());
    auto t1 = Clock::now();
    if (!done) std::abort();
    rehearsed += std::chrono::duration<double>(t1 - t0).count();
  }
  state.counters["ratio_to_write_floor"] = rehearsed / floor;
}
BENCHMARK(BM_RollbackRehearsal)->Unit(benchmark::kMillisecond)->Iterations(3);

// The body of `native_recovery_plan` once a recovery was begun: the plan and the
// selection, both read from disk on every call.
void BM_RecoveryPlan(benchmark::State& state) {
  DiskDesk disk(zdz::local_store::entity_scope_table());
  recovery::testing::RollbackDesk& desk = disk.desk;
  const recovery::Library library = desk.library();
  auto [id, observed] = export_once(desk);
  auto plan =
      recovery::write_rollback_intent(desk.env(), desk.flat(), desk.scopes(), id, observed, desk.data());
  if (!plan) std::abort();
  auto lock = zdz::local_store::acquire_instance_lock(*desk.env().files, desk.flat());
  if (!lock) std::abort();
  recovery::RecoveryBroker broker{std::nullopt, desk.data(), zdz::new_uuid_v4_text(), std::move(*lock)};
  if (auto selected = recovery::select_recovery(desk.env(), broker, *plan); !selected) {
    fprintf(stderr, "%s\n", selected.error().c_str());
    std::abort();
  }
  double planned = 0, floor = 0, one_thread = 0;
  const auto plan_seconds = [&](const zdz::store::StoreEnv& env) {
    auto t0 = Clock::now();
    auto loaded = recovery::load_recovery_plan(env, desk.data());
    auto selection = recovery::read_recovery_selection(*desk.env().files, desk.data());
    auto t1 = Clock::now();
    if (!loaded || !selection || !*selection) {
      fprintf(stderr, "%s\n", !loaded ? loaded.error().c_str() : "no selection");
      std::abort();
    }
    return std::chrono::duration<double>(t1 - t0).count();
  };
  for (auto _ : state) {
    floor += write_floor(library, desk.data());
    planned += plan_seconds(pooled(desk.env()));
    one_thread += plan_seconds(desk.env());
  }
  const double plan_ms = planned * 1000 / static_cast<double>(state.iterations());
  state.counters["plan_ms"] = plan_ms;
  state.counters["plan_one_thread_ms"] = one_thread * 1000 / static_cast<double>(state.iterations());
  state.counters["ratio_to_write_floor"] = planned / floor;
  zdz::bench::record_goal("recovery plan on the main thread (10,000 rows), ms", plan_ms, 30);
}
BENCHMARK(BM_RecoveryPlan)->Unit(benchmark::kMillisecond)->Iterations(5);

// A begun recovery (export, intent, selection) over the disk desk's data folder, read
// by the program's whole class table as the recovery's own steps read it.
struct BegunRecovery {
  DiskDesk disk{zdz::local_store::entity_scope_table()};
  std::optional<recovery::testing::RecoveryDesk> desk;
  BegunRecovery() {
    desk.emplace(disk.path);
    desk->select();
  }
};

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
  BegunRecovery begun;
  recovery::testing::RecoveryDesk& desk = *begun.desk;
  const recovery::Library library = desk.library();
  const auto fresh = recovery::read_recovery_selection(*desk.env().files, desk.data());
  if (!fresh || !*fresh) std::abort();
  double prepared = 0, floor = 0;
  for (auto _ : state) {
    floor += write_floor(library, desk.data());
    auto t0 = Clock::now();
    auto receipt = desk.prepare();
    auto t1 = Clock::now();
    if (!receipt) std::abort();
    prepared += std::chrono::duration<double>(t1 - t0).count();
    undo_preparation(desk, **fresh);
  }
  state.counters["ratio_to_write_floor"] = prepared / floor;
}
BENCHMARK(BM_RecoveryProfilePreparation)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_RecoveryProfileVerification(benchmark::State& state) {
  BegunRecovery begun;
  recovery::testing::RecoveryDesk& desk = *begun.desk;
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
