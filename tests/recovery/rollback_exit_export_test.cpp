// The exit export against a real data folder: what proves an export, every way a
// tampered export or installation is refused, the legacy mapping rules, and the rollback
// intent's one file form.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "core/file_ops_forwarding.hpp"
#include "core/files_util.hpp"
#include "recovery/messages.hpp"
#include "rollback_desk.hpp"
#include "store/layout.hpp"
#include "store/messages.hpp"

namespace zdz::recovery {
namespace {

using testing::must;
using testing::parse_or_die;
using testing::RollbackDesk;

// Writes an export of a migrated store, proves it, then breaks one thing at a time in the export,
// the store or the installation identity and compares the exact error. Further tests feed
// hand-built snapshots to the legacy mapping rules and hand-written bytes to the intent reader,
// and the last one runs the whole path: prove, write the intent, load it back. For the proofs,
// error_of turns success into "<ok>", so an unexpected acceptance shows up as an ordinary text
// mismatch.
std::string error_of(const Result<ExitExport>& r) { return r ? std::string("<ok>") : r.error(); }

void upper_case(std::string& text) {
  // toupper is undefined for negative values other than EOF, hence the step through unsigned char.
  for (char& c : text) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
}

TEST(ExitExport, AnUntouchedExportIsProvedWithAStableReceipt) {
  RollbackDesk desk;
  const std::string id = desk.write_export();
  auto first = desk.prove(id);
  ASSERT_TRUE(first) << first.error();
  auto second = desk.prove(id);
  ASSERT_TRUE(second) << second.error();
  // Nothing that varies between runs, such as a time or a random value, may enter the receipt,
  // because a later load compares it with the one stored in the intent.
  EXPECT_EQ(first->receipt, second->receipt);
  EXPECT_EQ(first->receipt.size(), 64u);
  EXPECT_EQ(first->id, id);
  EXPECT_TRUE(libraries_equal(first->tables, desk.library()));
  EXPECT_EQ(first->target.queue, std::optional<std::string>("[]"));
  EXPECT_EQ(first->target.map, std::optional<std::string>("{}"));
  // The receipt can be rebuilt from the export id and the store's snapshot alone.
  EXPECT_EQ(first->receipt, exit_export_receipt(id, desk.exit_snapshot(desk.library())));
}

TEST(ExitExport, ItsIdMustBeCanonicalAndNameARealFolder) {
  RollbackDesk desk;
  const std::string id = desk.write_export();
  std::string upper = id;
  upper_case(upper);
  std::string bare = id;
  std::erase(bare, '-');
  // Each of the first three spells the same id as the good export, so they are refused for their
  // form and not for a missing folder.
  for (const std::string& bad : {upper, bare, "{" + id + "}", std::string("not-a-uuid")}) {
    EXPECT_EQ(error_of(desk.prove(bad)), kInvalidExportIdentity) << bad;
  }
  // A well-formed id passes the form check and fails only when the folder is looked up, which
  // gives the system's own error text.
  const std::string missing = new_uuid_v4_text();
  EXPECT_NE(error_of(desk.prove(missing)).find("No such file or directory"), std::string::npos);

  const std::string file_id = new_uuid_v4_text();
  testing::put(desk.export_folder(file_id), "x");
  EXPECT_EQ(error_of(desk.prove(file_id)), kRedirectedRecoveryExport);
  const std::string link_id = new_uuid_v4_text();
  // The link leads to a good export, so being a link is its only fault.
  fs::create_directory_symlink(desk.export_folder(id), desk.export_folder(link_id));
  EXPECT_EQ(error_of(desk.prove(link_id)), kRedirectedRecoveryExport);
}

TEST(ExitExport, TamperedExportsAreRefused) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& folder)> tamper;
    std::string error;
  };
  // An added, missing or altered entity file gives the general mismatch. A subfolder, or a
  // recovery file that is not a regular file, is caught by its kind and has its own message.
  const std::vector<Case> cases = {
      {"one more file", [](const fs::path& f) { testing::put(f / "Extra.json", "[]"); },
       std::string(kExportNoLongerMatches)},
      {"a backup copy", [](const fs::path& f) { fs::copy_file(f / "Team.json", f / "Team.json.bak"); },
       std::string(kExportNoLongerMatches)},
      {"a changed row",
       [](const fs::path& f) {
         // The row keeps its id and changes only its theme, so comparing ids or row counts would
         // not be enough.
         testing::put(f / "AppSettings.json", R"([{"id":"settings","theme":"light"}])");
       },
       std::string(kExportNoLongerMatches)},
      {"a missing class", [](const fs::path& f) { fs::remove(f / "Message.json"); },
       std::string(kExportNoLongerMatches)},
      {"a subfolder", [](const fs::path& f) { fs::create_directory(f / "sub"); },
       "Unexpected directory or link in the flat store; refusing migration."},
      {"the recovery file as a folder",
       [](const fs::path& f) {
         fs::remove(f / std::string(kRetryRecoveryFile));
         fs::create_directory(f / std::string(kRetryRecoveryFile));
       },
       std::string(kRedirectedRetryRecoveryFile)},
      {"the recovery file as a link",
       [](const fs::path& f) {
         // The file moves out of the export folder, so the folder gains no extra name and the link
         // still leads to the right bytes. Only the link is left to refuse.
         fs::rename(f / std::string(kRetryRecoveryFile), f.parent_path() / "moved.recovery");
         fs::create_symlink(f.parent_path() / "moved.recovery", f / std::string(kRetryRecoveryFile));
       },
       std::string(kRedirectedRetryRecoveryFile)},
  };
  for (const auto& c : cases) {
    // A new desk for each case keeps one case's damage out of the next.
    RollbackDesk desk;
    const std::string id = desk.write_export();
    c.tamper(desk.export_folder(id));
    EXPECT_EQ(error_of(desk.prove(id)), c.error) << c.what;
  }
}

