// Speed of the partitioned layout, measured against itself and a floor in the same run:
//  - saving one changed row of one show in a library of 1, 10 and 100 shows (the same
//    rows per show): the partition files written stay constant as the library grows,
//    the index file and the per-row walk grow with it (goal: 100-show / 1-show time
//    ratio at most 1.5 on a file system where fsync dominates); bytes written per save;
//  - one such save at 1 to 1,000 shows against the floor of writing the same partition
//    file and index file durably, in wall and CPU time (goal: at most 1.3);
//  - a durable put of one new row into a class of 100, 1,000 and 10,000 rows over 100
//    shows, and a durable delete of one row of such a class, in CPU and wall time beside
//    the floor of writing its partition file and the index file (goal: the CPU at 10,000
//    rows at most 1.3 times the CPU at 100, beyond the floor's own growth; medians of
//    rounds after a warm-up), with the index file's size each such save rewrites;
//  - the migration of a 10,000-row flat store over 100 shows, against bare durable
//    writes of the same files one after another (goal: at most 2).
// ZDZ_STORE_BENCH_DIR names the folder to work in (default: a new temporary folder).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "bench_summary.hpp"
#include "core/file_ops_forwarding.hpp"
#include "store/partition_store.hpp"
#include "store/split_stage.hpp"
#include "store/store.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using zdz::Json;
namespace store = zdz::store;
using zdz::store::EntityScope;

constexpr std::size_t kRowsPerShow = 50;

void must(bool ok) {
  if (!ok) std::abort();
}

fs::path bench_folder() {
  return zdz::test_support::run_folder("zdz-partition-bench", "ZDZ_STORE_BENCH_DIR");
}

fs::path fresh_folder(const std::string& name) {
  return zdz::test_support::fresh_folder(bench_folder(), name);
}

// Counts what goes to the disk: bytes written and new partition files.
class CountingFileOps final : public zdz::files::ForwardingFileOps {
 public:
  CountingFileOps() : ForwardingFileOps(zdz::files::real_file_ops()) {}
  zdz::files::IoResult<std::size_t> write(int fd, const void* data, std::size_t size) override {
    auto written = ForwardingFileOps::write(fd, data, size);
    if (written) bytes += *written;
    return written;
  }
  zdz::files::IoResult<int> open(const fs::path& path, int flags, mode_t mode = 0644) override {
    if ((flags & O_EXCL) && path.extension() == ".json" && path.parent_path().filename() != "index")
      ++partition_files;
    return ForwardingFileOps::open(path, flags, mode);
  }
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint64_t> partition_files{0};
};

std::string show_id(std::size_t show) { return "show-" + std::to_string(show); }

Json team_row(std::size_t show, std::size_t i, std::int64_t score) {
  Json row = Json::object();
  row["game_session_id"] = show_id(show);
  row["id"] = show_id(show) + "-team-" + std::to_string(i);
  row["name"] = "Team number " + std::to_string(i);
  row["score"] = score;
  return row;
}

struct Library {
  fs::path root;
  Json rows = Json::array();
  store::KnownIds shows;
  store::PartitionState state;
};

// A partitioned Team class of `shows` shows with the same rows each, saved and read back.
Library make_library(std::size_t shows, const store::StoreEnv& env) {
  Library lib;
  lib.root = fresh_folder("library-" + std::to_string(shows));
  auto ids = std::make_shared<std::set<std::string>>();
  for (std::size_t s = 0; s < shows; ++s) {
    ids->insert(show_id(s));
    for (std::size_t i = 0; i < kRowsPerShow; ++i) lib.rows.push_back(team_row(s, i, 0));
  }
  lib.shows = ids;
  auto loaded = store::read_partitioned_entity(env, lib.root, "Team", EntityScope::game_session);
  must(loaded.has_value());
  std::set<std::string> all;
  for (const auto& row : lib.rows) all.insert(row["id"].get<std::string>());
  must(store::save_partitioned_entity(env, loaded->state, lib.rows, all, lib.shows).has_value());
  auto again = store::read_partitioned_entity(env, lib.root, "Team", EntityScope::game_session);
  must(again.has_value());
  lib.state = std::move(again->state);
  // The first save after a load re-assigns every row; do it once so the measured saves
  // are the steady, incremental ones.
  must(store::save_partitioned_entity(env, lib.state, lib.rows, {}, lib.shows).has_value());
  return lib;
}

