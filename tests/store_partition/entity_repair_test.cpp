// Repair of one class from its backups with receipts and recovery copies, on the flat and
// the partitioned layout, and checkpoints with the live-show state.

#include "store/entity_repair.hpp"
#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "partition_test_support.hpp"
#include "store/messages.hpp"
#include "store/partition_store.hpp"
#include "store/store_class_rules.hpp"
#include "store/store_state.hpp"

namespace zdz::store {
namespace {

using ptest::manifest_of;
using ptest::parse_or_die;
using ptest::put;
using ptest::slurp;
using ptest::TempDir;
using ptest::write_index;
using ptest::write_partition;

// Keeps the payload of each kEntityChangedEvent and drops other events, yet answers success to
// both, so a test can count reloads by the size of `changed` and look into each one.
class RecordingEvents : public EventSink {
 public:
  Result<void> emit_to_all(std::string_view event, const Json& payload) override {
    if (event == kEntityChangedEvent) changed.push_back(payload);
    return {};
  }
  std::vector<Json> changed;
};

// Changes a class in memory only, as a write during a live show does.
void make_pending(EntityStore& store, const std::string& entity, std::string_view rows) {
  // The writer lock is held until this helper returns, so the rows, the changed ids, the pending
  // flag and the revision change together. A failed ASSERT leaves only this helper, and the
  // calling test runs on.
  auto lock = lock_writer(store);
  ASSERT_TRUE(lock);
  auto entry = load_entity(*lock, entity);
  ASSERT_TRUE(entry) << entry.error();
  (*entry)->rows = parse_or_die(rows);
  // Each row counts as changed. at() throws for a row without "id" and get() for one that is no
  // string, so callers must pass rows with string ids.
  for (const auto& row : (*entry)->rows) (*entry)->changed_ids.insert(row.at("id").get<std::string>());
  (*entry)->pending = true;
  // The revision moves with the rows, as the cached entry is now newer than what lies on disk.
  ++(*entry)->revision;
}

// A missing folder gives an empty list, which lets a test assert that nothing was written. Entries
// of any kind are listed, and they are sorted because directory_iterator promises no order.
std::vector<fs::path> folders_in(const fs::path& dir) {
  std::vector<fs::path> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

// Paths come back relative to `dir`, so a test can compare a whole tree without the temporary
// prefix. Unlike folders_in, it throws when `dir` does not exist.
std::vector<std::string> files_below(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out.push_back(fs::relative(e.path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

// Runs repairs on a flat store inside a temporary folder. Members are destroyed in reverse order,
// so the store goes before the clock that env_ points to and before the folder that holds its
// files; keep the declarations in this order.
class FlatRepairTest : public ::testing::Test {
 protected:
  FlatRepairTest() : clock_(1'700'000'000'000) {
    // The clock must be set before the store is made, since env_ is handed over in the
    // constructor's last step.
    env_.clock = &clock_;
    fs::create_directories(flat());
    store_ = new_flat_store(flat(), env_);
  }
  fs::path flat() const { return data_.path / "local-first"; }
  Result<RepairOutcome> repair(const std::string& entity, bool fresh = false) {
    return repair_entity(*store_, entity, fresh, events_);
  }

  TempDir data_;
  ManualClock clock_;
  StoreEnv env_;
  StorePtr store_;
  RecordingEvents events_;
};

TEST_F(FlatRepairTest, AHealthyFileIsReportedAndStillReloaded) {
  put(flat() / "Team.json", R"([{"id":"a"},{"id":"b"}])");
  // Loads Team into the cache first; without this the check below that the cache holds no Team
  // would prove nothing.
  ASSERT_TRUE(entity_all_rows_snapshot(*store_, "Team"));
  auto outcome = repair("Team");
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->state, "healthy");
  EXPECT_EQ(outcome->rows, 2u);
  EXPECT_FALSE(outcome->receipt);
  EXPECT_FALSE(fs::exists(data_.path / "local-first-recovery"));
  ASSERT_EQ(events_.changed.size(), 1u);
  EXPECT_EQ(events_.changed[0]["action"], "reload");
  EXPECT_EQ(events_.changed[0]["revision"], 1u);
  // The reload event carries no rows, only the new revision, so a listener has to read the class
  // again.
  EXPECT_EQ(events_.changed[0]["records"], Json::array());
  auto lock = lock_writer(*store_);
  EXPECT_FALSE(lock->state().cache.count("Team"));
  // The revision outlives the dropped cache entry, because it is kept in a map of its own.
  EXPECT_EQ(lock->state().revisions.at("Team"), 1u);
  EXPECT_EQ(json::write_compact(*serialize_repair_outcome(*outcome)),
            R"({"state":"healthy","rows":2,"receipt":null})");
}

TEST_F(FlatRepairTest, ADamagedFileIsRestoredFromTheFirstUsableBackupWithAReceipt) {
  // Cut off in the middle of a row, so it does not parse and the backups have to be tried.
  put(flat() / "Team.json", "[{\"id\":");
  put(flat() / "Team.json.bak", R"([{"id":"a"},{"name":"no id"}])");  // skipped: a row without id
  // The second candidate is reached only because .bak is refused as a whole; its one good row "a"
  // is not salvaged. That is why three rows come back and not one.
  put(flat() / "Team.json.bak.1", R"([{"id":"a"},{"id":"b"},{"id":"c"}])");
  auto outcome = repair("Team");
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->state, "repaired");
  EXPECT_EQ(outcome->rows, 3u);
  ASSERT_TRUE(outcome->receipt);
  const fs::path folder = outcome->receipt->parent_path();
  EXPECT_EQ(folder.parent_path(), data_.path / "local-first-recovery");
  EXPECT_TRUE(folder.filename().string().starts_with("Team-"));
  // The damaged bytes are kept next to the receipt exactly as they were, so a repair loses nothing
  // that was on disk.
  EXPECT_EQ(slurp(folder / "original.bin"), "[{\"id\":");
  // The backup's bytes are restored as they are, not parsed and written anew.
  EXPECT_EQ(slurp(flat() / "Team.json"), slurp(flat() / "Team.json.bak.1"));
  // Compared as text, which also pins the two-space indent, the key order and the missing final
  // newline.
  EXPECT_EQ(slurp(*outcome->receipt),
            "{\n  \"entity\": \"Team\",\n  \"operation\": \"restore\",\n  \"path\": \"" +
                (flat() / "Team.json").string() + "\",\n  \"rows\": 3,\n  \"source\": \"" +
                (flat() / "Team.json.bak.1").string() + "\"\n}");
  EXPECT_EQ(events_.changed.size(), 1u);
  // Reads through the store again, which shows that the restored file and not an older cached
  // state is served.
  EXPECT_EQ(*entity_all_rows_snapshot(*store_, "Team")->rows.begin(), parse_or_die(R"({"id":"a"})"));

  // An empty array is a usable backup.
  put(flat() / "Message.json.bak", "[]");
  auto empty = repair("Message");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(empty->state, "repaired");
  EXPECT_EQ(empty->rows, 0u);
  EXPECT_FALSE(fs::exists(empty->receipt->parent_path() / "original.bin"));  // there was no file
}

TEST_F(FlatRepairTest, FreshStartsOnlyForTheTwoClassesThatAllowIt) {
  // Without the fresh flag a class with neither file nor backup is left alone: no empty file
  // appears and no recovery folder is made.
  auto without = repair("GameSession");
  ASSERT_TRUE(without);
  EXPECT_EQ(without->state, "noBackup");
  EXPECT_FALSE(fs::exists(flat() / "GameSession.json"));
  EXPECT_FALSE(fs::exists(data_.path / "local-first-recovery"));

  auto fresh = repair("GameSession", true);
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_EQ(fresh->state, "repaired");
  EXPECT_EQ(slurp(flat() / "GameSession.json"), "[]");
  // The receipt stands alone, because there was no earlier file to keep as original.bin.
  EXPECT_EQ(ptest::names_in(fresh->receipt->parent_path()), std::vector<std::string>{"receipt.json"});
  // Parsed before comparing, so only the values count here. "source" is null since the rows come
  // from no backup.
  EXPECT_EQ(parse_or_die(slurp(*fresh->receipt)),
            parse_or_die(R"({"entity":"GameSession","operation":"freshGameSession","path":")" +
                         (flat() / "GameSession.json").string() + R"(","rows":0,"source":null})"));

  // The fresh flag is no error for a class that does not allow it; the answer is the same as
  // without the flag.
  EXPECT_EQ(repair("Team", true)->state, "noBackup");
  // An unreadable backup of SamplerPad is skipped; of another class it stops the repair.
  fs::create_directory(flat() / "SamplerPad.json.bak");
  EXPECT_EQ(repair("SamplerPad", true)->state, "repaired");
  // A folder under the backup's name exists but cannot be read as a file, which forces a real read
  // error, not a missing backup.
  fs::create_directory(flat() / "Team.json.bak");
  auto unreadable = repair("Team");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(),
            "Cannot read " + (flat() / "Team.json.bak").string() + ": Is a directory (os error 21)");
  // Four calls got an outcome: GameSession twice, Team with the fresh flag, and SamplerPad. The
  // fifth, Team with the unreadable backup, returned an error and adds no event.
  EXPECT_EQ(events_.changed.size(), 4u);  // every outcome reloads; the failure sends nothing
}

TEST_F(FlatRepairTest, AClassWithUnsavedChangesIsNotTouched) {
  put(flat() / "Team.json", "[{");
  put(flat() / "Team.json.bak", "[]");
  put(flat() / "Message.json", "[]");
  // Memory now holds m1 while the file still says []. A reload at this point would lose m1.
  make_pending(*store_, "Message", R"([{"id":"m1"}])");
  events_.changed.clear();
  auto refused = repair("Message");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), msg::kFlushBeforeRepair);
  EXPECT_TRUE(events_.changed.empty());
  // Still the old content: the refusal neither saves the pending row nor rewrites the file.
  EXPECT_EQ(slurp(flat() / "Message.json"), "[]");
  EXPECT_FALSE(fs::exists(data_.path / "local-first-recovery"));
}