TEST(ExitExport, AReformattedEntityFileStillHoldsEqualRows) {
  RollbackDesk desk;
  const std::string id = desk.write_export();
  // Key order and spacing differ from the canonical text but the values do not: rows are compared
  // as parsed data, not as bytes.
  testing::put(desk.export_folder(id) / "AppSettings.json",
               "[ {\"theme\": \"dark\", \"id\": \"settings\"} ]\n");
  EXPECT_TRUE(desk.prove(id));
}

TEST(ExitExport, ALibraryOrJournalChangedSinceTheExportIsRefused) {
  RollbackDesk desk;
  const std::string id = desk.write_export();
  Library changed = desk.library();
  changed["AppSettings"].push_back(parse_or_die(R"({"id":"more"})"));
  // The live store changes here while the export stays as it was. AppSettings.json is now out of
  // date too, yet the error reported is the one for the recovery file, which carries the library
  // digest.
  must(store::replace_class_rows(desk.env(), desk.root(), "AppSettings", store::EntityScope::global,
                                 changed["AppSettings"]));
  EXPECT_EQ(error_of(desk.prove(id)), kRetryRecoveryMismatch);
}

TEST(ExitExport, ACurrentArchiveBlocksTheRollback) {
  RollbackDesk desk;
  desk.plan_archive("show-a");
  must(desk.run());
  // Exporting after the archive run keeps the export up to date with the store, so the archive
  // itself is the reason for the refusal.
  const std::string id = desk.write_export();
  EXPECT_EQ(error_of(desk.prove(id)), kArchivesBlockRollback);
}

