// Speed of the entity store against a bare durable write of the same bytes, in the
// same run, in wall time and in the thread's CPU time (on a shared machine the fsync
// time varies tenfold and hides the CPU cost; the CPU figure is the one that proves a
// goal):
//  - a durable put of one row of ~200 bytes into a class of 100 to 100,000 rows,
//    against the floor: write a temporary file, fsync it, rename it over the target
//    and fsync the folder (goal: ratio at most 1.3);
//  - a pending put (a change of a live-state field while its show is live, left for
//    the writer pass): its CPU time flat in the class size (goal: 100,000 rows at
//    most 2 times 100 rows);
//  - the canonical writer on rows like the store's, against memcpy of the same bytes
//    (goal: at least 1,000 MB/s);
//  - 1,000 one-row durable puts sent at once through an ordered lane, against one
//    durable put of the same 1,000 rows (goal: at most 3);
//  - the anonymous resident memory a class of 10,000 rows of ~200 bytes adds once
//    loaded and put to, against the size of its JSON (goal: at most 4).
// ZDZ_STORE_BENCH_DIR names the folder to work in (default: a new temporary folder).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_summary.hpp"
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

fs::path bench_folder() { return zdz::test_support::run_folder("zdz-store-bench", "ZDZ_STORE_BENCH_DIR"); }

fs::path fresh_folder(const std::string& name) {
  return zdz::test_support::fresh_folder(bench_folder(), name);
}

Json make_row(std::size_t i, std::int64_t phase) {
  Json row = Json::object();
  row["game_session_id"] = "show-1";
  row["id"] = "row-" + std::to_string(i);
  row["name"] = "Row number " + std::to_string(i);
  row["notes"] = "A producer's note on this row, \"quoted\" once, long enough for a real row: caf\u00e9";
  row["phase"] = phase;
  row["score"] = static_cast<double>(i) / 8.0;
  row["updated_date"] = "2026-12-26T20:00:00.000Z";
  return row;
}

// A live-state class: every field of it may wait for the writer pass while its show
// is live.
zdz::store::EntityClassRules bench_rules() {
  zdz::store::EntityClassRules rules;
  zdz::store::EntityClassRule round_state;
  round_state.live = zdz::store::LiveFields::all;
  rules.classes.emplace("RoundState", round_state);
  return rules;
}