// Sets up a partitioned store in which Team has its two partition files but no index file, while
// Message is complete. Team is the class to repair, and Message is the neighbour whose files must
// stay out of the recovery copy.
class PartitionRepairTest : public ::testing::Test {
 protected:
  PartitionRepairTest() : clock_(1'700'000'000'000) {
    env_.clock = &clock_;
    fs::create_directories(root() / "global");
    put(root() / "global" / "GameSession.json", R"([{"id":"A"}])");
    // No show is given, so this part lands in the global folder; the next one belongs to show A
    // and lands below shows/.
    global_ = write_partition(root(), "Team", std::nullopt, R"([{"id":"g"}])");
    a_ = write_partition(root(), "Team", "A", R"([{"id":"a","game_session_id":"A"}])");
    other_ = write_partition(root(), "Message", "A", R"([{"id":"m","game_session_id":"A"}])");
    // Only Message gets an index. Each Team test starts from the lost one and lays down the
    // backups it needs.
    write_index(root(), manifest_of("Message", {other_}));
    store_ = new_partitioned_store(root(),
                                   testing::class_rules_for({{"GameSession", EntityScope::global},
                                                             {"Message", EntityScope::game_session},
                                                             {"SamplerPad", EntityScope::game_session},
                                                             {"Team", EntityScope::game_session}}),
                                   {}, env_);
  }
  fs::path root() const { return data_.path / "local-first-v2"; }
  fs::path index() const { return index_file_path(root(), "Team"); }