TEST(ExitExport, TheInstallationReceiptsBindTheFingerprint) {
  RollbackDesk desk;
  const std::string id = desk.write_export();
  const auto before = must(desk.prove(id)).receipt;
  const fs::path journal = desk.root() / "replica-v1";
  // The identity is kept twice, inside the journal folder and in this file next to it, and the two
  // must agree.
  const fs::path beside = desk.root() / "replica-v1.installed";
  const std::string other = new_uuid_v4_text();

  // Only one half of the pair changes, so the two disagree.
  testing::put(beside, other);
  EXPECT_EQ(error_of(desk.prove(id)), kInstallationMismatch);
  testing::put(journal / ".installation-id", other);
  // A new identity pair changes the fingerprint, so the export's snapshot no longer holds.
  EXPECT_EQ(error_of(desk.prove(id)), kRetryRecoveryMismatch);
  // An export written under the new pair is proved again, because its snapshot holds the new
  // fingerprint.
  const std::string again = desk.write_export();
  EXPECT_NE(must(desk.prove(again)).receipt, before);

  fs::remove(beside);
  // A missing outer receipt has its own message, different from the one for a link in its place.
  EXPECT_EQ(error_of(desk.prove(again)), kRedirectedInstallationReceipt);
  // The link reads back the journal's own id, so the pair would agree by content; it is refused
  // because it is a link.
  fs::create_symlink(journal / ".installation-id", beside);
  EXPECT_EQ(error_of(desk.prove(again)), kRedirectedRollbackInput);
  fs::remove(beside);
  testing::put(beside, "short");
  EXPECT_EQ(error_of(desk.prove(again)), "Damaged or redirected storage identity.");
}

TEST(ExitExport, TheRecoveryInputsMustBeRealFolders) {
  RollbackDesk desk;
  const std::string id = desk.write_export();
  fs::remove_all(desk.root() / "replica-v1");
  EXPECT_EQ(error_of(desk.prove(id)), kMissingRollbackStore);

  RollbackDesk moved;
  const std::string mid = moved.write_export();
  // The backup folder's name comes from the active layout, so the test has to read it from there
  // to move the right folder.
  const std::string backup = must(store::read_active_layout(*moved.env().files, moved.root())).backup_folder;
  fs::rename(moved.data() / backup, moved.data() / "elsewhere");
  EXPECT_EQ(error_of(moved.prove(mid)), kMissingOriginalBackup);
  // The name resolves again and the contents are the original ones, but a link is not accepted in
  // place of the folder.
  fs::create_directory_symlink(moved.data() / "elsewhere", moved.data() / backup);
  EXPECT_EQ(error_of(moved.prove(mid)), kRedirectedRollbackInput);

  RollbackDesk no_marker;
  fs::rename(no_marker.root() / "layout.json", no_marker.root() / "layout.moved");
  // The marker was renamed first because a folder cannot be created over an existing file. The
  // name exists again, but as the wrong kind of entry.
  fs::create_directory(no_marker.root() / "layout.json");
  EXPECT_EQ(check_recovery_inputs(*no_marker.env().files, no_marker.flat()).error(), kMissingRecoveryInput);
  // A bare relative name has an empty parent path, so there is no data folder to look in.
  EXPECT_EQ(check_recovery_inputs(*no_marker.env().files, "local-first").error(), kMissingLibraryParent);
}

// Rewrites the journal's identity pair the moment the export folder is listed, between
// the first fingerprint and the check after the rows.
class IdentitySwap final : public files::ForwardingFileOps {
 public:
  IdentitySwap(fs::path listed, fs::path journal)
      : ForwardingFileOps(files::real_file_ops()), listed_(std::move(listed)), journal_(std::move(journal)) {}
  files::IoResult<std::vector<files::DirEntry>> list_dir(const fs::path& path) override {
    if (path == listed_ && !done_) {
      // Only the first listing triggers the swap; later ones just pass through.
      done_ = true;
      const std::string other = new_uuid_v4_text();
      testing::put(journal_ / ".installation-id", other);
      fs::path beside = journal_;
      // += extends the last name to replica-v1.installed, where / would have made a child of the
      // journal folder.
      beside += ".installed";
      // Both halves get the same new id, so the pair still agrees. Only a comparison with the
      // fingerprint taken earlier can reveal the change.
      testing::put(beside, other);
    }
    return ForwardingFileOps::list_dir(path);
  }

 private:
  fs::path listed_;
  fs::path journal_;
  bool done_ = false;
};

