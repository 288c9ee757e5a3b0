// The archive transaction driver on real stores: archive, delete, restore and bulk
// archive to the end; a cut (power loss, a killed process, a failed write) at every write
// resumed by the next run to the same end; and every refusal leaving the disk as it was.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>

#include "archive_desk.hpp"
#include "core/file_ops_crash.hpp"
#include "core/file_ops_forwarding.hpp"
#include "cut_file_ops.hpp"
#include "recovery/messages.hpp"
#include "store/messages.hpp"
#include "support/cut_shards.hpp"

namespace zdz::recovery {
namespace {

using testing::ArchiveDesk;
using testing::CutFileOps;
using testing::must;
using testing::parse_or_die;
using testing::Planned;
using testing::put;
using testing::slurp;
using testing::TempDir;
using testing::tree;

// A data folder with a pending transaction, copied afresh for every run, and what an
// uninterrupted run leaves.
struct Scenario {
  // Owns the folder that copies are made from. The cut tests work on copies only, so it stays
  // pending for the next cut.
  std::unique_ptr<ArchiveDesk> desk;
  // Computed with the planning functions and not by running the driver, so a fault in the driver
  // cannot leak into the expectation.
  Library after;
  std::vector<fs::path> receipts;  // completed.json of each archive folder (relative)
  // Empty for a bulk archive, whose pending file describes a group while each folder gets a
  // receipt of its own; the byte comparisons are then skipped.
  std::string receipt_bytes;       // single transactions: the pending file's bytes
  std::optional<fs::path> marker;  // restored.json of a restore's source (relative)