// One save of one changed row of show 0; seconds.
double save_one_row(Library& lib, const store::StoreEnv& env, std::int64_t round) {
  const std::size_t i = static_cast<std::size_t>(round) % kRowsPerShow;
  lib.rows[i] = team_row(0, i, round);
  const std::set<std::string> changed{lib.rows[i]["id"].get<std::string>()};
  // What the writer passes along from its row index.
  const store::ChangedRowPlaces places{{*changed.begin(), i}};
  const auto t0 = Clock::now();
  must(store::save_partitioned_entity(env, lib.state, lib.rows, changed, lib.shows, &places).has_value());
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void BM_SaveOneRowOfOneShow(benchmark::State& state) {
  const auto shows = static_cast<std::size_t>(state.range(0));
  CountingFileOps counting;
  store::StoreEnv env;
  env.files = &counting;
  Library lib = make_library(shows, env);
  counting.bytes = 0;
  counting.partition_files = 0;
  double total = 0;
  std::int64_t round = 0;
  for (auto _ : state) total += save_one_row(lib, env, ++round);
  const auto n = static_cast<double>(state.iterations());
  state.counters["save_ms"] = benchmark::Counter(total * 1000 / n);
  state.counters["bytes_per_save"] = benchmark::Counter(static_cast<double>(counting.bytes.load()) / n);
  state.counters["partition_files_per_save"] =
      benchmark::Counter(static_cast<double>(counting.partition_files.load()) / n);
}
BENCHMARK(BM_SaveOneRowOfOneShow)->Arg(1)->Arg(10)->Arg(100)->UseRealTime()->Unit(benchmark::kMillisecond);

// Both sizes in one run: (time per save at 100 shows) / (time per save at 1 show).
void BM_SaveGrowth100To1(benchmark::State& state) {
  store::StoreEnv env;
  Library one = make_library(1, env);
  Library hundred = make_library(100, env);
  double small = 0, large = 0;
  std::int64_t round = 0;
  for (auto _ : state) {
    for (int k = 0; k < 10; ++k) {
      ++round;
      small += save_one_row(one, env, round);
      large += save_one_row(hundred, env, round);
    }
  }
  state.counters["ratio_100_to_1"] = large / small;
}
BENCHMARK(BM_SaveGrowth100To1)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

// The floor: the bare durable write of `bytes` (temporary file, fsync, rename, folder fsync).
void bare_durable_write(const fs::path& dir, const std::string& bytes) {
  const fs::path temp = dir / "floor.json.tmp";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  must(fd >= 0);
  must(::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
  must(::fsync(fd) == 0);
  must(::close(fd) == 0);
  must(::rename(temp.c_str(), (dir / "floor.json").c_str()) == 0);
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  must(dfd >= 0);
  must(::fsync(dfd) == 0);
  must(::close(dfd) == 0);
}

// Notes the size of every file the migration makes durable (each file it syncs), in
// order, so the floor can write the same files.
class DurableFilesOps final : public zdz::files::ForwardingFileOps {
 public:
  DurableFilesOps() : ForwardingFileOps(zdz::files::real_file_ops()) {}
  zdz::files::IoResult<int> open(const fs::path& path, int flags, mode_t mode = 0644) override {
    auto fd = ForwardingFileOps::open(path, flags, mode);
    if (fd && (flags & O_CREAT) && !(flags & O_DIRECTORY)) written_[*fd] = 0;
    return fd;
  }
  zdz::files::IoResult<std::size_t> write(int fd, const void* data, std::size_t size) override {
    auto written = ForwardingFileOps::write(fd, data, size);
    if (written)
      if (auto it = written_.find(fd); it != written_.end()) it->second += *written;
    return written;
  }
  zdz::files::IoResult<void> fsync(int fd) override {
    if (auto it = written_.find(fd); it != written_.end()) sizes.push_back(it->second);
    return ForwardingFileOps::fsync(fd);
  }
  zdz::files::IoResult<void> close(int fd) override {
    written_.erase(fd);
    return ForwardingFileOps::close(fd);
  }
  zdz::files::IoResult<void> mkdir(const fs::path& path, mode_t mode = 0755) override {
    auto made = ForwardingFileOps::mkdir(path, mode);
    if (made) folders.push_back(path);
    return made;
  }
  std::vector<std::size_t> sizes;
  std::vector<fs::path> folders;  // every folder made, in order

 private:
  std::map<int, std::size_t> written_;
};

// A flat store of 10,000 Team rows over 100 shows, migrated, against the floor of
// writing the same files durably one after another (each through a temporary file,
// fsync, rename and folder fsync); and against a second floor that also makes the
// folders the migration makes (the layout puts each show's files in a folder of its
// own, twice: staged, then active), each parent synced once, before the files.
// On ext4 a new folder costs about as much CPU as a durable file.
void BM_Migrate10000RowFlatStore(benchmark::State& state) {
  using zdz::bench::add_time;
  const std::map<std::string, store::EntityScope> scopes{{"GameSession", EntityScope::global},
                                                         {"Team", EntityScope::game_session}};
  zdz::bench::Times ours, floor, folders_floor;
  double files = 0, folders = 0;
  int attempt = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path data = fresh_folder("migrate-" + std::to_string(++attempt));
    fs::create_directories(data / "local-first");
    const fs::path floor_dir = data / "floor";
    fs::create_directories(floor_dir);
    Json sessions = Json::array();
    Json teams = Json::array();
    for (std::size_t s = 0; s < 100; ++s) {
      Json session = Json::object();
      session["id"] = show_id(s);
      sessions.push_back(session);
      for (std::size_t i = 0; i < 100; ++i) teams.push_back(team_row(s, i, 0));
    }
    zdz::test_support::put(data / "local-first" / "GameSession.json", zdz::json::write_canonical(sessions));
    zdz::test_support::put(data / "local-first" / "Team.json", zdz::json::write_canonical(teams));
    DurableFilesOps recording;
    store::StoreEnv env;
    env.files = &recording;
    state.ResumeTiming();
    add_time(ours, [&] { must(store::split_flat_store(env, data / "local-first", scopes).has_value()); });
    add_time(floor, [&] {
      for (std::size_t size : recording.sizes) bare_durable_write(floor_dir, std::string(size, 'x'));
    });
    add_time(folders_floor, [&] {
      const fs::path folders_dir = data / "floor-folders";
      fs::create_directories(folders_dir);
      std::set<fs::path> parents;
      for (const auto& made : recording.folders) {
        const fs::path at = folders_dir / made.lexically_relative(data);
        must(::mkdir(at.c_str(), 0755) == 0 || errno == EEXIST);
        parents.insert(at.parent_path());
      }
      // Each parent synced once, as the least that makes the new names last.
      for (const auto& parent : parents) {
        int dfd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        must(dfd >= 0 && ::fsync(dfd) == 0 && ::close(dfd) == 0);
      }
      for (std::size_t size : recording.sizes) bare_durable_write(floor_dir, std::string(size, 'x'));
    });
    files += static_cast<double>(recording.sizes.size());
    folders += static_cast<double>(recording.folders.size());
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["migration_ms"] = benchmark::Counter(ours.wall * 1000 / n);
  state.counters["migration_cpu_ms"] = benchmark::Counter(ours.cpu * 1000 / n);
  state.counters["floor_cpu_ms"] = benchmark::Counter(floor.cpu * 1000 / n);
  state.counters["durable_files"] = benchmark::Counter(files / n);
  state.counters["ratio_to_floor"] = ours.wall / floor.wall;
  state.counters["cpu_ratio_to_floor"] = ours.cpu / floor.cpu;
  zdz::bench::record_goal("migration of 10,000 rows over 100 shows: wall / floor", ours.wall / floor.wall, 2);
  zdz::bench::record_goal("migration of 10,000 rows over 100 shows: CPU / floor", ours.cpu / floor.cpu, 2);
  state.counters["folders_made"] = benchmark::Counter(folders / n);
  state.counters["cpu_ratio_to_folders_floor"] = ours.cpu / folders_floor.cpu;
  zdz::bench::record_goal("migration, 10,000 rows: wall / floor with its folders",
                          ours.wall / folders_floor.wall, 2);
  zdz::bench::record_goal("migration, 10,000 rows: CPU / floor with its folders",
                          ours.cpu / folders_floor.cpu, 2);
}
BENCHMARK(BM_Migrate10000RowFlatStore)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// One save of one changed row against the floor of writing that partition file and the
// index file durably, both in the same run.
void BM_SaveOneRowVsFloor(benchmark::State& state) {
  using zdz::bench::add_time;
  const auto shows = static_cast<std::size_t>(state.range(0));
  store::StoreEnv env;
  Library lib = make_library(shows, env);
  const fs::path floor_dir = fresh_folder("floor-" + std::to_string(shows));
  zdz::bench::Times ours, floor;
  std::int64_t round = 0;
  for (auto _ : state) {
    ++round;
    const std::size_t i = static_cast<std::size_t>(round) % kRowsPerShow;
    lib.rows[i] = team_row(0, i, round);
    const std::set<std::string> changed{lib.rows[i]["id"].get<std::string>()};
    const store::ChangedRowPlaces places{{*changed.begin(), i}};
    add_time(ours, [&] {
      must(store::save_partitioned_entity(env, lib.state, lib.rows, changed, lib.shows, &places).has_value());
    });
    // The partition file the save wrote: show 0's, the first part after the global one.
    const store::Part* part = nullptr;
    for (const auto& p : lib.state.manifest.parts)
      if (p.show_id == show_id(0)) part = &p;
    must(part != nullptr);
    const std::string part_bytes =
        zdz::test_support::slurp(*store::partition_file_path(lib.root, "Team", *part));
    const std::string index_bytes = *lib.state.index_file.last_written;
    add_time(floor, [&] {
      bare_durable_write(floor_dir, part_bytes);
      bare_durable_write(floor_dir, index_bytes);
    });
  }
  state.counters["save_ms"] = benchmark::Counter(ours.wall * 1000 / static_cast<double>(state.iterations()));
  zdz::bench::report_against_floor(state, "partitioned one-row put, " + std::to_string(shows) + " shows",
                                   ours, floor, 1.3);
}
BENCHMARK(BM_SaveOneRowVsFloor)
    ->Arg(1)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Iterations(40)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

class NullSink : public store::EventSink {
 public:
  zdz::Result<void> emit_to_all(std::string_view, const Json&) override { return {}; }
};

// A partitioned store whose Team class holds `rows` rows over 100 known shows.
store::StorePtr store_with_teams(const fs::path& root, std::size_t rows, NullSink& sink) {
  fs::create_directories(root / "global");
  fs::create_directories(root / "index");
  store::EntityClassRules rules;
  store::EntityClassRule sessions;
  sessions.scope = EntityScope::global;
  rules.classes.emplace("GameSession", sessions);
  store::EntityClassRule teams;
  teams.scope = EntityScope::game_session;
  rules.classes.emplace("Team", teams);
  auto store = store::new_partitioned_store(root, std::move(rules), {});
  store::PutRecords shows;
  for (std::size_t s = 0; s < 100; ++s) {
    Json row = Json::object();
    row["id"] = show_id(s);
    shows.records.push_back(row);
  }
  must(store::apply_entity_mutation(*store, "GameSession", std::move(shows), true, std::nullopt, sink)
           .has_value());
  store::PutRecords put;
  for (std::size_t i = 0; i < rows; ++i) put.records.push_back(team_row(i % 100, i, 0));
  must(store::apply_entity_mutation(*store, "Team", std::move(put), true, std::nullopt, sink).has_value());
  return store;
}

// One durable one-row change of a Team class of `rows` rows over 100 shows, as the
// program makes it, round after round: a new row added at the end of the class, or the
// oldest row of a show deleted (near the start of the class, so every later row moves)
// after a new row of that show was put unmeasured, so the class keeps its size. The
// floor of each round writes that show's partition file and the index file durably.
enum class Change { add, remove };

struct ChangeFigures {
  std::vector<double> cpu, wall, floor_cpu, floor_wall;  // one a round
  std::size_t index_bytes = 0;                           // the index file of the last round
};

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  auto mid = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), mid, values.end());
  return *mid;
}

