// The layout cache kept for the run, the legacy repair of a flat library, and the file
// listing of the store information command.

#include "local_store/store_maintenance.hpp"
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "local_store/messages.hpp"
#include "store/messages.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace zdz::local_store {
namespace {

using ::zdz::test_support::put;
using ::zdz::test_support::slurp;
using ::zdz::test_support::TempDir;

// Accepts each event and reports success. The repair tests need a sink to pass on, but look only
// at results and files.
class NullEvents : public store::EventSink {
 public:
  Result<void> emit_to_all(std::string_view, const Json&) override { return {}; }
};

// Keeps the order of the listing, so a single vector comparison checks names, sizes and sorting
// together. It runs on the real file operations, so the links and folders the tests make are real
// ones.
std::vector<std::pair<std::string, std::uint64_t>> listed(const fs::path& root) {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  for (const auto& e : list_store_files(files::real_file_ops(), root)) out.emplace_back(e.name, e.bytes);
  return out;
}

TEST(StoreFileListing, PartitionedFilesAreNamedByClassFolderAndPositionAndSortedBySize) {
  TempDir root;
  // The .locks folder inside global must not turn up in the listing, nor shift the positions of
  // the files beside it.
  for (const char* dir : {"global", "index", "shows/s-41", "shows/s-42", "global/.locks"})
    fs::create_directories(root.path / dir);
  // The contents are chosen for their length: "[1234567]" is 9 bytes and "[123]" is 5. The layout
  // marker in the root is not listed in a partitioned store.
  put(root.path / "layout.json", "{}");
  put(root.path / "global" / "AppSettings.json", "[1]");
  put(root.path / "global" / "Team.0f8fad5b-d9cb-469f-a165-70867728950e.json", "[12]");
  put(root.path / "index" / "Team.json", "[1234567]");
  put(root.path / "shows" / "s-41" / "Team.7c9e6679-7425-40de-944b-e07fc1f90ae7.json", "[123]");
  put(root.path / "shows" / "s-42" / "Team.9c9e6679-7425-40de-944b-e07fc1f90ae7.json", "[123]");
  // Neither link may be followed. The folder link would list the file of s-41 a second time, and
  // the file link would add an entry of 2 bytes.
  fs::create_directory_symlink(root.path / "shows" / "s-41", root.path / "shows" / "s-43");
  fs::create_symlink(root.path / "layout.json", root.path / "global" / "Linked.json");
  // Positions run on through global, index and shows, and are given before the sort by size:
  // AppSettings has position 1 yet comes last with its 3 bytes. The ids in the file names are not
  // shown.
  EXPECT_EQ(listed(root.path), (std::vector<std::pair<std::string, std::uint64_t>>{
                                   {"Team (index file 3)", 9},
                                   {"Team (show file 4)", 5},  // equal sizes by name
                                   {"Team (show file 5)", 5},
                                   {"Team (global file 2)", 4},
                                   {"AppSettings (global file 1)", 3},
                               }));
}

TEST(StoreFileListing, AFlatStoreListsEveryPlainFileUnderItsOwnName) {
  TempDir root;
  put(root.path / "Team.json", "[]");
  put(root.path / "Team.json.bak", "[1]");
  // An empty file still counts as a file and is listed with 0 bytes, while the .locks folder is
  // left out.
  put(root.path / ".zideruduzu-instance.lock", "");
  fs::create_directories(root.path / ".locks");
  // A layout marker without index or shows folder is not the partitioned scan.
  put(root.path / "layout.json", "{}");
  // Team.json and layout.json both have 2 bytes. The tie goes by byte order of the names, where
  // the capital T comes before the small l.
  EXPECT_EQ(
      listed(root.path),
      (std::vector<std::pair<std::string, std::uint64_t>>{
          {"Team.json.bak", 3}, {"Team.json", 2}, {"layout.json", 2}, {".zideruduzu-instance.lock", 0}}));
  TempDir empty;
  // A root that does not exist gives an empty list, not an exception.
  EXPECT_TRUE(listed(empty.path / "missing").empty());
}

TEST(LayoutCacheTest, TheOutcomeIsKeptUntilAFailureIsForgotten) {
  LayoutCache cache;
  int computed = 0;
  // The counter shows whether resolve really ran the function or answered from what it had kept.
  auto failing = [&]() -> Result<fs::path> {
    ++computed;
    return fail("Flat store inventory changed.");
  };
  EXPECT_EQ(cache.resolve(failing).error(), "Flat store inventory changed.");
  EXPECT_EQ(cache.resolve(failing).error(), "Flat store inventory changed.");
  EXPECT_EQ(computed, 1);

  // Forgetting never waits for a busy lock: the failure stays then.
  std::atomic<bool> holding{false}, release{false};
  // The lock has to be held by another thread while this one tries to forget. The wait for holding
  // makes sure of that; without it the failure could be forgotten before the lock is taken.
  std::thread holder([&] {
    (void)cache.with_lock<int>([&](const std::optional<Result<fs::path>>&) -> Result<int> {
      holding = true;
      while (!release) std::this_thread::yield();
      return 0;
    });
  });
  while (!holding) std::this_thread::yield();
  // If this call waited for the lock, the test would hang here, because release is set only
  // afterwards.
  cache.forget_failure();
  release = true;
  holder.join();
  EXPECT_FALSE(cache.resolve(failing));
  EXPECT_EQ(computed, 1);

  // The lock is free now, so the failure goes and the next resolve runs its function, which raises
  // the count to 2.
  cache.forget_failure();
  auto folder = [&]() -> Result<fs::path> {
    ++computed;
    return fs::path("/data/local-first-v2");
  };
  EXPECT_EQ(*cache.resolve(folder), fs::path("/data/local-first-v2"));
  cache.forget_failure();  // a folder is never forgotten
  // The failing function is passed but not run: the kept folder answers.
  EXPECT_EQ(*cache.resolve(failing), fs::path("/data/local-first-v2"));
  EXPECT_EQ(computed, 2);
}

// Each test starts with a flat library whose Team.json is cut off and whose backup is whole, and
// with no partitioned store beside it.
class LegacyRepairTest : public ::testing::Test {
 protected:
  LegacyRepairTest() {
    fs::create_directories(data_.path / "local-first");
    put(data_.path / "local-first" / "Team.json", "[{");
    put(data_.path / "local-first" / "Team.json.bak", R"([{"id":"t"}])");
  }
  Result<std::optional<store::RepairOutcome>> repair() {
    return repair_legacy_entity(gate_, layout_, env_, data_.path, "Team", false, events_);
  }