TEST(ExitExport, AnInstallationChangedDuringTheProofIsCaught) {
  RollbackDesk desk;
  const std::string id = desk.write_export();
  IdentitySwap swap(desk.export_folder(id), desk.root() / "replica-v1");
  store::StoreEnv env = desk.env();
  // The desk's own prove builds a fresh environment on each call, so the proof is called directly
  // with this altered copy. The swap object must outlive it, as only its address is stored.
  env.files = &swap;
  EXPECT_EQ(error_of(export_for_rollback(env, desk.flat(), desk.scopes(), id)), kInstallationChanged);
}

// The queue is left empty, so a refusal of such a journal is about its map.
local_store::ReplicaImage journal_with(std::string_view id_map) {
  local_store::ReplicaImage image;
  image.revision = 1;
  image.id_map = parse_or_die(id_map);
  return image;
}

TEST(ExitExport, TheLegacyMappingRules) {
  struct Case {
    const char* what;
    std::optional<std::string> old_map;
    const char* journal_map;
    const char* error;  // null: accepted
  };
  // Entries of the old map must survive in the journal with the same remote id, while the journal
  // may add more. A remote id belongs to one local id across all buckets and the reverse: x to c1
  // and x to c2 is ambiguous, but x to c1 in two buckets is accepted.
  const Case cases[] = {
      {"no old map", std::nullopt, R"({"Team":{"t1":"cloud-1"}})", nullptr},
      {"an old map the journal still holds", R"({"Team":{"t1":"cloud-1"}})",
       R"({"Team":{"t1":"cloud-1","t2":"c2"}})", nullptr},
      {"old map not an object", "[]", "{}", "Invalid legacy mapping."},
      {"old bucket not an object", R"({"Team":[]})", "{}", "Invalid legacy mapping bucket."},
      {"another remote id", R"({"Team":{"t1":"cloud-1"}})", R"({"Team":{"t1":"cloud-2"}})",
       "A migrated record changed identity. Keep both copies for review."},
      {"an entry the journal lost", R"({"Team":{"t1":"cloud-1"}})", R"({"Team":{}})",
       "A migrated record changed identity. Keep both copies for review."},
      {"two locals one remote", std::nullopt, R"({"Team":{"t1":"c","t2":"c"}})",
       "Ambiguous legacy record mapping."},
      {"two buckets one remote", std::nullopt, R"({"A":{"x":"c"},"B":{"y":"c"}})",
       "Ambiguous legacy record mapping."},
      {"one local two remotes", std::nullopt, R"({"A":{"x":"c1"},"B":{"x":"c2"}})",
       "Ambiguous legacy record mapping."},
      {"one local the same remote twice", std::nullopt, R"({"A":{"x":"c1"},"B":{"x":"c1"}})", nullptr},
      {"a local: remote", std::nullopt, R"({"A":{"x":"local:1"}})", "Ambiguous legacy record mapping."},
      {"a lan: remote", std::nullopt, R"({"A":{"x":"lan:1"}})", "Ambiguous legacy record mapping."},
      {"a padded remote", std::nullopt, R"({"A":{"x":" c1"}})", "Ambiguous legacy record mapping."},
  };
  for (const auto& c : cases) {
    Recovery snapshot;
    snapshot.original.map = c.old_map;
    snapshot.journal = journal_with(c.journal_map);
    auto mapping = check_legacy_mapping(snapshot);
    if (!c.error) {
      ASSERT_TRUE(mapping) << c.what << ": " << mapping.error();
      // The target is the journal's whole map in compact form, not the old one. In the second case
      // it therefore holds both t1 and t2, though the old map knew only t1.
      EXPECT_EQ(mapping->target.map,
                std::optional<std::string>(json::write_compact(snapshot.journal.id_map)));
      EXPECT_EQ(mapping->target.queue, std::optional<std::string>("[]"));
      // The original pair is carried through unchanged, which lets write_rollback_intent compare
      // it with what the caller observed.
      EXPECT_TRUE(mapping->original == snapshot.original);
      continue;
    }
    ASSERT_FALSE(mapping) << c.what;
    EXPECT_EQ(mapping.error(), c.error) << c.what;
  }
}