class OneRowChanges {
 public:
  OneRowChanges(std::size_t rows, Change change)
      : rows_(rows),
        change_(change),
        root_(fresh_folder(std::string(change == Change::add ? "adds-" : "deletes-") + std::to_string(rows))),
        floor_dir_(fresh_folder(std::string(change == Change::add ? "adds-floor-" : "deletes-floor-") +
                                std::to_string(rows))),
        store_(store_with_teams(root_, rows, sink_)) {
    for (std::size_t i = 0; i < rows; ++i)
      oldest_[i % 100].push_back(show_id(i % 100) + "-team-" + std::to_string(i));
  }

  // What a round needs before it is measured: for a delete, a new row of its show first,
  // so a show of one row keeps its part.
  void prepare() {
    if (change_ == Change::remove) put_new_row(round_ % 100);
  }

  // One round (prepared); measured into `into` unless it only warms up.
  void measure(ChangeFigures* into) {
    using zdz::bench::add_time;
    const std::size_t show = round_ % 100;
    zdz::bench::Times ours, floor;
    if (change_ == Change::add) {
      add_time(ours, [&] { put_new_row(show); });
    } else {
      store::DeleteRows gone;
      gone.ids.push_back(oldest_[show].front());
      oldest_[show].pop_front();
      add_time(ours, [&] {
        must(store::apply_entity_mutation(*store_, "Team", std::move(gone), true, std::nullopt, sink_)
                 .has_value());
      });
    }
    ++round_;
    if (into) {
      auto loaded = store::read_partitioned_entity({}, root_, "Team", EntityScope::game_session);
      must(loaded.has_value());
      const store::Part* part = nullptr;
      for (const auto& p : loaded->state.manifest.parts)
        if (p.show_id == show_id(show)) part = &p;
      must(part != nullptr);
      const std::string part_bytes =
          zdz::test_support::slurp(*store::partition_file_path(root_, "Team", *part));
      const std::string index_bytes = *loaded->state.index_file.last_written;
      add_time(floor, [&] {
        bare_durable_write(floor_dir_, part_bytes);
        bare_durable_write(floor_dir_, index_bytes);
      });
      into->cpu.push_back(ours.cpu);
      into->wall.push_back(ours.wall);
      into->floor_cpu.push_back(floor.cpu);
      into->floor_wall.push_back(floor.wall);
      into->index_bytes = index_bytes.size();
    }
  }