// A class of `count` rows on disk and loaded into a new flat store.
zdz::store::StorePtr store_with_class(const fs::path& dir, const std::string& entity, std::size_t count) {
  Json rows = Json::array();
  for (std::size_t i = 0; i < count; ++i) rows.push_back(make_row(i, 0));
  auto written = zdz::store::write_staged_verified(zdz::files::real_file_ops(), dir / (entity + ".json"),
                                                   zdz::json::write_canonical(rows));
  if (!written) std::abort();
  auto store = zdz::store::new_flat_store(dir, {}, bench_rules());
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
  must(::rename(temp.c_str(), target.c_str()) == 0);
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  must(dfd >= 0);
  must(::fsync(dfd) == 0);
  must(::close(dfd) == 0);
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_DurablePutVsFloor(benchmark::State& state) {
  using zdz::bench::add_time;
  const auto count = static_cast<std::size_t>(state.range(0));
  const fs::path dir = fresh_folder("durable-" + std::to_string(count));
  auto store = store_with_class(dir, "Player", count);
  NullSink sink;
  zdz::bench::Times ours, floor;
  std::int64_t round = 0;
  // The first save after a load writes what the class keeps for the next ones, and
  // rotates the backups (once a minute): the steady saves are what is measured.
  {
    zdz::store::PutRecords put;
    put.records.push_back(make_row(0, -1));
    must(zdz::store::apply_entity_mutation(*store, "Player", std::move(put), true, std::nullopt, sink)
             .has_value());
  }
  for (auto _ : state) {
    ++round;
    zdz::store::PutRecords put;
    put.records.push_back(make_row(static_cast<std::size_t>(round) % count, round));
    auto r = add_time(ours, [&] {
      return zdz::store::apply_entity_mutation(*store, "Player", std::move(put), true, std::nullopt, sink);
    });
    must(r && r->durable);
    // The floor writes exactly the bytes the put wrote.
    auto bytes =
        zdz::store::serialize_entity_rows(zdz::store::entity_all_rows_snapshot(*store, "Player")->rows);
    add_time(floor, [&] { bare_durable_write(dir, *bytes); });
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["put_ms"] = benchmark::Counter(ours.wall * 1000 / n);
  state.counters["floor_ms"] = benchmark::Counter(floor.wall * 1000 / n);
  state.counters["put_cpu_ms"] = benchmark::Counter(ours.cpu * 1000 / n);
  state.counters["floor_cpu_ms"] = benchmark::Counter(floor.cpu * 1000 / n);
  zdz::bench::report_against_floor(state, "flat durable put, " + std::to_string(count) + " rows", ours, floor,
                                   1.3);
}
BENCHMARK(BM_DurablePutVsFloor)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DurablePutVsFloor)->Arg(100000)->Iterations(6)->UseRealTime()->Unit(benchmark::kMillisecond);

// One pending put's CPU time at `count` rows, averaged over `rounds`.
double pending_put_cpu_seconds(std::size_t count, int rounds) {
  const fs::path dir = fresh_folder("pending-" + std::to_string(count));
  auto store = store_with_class(dir, "RoundState", count);
  {
    auto lock = zdz::store::lock_writer(*store);
    must(lock.has_value());
    (*lock)->live_show = "show-1";
  }
  NullSink sink;
  // The first put builds what the class keeps for the next ones.
  auto put_one = [&](int round) {
    zdz::store::PutRecords put;
    put.records.push_back(make_row(static_cast<std::size_t>(round) % count, round));
    auto r =
        zdz::store::apply_entity_mutation(*store, "RoundState", std::move(put), false, std::nullopt, sink);
    must(r && !r->durable);
  };
  put_one(0);
  zdz::bench::Times took;
  zdz::bench::add_time(took, [&] {
    for (int round = 1; round <= rounds; ++round) put_one(round);
  });
  return took.cpu / rounds;
}

void BM_PendingPut(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  double total = 0;
  for (auto _ : state) total += pending_put_cpu_seconds(count, 200);
  state.counters["put_cpu_us"] = benchmark::Counter(total * 1e6 / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_PendingPut)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Iterations(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The pending put at 100,000 rows against 100 rows, both in one run: flat means 1.
void BM_PendingPutFlat(benchmark::State& state) {
  double small = 0, large = 0;
  for (auto _ : state) {
    small += pending_put_cpu_seconds(100, 500);
    large += pending_put_cpu_seconds(100000, 500);
  }
  state.counters["ratio_100000_to_100"] = large / small;
  zdz::bench::record_goal("pending put CPU, 100,000 rows / 100 rows", large / small, 2);
}
BENCHMARK(BM_PendingPutFlat)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

// The canonical writer over 10,000 store rows, against memcpy of the bytes it writes.
void BM_CanonicalWriter(benchmark::State& state) {
  Json rows = Json::array();
  for (std::size_t i = 0; i < 10000; ++i) rows.push_back(make_row(i, static_cast<std::int64_t>(i)));
  const std::string bytes = zdz::json::write_canonical(rows);
  std::string copy(bytes.size(), '\0');
  double ours = 0, floor = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto written = zdz::json::write_canonical(rows);
    auto t1 = Clock::now();
    benchmark::DoNotOptimize(written.data());
    std::memcpy(copy.data(), bytes.data(), bytes.size());
    benchmark::DoNotOptimize(copy.data());
    auto t2 = Clock::now();
    ours += seconds(t1 - t0);
    floor += seconds(t2 - t1);
  }
  const double n = static_cast<double>(state.iterations());
  const double mb_per_s = static_cast<double>(bytes.size()) * n / ours / 1e6;
  state.counters["MB_per_s"] = mb_per_s;
  state.counters["ratio_to_memcpy"] = ours / floor;
  zdz::bench::record_goal("canonical writer, MB/s", mb_per_s, 1000, true);
}
BENCHMARK(BM_CanonicalWriter)->UseRealTime()->Unit(benchmark::kMillisecond);

// A flat class of 10,000 rows loaded into a store and put to once (so the store keeps
// what its puts keep), against the JSON size of the rows.
void BM_MemoryOfLoadedRows(benchmark::State& state) {
  constexpr std::size_t kRows = 10000;
  double ratio = 0;
  for (auto _ : state) {
    const fs::path dir = fresh_folder("memory");
    Json rows = Json::array();
    for (std::size_t i = 0; i < kRows; ++i) rows.push_back(make_row(i, 0));
    const std::string bytes = zdz::json::write_canonical(rows);
    rows = Json();
    auto written = zdz::store::write_staged_verified(zdz::files::real_file_ops(), dir / "Team.json", bytes);
    must(written.has_value());
    const double before = zdz::bench::anonymous_resident_bytes();
    auto store = zdz::store::new_flat_store(dir, {}, bench_rules());
    {
      NullSink sink;
      zdz::store::PutRecords put;
      put.records.push_back(make_row(1, 1));
      must(zdz::store::apply_entity_mutation(*store, "Team", std::move(put), false, std::nullopt, sink)
               .has_value());
    }
    const double after = zdz::bench::anonymous_resident_bytes();
    ratio = (after - before) / static_cast<double>(bytes.size());
    state.counters["json_kb"] = static_cast<double>(bytes.size()) / 1024;
    state.counters["added_kb"] = (after - before) / 1024;
    // What the rows' tree alone takes: the part of the figure the store cannot shrink.
    const double tree_before = zdz::bench::anonymous_resident_bytes();
    auto tree = zdz::json::parse(bytes);
    must(tree.has_value());
    state.counters["tree_ratio_to_json"] =
        (zdz::bench::anonymous_resident_bytes() - tree_before) / static_cast<double>(bytes.size());
  }
  state.counters["ratio_to_json"] = ratio;
  zdz::bench::record_goal("memory of 10,000 loaded rows / their JSON size", ratio, 4);
}
BENCHMARK(BM_MemoryOfLoadedRows)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// 10,000 small puts sent at once against the same puts sent one at a time: the added
// anonymous resident memory of each on a fresh store, right after the puts and once
// freed memory is handed back. The program's blocking pool runs a burst of page
// commands on up to 64 threads; the burst here goes through as many, with the
// allocator's arenas limited as the program limits them at start.
struct BurstMemory {
  double right_after = 0;
  double settled = 0;
};

BurstMemory resident_after_puts(std::size_t threads) {
  constexpr std::size_t kPuts = 10000;
  const fs::path dir = fresh_folder("burst-" + std::to_string(threads));
  const double before = zdz::bench::anonymous_resident_bytes();
  BurstMemory out;
  auto store = store_with_class(dir, "RoundState", 100);
  {
    auto lock = zdz::store::lock_writer(*store);
    must(lock.has_value());
    (*lock)->live_show = "show-1";
  }
  NullSink sink;
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < kPuts;) {
      zdz::store::PutRecords put;
      put.records.push_back(make_row(i, static_cast<std::int64_t>(i)));
      must(zdz::store::apply_entity_mutation(*store, "RoundState", std::move(put), false, std::nullopt, sink)
               .has_value());
    }
  };
  std::vector<std::thread> pool;
  for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
  out.right_after = zdz::bench::anonymous_resident_bytes(false) - before;
  out.settled = zdz::bench::anonymous_resident_bytes() - before;
  return out;
}