  TempDir data_;
  ManualClock clock_;
  StoreEnv env_;
  Part global_, a_, other_;
  StorePtr store_;
  RecordingEvents events_;
};

TEST_F(PartitionRepairTest, ALostIndexFileIsRestoredFromABackupWhosePartitionsVerify) {
  // .json.bak names a partition whose file does not match; .json.bak.1 verifies.
  Part wrong = a_;
  // Keeps the 64-character length of a SHA-256 in hex, so it is the comparison with the partition
  // file that rules this backup out.
  wrong.sha256 = std::string(64, '0');
  put(index().string() + ".bak", *serialize_partition_index(manifest_of("Team", {global_, wrong})));
  put(index().string() + ".bak.1", *serialize_partition_index(manifest_of("Team", {global_, a_})));

  auto outcome = repair_entity(*store_, "Team", false, events_);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->state, "repaired");
  // One row from the global part and one from show A: the count covers every partition the
  // restored index names.
  EXPECT_EQ(outcome->rows, 2u);
  EXPECT_EQ(slurp(index()), slurp(index().string() + ".bak.1"));
  const fs::path folder = outcome->receipt->parent_path();
  EXPECT_EQ(folder.parent_path(), data_.path / "local-first-recovery");
  // The entity's own files only, under their paths below the store root.
  EXPECT_EQ(files_below(folder),
            (std::vector<std::string>{"global/Team." + global_.generation + ".json", "index/Team.json.bak",
                                      "index/Team.json.bak.1", "receipt.json",
                                      "shows/s-41/Team." + a_.generation + ".json"}));
  // Unlike the flat receipt, this one has no "path" key, and its operation names the manifest
  // because only the index was restored.
  EXPECT_EQ(parse_or_die(slurp(*outcome->receipt)),
            parse_or_die(R"({"entity":"Team","operation":"restorePartitionManifest","rows":2,"source":")" +
                         index().string() + R"(.bak.1"})"));
  // The global row comes first, the order in which the restored index lists the two parts.
  EXPECT_EQ(entity_all_rows_snapshot(*store_, "Team")->rows,
            parse_or_die(R"([{"id":"g"},{"id":"a","game_session_id":"A"}])"));

  // Now healthy: nothing written, still reloaded.
  auto healthy = repair_entity(*store_, "Team", false, events_);
  ASSERT_TRUE(healthy);
  EXPECT_EQ(healthy->state, "healthy");
  EXPECT_EQ(healthy->rows, 2u);
  EXPECT_EQ(events_.changed.size(), 2u);
  // The revision rises to 2 although nothing was written, since a healthy outcome also drops and
  // reloads the class.
  EXPECT_EQ(events_.changed[1]["revision"], 2u);
}

