// The store writer over a partitioned store: mutations and passes save show-scoped
// classes through their partitions, GameSession decides which shows are known, and a
// commit that could not be confirmed keeps the class refused until the store is reopened.

#include <gtest/gtest.h>

#include <cerrno>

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
  std::map<std::string, EntityScope> scopes_{{"GameSession", EntityScope::global}, {"Team", EntityScope::game_session}};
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
  EXPECT_EQ(on_disk("Team"), parse_or_die(R"([{"id":"t1","game_session_id":"A"},{"id":"t2","game_session_id":"B"},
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
  EXPECT_EQ(on_disk("Team"), parse_or_die(R"([{"id":"t1","game_session_id":"A"},{"id":"t3","game_session_id":"A"}])"));
}

}  // namespace
}  // namespace zdz::store
