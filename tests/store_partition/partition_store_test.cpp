// Saving and loading per-show entities: the index file as the commit point, the
// incremental assignment of rows to partitions, the rotation of index backups with the
// generations they keep, the checked reads, and the save outside the writer cache.

#include "store/partition_store.hpp"
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <random>
#include <thread>

#include "core/clock.hpp"
#include "core/crypto.hpp"
#include "partition_test_support.hpp"
#include "store/layout.hpp"
#include "store/messages.hpp"

namespace zdz::store {
namespace {

using ptest::HookFileOps;
using ptest::parse_or_die;
using ptest::put;
using ptest::slurp;
using ptest::TempDir;

KnownIds known(std::set<std::string> ids) {
  return std::make_shared<const std::set<std::string>>(std::move(ids));
}

// Relative paths of every partition file of the store, sorted.
std::vector<std::string> partition_files(const fs::path& root) {
  std::vector<std::string> out;
  for (const char* top : {"global", "shows"}) {
    if (!fs::exists(root / top)) continue;
    for (const auto& e : fs::recursive_directory_iterator(root / top))
      if (e.is_regular_file()) out.push_back(fs::relative(e.path(), root).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

class PartitionStoreTest : public ::testing::Test {
 protected:
  PartitionStoreTest() : clock_(1'700'000'000'000) {
    env_.clock = &clock_;
    env_.files = &files::real_file_ops();
  }

  PartitionState load(const StoreEnv* env = nullptr) {
    auto loaded = read_partitioned_entity(env ? *env : env_, root_.path, "Team", EntityScope::game_session);
    EXPECT_TRUE(loaded) << loaded.error();
    return loaded ? std::move(loaded->state) : PartitionState{};
  }
  Json reload_rows() {
    auto loaded = read_partitioned_entity(env_, root_.path, "Team", EntityScope::game_session);
    EXPECT_TRUE(loaded) << loaded.error();
    return loaded ? loaded->rows : Json();
  }
  Result<void> save(PartitionState& state, std::string_view rows, std::set<std::string> changed,
                    const KnownIds& shows, const StoreEnv* env = nullptr) {
    return save_partitioned_entity(env ? *env : env_, state, parse_or_die(rows), changed, shows);
  }
  fs::path index() const { return index_file_path(root_.path, "Team"); }
  Manifest manifest_on_disk() {
    auto m = load_manifest_file(files::real_file_ops(), index(), "Team");
    EXPECT_TRUE(m) << m.error();
    return m ? *m : Manifest{};
  }

  // The state a save left against a state read afresh from the files it wrote: rows,
  // manifest, index bytes and their kept spans, backups, membership and part places.
  void expect_state_matches_disk(const PartitionState& state, const Json& rows, const std::string& where) {
    auto fresh = read_partitioned_entity(env_, root_.path, "Team", EntityScope::game_session);
    ASSERT_TRUE(fresh) << where << ": " << fresh.error();
    ASSERT_EQ(json::write_canonical(fresh->rows), json::write_canonical(rows)) << where;
    ASSERT_EQ(fresh->state.manifest, state.manifest) << where;
    ASSERT_EQ(slurp(index()), *state.index_file.last_written) << where;
    // The kept backup bytes are what the next rotation writes to .bak.1: they must stay
    // what .bak holds however the index bytes were edited since.
    ASSERT_TRUE(state.index_file.backup_bytes) << where;
    ASSERT_EQ(slurp(index().string() + ".bak"), *state.index_file.backup_bytes) << where;
    std::vector<IndexSpan> spans;
    ASSERT_EQ(*serialize_partition_index(state.manifest, &spans), *state.index_file.last_written) << where;
    if (state.index_spans_valid) {
      ASSERT_EQ(spans.size(), state.index_spans.size()) << where;
      for (std::size_t i = 0; i < spans.size(); ++i) {
        EXPECT_EQ(spans[i].offset, state.index_spans[i].offset) << where;
        EXPECT_EQ(spans[i].size, state.index_spans[i].size) << where;
      }
    }
    ASSERT_EQ(fresh->state.membership, state.membership) << where;
    // Each part's kept places name the rows its file holds, in its order.
    ASSERT_EQ(state.part_positions.size(), state.manifest.parts.size()) << where;
    for (std::size_t p = 0; p < state.manifest.parts.size(); ++p) {
      Json part_rows = Json::array();
      for (std::size_t at : state.part_positions[p]) {
        ASSERT_LT(at, rows.size()) << where;
        part_rows.push_back(rows[at]);
      }
      EXPECT_EQ(slurp(*partition_file_path(root_.path, "Team", state.manifest.parts[p])),
                *serialize_entity_rows(part_rows))
          << where;
    }
  }

  TempDir root_;
  ManualClock clock_;
  StoreEnv env_;
  KnownIds shows_ = known({"A", "B"});
};

constexpr std::string_view kTwoShows =
    R"([{"id":"a1","game_session_id":"A"},{"id":"g1"},{"id":"b1","game_session_id":"B"},{"id":"a2","game_session_id":"A"}])";

TEST_F(PartitionStoreTest, FirstSaveBacksUpTheEmptyManifestThenCommitsThePartitions) {
  PartitionState state = load();
  EXPECT_TRUE(fs::is_directory(root_.path / "index"));
  EXPECT_FALSE(fs::exists(index()));
  ASSERT_TRUE(save(state, kTwoShows, {"a1", "g1", "b1", "a2"}, shows_));

  EXPECT_EQ(slurp(index().string() + ".bak"), *serialize_partition_index(empty_manifest("Team")));
  EXPECT_FALSE(fs::exists(index().string() + ".bak.1"));
  Manifest m = manifest_on_disk();
  ASSERT_EQ(m.parts.size(), 3u);
  EXPECT_EQ(m.parts[0].show_id, std::nullopt);  // global first, then shows by id
  EXPECT_EQ(m.parts[1].show_id, "A");
  EXPECT_EQ(m.parts[1].ids, (std::vector<std::string>{"a1", "a2"}));
  EXPECT_EQ(m.order, (std::vector<std::string>{"a1", "g1", "b1", "a2"}));
  EXPECT_EQ(slurp(*partition_file_path(root_.path, "Team", m.parts[1])),
            R"([{"game_session_id":"A","id":"a1"},{"game_session_id":"A","id":"a2"}])");
  EXPECT_EQ(state.manifest, m);
  EXPECT_EQ(partition_files(root_.path).size(), 3u);
  EXPECT_EQ(reload_rows(), parse_or_die(kTwoShows));
}

TEST_F(PartitionStoreTest, OnlyPartitionsWhoseRowsChangedAreRewritten) {
  PartitionState state = load();
  ASSERT_TRUE(save(state, kTwoShows, {"a1", "g1", "b1", "a2"}, shows_));
  const Manifest first = state.manifest;

  // Reordering rows without other change rewrites only the index file.
  ASSERT_TRUE(save(
      state,
      R"([{"id":"g1"},{"id":"b1","game_session_id":"B"},{"id":"a1","game_session_id":"A"},{"id":"a2","game_session_id":"A"}])",
      {}, shows_));
  EXPECT_EQ(state.manifest.parts, first.parts);
  EXPECT_EQ(state.manifest.order, (std::vector<std::string>{"g1", "b1", "a1", "a2"}));

  // Moving a row from A to B rewrites both, and the replaced files go (nothing retains them).
  ASSERT_TRUE(save(
      state,
      R"([{"id":"g1"},{"id":"b1","game_session_id":"B"},{"id":"a1","game_session_id":"B"},{"id":"a2","game_session_id":"A"}])",
      {"a1"}, shows_));
  EXPECT_EQ(state.manifest.parts[0], first.parts[0]);
  EXPECT_NE(state.manifest.parts[1].generation, first.parts[1].generation);
  EXPECT_NE(state.manifest.parts[2].generation, first.parts[2].generation);
  EXPECT_EQ(state.manifest.parts[2].ids, (std::vector<std::string>{"b1", "a1"}));
  EXPECT_EQ(partition_files(root_.path).size(), 3u);

  // Removing every row of A drops its part and writes no file for it.
  ASSERT_TRUE(save(state,
                   R"([{"id":"g1"},{"id":"b1","game_session_id":"B"},{"id":"a1","game_session_id":"B"}])",
                   {"a2"}, shows_));
  ASSERT_EQ(state.manifest.parts.size(), 2u);
  EXPECT_EQ(state.manifest.parts[1].show_id, "B");
  EXPECT_EQ(partition_files(root_.path).size(), 2u);
  EXPECT_EQ(
      reload_rows(),
      parse_or_die(R"([{"id":"g1"},{"id":"b1","game_session_id":"B"},{"id":"a1","game_session_id":"B"}])"));
  EXPECT_EQ(manifest_on_disk(), state.manifest);
}

TEST_F(PartitionStoreTest, RowsOfUnknownShowsWaitInTheGlobalPartitionUntilTheShowIsKnown) {
  PartitionState state = load();
  constexpr std::string_view rows =
      R"([{"id":"c1","game_session_id":"C"},{"id":"a1","game_session_id":"A"}])";
  ASSERT_TRUE(save(state, rows, {"c1", "a1"}, shows_));
  ASSERT_EQ(state.manifest.parts.size(), 2u);
  EXPECT_EQ(state.manifest.parts[0].show_id, std::nullopt);
  EXPECT_EQ(state.manifest.parts[0].ids, std::vector<std::string>{"c1"});
  const std::string old_global = state.manifest.parts[0].generation;

  // A new known-show set re-assigns every row, even with nothing marked changed.
  ASSERT_TRUE(save(state, rows, {}, known({"A", "B", "C"})));
  ASSERT_EQ(state.manifest.parts.size(), 2u);
  EXPECT_EQ(state.manifest.parts[0].show_id, "A");
  EXPECT_EQ(state.manifest.parts[1].show_id, "C");
  EXPECT_EQ(partition_files(root_.path).size(), 2u);
  EXPECT_FALSE(fs::exists(root_.path / "global" / ("Team." + old_global + ".json")));
  EXPECT_TRUE(fs::exists(root_.path / "shows" / "s-43"));
  EXPECT_EQ(reload_rows(), parse_or_die(rows));
}

TEST_F(PartitionStoreTest, AnIncrementalSaveNeedsEveryUnchangedRowToBeKnown) {
  PartitionState state = load();
  ASSERT_TRUE(save(state, R"([{"id":"a1","game_session_id":"A"}])", {"a1"}, shows_));
  // x1 is neither changed nor committed: its partition cannot be known.
  auto saved =
      save(state, R"([{"id":"a1","game_session_id":"A"},{"id":"x1","game_session_id":"A"}])", {"a1"}, shows_);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), msg::kMissingPartitionMembership);
  EXPECT_EQ(manifest_on_disk().order, std::vector<std::string>{"a1"});

  auto bad = save(state, R"([{"id":"a1","game_session_id":7}])", {"a1"}, shows_);
  EXPECT_EQ(bad.error(), "Invalid show identifier in game_session_id.");
  EXPECT_EQ(save(state, R"([{"name":"no id"}])", {}, shows_).error(), msg::kInvalidPartitionRowId);
}

TEST_F(PartitionStoreTest, BackupsRotateAtMostOnceAMinuteAndKeepTheGenerationsTheyName) {
  PartitionState state = load();
  ASSERT_TRUE(save(state, R"([{"id":"a1","game_session_id":"A","v":1}])", {"a1"}, shows_));
  const std::string gen1 = state.manifest.parts[0].generation;
  const std::string index1 = slurp(index());

  // Within the minute: the index file is replaced, its backups stay.
  ASSERT_TRUE(save(state, R"([{"id":"a1","game_session_id":"A","v":2}])", {"a1"}, shows_));
  const std::string gen2 = state.manifest.parts[0].generation;
  EXPECT_FALSE(fs::exists(root_.path / "shows" / "s-41" / ("Team." + gen1 + ".json")));
  EXPECT_EQ(slurp(index().string() + ".bak"), *serialize_partition_index(empty_manifest("Team")));

  // A minute later the backups rotate first, even when nothing changed: .bak holds the
  // current manifest, so its generation stays through the next two commits.
  clock_.advance(std::chrono::seconds(60));
  const std::string index2 = slurp(index());
  ASSERT_TRUE(save(state, R"([{"id":"a1","game_session_id":"A","v":2}])", {}, shows_));
  EXPECT_EQ(slurp(index().string() + ".bak"), index2);
  EXPECT_EQ(slurp(index().string() + ".bak.1"), *serialize_partition_index(empty_manifest("Team")));
  EXPECT_EQ(state.retained_generations, std::set<std::string>{gen2});

  ASSERT_TRUE(save(state, R"([{"id":"a1","game_session_id":"A","v":3}])", {"a1"}, shows_));
  const std::string gen3 = state.manifest.parts[0].generation;
  EXPECT_TRUE(fs::exists(root_.path / "shows" / "s-41" / ("Team." + gen2 + ".json")));

  clock_.advance(std::chrono::seconds(60));
  ASSERT_TRUE(save(state, R"([{"id":"a1","game_session_id":"A","v":4}])", {"a1"}, shows_));
  EXPECT_TRUE(fs::exists(root_.path / "shows" / "s-41" / ("Team." + gen2 + ".json")));  // now in .bak.1
  EXPECT_TRUE(fs::exists(root_.path / "shows" / "s-41" / ("Team." + gen3 + ".json")));  // now in .bak
  clock_.advance(std::chrono::seconds(60));
  ASSERT_TRUE(commit_partition_index(env_, state));
  EXPECT_FALSE(fs::exists(root_.path / "shows" / "s-41" / ("Team." + gen2 + ".json")));  // fell out
  EXPECT_TRUE(fs::exists(root_.path / "shows" / "s-41" / ("Team." + gen3 + ".json")));
  EXPECT_EQ(partition_files(root_.path).size(), 2u);
  (void)index1;
}

TEST_F(PartitionStoreTest, AFailedIndexReplaceRefusesEveryLaterSaveUntilReadAgain) {
  PartitionState state = load();
  ASSERT_TRUE(save(state, R"([{"id":"a1","game_session_id":"A","v":1}])", {"a1"}, shows_));
  const std::string committed = slurp(index());

  HookFileOps failing([&](std::string_view op, const fs::path& to) -> std::optional<int> {
    if (op == "rename" && to == index()) return EIO;
    return std::nullopt;
  });
  StoreEnv env = env_;
  env.files = &failing;
  auto saved = save(state, R"([{"id":"a1","game_session_id":"A","v":2}])", {"a1"}, shows_, &env);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "Atomic store replacement failed: Input/output error (os error 5)");
  EXPECT_TRUE(state.commit_unconfirmed);
  EXPECT_EQ(slurp(index()), committed);
  EXPECT_EQ(partition_files(root_.path).size(), 2u);  // the new generation stays, unnamed

  for (int i = 0; i < 2; ++i) {
    auto again = save(state, R"([{"id":"a1","game_session_id":"A","v":3}])", {"a1"}, shows_);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), msg::kCommitUnconfirmed);
  }
  EXPECT_EQ(commit_partition_index(env_, state).error(), msg::kCommitUnconfirmed);
  EXPECT_EQ(save_partitions(env_, state, parse_or_die("[]")).error(), msg::kCommitUnconfirmed);