TEST_F(PartitionRepairTest, NothingUsableGivesNoBackupExceptAFreshSamplerPad) {
  // Team's partition files are still there, but without an index backup they are not used to build
  // a new index. The fresh flag changes nothing for this class.
  auto none = repair_entity(*store_, "Team", true, events_);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->state, "noBackup");
  EXPECT_FALSE(fs::exists(index()));

  auto fresh = repair_entity(*store_, "SamplerPad", true, events_);
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_EQ(fresh->state, "repaired");
  // A fresh partitioned class is an index with empty "order" and "parts"; no partition file is
  // needed for zero rows.
  EXPECT_EQ(slurp(index_file_path(root(), "SamplerPad")),
            R"([{"entity":"SamplerPad","id":"manifest","order":[],"parts":[],"version":2}])");
  EXPECT_EQ(parse_or_die(slurp(*fresh->receipt))["operation"], "freshSamplerPad");
  // The class is missing from the rules given to the store, so it is refused with an error and not
  // answered with noBackup.
  EXPECT_EQ(repair_entity(*store_, "con", false, events_).error(), "Unclassified local entity: con.");
}

// Reuses the flat store fixture; checkpoints are expected in a folder beside the store root, not
// inside it.
class CheckpointTest : public FlatRepairTest {
 protected:
  std::vector<fs::path> checkpoints() { return folders_in(data_.path / "local-first-checkpoints"); }
};

TEST_F(CheckpointTest, GoingLiveTwiceForOneShowWritesOneCheckpointOfEverythingOnDisk) {
  put(flat() / "Team.json", R"([{"id":"t1"}])");  // never read in this run
  put(flat() / "GameSession.json", R"([{"id":"A"}])");
  // Player has a cache entry but no file, so it must be absent from the copied files and from the
  // "entities" list below.
  ASSERT_TRUE(entity_all_rows_snapshot(*store_, "Player"));  // cached, never on disk
  // Row B exists only in memory. It has to reach the disk before the copy is made, or the
  // checkpoint would miss it.
  make_pending(*store_, "GameSession", R"([{"id":"A"},{"id":"B"}])");
  auto health = write_checkpoint(*store_, "A", true);
  ASSERT_TRUE(health) << health.error();
  EXPECT_EQ(health->live_show, "A");
  EXPECT_TRUE(health->pending_entities.empty());
  ASSERT_EQ(checkpoints().size(), 1u);
  // Index 0 is certain only while there is one folder: the names are UUIDs, so sorting them says
  // nothing about age.
  const fs::path folder = checkpoints()[0];
  EXPECT_TRUE(is_canonical_uuid(folder.filename().string()));
  EXPECT_EQ(ptest::names_in(folder),
            (std::vector<std::string>{"GameSession.json", "Team.json", "checkpoint.json"}));
  EXPECT_EQ(slurp(folder / "GameSession.json"), slurp(flat() / "GameSession.json"));
  EXPECT_EQ(slurp(folder / "GameSession.json"), R"([{"id":"A"},{"id":"B"}])");
  EXPECT_EQ(slurp(folder / "checkpoint.json"),
            R"({"entities":["GameSession","Team"],"showId":"A","version":1})");

  // The same show is already live, so the call succeeds without a second folder. A change to show
  // B does write one.
  ASSERT_TRUE(write_checkpoint(*store_, "A", true));
  EXPECT_EQ(checkpoints().size(), 1u);
  ASSERT_TRUE(write_checkpoint(*store_, "B", true));
  EXPECT_EQ(checkpoints().size(), 2u);

  auto off = write_checkpoint(*store_, "B", false);
  ASSERT_TRUE(off);
  // With the flag off no show is live, even though an id is still passed in.
  EXPECT_EQ(off->live_show, std::nullopt);
  EXPECT_EQ(checkpoints().size(), 2u);
  auto lock = lock_writer(*store_);
  // Going off clears the live show but not show_opened, which stays set once a show has gone live.
  EXPECT_TRUE(lock->state().show_opened);
}

TEST_F(CheckpointTest, LiveOffSavesWhatIsPendingAndWritesNoCheckpoint) {
  put(flat() / "Team.json", "[]");
  make_pending(*store_, "Team", R"([{"id":"t1"}])");
  // The store was never live here, yet the call still saves Team; only the checkpoint is left out,
  // and show_opened stays false.
  auto health = write_checkpoint(*store_, "A", false);
  ASSERT_TRUE(health) << health.error();
  EXPECT_TRUE(health->pending_entities.empty());
  EXPECT_EQ(slurp(flat() / "Team.json"), R"([{"id":"t1"}])");
  EXPECT_TRUE(checkpoints().empty());
  auto lock = lock_writer(*store_);
  EXPECT_FALSE(lock->state().show_opened);
}

}  // namespace
}  // namespace zdz::store