void BM_PipelinedPutsMemory(benchmark::State& state) {
  BurstMemory one, burst;
  for (auto _ : state) {
    one = resident_after_puts(1);
    burst = resident_after_puts(64);
  }
  state.counters["one_at_a_time_kb"] = one.right_after / 1024;
  state.counters["at_once_kb"] = burst.right_after / 1024;
  state.counters["one_at_a_time_settled_kb"] = one.settled / 1024;
  state.counters["at_once_settled_kb"] = burst.settled / 1024;
  zdz::bench::record_goal("10,000 puts at once / one at a time: resident memory",
                          burst.right_after / one.right_after, 1.5);
  zdz::bench::record_goal("10,000 puts at once / one at a time: memory once settled",
                          burst.settled / one.settled, 1.5);
}
BENCHMARK(BM_PipelinedPutsMemory)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// 1,000 one-row durable puts sent at once through an ordered lane, as the page
// commands go, against one durable put of the same 1,000 rows, in wall time on fresh
// stores of the same class. Each put's job queues its write and ends, handing its answer
// on; the writes queued while a save runs go into the next save, and each is answered
// in the order sent, with the revision of its place, once its save is durable.
double pipelined_puts_seconds(std::size_t puts) {
  const fs::path dir = fresh_folder("pipelined-" + std::to_string(puts));
  auto store = store_with_class(dir, "Player", 1);
  auto sink = std::make_shared<NullSink>();
  std::atomic<std::size_t> answered{0};
  std::atomic<bool> all_ok{true};
  std::mutex done_mutex;
  std::condition_variable done;
  zdz::runtime::Runtime runtime;
  zdz::runtime::OrderedLane lane;
  std::vector<zdz::runtime::OrderedLane::Place> places;
  places.reserve(puts);
  for (std::size_t i = 0; i < puts; ++i) places.push_back(lane.take());
  const auto t0 = Clock::now();
  for (std::size_t i = 0; i < puts; ++i) {
    places[i].run(runtime, [&, i] {
      zdz::store::PutRecords put;
      put.records.push_back(make_row(i, static_cast<std::int64_t>(i)));
      auto token =
          std::make_shared<zdz::runtime::OrderedLane::LaterAnswer>(zdz::runtime::OrderedLane::answer_later());
      zdz::store::queue_entity_mutation(store, runtime, "Player", std::move(put), true, std::nullopt, sink,
                                        [&, i, token](zdz::Result<zdz::store::MutationResult> r) {
                                          if (!r || !r->durable || r->revision != i + 1) all_ok = false;
                                          // As the commands answer: each put's reply after the ones sent
                                          // before it.
                                          token->answer([&, i] {
                                            std::lock_guard<std::mutex> g(done_mutex);
                                            if (answered != i) all_ok = false;
                                            if (++answered == puts) done.notify_all();
                                          });
                                        });
    });
  }
  {
    std::unique_lock<std::mutex> g(done_mutex);
    done.wait(g, [&] { return answered == puts; });
  }
  const double elapsed = seconds(Clock::now() - t0);
  must(all_ok);
  // The last value of every row won, in the order the puts were sent.
  auto rows = zdz::store::entity_all_rows_snapshot(*store, "Player");
  must(rows && rows->rows.size() == puts && rows->revision == puts);
  return elapsed;
}

