// The flat rollback export of a real store: what the finished folder holds, and that a
// write failing anywhere gives its error, leaves the store as it was and publishes no
// export.

#include "recovery/rollback_export_writer.hpp"
#include <gtest/gtest.h>

#include <cerrno>

#include "archive_desk.hpp"
#include "core/uuid.hpp"
#include "recovery/messages.hpp"
#include "store/store_test_support.hpp"

namespace zdz::recovery {
namespace {

using testing::ArchiveDesk;
using testing::must;
using testing::slurp;
using testing::tree;

// Looks at the direct entries of the data folder only and returns bare names. rfind with position
// 0 can match only at the start, which makes it a prefix test.
std::set<std::string> folders_with_prefix(const fs::path& data, std::string_view prefix) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(data)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(prefix, 0) == 0) out.insert(name);
  }
  return out;
}

TEST(RollbackExportWriter, TheFolderHoldsEveryClassCompactAndTheSnapshot) {
  ArchiveDesk desk;
  const Library library = desk.library();
  // The library and the snapshot are taken once and handed to the writer, so the expected files
  // below can be built from the very same values.
  const Recovery snapshot = must(take_recovery_snapshot(desk.env(), desk.root(), library));
  // Stays empty if the callback is never run, which the ASSERT_TRUE further down would catch.
  std::optional<fs::path> seen_stage;
  const fs::path folder =
      must(archive_rollback_export(files::real_file_ops(), desk.data(), desk.scopes(), library, snapshot,
                                   [&](const fs::path& stage) -> Result<void> {
                                     // Returning success lets the export go on to publish; the
                                     // test only keeps the path it was shown.
                                     seen_stage = stage;
                                     return {};
                                   }));

  const std::string name = folder.filename().string();
  ASSERT_EQ(name.rfind(kRollbackFolderPrefix, 0), 0u) << name;
  const std::string id = name.substr(kRollbackFolderPrefix.size());
  // In the canonical form index 14 is the version digit: 8 digits, a dash, 4 digits and a dash
  // come before it. The canonical check runs first, so the index is in range.
  EXPECT_TRUE(is_canonical_uuid(id) && id[14] == '4') << id;
  ASSERT_TRUE(seen_stage);
  // Stage and finished folder share one id, and the stage is gone afterwards because it was
  // renamed, not copied.
  EXPECT_EQ(seen_stage->filename().string(), std::string(kRollbackStagePrefix) + id);
  EXPECT_FALSE(fs::exists(*seen_stage));
  EXPECT_EQ(folder.parent_path(), desk.data());

  std::map<std::string, std::string> expected;
  // One file per entity in the library, even when its rows are empty. The whole tree is compared,
  // so an extra file fails the test as surely as one that is absent.
  for (const auto& [entity, rows] : library) expected[entity + ".json"] = json::write_canonical(rows);
  expected[std::string(kRetryRecoveryFile)] = write_retry_recovery_file(snapshot);
  EXPECT_EQ(tree(folder), expected);
  EXPECT_FALSE(fs::exists(folder / ".locks"));
}

TEST(RollbackExportWriter, ARefusalBeforePublishingLeavesOnlyTheStage) {
  ArchiveDesk desk;
  const Library library = desk.library();
  const Recovery snapshot = must(take_recovery_snapshot(desk.env(), desk.root(), library));
  // The callback's error must come out word for word as the result of the export, and the written
  // stage stays on disk.
  auto refused =
      archive_rollback_export(files::real_file_ops(), desk.data(), desk.scopes(), library, snapshot,
                              [](const fs::path&) -> Result<void> { return fail(std::string("Changed.")); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Changed.");
  EXPECT_TRUE(folders_with_prefix(desk.data(), kRollbackFolderPrefix).empty());
  EXPECT_EQ(folders_with_prefix(desk.data(), kRollbackStagePrefix).size(), 1u);
}

TEST(RollbackExportWriter, EachWriteFailingOnceGivesItsErrorAndPublishesNothing) {
  ArchiveDesk desk;
  const Library library = desk.library();
  const Recovery snapshot = must(take_recovery_snapshot(desk.env(), desk.root(), library));
  store::testing::FaultFileOps faults;

  // The writes of one export, in order.
  std::vector<std::pair<std::string, fs::path>> calls;
  // Records the calls that change the disk and lets everything through; returning nullopt means no
  // fault is injected.
  faults.set_hook([&](std::string_view op, const fs::path& path) -> std::optional<int> {
    static const std::set<std::string_view> kWrites = {
        "mkdir", "open", "write", "fsync", "rename", "rename_noreplace", "link"};
    if (kWrites.count(op)) calls.emplace_back(std::string(op), path);
    return std::nullopt;
  });
  // This recording run publishes an export of its own, so the count taken below starts from one
  // folder and not from zero.
  must(archive_rollback_export(faults, desk.data(), desk.scopes(), library, snapshot));
  faults.clear();
  // With few or no recorded calls the loops below would pass without having tested much.
  ASSERT_GT(calls.size(), 10u);
  // Index of the rename that publishes. A failure up to and including it must leave no new export,
  // a later one leaves a complete one.
  std::size_t published = 0;
  while (published < calls.size() && calls[published].first != "rename_noreplace") ++published;
  ASSERT_LT(published, calls.size());

  const auto store_before = tree(desk.root());
  // All runs share one desk, so published folders add up and each round is compared with the count
  // before it.
  std::size_t exports = folders_with_prefix(desk.data(), kRollbackFolderPrefix).size();
  for (int code : {ENOSPC, EIO}) {
    for (std::size_t i = 0; i < calls.size(); ++i) {
      const std::string op = calls[i].first;
      // Position among calls of the same kind. If the record were mkdir, open, write, fsync, open,
      // write, then i = 5 gives nth = 1, the second write. Paths can't identify the call, as each
      // run draws a new id.
      int nth = 0;
      for (std::size_t j = 0; j < i; ++j) nth += calls[j].first == op;
      // Shared, because the hook captures by value and its copies must advance the same counter.
      auto count = std::make_shared<int>(0);
      faults.set_hook([=](std::string_view o, const fs::path&) -> std::optional<int> {
        if (o != op) return std::nullopt;
        // The counter keeps rising past nth, so exactly one call fails and later ones of that kind
        // go through.
        return (*count)++ == nth ? std::optional<int>(code) : std::nullopt;
      });
      auto result = archive_rollback_export(faults, desk.data(), desk.scopes(), library, snapshot);
      faults.clear();
      EXPECT_FALSE(result) << op << " #" << nth << " with " << code;
      if (result) continue;
      EXPECT_FALSE(result.error().empty());
      // Only the data folder's sync comes after the rename that publishes the export.
      const bool after_rename = i > published;
      const std::size_t now = folders_with_prefix(desk.data(), kRollbackFolderPrefix).size();
      EXPECT_EQ(now, exports + (after_rename ? 1 : 0)) << op << " #" << nth;
      // Carried over so that the next round expects a rise only from its own failure.
      exports = now;
    }
  }
  EXPECT_EQ(tree(desk.root()), store_before);
  EXPECT_FALSE(fs::exists(desk.pending()));
}

}  // namespace
}  // namespace zdz::recovery