  PartitionState fresh = load();
  EXPECT_EQ(reload_rows(), parse_or_die(R"([{"id":"a1","game_session_id":"A","v":1}])"));
  ASSERT_TRUE(save(fresh, R"([{"id":"a1","game_session_id":"A","v":3}])", {"a1"}, shows_));
  EXPECT_EQ(reload_rows(), parse_or_die(R"([{"id":"a1","game_session_id":"A","v":3}])"));
}

TEST_F(PartitionStoreTest, ASaveKilledBeforeTheIndexReplaceReopensWithTheOldRows) {
  PartitionState state = load();
  ASSERT_TRUE(save(state, kTwoShows, {"a1", "g1", "b1", "a2"}, shows_));
  const auto files_before = partition_files(root_.path);

  ::fflush(nullptr);
  pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    // The child dies the moment the index file's staged replacement is created: every
    // new generation file is already written and synced.
    HookFileOps dying([&](std::string_view op, const fs::path& path) -> std::optional<int> {
      if (op == "open" && path.parent_path() == root_.path / "index" &&
          path.filename().string().starts_with("Team.json.") && path.extension() == ".tmp")
        ::kill(::getpid(), SIGKILL);
      return std::nullopt;
    });
    StoreEnv env = env_;
    env.files = &dying;
    (void)save_partitioned_entity(env, state,
                                  parse_or_die(R"([{"id":"a1","game_session_id":"B"},{"id":"g1"}])"),
                                  {"a1", "b1", "a2"}, shows_);
    ::_exit(3);  // not reached when the hook fired
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child finished the save";
  EXPECT_EQ(WTERMSIG(status), SIGKILL);

  EXPECT_GT(partition_files(root_.path).size(), files_before.size());  // the unnamed generations
  EXPECT_EQ(reload_rows(), parse_or_die(kTwoShows));
  std::map<std::string, EntityScope> scopes{{"Team", EntityScope::game_session}};
  auto library =
      load_partitioned_store(env_, (fs::create_directories(root_.path / "global"), root_.path), scopes);
  ASSERT_TRUE(library) << library.error();
  EXPECT_EQ(library->at("Team"), parse_or_die(kTwoShows));
}