 private:
  void put_new_row(std::size_t show) {
    store::PutRecords put;
    const std::size_t i = rows_ + next_++;
    put.records.push_back(team_row(show, i, 0));
    // team_row names its row after the show and the number given.
    oldest_[show].push_back(show_id(show) + "-team-" + std::to_string(i));
    must(
        store::apply_entity_mutation(*store_, "Team", std::move(put), true, std::nullopt, sink_).has_value());
  }

  std::size_t rows_;
  Change change_;
  fs::path root_;
  fs::path floor_dir_;
  NullSink sink_;
  store::StorePtr store_;
  std::map<std::size_t, std::deque<std::string>> oldest_;
  std::size_t round_ = 0;
  std::size_t next_ = 0;
};

constexpr int kWarmUpRounds = 20;

ChangeFigures one_row_changes(std::size_t rows, int rounds, Change change) {
  OneRowChanges changes(rows, change);
  ChangeFigures out;
  for (int i = 0; i < kWarmUpRounds + rounds; ++i) {
    changes.prepare();
    changes.measure(i < kWarmUpRounds ? nullptr : &out);
  }
  return out;
}

void one_row_change_at(benchmark::State& state, Change change) {
  const auto rows = static_cast<std::size_t>(state.range(0));
  ChangeFigures figures;
  for (auto _ : state) figures = one_row_changes(rows, 100, change);
  const char* what = change == Change::add ? "add" : "delete";
  state.counters[std::string(what) + "_cpu_ms"] = median(figures.cpu) * 1000;
  state.counters[std::string(what) + "_wall_ms"] = median(figures.wall) * 1000;
  state.counters["cpu_ratio_to_floor"] = median(figures.cpu) / median(figures.floor_cpu);
  state.counters["wall_ratio_to_floor"] = median(figures.wall) / median(figures.floor_wall);
  state.counters["index_kb"] = static_cast<double>(figures.index_bytes) / 1024;
}

