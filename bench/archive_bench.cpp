// Speed of show archives, measured against a floor in the same run:
//  - the library digest of libraries of 10,000 and 100,000 rows, streamed through the
//    canonical writer into SHA-256, against the SHA-256 of the same canonical bytes
//    already in memory (goal: ratio at most 2; the digest holds one chunk at a time);
//  - a complete single-show archive transaction in libraries of 10, 100 and 1,000 shows,
//    against one load and one digest of the same library (goal: ratio at most 5 at
//    1,000 shows);
//  - the two show management listings (the choices and the library) over GameSession
//    files of 1,000 and 10,000 rows, against reading and parsing the same file (goal:
//    ratio at most 3).
// The stores live in a temporary folder (TMPDIR).

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "core/crypto.hpp"
#include "core/files_util.hpp"
#include "recovery/archive_desk.hpp"
#include "recovery/show_archives.hpp"
#include "recovery/show_management.hpp"
#include "store/store.hpp"

namespace {

namespace fs = std::filesystem;
namespace recovery = zdz::recovery;
using Clock = std::chrono::steady_clock;
using zdz::Json;

recovery::Library rows_library(std::size_t rows) {
  recovery::Library library;
  Json& teams = library["Team"];
  teams = Json::array();
  for (std::size_t i = 0; i < rows; ++i) {
    Json row = Json::object();
    row["game_session_id"] = "show-" + std::to_string(i % 100);
    row["id"] = "team-" + std::to_string(i);
    row["name"] = "Team \"" + std::to_string(i) + "\"";
    row["score"] = static_cast<double>(i) * 0.5;
    teams.push_back(std::move(row));
  }
  library["GameSession"] = Json::array();
  return library;
}

void BM_LibraryDigest(benchmark::State& state) {
  const recovery::Library library = rows_library(static_cast<std::size_t>(state.range(0)));
  Json whole = Json::object();
  for (const auto& [entity, rows] : library) whole[entity] = rows;
  const std::string bytes = zdz::json::write_canonical(whole);
  double streamed = 0, floor = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(recovery::library_digest(library));
    auto t1 = Clock::now();
    benchmark::DoNotOptimize(zdz::crypto::sha256_hex(bytes));
    auto t2 = Clock::now();
    streamed += std::chrono::duration<double>(t1 - t0).count();
    floor += std::chrono::duration<double>(t2 - t1).count();
  }
  state.counters["ratio_to_sha256_of_bytes"] = streamed / floor;
  state.counters["bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_LibraryDigest)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

std::map<std::string, std::string> flat_rows(std::size_t shows) {
  Json sessions = Json::array();
  Json teams = Json::array();
  for (std::size_t s = 0; s < shows; ++s) {
    const std::string id = "show-" + std::to_string(s);
    sessions.push_back(Json{{"id", id}, {"title", "Show " + std::to_string(s)}});
    for (int t = 0; t < 5; ++t)
      teams.push_back(Json{{"game_session_id", id}, {"id", id + "-team-" + std::to_string(t)}});
  }
  return {{"AppSettings", "[]"},
          {"GameSession", zdz::json::write_canonical(sessions)},
          {"Message", "[]"},
          {"PackPointsSession", "[]"},
          {"Team", zdz::json::write_canonical(teams)}};
}

void BM_ArchiveTransaction(benchmark::State& state) {
  const std::size_t shows = static_cast<std::size_t>(state.range(0));
  recovery::testing::ArchiveDesk desk(recovery::testing::kScopes, flat_rows(shows));
  desk.plan_archive("show-0");
  double transaction = 0, floor = 0;
  for (auto _ : state) {
    state.PauseTiming();
    recovery::testing::TempDir copy;
    fs::copy(desk.data(), copy.path, fs::copy_options::recursive);
    zdz::store::StoreEnv env;
    state.ResumeTiming();
    auto t0 = Clock::now();
    auto loaded = recovery::load_store_library(env, copy.path / "local-first-v2", desk.scopes());
    if (!loaded) std::abort();
    benchmark::DoNotOptimize(recovery::library_digest(*loaded));
    auto t1 = Clock::now();
    if (!recovery::run_archive_transaction(env, copy.path / "local-first-v2", desk.scopes())) std::abort();
    auto t2 = Clock::now();
    floor += std::chrono::duration<double>(t1 - t0).count();
    transaction += std::chrono::duration<double>(t2 - t1).count();
  }
  state.counters["ratio_to_load_and_digest"] = transaction / floor;
}
BENCHMARK(BM_ArchiveTransaction)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(5);

// Every row the owner's completed show, with a title and a date, so both listings list
// them all.
std::map<std::string, std::string> owned_rows(std::size_t shows) {
  Json sessions = Json::array();
  for (std::size_t s = 0; s < shows; ++s) {
    sessions.push_back(Json{{"created_by_id", "owner-1"},
                            {"id", "show-" + std::to_string(s)},
                            {"status", "completed"},
                            {"title", "Show " + std::to_string(s)},
                            {"updated_date", "2026-01-01T00:00:00Z"}});
  }
  return {{"AppSettings", "[]"},
          {"GameSession", zdz::json::write_canonical(sessions)},
          {"Message", "[]"},
          {"PackPointsSession", "[]"},
          {"Team", "[]"}};
}

// range(0): rows; range(1): 0 for the choices, 1 for the library.
void BM_ShowListing(benchmark::State& state) {
  const std::size_t rows = static_cast<std::size_t>(state.range(0));
  const bool library = state.range(1) == 1;
  recovery::testing::ArchiveDesk desk(recovery::testing::kScopes, owned_rows(rows));
  const fs::path file = desk.root() / "global" / "GameSession.json";
  zdz::store::StoreEnv env;
  double listing = 0, floor = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto bytes = zdz::files::read_file(*env.files, file);
    if (!bytes) std::abort();
    benchmark::DoNotOptimize(zdz::json::parse(*bytes));
    auto t1 = Clock::now();
    if (library) {
      auto listed = recovery::list_show_library(env, desk.root(), desk.scopes(), "owner-1");
      if (!listed || listed->shows.size() != rows) std::abort();
    } else {
      auto listed = recovery::list_show_choices(env, desk.root(), desk.scopes(), "owner-1");
      if (!listed || listed->size() != rows) std::abort();
    }
    auto t2 = Clock::now();
    floor += std::chrono::duration<double>(t1 - t0).count();
    listing += std::chrono::duration<double>(t2 - t1).count();
  }
  state.SetLabel(library ? "library" : "choices");
  state.counters["ratio_to_read_and_parse"] = listing / floor;
}
BENCHMARK(BM_ShowListing)->ArgsProduct({{1000, 10000}, {0, 1}})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