TEST_F(PartitionStoreTest, AReaderOvertakenByACommitReadsTheNewIndexFile) {
  PartitionState writer = load();
  ASSERT_TRUE(save(writer, kTwoShows, {"a1", "g1", "b1", "a2"}, shows_));
  constexpr std::string_view changed =
      R"([{"id":"a1","game_session_id":"A","v":2},{"id":"g1"},{"id":"b1","game_session_id":"B"},{"id":"a2","game_session_id":"A"}])";
  // The reader has the old index file; as it opens a partition, the writer commits and
  // deletes the files it replaced, the one being opened among them.
  for (const char* moment : {"lstat", "open"}) {
    bool fired = false;
    HookFileOps racing([&](std::string_view op, const fs::path& path) -> std::optional<int> {
      if (fired || op != moment || path.extension() != ".json" || path.parent_path().filename() != "s-41")
        return std::nullopt;
      fired = true;
      EXPECT_TRUE(save(writer, std::string(moment) == "lstat" ? changed : kTwoShows, {"a1"}, shows_));
      return std::nullopt;
    });
    StoreEnv env = env_;
    env.files = &racing;
    auto loaded = read_partitioned_entity(env, root_.path, "Team", EntityScope::game_session);
    ASSERT_TRUE(fired) << moment;
    ASSERT_TRUE(loaded) << moment << ": " << loaded.error();
    EXPECT_EQ(loaded->rows, parse_or_die(std::string(moment) == "lstat" ? changed : kTwoShows)) << moment;
    EXPECT_EQ(loaded->state.manifest, writer.manifest) << moment;
  }
}

TEST_F(PartitionStoreTest, AReaderOvertakenAtEveryTryReadsItsLastUnderTheIndexLock) {
  PartitionState writer = load();
  ASSERT_TRUE(save(writer, kTwoShows, {"a1", "g1", "b1", "a2"}, shows_));
  auto rows_at = [](int v) {
    return R"([{"id":"a1","game_session_id":"A","v":)" + std::to_string(v) +
           R"(},{"id":"g1"},{"id":"b1","game_session_id":"B"},{"id":"a2","game_session_id":"A"}])";
  };
  // The writer's lock waits pass on the test's clock, so a refused lock ends at once.
  StoreEnv saving = env_;
  saving.sleep = [this](std::chrono::milliseconds d) { clock_.advance(d); };
  int commits = 0;
  int refused = 0;
  // Every time the reader opens a partition of show A, a save commits a new one and
  // deletes the file being opened, unless the reader holds the index file's lock.
  HookFileOps racing([&](std::string_view op, const fs::path& path) -> std::optional<int> {
    if (op != "lstat" || path.extension() != ".json" || path.parent_path().filename() != "s-41")
      return std::nullopt;
    if (save(writer, rows_at(commits + 1), {"a1"}, shows_, &saving))
      ++commits;
    else
      ++refused;
    return std::nullopt;
  });
  StoreEnv env = env_;
  env.files = &racing;
  auto loaded = read_partitioned_entity(env, root_.path, "Team", EntityScope::game_session);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(commits, 3);
  EXPECT_GE(refused, 1);
  EXPECT_EQ(loaded->rows, parse_or_die(rows_at(3)));
  EXPECT_EQ(loaded->state.manifest, writer.manifest);
}