  fs::path copy_into(const TempDir& dir) const {
    // Links are copied as links, so that the copy has the same file types as the original.
    fs::copy(desk->data(), dir.path, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    return dir.path;
  }
  // The next run, as the next start of the program makes it.
  Result<void> resume(const fs::path& data) const {
    // The callback answers 0 for each write, so nothing is made to fail.
    CutFileOps quick(
        files::real_file_ops(), [](int, std::string_view, const fs::path&) { return 0; }, false);
    return run(data, quick);
  }
  Result<void> run(const fs::path& data, files::FileOps& ops) const {
    store::StoreEnv env;
    env.files = &ops;
    // Takes the store folder; the pending file and the archive folders lie beside it, in its
    // parent.
    return run_archive_transaction(env, data / "local-first-v2", desk->scopes());
  }
  // What every finished run must leave, however it got there.
  void expect_finished(const fs::path& data, const std::string& context) const {
    // symlink_status looks at the entry itself, so a dangling link left under this name counts as
    // still there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(data / std::string(kArchivePendingFile)))) << context;
    store::StoreEnv env;
    auto live = load_store_library(env, data / "local-first-v2", desk->scopes());
    // A failed ASSERT leaves only this function; the calling loop goes on with its next cut.
    ASSERT_TRUE(live) << context << ": " << live.error();
    EXPECT_TRUE(libraries_equal(*live, after)) << context;
    for (const auto& receipt : receipts) {
      auto bytes = slurp(data / receipt);
      if (!receipt_bytes.empty()) {
        EXPECT_EQ(bytes, receipt_bytes) << context;
      }
      // For a bulk archive this is the check on the receipt: it must at least read as an intent of
      // a single show.
      EXPECT_TRUE(read_archive_intent(files::real_file_ops(), data / receipt)) << context;
    }
    if (marker) {
      EXPECT_EQ(slurp(data / *marker), receipt_bytes) << context;
    }
  }
};

// Relative to the data folder, so that it can be joined to any copy.
fs::path relative_receipt(const Planned& p) {
  return p.folder.filename() / std::string(kCompletedReceiptFile);
}

Scenario archive_scenario(bool deleting) {
  Scenario s{std::make_unique<ArchiveDesk>(), {}, {}, {}, {}};
  Library before = s.desk->library();
  // The rows that remain are the same for an archive and a delete; `deleting` only reaches the
  // planned transaction.
  s.after = must(archive_show(before, s.desk->scopes(), "show-a")).remaining;
  Planned p = s.desk->plan_archive("show-a", deleting);
  s.receipts = {relative_receipt(p)};
  s.receipt_bytes = slurp(s.desk->pending());
  return s;
}

// Needs a finished archive first: the show is archived to the end, and only then is its restore
// planned and left pending.
Scenario restore_scenario() {
  Scenario s{std::make_unique<ArchiveDesk>(), {}, {}, {}, {}};
  Planned archived = s.desk->plan_archive("show-a");
  must(s.desk->run());
  Planned p = s.desk->plan_restore(archived.id);
  // On success the ownership check returns the merged library, which is what the store must hold
  // after the restore.
  s.after = must(check_restore_ownership(
      s.desk->library(), s.desk->scopes(),
      must(read_archive_image(files::real_file_ops(), p.folder / "show.json")), true));
  s.receipts = {relative_receipt(p)};
  s.receipt_bytes = slurp(s.desk->pending());
  // The marker belongs in the folder of the archive being consumed, while the receipt above goes
  // in the restore's own folder.
  s.marker = archived.folder.filename() / std::string(kRestoredReceiptFile);
  return s;
}

Scenario bulk_scenario() {
  Scenario s{std::make_unique<ArchiveDesk>(), {}, {}, {}, {}};
  // The shows are named in the order b, a, which is not their order by name, and the plan below
  // uses the same order.
  s.after = must(plan_show_archives(s.desk->library(), s.desk->scopes(), {"show-b", "show-a"})).remaining;
  for (const auto& p : s.desk->plan_bulk({"show-b", "show-a"})) s.receipts.push_back(relative_receipt(p));
  return s;
}

// An archive, a delete, a restore and a bulk archive, each pending.
std::vector<std::pair<std::string, Scenario>> every_kind_of_transaction() {
  std::vector<std::pair<std::string, Scenario>> scenarios;
  scenarios.emplace_back("archive", archive_scenario(false));
  scenarios.emplace_back("delete", archive_scenario(true));
  scenarios.emplace_back("restore", restore_scenario());
  scenarios.emplace_back("bulk", bulk_scenario());
  return scenarios;
}

// Keeps the order of the rows, so comparing with it also checks where rows were put.
Json ids_of(const Json& rows) {
  Json ids = Json::array();
  for (const auto& row : rows) ids.push_back(row.at("id"));
  return ids;
}

TEST(ArchiveTransaction, NothingPendingReadsNothingElse) {
  TempDir data;
  // An empty folder is no readable library, so success shows that the store is not opened when
  // nothing is pending.
  fs::create_directory(data / "local-first-v2");
  store::StoreEnv env;
  EXPECT_TRUE(run_archive_transaction(env, data / "local-first-v2", testing::kScopes));
  // A relative name of one part has no parent folder, and without a parent there is no place to
  // look for the pending file.
  EXPECT_EQ(run_archive_transaction(env, "local-first-v2", testing::kScopes).error(),
            store::msg::kMissingStoreParent);
}

TEST(ArchiveTransaction, ArchiveThenRestoreGivesBackEveryRow) {
  ArchiveDesk desk;
  const Library original = desk.library();
  Planned archived = desk.plan_archive("show-a");
  // Read before the run, which removes the file.
  const std::string intent_bytes = slurp(desk.pending());
  must(desk.run());
  EXPECT_FALSE(fs::exists(desk.pending()));
  EXPECT_EQ(slurp(archived.folder / "completed.json"), intent_bytes);
  Library cut = desk.library();
  EXPECT_EQ(ids_of(cut.at("Team")), parse_or_die(R"(["t3"])"));
  EXPECT_EQ(ids_of(cut.at("Message")), parse_or_die(R"(["m2","m3"])"));
  EXPECT_EQ(ids_of(cut.at("PackPointsSession")), parse_or_die(R"(["p2"])"));
  EXPECT_EQ(ids_of(cut.at("GameSession")), parse_or_die(R"(["show-b"])"));
  // Settings belong to no show, so the archive must leave them as they were.
  EXPECT_TRUE(json::equal(cut.at("AppSettings"), original.at("AppSettings")));

  Planned restored = desk.plan_restore(archived.id);
  const std::string restore_bytes = slurp(desk.pending());
  must(desk.run());
  Library back = desk.library();
  // Every record is back, the restored rows at the end of each class.
  EXPECT_EQ(ids_of(back.at("Team")), parse_or_die(R"(["t3","t1","t2"])"));
  EXPECT_EQ(ids_of(back.at("Message")), parse_or_die(R"(["m2","m3","m1"])"));
  EXPECT_EQ(ids_of(back.at("PackPointsSession")), parse_or_die(R"(["p2","p1"])"));
  EXPECT_EQ(ids_of(back.at("GameSession")), parse_or_die(R"(["show-b","show-a"])"));
  // Goes over every class of the original, including those not listed above, and compares ids
  // without the row order.
  for (const auto& [entity, rows] : original)
    EXPECT_EQ(must(collect_record_ids(rows)), must(collect_record_ids(back.at(entity)))) << entity;
  EXPECT_EQ(slurp(restored.folder / "completed.json"), restore_bytes);
  // The same bytes in two places: the receipt in the restore's own folder and the marker in the
  // consumed archive.
  EXPECT_EQ(slurp(archived.folder / "restored.json"), restore_bytes);
  // The consumed archive cannot be restored a second time.
  EXPECT_EQ(check_archive_receipts(files::real_file_ops(), desk.data(), archived.id, std::nullopt).error(),
            kArchiveAlreadyRestored);
}

// The two kinds not run to the end elsewhere without a cut. They run in the desk's own folder,
// which is then no longer pending.
TEST(ArchiveTransaction, DeleteAndBulkArchiveComplete) {
  std::vector<Scenario> list;
  list.push_back(archive_scenario(true));
  list.push_back(bulk_scenario());
  for (auto& s : list) {
    must(s.desk->run());
    s.expect_finished(s.desk->data(), "uninterrupted");
  }
}

TEST(ArchiveTransaction, ARestoreThatWouldTakeOverNewRowsChangesNothing) {
  ArchiveDesk desk;
  Planned archived = desk.plan_archive("show-a");
  must(desk.run());
  // A row made while the show was archived names it; it sits in the global partition.
  Library live = desk.library();
  // t9 names a show that is not in the store. Bringing show-a back would make t9 part of it,
  // though the archived image knows nothing of that row.
  live["Team"].push_back(parse_or_die(R"({"id":"t9","game_session_id":"show-a"})"));
  must(store::replace_class_rows(desk.env(), desk.root(), "Team", store::EntityScope::game_session,
                                 live["Team"]));
  const Archive image = must(read_archive_image(files::real_file_ops(), archived.folder / "show.json"));
  EXPECT_EQ(check_restore_ownership(live, desk.scopes(), image, true).error(), kRestoreChangesOwnership);

  // The same refusal when such a restore was recorded anyway.
  const fs::path rollback = desk.write_rollback(live);
  const std::string id = new_uuid_v4_text();
  fs::create_directory(desk.data() / (std::string(kArchiveFolderPrefix) + id));
  must(write_archive_image(files::real_file_ops(),
                           desk.data() / (std::string(kArchiveFolderPrefix) + id) / "show.json", image));
  // `before` and `after` are both the digest of the live library, as a refused merge gives no
  // after state. The ownership sentence is still the answer, so that check comes ahead of
  // comparing the after digest.
  Intent intent{2,
                id,
                rollback.filename().string(),
                desk.recovery_digest(live),
                desk.layout(),
                true,
                archived.id,
                library_digest(live),
                library_digest(live),
                show_fingerprint(image, false)};
  must(write_archive_intent(files::real_file_ops(), desk.pending(), intent));
  const auto before = tree(desk.data());
  EXPECT_EQ(desk.run().error(), kRestoreChangesOwnership);
  EXPECT_EQ(tree(desk.data()), before);
}

// Power cut at each write (the crash-simulating seam), then the next run.
class ArchiveTransactionCuts : public test_support::CutShard {};

TEST_P(ArchiveTransactionCuts, APowerCutAtAnyWriteIsFinishedByTheNextRun) {
  for (const auto& [name, s] : every_kind_of_transaction()) {
    // Set once a run gets through all its writes, which means k has passed the last one.
    bool finished = false;
    // Each shard starts at its own first cut and steps by the number of shards, so together they
    // try each write once. The bound of 2000 ends a run that never completes, and the check after
    // the loop then fails.
    for (int k = first_cut(); k < 2000 && !finished; k += test_support::kCutShards) {
      TempDir dir;
      const fs::path data = s.copy_into(dir);
      auto made = files::CrashFileOps::over(data);
      ASSERT_TRUE(made);
      auto& crash = *made;
      // From write k on nothing succeeds, so no cleanup after the error can reach the disk, just
      // as after a power cut.
      CutFileOps cut(*crash, [k](int nth, std::string_view, const fs::path&) { return nth >= k ? EIO : 0; });
      auto first = s.run(data, cut);
      finished = static_cast<bool>(first);
      // Also done after a run that reported success: what it claimed to have finished must survive
      // the crash.
      ASSERT_TRUE(crash->crash());
      const std::string context = name + ", cut at write " + std::to_string(k);
      if (!first) {
        // Without the pending file the next run would not know there is anything to finish. Even a
        // cut between its removal and the sync of the folder must bring it back.
        ASSERT_TRUE(fs::exists(data / std::string(kArchivePendingFile))) << context;
      }
      // After a completed run this finds nothing pending and must still succeed.
      auto second = s.resume(data);
      ASSERT_TRUE(second) << context << ": " << second.error();
      s.expect_finished(data, context);
    }
    EXPECT_TRUE(finished) << name;
  }
}

// A process killed at each write, then the next run. Between two writes the driver only
// reads, so a kill right after write k leaves what a kill right before write k + 1
// leaves: killing before each write, and letting the last one finish, covers both.
TEST_P(ArchiveTransactionCuts, AProcessKilledAtAnyWriteIsFinishedByTheNextRun) {
  for (const auto& [name, s] : every_kind_of_transaction()) {
    bool finished = false;
    // Same shards and steps as for the power cut, but here the writes made before the kill stay on
    // disk as they are.
    for (int k = first_cut(); k < 2000 && !finished; k += test_support::kCutShards) {
      TempDir dir;
      const fs::path data = s.copy_into(dir);
      const Scenario& scenario = s;  // a structured binding cannot be captured everywhere
      const testing::ChildEnd end = testing::run_killed_before_write(
          k, [&](files::FileOps& cut) { return bool(scenario.run(data, cut)); });
      // The child outlived all its writes, because write k was never reached.
      finished = end.finished;
      const std::string context = name + ", killed at write " + std::to_string(k);
      if (finished) {
        ASSERT_TRUE(end.succeeded) << context;
      } else {
        // The child must have died by the kill and not through some other failure, or the cut
        // would prove nothing.
        ASSERT_TRUE(end.killed) << context;
      }
      auto second = s.resume(data);
      ASSERT_TRUE(second) << context << ": " << second.error();
      s.expect_finished(data, context);
    }
    EXPECT_TRUE(finished) << name;
  }
}

// Each write failing once (disk full, I/O error): the error, the pending file kept, then
// the next run completes.
TEST_P(ArchiveTransactionCuts, AFailedWriteKeepsThePendingFileAndTheNextRunCompletes) {
  for (const auto& [name, s] : every_kind_of_transaction()) {
    // Both codes have to lead to the same end, so the driver may not treat a full disk as
    // something final.
    for (int code : {ENOSPC, EIO}) {
      bool finished = false;
      for (int k = first_cut(); k < 2000 && !finished; k += test_support::kCutShards) {
        TempDir dir;
        const fs::path data = s.copy_into(dir);
        // Only write k fails and later ones go through, unlike the power cut, so the driver's own
        // cleanup after an error takes part.
        CutFileOps once(
            files::real_file_ops(),
            [k, code](int nth, std::string_view, const fs::path&) { return nth == k ? code : 0; }, false);
        auto first = s.run(data, once);
        // Judged by the count and not by the result, since a run could succeed in spite of a
        // failed write. If a run makes 40 writes, k = 41 leaves calls() at 40 and the loop ends.
        finished = once.calls() < k;
        const std::string context =
            name + ", write " + std::to_string(k) + " failing with " + std::to_string(code);
        // Only the folder sync after the removal can fail once the pending file is gone.
        if (!first && !fs::exists(data / std::string(kArchivePendingFile))) {
          // The failed write must have been the last one attempted. A failure followed by more
          // writes, with the pending file gone, would mean it was removed too early.
          EXPECT_EQ(k, once.calls()) << context;
        }
        // If the pending file is gone, the transaction is complete already and the end state is
        // checked without another run.
        if (fs::exists(data / std::string(kArchivePendingFile))) {
          auto second = s.resume(data);
          ASSERT_TRUE(second) << context << ": " << second.error();
        }
        s.expect_finished(data, context);
      }
      EXPECT_TRUE(finished) << name;
    }
  }
}

// Runs the three cut tests above once per shard.
ZDZ_CUT_SHARDS(ArchiveTransactionCuts);

// Once the store holds the after library, a resumed run writes the receipts only, and an
// existing restore marker is never written again.
TEST(ArchiveTransaction, AResumedRunWritesOnlyWhatIsNotFinal) {
  Scenario s = restore_scenario();
  TempDir dir;
  const fs::path data = s.copy_into(dir);
  const fs::path marker = data / *s.marker;
  // Matches the final names of the receipt and the marker, so the run gets through all the store
  // writes and fails at the first of these two.
  CutFileOps stop_at_receipt(files::real_file_ops(), [&](int, std::string_view, const fs::path& path) {
    return path.filename() == "completed.json" || path.filename() == "restored.json" ? EIO : 0;
  });
  // Stops at the receipt: the store is already in its after state.
  EXPECT_FALSE(s.run(data, stop_at_receipt));
  {
    store::StoreEnv env;
    // Shows where the first run stopped, which the rest of the test depends on: the store is final
    // and only the records are open.
    EXPECT_TRUE(
        libraries_equal(must(load_store_library(env, data / "local-first-v2", s.desk->scopes())), s.after));
  }
  std::vector<fs::path> touched;
  // Notes the steps that put a name in place or take one away, and lets each of them through.
  CutFileOps record(files::real_file_ops(), [&](int, std::string_view op, const fs::path& path) {
    if (op == "rename" || op == "link" || op == "unlink") touched.push_back(path);
    return 0;
  });
  must(s.run(data, record));
  for (const auto& path : touched) {
    auto rel = fs::relative(path, data).string();
    // A path inside the store folder is allowed only for lock files. Anything else there would
    // mean that rows already final were written again.
    EXPECT_TRUE(rel.rfind("local-first-v2", 0) != 0 || rel.find(".locks") != std::string::npos) << rel;
  }
  s.expect_finished(data, "resumed");

  // A marker already written by this restore stays byte for byte, even its time.
  Scenario again = restore_scenario();
  TempDir dir2;
  const fs::path data2 = again.copy_into(dir2);
  // Fails the first write aimed at the pending file itself. By then the marker exists, as the
  // check below confirms, so the next run meets its own marker.
  CutFileOps stop_after_marker(files::real_file_ops(), [&](int, std::string_view, const fs::path& path) {
    return path == data2 / kArchivePendingFile ? EIO : 0;
  });
  EXPECT_FALSE(again.run(data2, stop_after_marker));
  ASSERT_TRUE(fs::exists(data2 / *again.marker));
  struct stat first {};
  ::stat((data2 / *again.marker).c_str(), &first);
  must(again.run(data2, files::real_file_ops()));
  struct stat second {};
  ::stat((data2 / *again.marker).c_str(), &second);
  // Replacing the marker through a temporary file and a rename would give it a new inode, even
  // with equal bytes.
  EXPECT_EQ(first.st_ino, second.st_ino);
  again.expect_finished(data2, "marker kept");
}

}  // namespace
}  // namespace zdz::recovery

namespace zdz::recovery {
namespace {

// Changes the record as JSON and writes it back in canonical form, so the refusal comes from the
// changed member and not from the spelling of the file.
void edit_pending(const ArchiveDesk& desk, const std::function<void(Json&)>& edit) {
  Json value = parse_or_die(slurp(desk.pending()));
  edit(value);
  put(desk.pending(), json::write_canonical(value));
}

// Every refusal answers its sentence and leaves every file as it was.
TEST(ArchiveTransaction, RefusalsWriteNothing) {
  struct Case {
    std::string name;
    // Runs after the archive is planned and before the folder is recorded, so its own changes
    // belong to the state that must be kept.
    std::function<void(ArchiveDesk&, const Planned&)> setup;
    std::string_view expected;  // empty: the JSON reader's complaint
  };
  // The returned setup outlives this call, so the value is copied into it. The key is kept as a
  // pointer and has to be a string literal.
  auto set = [](const char* key, Json value) {
    return [key, value](ArchiveDesk& desk, const Planned&) {
      edit_pending(desk, [&](Json& v) { v[key] = value; });
    };
  };
  const std::string upper = "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";
  // Every case starts from a transaction that could be finished, so the answer can be traced to
  // what the setup breaks.
  std::vector<Case> cases = {
      {"pending folder",
       [](ArchiveDesk& d, const Planned&) {
         fs::remove(d.pending());
         fs::create_directory(d.pending());
       },
       store::msg::kInvalidPendingTransaction},
      {"pending link",
       [](ArchiveDesk& d, const Planned& p) {
         // The link leads to the untouched pending record, so following it would find a valid
         // transaction.
         fs::rename(d.pending(), p.folder / "elsewhere.json");
         fs::create_symlink(p.folder / "elsewhere.json", d.pending());
       },
       store::msg::kInvalidPendingTransaction},
      {"not JSON", [](ArchiveDesk& d, const Planned&) { put(d.pending(), "{\"version\":"); }, ""},
      {"extra key", set("extra", true), ""},
      {"repeated key",
       [](ArchiveDesk& d, const Planned&) {
         std::string text = slurp(d.pending());
         // Drops the opening brace of the old text and puts a new start before it, so `version`
         // appears twice with the same value. Being equal does not excuse it.
         put(d.pending(), "{\"version\":2," + text.substr(1));
       },
       ""},
      {"bulk 2",
       [](ArchiveDesk& d, const Planned& p) {
         // The digests are empty or zeros as well, yet the version is what gets refused: it is
         // judged before the content.
         GroupIntent g{2,  p.id, p.rollback.filename().string(), std::string(64, '0'), d.layout(),
                       "", "",   {GroupShow{p.id, "show-a", ""}}};
         must(write_group_intent(files::real_file_ops(), d.pending(), g));
       },
       kUnsupportedArchiveTransaction},
      {"bulk text", [](ArchiveDesk& d, const Planned&) { put(d.pending(), R"({"bulk":"1"})"); }, ""},
      {"version 2 without recovery", set("recovery", nullptr), kUnsupportedArchiveTransaction},
      {"version 3 restoring",
       [](ArchiveDesk& d, const Planned&) {
         // Version 3 marks a deletion, which cannot be a restore at the same time.
         edit_pending(d, [](Json& v) {
           v["version"] = 3;
           v["restoring"] = true;
         });
       },
       kUnsupportedArchiveTransaction},
      {"version 4", set("version", 4), kUnsupportedArchiveTransaction},
      {"another layout", set("layout", std::string(64, 'f')), kUnsupportedArchiveTransaction},
      {"rollback without id", set("rollback", "local-first-rollback-"), kInvalidTransactionId},
      {"rollback elsewhere", set("rollback", "local-first-v2"), kInvalidRollbackLocation},
      {"id in upper case", set("id", upper), kInvalidTransactionId},
      {"id in braces",
       [](ArchiveDesk& d, const Planned& p) {
         // Braces, the URN prefix and a form without hyphens are common spellings of a UUID; none
         // may lead to the planned folder.
         edit_pending(d, [&](Json& v) { v["id"] = "{" + p.id + "}"; });
       },
       kInvalidTransactionId},
      {"id as URN",
       [](ArchiveDesk& d, const Planned& p) {
         edit_pending(d, [&](Json& v) { v["id"] = "urn:uuid:" + p.id; });
       },
       kInvalidTransactionId},
      {"id without hyphens",
       [](ArchiveDesk& d, const Planned& p) {
         std::string bare = p.id;
         std::erase(bare, '-');
         edit_pending(d, [&](Json& v) { v["id"] = bare; });
       },
       kInvalidTransactionId},
      {"archive folder a link",
       [](ArchiveDesk& d, const Planned& p) {
         // The moved folder keeps all its files, so only the link in its place is wrong.
         fs::rename(p.folder, d.data() / "moved");
         fs::create_directory_symlink(d.data() / "moved", p.folder);
       },
       kRedirectedArchiveDirectory},
      {"archive folder a file",
       [](ArchiveDesk&, const Planned& p) {
         fs::remove_all(p.folder);
         put(p.folder, "x");
       },
       kRedirectedArchiveDirectory},
      {"lineage without restoring",
       [](ArchiveDesk& d, const Planned& p) { edit_pending(d, [&](Json& v) { v["restore_from"] = p.id; }); },
       kRestoreLineage},
      {"a show collection edited since",
       [](ArchiveDesk& d, const Planned&) {
         // The store now matches neither the before nor the after digest, so the driver cannot
         // tell which state to continue from.
         Library live = d.library();
         live["Team"][0]["name"] = "renamed";
         must(store::replace_class_rows(d.env(), d.root(), "Team", store::EntityScope::game_session,
                                        live["Team"]));
       },
       kUnexpectedArchiveEdit},
      {"a pre-journal archive beside a journal",
       [](ArchiveDesk& d, const Planned&) {
         // Version 1 without recovery is well formed, so reading succeeds; it is the journal
         // beside it that makes the driver refuse.
         edit_pending(d, [](Json& v) {
           v["version"] = 1;
           v.erase("recovery");
         });
       },
       kPreJournalArchive},
      {"another image",
       [](ArchiveDesk&, const Planned& p) {
         // One team less still makes a readable image, but its fingerprint is no longer the
         // recorded one.
         Json image = parse_or_die(slurp(p.folder / "show.json"));
         image["records"]["Team"].erase(1);
         put(p.folder / "show.json", json::write_canonical(image));
       },
       kShowChangedBeforeArchive},
      {"another recovery digest", set("recovery", std::string(64, '0')), kRetryStateChanged},
      {"another after digest", set("after", std::string(64, '0')), kArchivePlanChanged},
  };
  for (const auto& c : cases) {
    // A fresh desk for each case, since a setup leaves its folder damaged.
    ArchiveDesk desk;
    Planned p = desk.plan_archive("show-a");
    c.setup(desk, p);
    const auto before = tree(desk.data());
    auto run = desk.run();
    ASSERT_FALSE(run) << c.name;
    if (c.expected.empty()) {
      // The JSON reader's wording is not pinned down; a backtick or a colon in the text tells it
      // apart from a bare sentence.
      EXPECT_NE(run.error().find_first_of("`:"), std::string::npos) << c.name << ": " << run.error();
    } else {
      EXPECT_EQ(run.error(), c.expected) << c.name;
    }
    // Checked for every case, so a refusal that comes late may not have written anything on the
    // way.
    EXPECT_EQ(tree(desk.data()), before) << c.name;
  }
}

TEST(ArchiveTransaction, ADeletedShowCannotBeRestored) {
  ArchiveDesk desk;
  Planned deleted = desk.plan_archive("show-a", true);
  must(desk.run());
  // The desk plans the restore without complaint, so it is the driver that has to refuse it.
  desk.plan_restore(deleted.id);
  const auto before = tree(desk.data());
  // The receipt of a delete holds the deleted form of the fingerprint, so it does not serve as the
  // original of a restore.
  EXPECT_EQ(desk.run().error(), kOriginalArchiveChanged);
  EXPECT_EQ(tree(desk.data()), before);
}

}  // namespace
}  // namespace zdz::recovery
