// Speed of the entity store against a bare durable write of the same bytes, in the
// same run:
//  - a durable put of one row into a class of 100, 1,000 and 10,000 rows, against the
//    floor: write a temporary file, fsync it, read it back, rename it over the target
//    and fsync the folder (goal: ratio at most 1.5);
//  - a pending put (a change of a live-state field while its show is live, left for
//    the writer pass) at the same sizes; its cost may grow with the class, but no
//    faster (goal: growth ratio at most 1, where 1 means proportional to the size).
// ZDZ_STORE_BENCH_DIR names the folder to work in (default: a new temporary folder).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "store/store.hpp"
#include "store/store_state.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using zdz::Json;

class NullSink : public zdz::store::EventSink {
 public:
  zdz::Result<void> emit_to_all(std::string_view, const Json&) override { return {}; }
};

fs::path bench_folder() {
  return zdz::test_support::run_folder("zdz-store-bench", "ZDZ_STORE_BENCH_DIR");
}

fs::path fresh_folder(const std::string& name) { return zdz::test_support::fresh_folder(bench_folder(), name); }

Json make_row(std::size_t i, std::int64_t phase) {
  Json row = Json::object();
  row["game_session_id"] = "show-1";
  row["id"] = "row-" + std::to_string(i);
  row["name"] = "Row number " + std::to_string(i);
  row["phase"] = phase;
  return row;
}

// A class of `count` rows on disk and loaded into a new flat store.
zdz::store::StorePtr store_with_class(const fs::path& dir, const std::string& entity, std::size_t count) {
  Json rows = Json::array();
  for (std::size_t i = 0; i < count; ++i) rows.push_back(make_row(i, 0));
  auto written = zdz::store::write_staged_verified(zdz::files::real_file_ops(), dir / (entity + ".json"),
                                                   zdz::json::write_canonical(rows));
  if (!written) std::abort();
  auto store = zdz::store::new_flat_store(dir);
  if (!zdz::store::entity_all_rows_snapshot(*store, entity)) std::abort();
  return store;
}

void must(bool ok) {
  if (!ok) std::abort();
}

// The floor: the bare durable replace of `bytes`, with plain system calls.
void bare_durable_write(const fs::path& dir, const std::string& bytes) {
  const fs::path temp = dir / "floor.json.tmp";
  const fs::path target = dir / "floor.json";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  must(fd >= 0);
  must(::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
  must(::fsync(fd) == 0);
  must(::close(fd) == 0);
  std::string back(bytes.size(), '\0');
  fd = ::open(temp.c_str(), O_RDONLY | O_CLOEXEC);
  must(fd >= 0);
  must(::read(fd, back.data(), back.size()) == static_cast<ssize_t>(back.size()));
  must(::close(fd) == 0);
  must(back == bytes);
  must(::rename(temp.c_str(), target.c_str()) == 0);
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  must(dfd >= 0);
  must(::fsync(dfd) == 0);
  must(::close(dfd) == 0);
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_DurablePutVsFloor(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const fs::path dir = fresh_folder("durable-" + std::to_string(count));
  auto store = store_with_class(dir, "Player", count);
  NullSink sink;
  double ours = 0, floor = 0;
  std::int64_t round = 0;
  for (auto _ : state) {
    ++round;
    zdz::store::PutRecords put;
    put.records.push_back(make_row(static_cast<std::size_t>(round) % count, round));
    const auto t0 = Clock::now();
    auto r = zdz::store::apply_entity_mutation(*store, "Player", std::move(put), true, std::nullopt, sink);
    const auto t1 = Clock::now();
    must(r && r->durable);
    // The floor writes exactly the bytes the put wrote.
    auto bytes = zdz::store::serialize_entity_rows(zdz::store::entity_all_rows_snapshot(*store, "Player")->rows);
    const auto t2 = Clock::now();
    bare_durable_write(dir, *bytes);
    const auto t3 = Clock::now();
    ours += seconds(t1 - t0);
    floor += seconds(t3 - t2);
  }
  state.counters["put_ms"] = benchmark::Counter(ours * 1000 / static_cast<double>(state.iterations()));
  state.counters["floor_ms"] = benchmark::Counter(floor * 1000 / static_cast<double>(state.iterations()));
  state.counters["ratio_to_floor"] = ours / floor;
}
BENCHMARK(BM_DurablePutVsFloor)->Arg(100)->Arg(1000)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);

// One pending put's time at `count` rows, averaged over `rounds`.
double pending_put_seconds(std::size_t count, int rounds) {
  const fs::path dir = fresh_folder("pending-" + std::to_string(count));
  auto store = store_with_class(dir, "RoundState", count);
  {
    auto lock = zdz::store::lock_writer(*store);
    must(lock.has_value());
    (*lock)->live_show = "show-1";
  }
  NullSink sink;
  const auto t0 = Clock::now();
  for (int round = 1; round <= rounds; ++round) {
    zdz::store::PutRecords put;
    put.records.push_back(make_row(static_cast<std::size_t>(round) % count, round));
    auto r = zdz::store::apply_entity_mutation(*store, "RoundState", std::move(put), false, std::nullopt, sink);
    must(r && !r->durable);
  }
  return seconds(Clock::now() - t0) / rounds;
}

void BM_PendingPut(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  double total = 0;
  for (auto _ : state) total += pending_put_seconds(count, 50);
  state.counters["put_us"] = benchmark::Counter(total * 1e6 / static_cast<double>(state.iterations()));
  state.counters["us_per_1000_rows"] =
      benchmark::Counter(total * 1e9 / static_cast<double>(count) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_PendingPut)->Arg(100)->Arg(1000)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);

// How the pending put's cost grows with the class, measured at every size in one run:
// (time at 10,000 rows / time at 100 rows) / (10,000 / 100). At most 1: no faster
// than the class size.
void BM_PendingPutGrowth(benchmark::State& state) {
  double small = 0, large = 0;
  for (auto _ : state) {
    small += pending_put_seconds(100, 200);
    large += pending_put_seconds(10000, 20);
  }
  state.counters["growth_vs_size"] = (large / small) / (10000.0 / 100.0);
}
BENCHMARK(BM_PendingPutGrowth)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