TEST_F(PartitionStoreTest, ReadingChecksTheIndexFileAndNeverFallsBackToItsBackups) {
  // No index file, no generation: an empty entity.
  auto empty = read_partitioned_entity(env_, root_.path, "Team", EntityScope::game_session);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->rows, Json::array());
  EXPECT_FALSE(empty->state.index_file.last_written);
  EXPECT_EQ(read_partitioned_entity(env_, root_.path, "con", EntityScope::game_session).error(),
            msg::kInvalidPartitionEntity);

  PartitionState state = load();
  ASSERT_TRUE(save(state, kTwoShows, {"a1", "g1", "b1", "a2"}, shows_));
  // A damaged first backup does not stop the load.
  put(index().string() + ".bak", "[{");
  EXPECT_EQ(reload_rows(), parse_or_die(kTwoShows));

  // A damaged index file is an error, whatever the backups hold.
  put(index().string() + ".bak", slurp(index()));
  put(index(), "[{");
  auto damaged = read_partitioned_entity(env_, root_.path, "Team", EntityScope::game_session);
  ASSERT_FALSE(damaged);
  EXPECT_TRUE(damaged.error().starts_with("Saved data " + index().string() + " is unreadable: "))
      << damaged.error();

  // A missing index file beside generation files is refused too.
  fs::remove(index());
  EXPECT_EQ(read_partitioned_entity(env_, root_.path, "Team", EntityScope::game_session).error(),
            msg::kMissingManifestForGenerations);
}

TEST_F(PartitionStoreTest, SavePartitionsRefusesAManifestChangedBehindItsBack) {
  fs::create_directories(root_.path / "global");
  put(root_.path / "global" / "GameSession.json", R"([{"id":"A"}])");
  PartitionState state = load();
  // Outside the writer: rows of shows without a GameSession row stay global.
  ASSERT_TRUE(save_partitions(
      env_, state, parse_or_die(R"([{"id":"a1","game_session_id":"A"},{"id":"b1","game_session_id":"B"}])")));
  ASSERT_EQ(state.manifest.parts.size(), 2u);
  EXPECT_EQ(state.manifest.parts[0].ids, std::vector<std::string>{"b1"});
  EXPECT_EQ(state.manifest.parts[1].show_id, "A");

  PartitionState other = load();
  ASSERT_TRUE(save_partitions(env_, other, parse_or_die(R"([{"id":"a1","game_session_id":"A"}])")));
  const auto files_now = partition_files(root_.path);
  const std::string index_now = slurp(index());
  auto refused = save_partitions(env_, state, parse_or_die(R"([])"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), msg::kManifestChanged);
  EXPECT_EQ(partition_files(root_.path), files_now);
  EXPECT_EQ(slurp(index()), index_now);
}

// A partitioned store folder with GameSession, Team and the active layout naming both.
void seed_library(const StoreEnv& env, const fs::path& root) {
  fs::create_directories(root / "global");
  put(root / "global" / "GameSession.json", R"([{"id":"A"}])");
  auto loaded = read_partitioned_entity(env, root, "Team", EntityScope::game_session);
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_TRUE(save_partitioned_entity(env, loaded->state,
                                      parse_or_die(R"([{"id":"a1","game_session_id":"A"},{"id":"g"}])"),
                                      {"a1", "g"}, known({"A"})));
  ActiveLayout layout;
  layout.backup_folder = "local-first-before-split-0f8fad5b-d9cb-469f-a165-70867728950e";
  layout.initial_entities = {"GameSession", "Team"};
  put(root / "layout.json", *serialize_active_layout(layout));
  put(root / "global" / "GameSession.json.bak", "[]");
  fs::create_directories(root / "global" / ".locks");
}

const std::map<std::string, EntityScope> kLibraryScopes{{"AppSettings", EntityScope::global},
                                                        {"GameSession", EntityScope::global},
                                                        {"Message", EntityScope::game_session},
                                                        {"Team", EntityScope::game_session}};

TEST_F(PartitionStoreTest, WholeStoreLoadGivesEveryEntityWithAFile) {
  seed_library(env_, root_.path);
  auto library = load_partitioned_store(env_, root_.path, kLibraryScopes);
  ASSERT_TRUE(library) << library.error();
  EXPECT_EQ(library->size(), 2u);  // AppSettings and Message have no file
  EXPECT_EQ(library->at("GameSession"), parse_or_die(R"([{"id":"A"}])"));
  EXPECT_EQ(library->at("Team"), parse_or_die(R"([{"id":"a1","game_session_id":"A"},{"id":"g"}])"));
}

TEST_F(PartitionStoreTest, WholeStoreLoadRefusesForeignFilesAndMissingParts) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> spoil;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"stray notes.json", [](const fs::path& r) { put(r / "global" / "notes.json", "[]"); },
       "Unexpected active entity: notes."},
      {"global entity in index", [](const fs::path& r) { put(r / "index" / "AppSettings.json", "[]"); },
       "Unexpected active entity: AppSettings."},
      {"per-show entity in global", [](const fs::path& r) { put(r / "global" / "Message.json", "[]"); },
       "Unexpected active entity: Message."},
      {"folder named like a file",
       [](const fs::path& r) { fs::create_directory(r / "index" / "notes.json"); },
       "Unexpected active entity: notes."},
      {"link named like a file",
       [](const fs::path& r) {
         fs::create_symlink(r / "global" / "GameSession.json", r / "global" / "AppSettings.json");
       },
       "Unexpected active entity: AppSettings."},
      {"global partition of a global class",
       [](const fs::path& r) {
         put(r / "global" / "AppSettings.0f8fad5b-d9cb-469f-a165-70867728950e.json", "[]");
       },
       "Unexpected active entity: AppSettings.0f8fad5b-d9cb-469f-a165-70867728950e."},
      {"name that is not text", [](const fs::path& r) { put(r / "index" / "Te\xffm.json", "[]"); },
       std::string(msg::kInvalidActiveFilename)},
      {"listed entity without file", [](const fs::path& r) { fs::remove(r / "global" / "GameSession.json"); },
       "Saved data GameSession is missing from the active partitioned layout."},
      {"index folder gone", [](const fs::path& r) { fs::remove_all(r / "index"); },
       std::string(msg::kPartitionedDirectoriesMissing)},
      {"layout lists an unknown class",
       [](const fs::path& r) {
         ActiveLayout layout;
         layout.backup_folder = "local-first-before-split-0f8fad5b-d9cb-469f-a165-70867728950e";
         layout.initial_entities = {"Ghost"};
         put(r / "layout.json", *serialize_active_layout(layout));
       },
       std::string(msg::kLayoutReferencesUnknownEntity)},
      {"backups, temporaries and an orphan generation are fine",
       [](const fs::path& r) {
         put(r / "index" / "Team.json.bak.1", "x");
         put(r / "global" / "Team.json.0f8fad5b-d9cb-469f-a165-70867728950e.tmp", "x");
         put(r / "global" / "Team.7c9e6679-7425-40de-944b-e07fc1f90ae7.json", "[]");
       },
       ""},
  };
  for (const auto& c : cases) {
    TempDir root;
    seed_library(env_, root.path);
    c.spoil(root.path);
    auto library = load_partitioned_store(env_, root.path, kLibraryScopes);
    auto texts = load_partitioned_store_texts(env_, root.path, kLibraryScopes);
    if (c.error.empty()) {
      EXPECT_TRUE(library) << c.name << ": " << library.error();
      EXPECT_TRUE(texts) << c.name << ": " << texts.error();
    } else {
      ASSERT_FALSE(library) << c.name;
      EXPECT_EQ(library.error(), c.error) << c.name;
      ASSERT_FALSE(texts) << c.name;
      EXPECT_EQ(texts.error(), c.error) << c.name;
    }
  }
}

