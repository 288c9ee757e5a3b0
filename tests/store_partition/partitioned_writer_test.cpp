// The store writer over a partitioned store: mutations and passes save show-scoped
// classes through their partitions, GameSession decides which shows are known, and a
// commit that could not be confirmed keeps the class refused until the store is reopened.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <random>
#include <vector>

#include "core/clock.hpp"
#include "partition_test_support.hpp"
#include "store/messages.hpp"
#include "store/partition_store.hpp"
#include "store/store.hpp"
#include "store/store_class_rules.hpp"

namespace zdz::store {
namespace {

using ptest::HookFileOps;
using ptest::parse_or_die;
using ptest::slurp;
using ptest::TempDir;

class NullSink : public EventSink {
 public:
  Result<void> emit_to_all(std::string_view, const Json&) override { return {}; }
};

class PartitionedWriterTest : public ::testing::Test {
 protected:
  PartitionedWriterTest()
      : clock_(1'700'000'000'000), hook_([this](std::string_view op, const fs::path& p) {
          return fault_ ? fault_(op, p) : std::nullopt;
        }) {
    env_.files = &hook_;
    env_.clock = &clock_;
    fs::create_directories(root_.path / "global");
    fs::create_directories(root_.path / "index");
    reopen();
  }
  void reopen() { store_ = new_partitioned_store(root_.path, testing::class_rules_for(scopes_), {}, env_); }
  Result<MutationResult> put(const std::string& entity, std::string_view records, bool durable) {
    PutRecords p;
    for (const auto& r : parse_or_die(records)) p.records.push_back(r);
    return apply_entity_mutation(*store_, entity, std::move(p), durable, std::nullopt, sink_);
  }
  Json on_disk(const std::string& entity) {
    auto loaded = read_partitioned_entity(env_, root_.path, entity, EntityScope::game_session);
    EXPECT_TRUE(loaded) << loaded.error();
    return loaded ? loaded->rows : Json();
  }
  Manifest manifest(const std::string& entity) {
    return *load_manifest_file(files::real_file_ops(), index_file_path(root_.path, entity), entity);
  }

  TempDir root_;
  ManualClock clock_;
  HookFileOps::Hook fault_;
  HookFileOps hook_;
  StoreEnv env_;
  std::map<std::string, EntityScope> scopes_{{"GameSession", EntityScope::global},
                                             {"Team", EntityScope::game_session}};
  StorePtr store_;
  NullSink sink_;
};

TEST_F(PartitionedWriterTest, MutationsAndPassesSaveThroughPartitionsOfKnownShows) {
  ASSERT_TRUE(put("GameSession", R"([{"id":"A"}])", true));
  ASSERT_TRUE(put("Team", R"([{"id":"t1","game_session_id":"A"},{"id":"t2","game_session_id":"B"}])", true));
  Manifest m = manifest("Team");
  ASSERT_EQ(m.parts.size(), 2u);
  EXPECT_EQ(m.parts[0].ids, std::vector<std::string>{"t2"});  // B is no show yet
  EXPECT_EQ(m.parts[1].show_id, "A");

  // Once B is a show, the next save of Team moves its row.
  ASSERT_TRUE(put("GameSession", R"([{"id":"B"}])", true));
  ASSERT_TRUE(put("Team", R"([{"id":"t3","game_session_id":"A"}])", false));
  ASSERT_TRUE(writer_pass(*store_, false));
  m = manifest("Team");
  ASSERT_EQ(m.parts.size(), 2u);
  EXPECT_EQ(m.parts[0].show_id, "A");
  EXPECT_EQ(m.parts[0].ids, (std::vector<std::string>{"t1", "t3"}));
  EXPECT_EQ(m.parts[1].show_id, "B");
  EXPECT_TRUE(fs::exists(root_.path / "shows" / "s-42"));
  EXPECT_EQ(on_disk("Team"),
            parse_or_die(R"([{"id":"t1","game_session_id":"A"},{"id":"t2","game_session_id":"B"},
                                              {"id":"t3","game_session_id":"A"}])"));

  // A forced pass rotates the index backups of every cached partitioned class.
  ASSERT_TRUE(writer_pass(*store_, true));
  EXPECT_EQ(*load_manifest_file(files::real_file_ops(), root_.path / "index" / "Team.json.bak", "Team"), m);
}

TEST_F(PartitionedWriterTest, AnUnconfirmedCommitRefusesTheClassUntilTheStoreIsReopened) {
  ASSERT_TRUE(put("GameSession", R"([{"id":"A"}])", true));
  ASSERT_TRUE(put("Team", R"([{"id":"t1","game_session_id":"A"}])", true));
  const fs::path index = index_file_path(root_.path, "Team");
  fault_ = [&](std::string_view op, const fs::path& to) -> std::optional<int> {
    if (op == "rename" && to == index) return ENOSPC;
    return std::nullopt;
  };
  auto failed = put("Team", R"([{"id":"t2","game_session_id":"A"}])", true);
  ASSERT_FALSE(failed);
  fault_ = nullptr;

  auto later = put("Team", R"([{"id":"t3","game_session_id":"A"}])", true);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error(), msg::kCommitUnconfirmed);
  EXPECT_EQ(entity_all_rows_snapshot(*store_, "Team").error(), msg::kCommitUnconfirmed);