  TempDir data_;
  LayoutCache layout_;
  store::StoreEnv env_;
  NullEvents events_;
  // Lets every repair through until a test puts a refusing function in its place.
  std::function<Result<void>()> gate_ = [] { return Result<void>(); };
};

TEST_F(LegacyRepairTest, RepairsTheFlatLibraryBeforeAnyMigration) {
  auto repaired = repair();
  ASSERT_TRUE(repaired) << repaired.error();
  // The outer result tells whether the call succeeded, the inner optional whether a repair was
  // made.
  ASSERT_TRUE(*repaired);
  EXPECT_EQ((*repaired)->state, "repaired");
  EXPECT_EQ((*repaired)->receipt->parent_path().parent_path(), data_.path / "local-first-recovery");
  EXPECT_EQ(slurp(data_.path / "local-first" / "Team.json"), R"([{"id":"t"}])");
  EXPECT_FALSE(fs::exists(data_.path / "local-first-v2"));
}

TEST_F(LegacyRepairTest, RefusalsAndTheAnswerThatThePartitionedStoreIsPresent) {
  fs::create_directories(data_.path / "local-first-v2");
  // An empty partitioned folder is enough: the call succeeds without an outcome and leaves the
  // flat library to itself.
  auto present = repair();
  ASSERT_TRUE(present) << present.error();
  EXPECT_FALSE(*present);
  fs::remove(data_.path / "local-first-v2");

  (void)layout_.resolve([&]() -> Result<fs::path> { return data_.path / "local-first-v2"; });
  // The cache still names the partitioned folder as the store of this run, but the folder is gone.
  // The repair refuses instead of turning to the flat library.
  EXPECT_EQ(repair().error(), msg::kActiveStorageDisappeared);

  // A new cache is needed from here on, since layout_ keeps its folder and forget_failure would
  // not clear it.
  LayoutCache fresh;
  auto with = [&](LayoutCache& cache) {
    return repair_legacy_entity(gate_, cache, env_, data_.path, "Team", false, events_);
  };
  put(data_.path / "local-first-archive-pending.json", "{}");
  EXPECT_EQ(with(fresh).error(), store::msg::kFinishArchiveRecovery);
  // Both markers are present now, and the answer for the exit wins over the one for the archive.
  put(data_.path / "local-first-exit-pending.json", "{}");
  EXPECT_EQ(with(fresh).error(), store::msg::kRollbackIncomplete);
  fs::remove(data_.path / "local-first-exit-pending.json");
  fs::remove(data_.path / "local-first-archive-pending.json");

  fs::rename(data_.path / "local-first", data_.path / "elsewhere");
  EXPECT_EQ(with(fresh).error(), msg::kMissingLegacyLibrary);
  // A link in place of the library counts as missing, even though it leads to a folder with a
  // usable backup. The unchanged damaged file shows that nothing was repaired through the link.
  fs::create_directory_symlink(data_.path / "elsewhere", data_.path / "local-first");
  EXPECT_EQ(with(fresh).error(), msg::kMissingLegacyLibrary);
  EXPECT_EQ(slurp(data_.path / "elsewhere" / "Team.json"), "[{");

  // The link is still in place, so this answer also shows that the gate's refusal comes before the
  // check of the library, with its sentence unchanged.
  gate_ = [] { return Result<void>(fail("Recovery unavailable.")); };
  EXPECT_EQ(with(fresh).error(), "Recovery unavailable.");
}

}  // namespace
}  // namespace zdz::local_store