// Runs every job on a thread of its own, as a pool lending its threads would.
void run_on_threads(std::vector<std::function<void()>>& jobs) {
  std::vector<std::thread> threads;
  threads.reserve(jobs.size());
  for (auto& job : jobs) threads.emplace_back(job);
  for (auto& thread : threads) thread.join();
}

// The library read as texts against the library read as rows, which is the oracle:
// every store the row read refuses is refused with its very sentence, and every store
// it takes gives each class either as the canonical text of those rows or as the rows
// themselves (the text only where the files are canonical and pass every check).
TEST_F(PartitionStoreTest, TheLibraryReadAsTextsAnswersAsTheReadOfRows) {
  struct RawPart {
    std::optional<std::string> show;
    std::string bytes;
    std::vector<std::string> ids;
    bool true_digest = true;
  };
  struct Case {
    const char* name;
    std::vector<RawPart> parts;
    std::optional<std::vector<std::string>> order;  // else the ids of the parts in turn
    std::string error;                              // none: read, and `as_text` tells how
    bool as_text = false;
    std::string sessions = R"([{"id":"A"}])";
    std::function<std::string(std::string)> index_edit = {};  // of the written index file
  };
  const auto replace = [](std::string from, std::string to) {
    return [from, to](std::string bytes) {
      auto at = bytes.find(from);
      if (at != std::string::npos) bytes.replace(at, from.size(), to);
      return bytes;
    };
  };
  const std::string a1 = R"({"game_session_id":"A","id":"a1","n":1.5})";
  const std::string a2 = R"({"game_session_id":"A","id":"a2","tags":["x",{"k":null}]})";
  const std::string g1 = R"({"id":"g1","text":"line\n\u0001"})";
  // Enough rows for their ids to meet in the table that puts them in order: 300 in a
  // show's part and 300 in the global part, ordered interleaved and backwards.
  RawPart many_a{"A", "[", {}}, many_g{std::nullopt, "[", {}};
  std::vector<std::string> many_order;
  for (int i = 0; i < 300; ++i) {
    for (RawPart* part : {&many_a, &many_g}) {
      const std::string id = (part == &many_a ? "a" : "g") + std::to_string(i);
      if (i) part->bytes += ",";
      part->bytes +=
          part == &many_a ? R"({"game_session_id":"A","id":")" + id + R"("})" : R"({"id":")" + id + R"("})";
      part->ids.push_back(id);
      many_order.insert(many_order.begin(), id);
    }
  }
  many_a.bytes += "]";
  many_g.bytes += "]";
  std::vector<std::string> many_twice = many_order;
  many_twice[17] = many_twice[400];
  const std::vector<Case> cases = {
      {"canonical rows, order across parts",
       {{"A", "[" + a1 + "," + a2 + "]", {"a1", "a2"}}, {std::nullopt, "[" + g1 + "]", {"g1"}}},
       std::vector<std::string>{"a2", "g1", "a1"},
       "",
       true},
      {"many rows, order across parts", {many_a, many_g}, many_order, "", true},
      {"many rows, an order naming one twice",
       {many_a, many_g},
       many_twice,
       std::string(msg::kOrderDuplicateOrUnknown)},
      {"rows of other shows, null and empty show ids in the global part",
       {{std::nullopt,
         R"([{"game_session_id":"B","id":"b1"},{"game_session_id":null,"id":"g2"},)"
         R"({"game_session_id":"","id":"g3"}])",
         {"b1", "g2", "g3"}}},
       std::nullopt,
       "",
       true},
      {"an empty partition", {{"A", "[]", {}}}, std::nullopt, "", true},
      {"white space", {{"A", "[ " + a1 + " ]", {"a1"}}}, std::nullopt, ""},
      {"members out of order", {{"A", R"([{"id":"a1","game_session_id":"A"}])", {"a1"}}}, std::nullopt, ""},
      {"a member given twice",
       {{"A", R"([{"game_session_id":"A","id":"a0","id":"a1"}])", {"a1"}}},
       std::nullopt,
       ""},
      {"numbers the writer spells otherwise",
       {{"A", R"([{"game_session_id":"A","id":"a1","n":1e2,"z":-0}])", {"a1"}}},
       std::nullopt,
       ""},
      {"an id with an escape the writer uses",
       {{"A", R"([{"game_session_id":"A","id":"a\"1"}])", {"a\"1"}}},
       std::nullopt,
       ""},
      {"an id with an escape the writer does not use",
       {{"A", R"([{"game_session_id":"A","id":"a\u0031"}])", {"a1"}}},
       std::nullopt,
       ""},
      {"a show id with an escape",
       {{"A", R"([{"game_session_id":"\u0041","id":"a1"}])", {"a1"}}},
       std::nullopt,
       ""},
      {"sessions not canonical",
       {{"A", "[" + a1 + "]", {"a1"}}},
       std::nullopt,
       "",
       true,
       R"([ {"id":"A"} ])"},
      {"unreadable JSON", {{"A", "[" + a1, {"a1"}}}, std::nullopt, "?"},
      {"a number past a double",
       {{"A", R"([{"game_session_id":"A","id":"a1","n":1e400}])", {"a1"}}},
       std::nullopt,
       "?"},
      {"not an array", {{"A", a1, {"a1"}}}, std::nullopt, "?"},
      {"a row that is no object",
       {{"A", R"(["a1"])", {"a1"}}},
       std::nullopt,
       std::string(msg::kInvalidPartitionRowId)},
      {"a row without id",
       {{"A", R"([{"game_session_id":"A"}])", {""}}},
       std::nullopt,
       std::string(msg::kInvalidPartitionRowId)},
      {"an empty id",
       {{"A", R"([{"game_session_id":"A","id":""}])", {""}}},
       std::nullopt,
       std::string(msg::kInvalidPartitionRowId)},
      {"an id that is no text",
       {{"A", R"([{"game_session_id":"A","id":1}])", {"1"}}},
       std::nullopt,
       std::string(msg::kInvalidPartitionRowId)},
      {"ids other than the manifest's",
       {{"A", "[" + a1 + "]", {"a9"}}},
       std::nullopt,
       std::string(msg::kPartitionIdsDisagree)},
      {"fewer ids than the manifest's",
       {{"A", "[" + a1 + "]", {"a1", "a2"}}},
       std::nullopt,
       std::string(msg::kPartitionIdsDisagree)},
      {"a wrong digest",
       {{"A", "[" + a1 + "]", {"a1"}, false}},
       std::nullopt,
       std::string(msg::kPartitionChecksumMismatch)},
      {"two parts of one show",
       {{"A", "[" + a1 + "]", {"a1"}}, {"A", "[" + a2 + "]", {"a2"}}},
       std::nullopt,
       std::string(msg::kDuplicatePartition)},
      {"one id in two parts",
       {{"A", "[" + a1 + "]", {"a1"}}, {std::nullopt, R"([{"id":"a1"}])", {"a1"}}},
       std::nullopt,
       std::string(msg::kDuplicateIdAcrossPartitions)},
      {"an order short of a row",
       {{"A", "[" + a1 + "," + a2 + "]", {"a1", "a2"}}},
       std::vector<std::string>{"a1"},
       std::string(msg::kOrderCountMismatch)},
      {"an order naming an unknown row",
       {{"A", "[" + a1 + "," + a2 + "]", {"a1", "a2"}}},
       std::vector<std::string>{"a1", "zz"},
       std::string(msg::kOrderDuplicateOrUnknown)},
      {"an order naming a row twice",
       {{"A", "[" + a1 + "," + a2 + "]", {"a1", "a2"}}},
       std::vector<std::string>{"a1", "a1"},
       std::string(msg::kOrderDuplicateOrUnknown)},
      {"a row of another show",
       {{"A", R"([{"game_session_id":"B","id":"b1"}])", {"b1"}}},
       std::nullopt,
       std::string(msg::kPartitionsDisagreeWithScopes)},
      {"a row of no show in a show's part",
       {{"A", R"([{"id":"g1"}])", {"g1"}}},
       std::nullopt,
       std::string(msg::kPartitionsDisagreeWithScopes)},
      {"a show id that is no text",
       {{std::nullopt, R"([{"game_session_id":5,"id":"g1"}])", {"g1"}}},
       std::nullopt,
       "?"},
      {"an index file in another form",
       {{"A", "[" + a1 + "]", {"a1"}}},
       std::nullopt,
       "",
       true,
       R"([{"id":"A"}])",
       replace("[{", "[ {")},
      {"an index file of another class",
       {{"A", "[" + a1 + "]", {"a1"}}},
       std::nullopt,
       std::string(msg::kWrongManifestIdentity),
       false,
       R"([{"id":"A"}])",
       replace(R"("entity":"Team")", R"("entity":"Teams")")},
      {"an index file of another version",
       {{"A", "[" + a1 + "]", {"a1"}}},
       std::nullopt,
       std::string(msg::kWrongManifestIdentity),
       false,
       R"([{"id":"A"}])",
       replace(R"("version":2)", R"("version":3)")},
      {"an index file with a number of another spelling",
       {{"A", "[" + a1 + "]", {"a1"}}},
       std::nullopt,
       "?",
       false,
       R"([{"id":"A"}])",
       replace(R"("version":2)", R"("version":02)")},
      {"an index file cut short",
       {{"A", "[" + a1 + "]", {"a1"}}},
       std::nullopt,
       "?",
       false,
       R"([{"id":"A"}])",
       [](std::string bytes) { return bytes.substr(0, bytes.size() - 2); }},
      {"sessions unreadable", {{"A", "[" + a1 + "]", {"a1"}}}, std::nullopt, "?", false, "[{"},
  };
  const auto index_parts = [](const fs::path& root) {
    fs::remove_all(root / "shows");
    for (const auto& e : fs::directory_iterator(root / "global"))
      if (e.path().filename().string().starts_with("Team.")) fs::remove(e.path());
  };
  for (const bool threads : {false, true}) {
    StoreEnv env = env_;
    if (threads) env.parallel = run_on_threads;
    for (const auto& c : cases) {
      const std::string where = std::string(c.name) + (threads ? " (threads)" : "");
      TempDir root;
      seed_library(env_, root.path);
      index_parts(root.path);
      put(root.path / "global" / "GameSession.json", c.sessions);
      Manifest manifest = empty_manifest("Team");
      for (const auto& raw : c.parts) {
        Part part;
        part.show_id = raw.show;
        part.generation = new_uuid_v4_text();
        part.sha256 = crypto::sha256_hex(raw.true_digest ? raw.bytes : raw.bytes + " ");
        part.ids = raw.ids;
        auto path = partition_file_path(root.path, "Team", part);
        ASSERT_TRUE(path) << where;
        fs::create_directories(path->parent_path());
        put(*path, raw.bytes);
        manifest.order.insert(manifest.order.end(), raw.ids.begin(), raw.ids.end());
        manifest.parts.push_back(std::move(part));
      }
      if (c.order) manifest.order = *c.order;
      ptest::write_index(root.path, manifest);
      if (c.index_edit) {
        const fs::path index = index_file_path(root.path, "Team");
        put(index, c.index_edit(slurp(index)));
      }

      auto rows = load_partitioned_store(env, root.path, kLibraryScopes);
      auto texts = load_partitioned_store_texts(env, root.path, kLibraryScopes);
      ASSERT_EQ(static_cast<bool>(texts), static_cast<bool>(rows))
          << where << ": " << (rows ? texts.error() : rows.error());
      if (!rows) {
        if (c.error != "?") {
          EXPECT_EQ(rows.error(), c.error) << where;
        }
        EXPECT_EQ(texts.error(), rows.error()) << where;
        continue;
      }
      ASSERT_TRUE(c.error.empty()) << where;
      ASSERT_EQ(texts->size(), rows->size()) << where;
      for (const auto& [entity, read] : *rows) {
        ASSERT_TRUE(texts->count(entity)) << where << " " << entity;
        const LibraryClass& given = texts->at(entity);
        if (given.text) {
          EXPECT_EQ(*given.text, *serialize_entity_rows(read)) << where << " " << entity;
          EXPECT_TRUE(json::equal(parse_or_die(*given.text), read)) << where << " " << entity;
        } else {
          EXPECT_EQ(given.rows, read) << where << " " << entity;
        }
      }
      EXPECT_EQ(texts->at("Team").text.has_value(), c.as_text) << where;
      EXPECT_EQ(texts->at("GameSession").text.has_value(), c.sessions == R"([{"id":"A"}])") << where;
    }
  }
}