  reopen();
  ASSERT_TRUE(put("Team", R"([{"id":"t3","game_session_id":"A"}])", true));
  EXPECT_EQ(on_disk("Team"),
            parse_or_die(R"([{"id":"t1","game_session_id":"A"},{"id":"t3","game_session_id":"A"}])"));
}

// Hundreds of mutations through the writer, saved at once or left for a pass, now and
// then with the index file's replace failing or a new show whose rows then come: whenever
// nothing waits, the class read
// afresh from the files holds the rows the store holds, and the index file is byte for
// byte what the index writer makes of the manifest read back.
TEST_F(PartitionedWriterTest, RandomMutationsMatchTheFilesReadAfresh) {
  ASSERT_TRUE(put("GameSession", R"([{"id":"A"},{"id":"B"}])", true));
  const fs::path index = index_file_path(root_.path, "Team");
  std::mt19937 rng(2612);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  std::vector<std::string> shows = {"A", "B", "C"};
  std::vector<std::string> ids;
  std::map<std::string, std::string> show_of;
  auto learn_from_disk = [&] {
    ids.clear();
    show_of.clear();
    for (const auto& row : on_disk("Team")) {
      ids.push_back(row["id"].get<std::string>());
      show_of[ids.back()] = row["game_session_id"].get<std::string>();
    }
  };
  int next_id = 0;
  for (int step = 0; step < 240; ++step) {
    const std::string where = "step " + std::to_string(step);
    if (step % 40 == 39) {
      // A new show: the next save of Team meets new known shows and its first rows.
      shows.push_back("N" + std::to_string(step));
      ASSERT_TRUE(put("GameSession", R"([{"id":")" + shows.back() + R"("}])", true)) << where;
    }
    const int what = ids.empty() ? 0 : pick(10);
    const std::string id = what == 0 ? "t" + std::to_string(next_id++)
                                     : ids[static_cast<std::size_t>(pick(static_cast<int>(ids.size())))];
    EntityMutation mutation;
    if (what <= 4) {  // a new row, or an existing one put again in its show
      if (what == 0) show_of[id] = shows[static_cast<std::size_t>(pick(static_cast<int>(shows.size())))];
      Json row = Json::object();
      row["id"] = id;
      row["game_session_id"] = show_of[id];
      row["v"] = step;
      mutation = PutRecords{{json::sorted(row)}};
    } else if (what <= 7) {
      Json patch = Json::object();
      patch["v"] = -step;
      mutation = PatchRow{id, patch};
    } else if (what == 8) {
      Json patch = Json::object();
      patch["game_session_id"] = shows[static_cast<std::size_t>(pick(static_cast<int>(shows.size())))];
      mutation = PatchRow{id, patch};
    } else {
      mutation = DeleteRows{{id}};
    }
    const bool durable = pick(3) != 0;
    const bool faulty = durable && step % 23 == 22;
    if (faulty)
      fault_ = [&](std::string_view op, const fs::path& to) -> std::optional<int> {
        if (op == "rename" && to == index) return ENOSPC;
        return std::nullopt;
      };
    auto done = apply_entity_mutation(*store_, "Team", std::move(mutation), durable, std::nullopt, sink_);
    fault_ = nullptr;
    if (faulty && !done) {
      // The class stays refused until the store is read again from its files.
      reopen();
      learn_from_disk();
      continue;
    }
    ASSERT_TRUE(done) << where << ": " << done.error();
    if (what == 0) ids.push_back(id);
    if (what == 8) show_of[id] = (*done).value["game_session_id"].get<std::string>();
    if (what == 9) {
      ids.erase(std::find(ids.begin(), ids.end(), id));
      show_of.erase(id);
    }
    if (!done->durable) {
      if (pick(2) == 0) continue;  // left waiting: the files may lag
      ASSERT_TRUE(writer_pass(*store_, false)) << where;
    }
    auto fresh = read_partitioned_entity(env_, root_.path, "Team", EntityScope::game_session);
    ASSERT_TRUE(fresh) << where << ": " << fresh.error();
    auto held = entity_all_rows_snapshot(*store_, "Team");
    ASSERT_TRUE(held) << where;
    ASSERT_EQ(json::write_canonical(fresh->rows), json::write_canonical(held->rows)) << where;
    ASSERT_EQ(slurp(index), *serialize_partition_index(fresh->state.manifest)) << where;
    clock_.advance(std::chrono::seconds(9));  // rotations come due now and then
  }
}

}  // namespace
}  // namespace zdz::store
