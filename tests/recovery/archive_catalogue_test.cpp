// The catalogue of current archives beside a real store, built by real transactions.

#include <gtest/gtest.h>

#include "archive_desk.hpp"
#include "recovery/messages.hpp"
#include "store/messages.hpp"

namespace zdz::recovery {
namespace {

using testing::ArchiveDesk;
using testing::kScopes;
using testing::must;
using testing::parse_or_die;
using testing::Planned;
using testing::put;
using testing::slurp;
using testing::TempDir;

// Hands the Result back unwrapped, so one test can demand success through must and another can
// compare the error. The call lists the data folder around the store root, so it sees whatever a
// test has put there up to then.
Result<ArchiveCatalogue> catalogue_of(ArchiveDesk& desk) {
  return archive_catalogue(files::real_file_ops(), desk.root(), desk.scopes());
}

// Planning writes the image folder and the pending file; the run then carries the transaction out.
// The returned id and folder let a test find the finished archive, or damage it afterwards.
Planned archived(ArchiveDesk& desk, const std::string& show, bool deleting = false) {
  Planned p = desk.plan_archive(show, deleting);
  must(desk.run());
  return p;
}

TEST(ArchiveCatalogue, NothingBesideTheStore) {
  TempDir data;
  fs::create_directory(data / "local-first-v2");  // no layout marker is needed
  // Shares the start of the archive name but has no hyphen after "archive", so it must not be read
  // as an archive with a bad id.
  fs::create_directory(data / "local-first-archivex");
  fs::create_directory(data / ("local-first-archive-" + new_uuid_v4_text()));  // planned only
  put(data / "notes.txt", "");
  auto catalogue = must(archive_catalogue(files::real_file_ops(), data / "local-first-v2", kScopes));
  EXPECT_TRUE(catalogue.entries.empty());
  // The scope table has three show-scoped classes, yet their fields are left out while there is no
  // archive to describe.
  EXPECT_TRUE(catalogue.fields.empty());
  // A bare relative name has no parent path, so there is no data folder to search.
  EXPECT_EQ(archive_catalogue(files::real_file_ops(), "local-first-v2", kScopes).error(),
            store::msg::kMissingStoreParent);
}

TEST(ArchiveCatalogue, CurrentArchivesOnly) {
  // The shared rows are const, so the lambda edits a copy and runs at once to supply the
  // constructor argument. Only the GameSession rows change; the Team and Message rows still point
  // at show-a and show-b.
  ArchiveDesk desk(kScopes, [] {
    auto rows = testing::kFlatRows;
    rows["GameSession"] =
        R"([{"id":"show-a","title":"Quiz night"},{"id":"show-b","title":5},{"id":"show-c"}])";
    return rows;
  }());
  Planned a = archived(desk, "show-a");
  Planned b = archived(desk, "show-b", true);
  // show-c goes and comes back: neither its archive nor the restore is current.
  Planned c = archived(desk, "show-c");
  // Planning a restore reads the receipts of the source archive, so the archive of show-c has to
  // be completed first.
  desk.plan_restore(c.id);
  must(desk.run());
  // A planned folder whose transaction never completed is passed over.
  fs::create_directory(desk.data() / ("local-first-archive-" + new_uuid_v4_text()));
  // So is what a cut while writing the pending file leaves.
  put(desk.data() / ("local-first-archive-pending.json." + new_uuid_v4_text() + ".tmp"), "{");

  auto catalogue = must(catalogue_of(desk));
  // Stops the test here on a wrong count, because the lines below index both entries.
  ASSERT_EQ(catalogue.entries.size(), 2u);
  // Entries come in strictly rising id order, which also rules out the same archive twice.
  EXPECT_LT(catalogue.entries[0].archive_id, catalogue.entries[1].archive_id);
  // The ids are random, so either archive may sort first; the entries are matched by id before
  // their contents are compared.
  const ArchiveEntry& ea =
      catalogue.entries[0].archive_id == a.id ? catalogue.entries[0] : catalogue.entries[1];
  const ArchiveEntry& eb =
      catalogue.entries[0].archive_id == a.id ? catalogue.entries[1] : catalogue.entries[0];
  EXPECT_EQ(ea.archive_id, a.id);
  EXPECT_EQ(ea.show_id, "show-a");
  EXPECT_EQ(ea.title, "Quiz night");
  EXPECT_FALSE(ea.deleted);
  // t3 belongs to show-b, so only t1 and t2 of the three teams went into this archive.
  EXPECT_EQ(ea.ids.at("Team"), (std::vector<std::string>{"t1", "t2"}));
  EXPECT_EQ(ea.ids.at("GameSession"), (std::vector<std::string>{"show-a"}));
  EXPECT_EQ(eb.archive_id, b.id);
  EXPECT_TRUE(eb.deleted);
  EXPECT_FALSE(eb.title);  // a number is no title
  // Every show-scoped class of the table, present in an archive or not.
  EXPECT_EQ(catalogue.fields, (std::map<std::string, std::vector<std::string>>{
                                  {"Message", {"game_session_id"}},
                                  {"PackPointsSession", {"game_session_id", "session_id"}},
                                  {"Team", {"game_session_id"}}}));
}

// Each case starts from one good archive of show-a and adds one inconsistency. The catalogue must
// then answer with an error for the whole folder, not with the entries that are still readable.
TEST(ArchiveCatalogue, InconsistentHistoriesFailWhole) {
  struct Case {
    std::string name;
    std::function<void(ArchiveDesk&, const Planned&)> setup;
    std::string_view expected;
  };
  auto folder_named = [](std::string suffix) {
    // The suffix is captured by value because the returned lambda runs long after folder_named has
    // ended.
    return [suffix](ArchiveDesk& d, const Planned&) {
      fs::create_directory(d.data() / ("local-first-archive-" + suffix));
    };
  };
  std::vector<Case> cases = {
      {"a pending transaction", [](ArchiveDesk& d, const Planned&) { put(d.pending(), "{}"); },
       store::msg::kFinishArchiveRecovery},
      {"upper-case id", folder_named("0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D"), kInvalidTransactionId},
      {"id without hyphens", folder_named("0a1b2c3d4e5f4a6b8c7d9e0f1a2b3c4d"), kInvalidTransactionId},
      {"other text", folder_named("old"), kInvalidTransactionId},
      {"nothing", folder_named(""), kInvalidTransactionId},
      {"a file named like an archive",
       [](ArchiveDesk& d, const Planned&) {
         // The id is well formed, so the refusal rests on this being a file and not a folder.
         put(d.data() / ("local-first-archive-" + new_uuid_v4_text()), "");
       },
       kRedirectedArchiveDirectory},
      {"a marker without its receipt",
       [](ArchiveDesk& d, const Planned& p) {
         const fs::path other = d.data() / ("local-first-archive-" + new_uuid_v4_text());
         fs::create_directory(other);
         fs::copy_file(p.folder / "completed.json", other / "restored.json");
       },
       kMissingOriginalReceipt},
      {"a marker without its restore",
       [](ArchiveDesk&, const Planned& p) {
         // The original receipt stays in place, but the marker is a copy of it and so describes an
         // archive, not a restore.
         fs::copy_file(p.folder / "completed.json", p.folder / "restored.json");
       },
       kRestoreHistoryDisagrees},
      {"a receipt of another folder",
       [](ArchiveDesk& d, const Planned& p) {
         const fs::path other = d.data() / ("local-first-archive-" + new_uuid_v4_text());
         fs::create_directory(other);
         // The copied receipt still carries the id of the first archive, which differs from the id
         // in this folder's name.
         fs::copy_file(p.folder / "show.json", other / "show.json");
         fs::copy_file(p.folder / "completed.json", other / "completed.json");
       },
       kInvalidCatalogueReceipt},
      {"two current archives of one show",
       [](ArchiveDesk& d, const Planned& p) {
         const std::string id = new_uuid_v4_text();
         const fs::path other = d.data() / ("local-first-archive-" + id);
         fs::create_directory(other);
         fs::copy_file(p.folder / "show.json", other / "show.json");
         Intent receipt = must(read_archive_intent(files::real_file_ops(), p.folder / "completed.json"));
         // With its id rewritten the receipt fits its own folder, so what remains wrong is that
         // two archives both hold show-a.
         receipt.id = id;
         must(write_archive_intent(files::real_file_ops(), other / "completed.json", receipt));
       },
       kMultipleActiveArchives},
      {"another layout",
       [](ArchiveDesk&, const Planned& p) {
         Intent receipt = must(read_archive_intent(files::real_file_ops(), p.folder / "completed.json"));
         receipt.layout = std::string(64, '0');
         must(write_archive_intent(files::real_file_ops(), p.folder / "completed.json", receipt));
       },
       kArchiveOtherLayout},
      {"a restore of a deleted show",
       [](ArchiveDesk& d, const Planned& p) {
         Intent receipt = must(read_archive_intent(files::real_file_ops(), p.folder / "completed.json"));
         // Turns the finished archive into a delete the way plan_archive writes one: version 3
         // together with a fingerprint taken with the deleted flag set.
         receipt.version = 3;
         receipt.archive =
             show_fingerprint(must(read_archive_image(files::real_file_ops(), p.folder / "show.json")), true);
         must(write_archive_intent(files::real_file_ops(), p.folder / "completed.json", receipt));
         const std::string id = new_uuid_v4_text();
         const fs::path other = d.data() / ("local-first-archive-" + id);
         fs::create_directory(other);
         fs::copy_file(p.folder / "show.json", other / "show.json");
         // Starts from the delete receipt, so the restore keeps the same digests and show
         // fingerprint; only the fields that make it a restore of the first archive are replaced.
         Intent restore = receipt;
         restore.version = 2;
         restore.id = id;
         restore.restoring = true;
         restore.restore_from = p.id;
         must(write_archive_intent(files::real_file_ops(), other / "completed.json", restore));
         // The marker gets the same content as the restore's own receipt, so the two agree and the
         // deleted original is what is left to object to.
         must(write_archive_intent(files::real_file_ops(), p.folder / "restored.json", restore));
       },
       kRestoreWithoutOriginal},
  };
  for (const auto& c : cases) {
    // A fresh desk for each case, since a setup leaves its data folder inconsistent.
    ArchiveDesk desk;
    Planned p = archived(desk, "show-a");
    c.setup(desk, p);
    EXPECT_EQ(catalogue_of(desk).error(), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace zdz::recovery