// Hundreds of mixed changes (new rows, edits, rows moving between shows or to none,
// deletions, reordering), each saved incrementally, against the files read afresh
// after every save: the state the saves keep must be what a load from disk gives,
// and every partition file must hold exactly the rows of its part.
TEST_F(PartitionStoreTest, IncrementalSavesMatchAStateReadFromDisk) {
  PartitionState state = load();
  std::mt19937 rng(1226);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const std::vector<std::string> show_names = {"A", "B", "C"};
  KnownIds shows = known({"A", "B"});
  Json rows = Json::array();
  int next_id = 0;
  for (int step = 0; step < 300; ++step) {
    std::set<std::string> changed;
    // Every third step only edits rows in place: the save that writes just their parts.
    const bool edits_only = step % 3 == 0;
    for (int n = pick(4) + 1; n > 0; --n) {
      const int what = rows.empty() ? 0 : edits_only ? 2 + pick(2) : pick(8);
      if (what <= 1) {
        Json row = Json::object();
        row["id"] = "r" + std::to_string(next_id++);
        if (pick(4) != 0) row["game_session_id"] = show_names[static_cast<std::size_t>(pick(3))];
        changed.insert(row["id"].get<std::string>());
        rows.insert(rows.begin() + pick(static_cast<int>(rows.size()) + 1), json::sorted(row));
      } else {
        const auto at = static_cast<std::size_t>(pick(static_cast<int>(rows.size())));
        Json& row = rows[at];
        changed.insert(row["id"].get<std::string>());
        if (what <= 3) {
          row["v"] = step;
        } else if (what <= 5) {
          if (pick(3) == 0)
            row.erase("game_session_id");
          else
            row["game_session_id"] = show_names[static_cast<std::size_t>(pick(3))];
          json::sort_members(row);
        } else if (what == 6) {
          rows.erase(at);
        } else {
          Json moved = row;
          rows.erase(at);
          rows.insert(rows.begin() + pick(static_cast<int>(rows.size()) + 1), std::move(moved));
        }
      }
    }
    // Now and then a show becomes known, and every row is assigned again.
    if (step == 150) shows = known({"A", "B", "C"});
    const std::string where = "step " + std::to_string(step);
    // Every other save is told where the changed rows stand, as the writer tells it.
    ChangedRowPlaces places;
    for (std::size_t i = 0; i < rows.size(); ++i)
      if (changed.count(rows[i]["id"].get<std::string>()))
        places.emplace(rows[i]["id"].get<std::string>(), i);
    auto saved =
        save_partitioned_entity(env_, state, rows, changed, shows, step % 2 == 0 ? &places : nullptr);
    ASSERT_TRUE(saved) << where << ": " << saved.error();

    expect_state_matches_disk(state, rows, where);
    if (HasFatalFailure()) return;
    clock_.advance(std::chrono::seconds(7));  // rotations come due now and then
  }
}