double one_put_seconds(std::size_t count) {
  const fs::path dir = fresh_folder("one-put-" + std::to_string(count));
  auto store = store_with_class(dir, "Player", 1);
  NullSink sink;
  zdz::store::PutRecords put;
  for (std::size_t i = 0; i < count; ++i) put.records.push_back(make_row(i, static_cast<std::int64_t>(i)));
  const auto t0 = Clock::now();
  auto r = zdz::store::apply_entity_mutation(*store, "Player", std::move(put), true, std::nullopt, sink);
  const double elapsed = seconds(Clock::now() - t0);
  must(r && r->durable);
  return elapsed;
}

void BM_PipelinedDurablePuts(benchmark::State& state) {
  double pipelined = 0, one = 0;
  for (auto _ : state) {
    pipelined += pipelined_puts_seconds(1000);
    one += one_put_seconds(1000);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["pipelined_ms"] = pipelined * 1000 / n;
  state.counters["one_put_ms"] = one * 1000 / n;
  state.counters["ratio_to_one_put"] = pipelined / one;
  zdz::bench::record_goal("1,000 pipelined durable puts / one put of 1,000 rows", pipelined / one, 3);
}
BENCHMARK(BM_PipelinedDurablePuts)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

// Every run folder is new (the classes of 100,000 rows alone leave hundreds of MB).
ZDZ_BENCH_MAIN_WITH_GOALS([] {
  std::error_code ignored;
  fs::remove_all(bench_folder(), ignored);
})