// The class sizes a one-row change is measured at, one run each.
void class_sizes(benchmark::internal::Benchmark* b) {
  b->Arg(100)->Arg(1000)->Arg(10000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
}

void BM_OneRowAdd(benchmark::State& state) { one_row_change_at(state, Change::add); }
BENCHMARK(BM_OneRowAdd)->Apply(class_sizes);

void BM_OneRowDelete(benchmark::State& state) { one_row_change_at(state, Change::remove); }
BENCHMARK(BM_OneRowDelete)->Apply(class_sizes);

// The one-row change at 10,000 rows against the same change at 100, both classes changed
// round by round in one run (so both meet the same load of the machine), each after its
// warm-up; both rounds are prepared before either is measured, so neither is measured
// right after its own preparation warmed it; the medians of the rounds, so a stray slow
// round moves nothing: flat means 1.
void one_row_change_flat(benchmark::State& state, Change change) {
  constexpr int kRounds = 300;
  ChangeFigures few, many;
  for (auto _ : state) {
    OneRowChanges small(100, change), large(10000, change);
    for (int i = 0; i < kWarmUpRounds + kRounds; ++i) {
      small.prepare();
      large.prepare();
      small.measure(i < kWarmUpRounds ? nullptr : &few);
      large.measure(i < kWarmUpRounds ? nullptr : &many);
    }
  }
  const std::string what = change == Change::add ? "one-row add" : "one-row delete";
  const double ratio = median(many.cpu) / median(few.cpu);
  const double floor_ratio = median(many.floor_cpu) / median(few.floor_cpu);
  state.counters["cpu_ratio_10000_to_100"] = ratio;
  state.counters["floor_cpu_ratio_10000_to_100"] = floor_ratio;
  state.counters["cpu_ms_100"] = median(few.cpu) * 1000;
  state.counters["cpu_ms_10000"] = median(many.cpu) * 1000;
  state.counters["wall_ms_100"] = median(few.wall) * 1000;
  state.counters["wall_ms_10000"] = median(many.wall) * 1000;
  zdz::bench::record_goal(what + " CPU, 10,000 rows / 100 rows", ratio, 1.3);
  // The index file lists every id of the class twice, so each save rewrites bytes that
  // grow with the class: the floor itself grows by this much. Beyond it, the change's own
  // growth is the goal's ratio over the floor's.
  zdz::bench::record_goal(what + ", floor CPU 10,000 / 100 rows (index file bound)", floor_ratio, 1.3);
  zdz::bench::record_goal(what + " CPU growth beyond the floor's, 10,000 / 100 rows", ratio / floor_ratio,
                          1.3);
  zdz::bench::record_figure(what + " at 10,000 rows: index file rewritten, KB (format bound)",
                            static_cast<double>(many.index_bytes) / 1024);
  zdz::bench::record_figure(what + " at 100 rows: index file rewritten, KB (format bound)",
                            static_cast<double>(few.index_bytes) / 1024);
}

void BM_OneRowAddFlat(benchmark::State& state) { one_row_change_flat(state, Change::add); }
BENCHMARK(BM_OneRowAddFlat)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_OneRowDeleteFlat(benchmark::State& state) { one_row_change_flat(state, Change::remove); }
BENCHMARK(BM_OneRowDeleteFlat)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// A partitioned class of 10,000 rows (200 shows of 50) read with its state, as the
// writer's cache holds it, against the JSON size of the rows.
void BM_MemoryOfLoadedPartitionedRows(benchmark::State& state) {
  store::StoreEnv env;
  double ratio = 0;
  for (auto _ : state) {
    std::size_t json_size = 0;
    fs::path root;
    {
      Library lib = make_library(200, env);
      json_size = zdz::json::write_canonical(lib.rows).size();
      root = lib.root;
    }
    const double before = zdz::bench::anonymous_resident_bytes();
    auto loaded = store::read_partitioned_entity(env, root, "Team", EntityScope::game_session);
    must(loaded.has_value());
    const double after = zdz::bench::anonymous_resident_bytes();
    ratio = (after - before) / static_cast<double>(json_size);
    state.counters["json_kb"] = static_cast<double>(json_size) / 1024;
    state.counters["added_kb"] = (after - before) / 1024;
  }
  state.counters["ratio_to_json"] = ratio;
  zdz::bench::record_goal("memory of 10,000 loaded partitioned rows / their JSON size", ratio, 4);
}
BENCHMARK(BM_MemoryOfLoadedPartitionedRows)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

// Every run folder is new (the classes of 100,000 rows alone leave hundreds of MB).
ZDZ_BENCH_MAIN_WITH_GOALS([] {
  std::error_code ignored;
  fs::remove_all(bench_folder(), ignored);
})