TEST_F(PartitionStoreTest, RowsAddedAtTheEndWriteOnlyTheirPartsAndMatchAStateReadFromDisk) {
  PartitionState state = load();
  Json rows = parse_or_die(kTwoShows);
  ASSERT_TRUE(save_partitioned_entity(env_, state, rows, {"a1", "g1", "b1", "a2"}, shows_));
  std::mt19937 rng(2712);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  // "C" is not known: its rows wait in the global part, which exists.
  const std::vector<std::string> show_names = {"A", "B", "C", ""};
  int next_id = 0;
  for (int step = 0; step < 120; ++step) {
    const std::string where = "step " + std::to_string(step);
    std::set<std::string> changed;
    std::set<std::string> shows_touched;
    for (int n = pick(3) + 1; n > 0; --n) {
      Json row = Json::object();
      row["id"] = "n" + std::to_string(next_id++);
      const std::string& show = show_names[static_cast<std::size_t>(pick(4))];
      if (!show.empty()) row["game_session_id"] = show;
      shows_touched.insert(show == "A" || show == "B" ? show : "");
      changed.insert(row["id"].get<std::string>());
      rows.push_back(json::sorted(row));
    }
    // Now and then a committed row changes in place beside the new ones.
    if (pick(2) == 0) {
      Json& row = rows[static_cast<std::size_t>(pick(4))];
      row["v"] = step;
      json::sort_members(row);
      changed.insert(row["id"].get<std::string>());
      shows_touched.insert(row.contains("game_session_id") ? row["game_session_id"].get<std::string>() : "");
    }
    ChangedRowPlaces places;
    for (std::size_t i = 0; i < rows.size(); ++i)
      if (changed.count(rows[i]["id"].get<std::string>()))
        places.emplace(rows[i]["id"].get<std::string>(), i);
    std::set<fs::path> created;
    StoreEnv counting = env_;
    HookFileOps hook([&](std::string_view op, const fs::path& p) -> std::optional<int> {
      const fs::path folder = p.parent_path().filename();
      if (op == "open" && p.extension() == ".json" && folder != "index" && folder != ".locks")
        created.insert(p);
      return std::nullopt;
    });
    counting.files = &hook;
    auto saved = save_partitioned_entity(counting, state, rows, changed, shows_, &places);
    ASSERT_TRUE(saved) << where << ": " << saved.error();
    // One new file for each part that gained or changed a row, none for the others.
    EXPECT_EQ(created.size(), shows_touched.size()) << where;
    expect_state_matches_disk(state, rows, where);
    if (HasFatalFailure()) return;
    clock_.advance(std::chrono::seconds(13));  // rotations come due now and then
  }
}

// Every generation of the store's partition files with the SHA-256 of its file: two
// stores that saved the same rows differ only in these random names.
std::map<std::string, std::string> generation_digests(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& file : partition_files(root)) {
    const std::string stem = fs::path(file).stem().string();  // <Entity>.<generation>
    out.emplace(stem.substr(stem.find('.') + 1), crypto::sha256_hex(slurp(root / file)));
  }
  return out;
}

// The text with each generation named by the digest of its file (cut to the same length).
std::string without_generations(std::string text, const std::map<std::string, std::string>& digests) {
  for (const auto& [generation, digest] : digests)
    for (std::size_t at = text.find(generation); at != std::string::npos; at = text.find(generation, at))
      text.replace(at, generation.size(), digest.substr(0, generation.size()));
  return text;
}

// Whatever a store laid down, generations aside: its partition files (path and bytes),
// its index file and both backups.
std::map<std::string, std::string> laid_down(const fs::path& root) {
  const auto digests = generation_digests(root);
  std::map<std::string, std::string> out;
  for (const auto& file : partition_files(root))
    out.emplace(without_generations(file, digests), slurp(root / file));
  const fs::path index = index_file_path(root, "Team");
  for (const char* suffix : {"", ".bak", ".bak.1"})
    if (fs::exists(index.string() + suffix))
      out.emplace("index" + std::string(suffix),
                  without_generations(slurp(index.string() + suffix), digests));
  return out;
}

Manifest without_generations(Manifest manifest, const std::map<std::string, std::string>& digests) {
  for (auto& part : manifest.parts) part.generation = without_generations(part.generation, digests);
  return manifest;
}