TEST(ExitExport, TheMappingNeedsAnEmptyQueueAndAValidJournalMap) {
  Recovery queued;
  queued.journal = journal_with("{}");
  // The map is valid and empty, so the one queued change alone causes the refusal.
  queued.journal.queue.push_back(
      parse_or_die(R"({"mutationId":"m","revision":0,"op":"create","entity":"Team","localId":"t"})"));
  EXPECT_EQ(check_legacy_mapping(queued).error(), kFinishSyncingFirst);
  // The journal's own map rules come first: an array bucket, a number in place of an id.
  Recovery bad_bucket;
  bad_bucket.journal = journal_with(R"({"A":[]})");
  EXPECT_FALSE(check_legacy_mapping(bad_bucket));
  Recovery number;
  number.journal = journal_with(R"({"A":{"x":5}})");
  EXPECT_FALSE(check_legacy_mapping(number));
}

// ---------------------------------------------------------------------------------------
// The rollback intent

TEST(RollbackIntent, OnlyTheCanonicalFileIsRead) {
  const std::string id = "0b3c2a36-4f0e-4d7e-9a55-8d6f1b2c3d4e";
  const std::string receipt(64, 'f');
  // The one accepted form has this key order and no spaces; with this id and receipt it is 134
  // bytes long.
  const std::string canonical = R"({"version":1,"id":")" + id + R"(","receipt":")" + receipt + R"("})";
  struct Case {
    std::string bytes;
    std::string_view error;  // empty: accepted
  };
  // Text that parses as an intent but is not the canonical bytes is unexpected; this includes
  // another version, another key order, and the three values as an array. Text that does not parse
  // as an intent is damaged, for example with a missing, extra, repeated or wrongly typed field.
  // The 513 spaces get a third message instead of the damaged one, so length is judged before
  // parsing.
  const Case cases[] = {
      {canonical, ""},
      {canonical + "\n", kUnexpectedRollbackIntent},
      {R"({"version":2,"id":")" + id + R"(","receipt":")" + receipt + R"("})", kUnexpectedRollbackIntent},
      {R"({"id":")" + id + R"(","version":1,"receipt":")" + receipt + R"("})", kUnexpectedRollbackIntent},
      {R"({ "version":1,"id":")" + id + R"(","receipt":")" + receipt + R"("})", kUnexpectedRollbackIntent},
      {R"([1,")" + id + R"(",")" + receipt + R"("])", kUnexpectedRollbackIntent},
      {R"({"version":1,"id":")" + id + R"(","receipt":")" + receipt + R"(","x":1})", kDamagedRollbackIntent},
      {R"({"version":1,"id":")" + id + R"("})", kDamagedRollbackIntent},
      {R"({"version":1,"version":1,"id":")" + id + R"(","receipt":")" + receipt + R"("})",
       kDamagedRollbackIntent},
      {R"({"version":"1","id":")" + id + R"(","receipt":")" + receipt + R"("})", kDamagedRollbackIntent},
      {R"([1,")" + id + R"("])", kDamagedRollbackIntent},
      {canonical + " x", kDamagedRollbackIntent},
      {std::string(513, ' '), kInvalidRollbackIntent},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    testing::put(dir.path / std::string(kExitPendingFile), c.bytes);
    auto read = read_rollback_intent(files::real_file_ops(), dir.path);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << c.bytes << ": " << read.error();
      EXPECT_EQ(read->id, id);
      // Writing the parsed intent must give back the same bytes that were read.
      EXPECT_EQ(rollback_intent_bytes(*read), c.bytes);
      continue;
    }
    ASSERT_FALSE(read) << c.bytes;
    EXPECT_EQ(read.error(), c.error) << c.bytes;
  }
}