// Rows going (one and a few, at the start, middle and end of the class, the last rows of
// a part), rows coming at the end (into their show's part, as a show's first rows, as
// rows of a show not known yet), rows changed in place, and now and then a show becoming
// known or no longer known: each step saved as the writer saves it (told where the
// changed rows stand) and, in a second store, by the general save assigning every row
// again. After each step both stores hold the same rows, manifest, index bytes, backups,
// membership and files; the writer's save makes folders only for parts new to it.
TEST_F(PartitionStoreTest, SavesFromTheTouchedPartsEqualTheGeneralSave) {
  TempDir twin_root;
  auto twin_loaded = read_partitioned_entity(env_, twin_root.path, "Team", EntityScope::game_session);
  ASSERT_TRUE(twin_loaded) << twin_loaded.error();
  PartitionState twin = std::move(twin_loaded->state);
  PartitionState state = load();
  std::mt19937 rng(2712);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  std::set<std::string> known_now = {"S0", "S1", "S2"};
  KnownIds shows = known(known_now);
  int next_show = 3;
  int next_id = 0;
  Json rows = Json::array();
  auto new_row = [&](const std::string& show) {
    Json row = Json::object();
    row["id"] = "r" + std::to_string(next_id++);
    if (!show.empty()) row["game_session_id"] = show;
    return row;
  };
  for (int i = 0; i < 12; ++i) rows.push_back(json::sorted(new_row("S" + std::to_string(i % 3))));
  std::set<std::string> changed;
  for (const auto& row : rows) changed.insert(row["id"].get<std::string>());

  for (int step = 0; step < 240; ++step) {
    const std::string where = "step " + std::to_string(step);
    std::set<std::optional<std::string>> parts_before;
    for (const auto& part : state.manifest.parts) parts_before.insert(part.show_id);
    // A row that goes and comes back, or rows that change parts with the known shows,
    // take the general save in both stores.
    bool general_too = step == 0;
    if (step > 0) {
      auto remove_at = [&](std::size_t at) {
        changed.insert(rows[at]["id"].get<std::string>());
        rows.erase(at);
      };
      auto some_show = [&] {
        // Mostly a known show; now and then the next show, not known yet, or none.
        const std::size_t n = pick(8);
        if (n == 0) return std::string();
        if (n == 1) return "S" + std::to_string(next_show);
        auto it = known_now.begin();
        std::advance(it, static_cast<std::ptrdiff_t>(pick(known_now.size())));
        return *it;
      };
      switch (rows.empty() ? 4 : pick(9)) {
        case 0:  // one row: the first, the last or one between
          remove_at(std::array<std::size_t, 3>{0, rows.size() - 1, pick(rows.size())}[pick(3)]);
          break;
        case 1:  // a few rows
          for (std::size_t n = 2 + pick(3); n > 0 && !rows.empty(); --n) remove_at(pick(rows.size()));
          break;
        case 2: {  // every row of one part
          const Json& victim = rows[pick(rows.size())];
          const Json show = victim.value("game_session_id", Json());
          for (std::size_t i = rows.size(); i-- > 0;)
            if (rows[i].value("game_session_id", Json()) == show) remove_at(i);
          break;
        }
        case 3: {  // a row changed in place beside one that goes
          Json& row = rows[pick(rows.size())];
          row["v"] = step;
          json::sort_members(row);
          changed.insert(row["id"].get<std::string>());
          if (rows.size() > 1) remove_at(pick(rows.size()));
          break;
        }
        case 4:
        case 5: {  // new rows at the end, some of a show's first
          for (std::size_t n = 1 + pick(3); n > 0; --n) {
            rows.push_back(json::sorted(new_row(some_show())));
            changed.insert(rows.back()["id"].get<std::string>());
          }
          break;
        }
        case 6: {  // a row that comes and goes before the save, and one that goes and comes back
          changed.insert("r" + std::to_string(next_id++));
          Json back = rows[pick(rows.size())];
          changed.insert(back["id"].get<std::string>());
          rows.erase(std::find(rows.begin(), rows.end(), back));
          rows.push_back(std::move(back));
          general_too = true;
          break;
        }
        case 7: {  // a new show, with its first row at once or later
          known_now.insert("S" + std::to_string(next_show++));
          if (pick(2) == 0) {
            rows.push_back(json::sorted(new_row("S" + std::to_string(next_show - 1))));
            changed.insert(rows.back()["id"].get<std::string>());
          }
          if (pick(6) == 0 && known_now.size() > 2) known_now.erase(known_now.begin());  // a show goes
          shows = known(known_now);
          for (const auto& part : state.manifest.parts) {
            if (part.show_id && !known_now.count(*part.show_id)) general_too = true;
            if (part.show_id) continue;
            for (const auto& row : rows)
              if (row.contains("game_session_id") &&
                  known_now.count(row["game_session_id"].get<std::string>()) &&
                  std::count(part.ids.begin(), part.ids.end(), row["id"].get<std::string>()))
                general_too = true;
          }
          break;
        }
        default: {  // a row deleted and a row added in the same save
          remove_at(pick(rows.size()));
          rows.push_back(json::sorted(new_row(some_show())));
          changed.insert(rows.back()["id"].get<std::string>());
        }
      }
    }
    ChangedRowPlaces places;
    for (std::size_t i = 0; i < rows.size(); ++i)
      if (changed.count(rows[i]["id"].get<std::string>()))
        places.emplace(rows[i]["id"].get<std::string>(), i);

    int folders_made = 0;
    HookFileOps hook([&](std::string_view op, const fs::path&) -> std::optional<int> {
      if (op == "mkdir") ++folders_made;
      return std::nullopt;
    });
    StoreEnv counting = env_;
    counting.files = &hook;
    auto saved = save_partitioned_entity(counting, state, rows, changed, shows, &places);
    ASSERT_TRUE(saved) << where << ": " << saved.error();
    twin.known_shows_at_save = nullptr;  // every row assigned again
    auto general = save_partitioned_entity(env_, twin, rows, changed, shows);
    ASSERT_TRUE(general) << where << ": " << general.error();
    changed.clear();

    expect_state_matches_disk(state, rows, where);
    if (HasFatalFailure()) return;
    const auto digests = generation_digests(root_.path);
    const auto twin_digests = generation_digests(twin_root.path);
    ASSERT_EQ(laid_down(root_.path), laid_down(twin_root.path)) << where;
    ASSERT_EQ(without_generations(state.manifest, digests), without_generations(twin.manifest, twin_digests))
        << where;
    ASSERT_EQ(without_generations(*state.index_file.last_written, digests),
              without_generations(*twin.index_file.last_written, twin_digests))
        << where;
    ASSERT_EQ(without_generations(*state.index_file.backup_bytes, digests),
              without_generations(*twin.index_file.backup_bytes, twin_digests))
        << where;
    ASSERT_EQ(state.membership, twin.membership) << where;
    ASSERT_EQ(state.retained_generations.size(), twin.retained_generations.size()) << where;
    if (!general_too && !state.manifest.parts.empty()) {
      // Parts kept from the last save keep their folders: only a new part's is made.
      int fresh_parts = 0;
      for (const auto& part : state.manifest.parts) fresh_parts += parts_before.count(part.show_id) ? 0 : 1;
      EXPECT_EQ(folders_made, fresh_parts) << where;
    }
    clock_.advance(std::chrono::seconds(11));  // rotations come due now and then
  }
}

}  // namespace
}  // namespace zdz::store