TEST(RollbackIntent, AFolderOrALinkUnderItsName) {
  testing::TempDir dir;
  // The name fs before :: still means the namespace, because that lookup skips variables; fs
  // passed as an argument is this object.
  files::FileOps& fs = files::real_file_ops();
  // With nothing under the name, the reader gives the same error as for a folder there.
  EXPECT_EQ(read_rollback_intent(fs, dir.path).error(), kInvalidRollbackIntent);
  fs::create_directory(dir.path / std::string(kExitPendingFile));
  EXPECT_EQ(read_rollback_intent(fs, dir.path).error(), kInvalidRollbackIntent);
  // The store's own guard does not need a readable intent: a folder under this name already counts
  // as an unfinished rollback.
  EXPECT_EQ(store::refuse_while_exit_pending(fs, dir.path).error(), store::msg::kRollbackIncomplete);
  fs::remove(dir.path / std::string(kExitPendingFile));
  // The link leads to a real folder, yet the error differs from the folder case above, so the link
  // itself is examined and not followed.
  fs::create_directory_symlink(dir.path, dir.path / std::string(kExitPendingFile));
  EXPECT_EQ(read_rollback_intent(fs, dir.path).error(), kRedirectedRollbackInput);
  EXPECT_EQ(store::refuse_while_exit_pending(fs, dir.path).error(), store::msg::kRedirectedRollbackInput);
  fs::remove(dir.path / std::string(kExitPendingFile));
  ASSERT_EQ(mkfifo((dir.path / std::string(kExitPendingFile)).c_str(), 0600), 0);
  // Opening a FIFO for reading would wait for a writer, so its kind has to be checked before the
  // open.
  EXPECT_EQ(read_rollback_intent(fs, dir.path).error(), kRedirectedRollbackInput);
}

Observation observed_of(const Legacy& pair) {
  Observation o;
  o.pair = pair;
  return o;
}

TEST(RollbackIntent, WrittenOnceAfterTheWholeProofAndLoadedBack) {
  RollbackDesk desk;
  const std::string id = desk.write_export();
  const ExitExport proved = must(desk.prove(id));

  Legacy other = proved.original;
  // An added space leaves the JSON meaning the same but changes the text, and the pair is still
  // refused: it is compared as text. An unset map becomes "{}" so that the pair differs in either
  // case.
  other.map = other.map ? *other.map + " " : std::string("{}");
  EXPECT_EQ(write_rollback_intent(desk.env(), desk.flat(), desk.scopes(), id, observed_of(other), desk.data())
                .error(),
            kLegacyRetryChanged);
  // The refusal must come before the write, or a failed attempt would leave the store blocked as
  // pending.
  EXPECT_FALSE(fs::exists(desk.intent_file()));

  auto plan = write_rollback_intent(desk.env(), desk.flat(), desk.scopes(), id, observed_of(proved.original),
                                    desk.data());
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->receipt, proved.receipt);
  EXPECT_EQ(testing::slurp(desk.intent_file()),
            R"({"version":1,"id":")" + id + R"(","receipt":")" + proved.receipt + R"("})");
  auto loaded = load_exit_export(desk.env(), desk.flat(), desk.scopes());
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->receipt, proved.receipt);

  // Repeating the call with the same id and pair is refused as well, because the intent from the
  // first call is still there.
  EXPECT_EQ(write_rollback_intent(desk.env(), desk.flat(), desk.scopes(), id, observed_of(proved.original),
                                  desk.data())
                .error(),
            store::msg::kRollbackIncomplete);

  // Another export of the same library has its own id, and so another receipt.
  const std::string second = desk.write_export();
  // The intent is well formed and the export it names is intact, but its receipt belongs to the
  // second export. Loading proves the named export afresh and finds a different receipt.
  RollbackIntent swapped{1, id, must(desk.prove(second)).receipt};
  testing::put(desk.intent_file(), rollback_intent_bytes(swapped));
  EXPECT_EQ(load_exit_export(desk.env(), desk.flat(), desk.scopes()).error(), kExportChangedAfterBegin);
}

}  // namespace
}  // namespace zdz::recovery
