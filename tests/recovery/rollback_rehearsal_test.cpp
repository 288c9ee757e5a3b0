// The exact check of a flat copy and the private rehearsal, against real folders: what
// passes, every refusal, faults at each write, and that nothing is left behind and the
// live library is untouched.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/file_ops_faulty.hpp"
#include "core/file_ops_forwarding.hpp"
#include "cut_file_ops.hpp"
#include "recovery/messages.hpp"
#include "rollback_desk.hpp"
#include "support/cut_shards.hpp"

namespace zdz::recovery {
namespace {

using testing::must;
using testing::parse_or_die;
using testing::RollbackDesk;
using testing::tree;

// ---------------------------------------------------------------------------------------
// The exact check

const char* kCopyLibrary = R"({"AppSettings":[{"id":"s","theme":"dark"}],"Team":[{"id":"t1"}],"Message":[]})";

// Writes one file per class, named after the class plus .json, in canonical bytes. The check
// compares against exactly this form, so the tests begin with a copy that passes and then change
// one thing in it.
void write_copy(const fs::path& folder, const Library& library) {
  fs::create_directories(folder);
  for (const auto& [entity, rows] : library)
    testing::put(folder / (entity + ".json"), json::write_canonical(rows));
}

// Each case gets a fresh folder and one change to an otherwise exact copy, so a refusal can only
// come from that change. The expected sentence is compared too, because a refusal for another
// reason would hide a rule that no longer works.
TEST(RollbackCopyExact, OnlyAnExactUnsharedCopyPasses) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> change;
    std::string_view error;  // empty: passes
  };
  const std::vector<Case> cases = {
      {"the copy", [](const fs::path&) {}, ""},
      {"a regular instance lock",
       [](const fs::path& f) { testing::put(f / ".zideruduzu-instance.lock", ""); }, ""},
      {"a backup copy", [](const fs::path& f) { fs::copy_file(f / "Team.json", f / "Team.json.bak"); },
       kUnexpectedRollbackFile},
      {"an unknown class", [](const fs::path& f) { testing::put(f / "Other.json", "[]"); },
       kUnexpectedRollbackFile},
      {"upper-case extension", [](const fs::path& f) { fs::rename(f / "Team.json", f / "Team.JSON"); },
       kUnexpectedRollbackFile},
      {"a bare suffix", [](const fs::path& f) { testing::put(f / ".json", "[]"); }, kUnexpectedRollbackFile},
      {"a second hard link",
       [](const fs::path& f) {
         // The class Message has no rows, so the linked file holds the same two bytes as the one
         // it replaces. Content and name stay right, and the second name outside the folder is all
         // that is left to refuse.
         fs::remove(f / "Message.json");
         testing::put(f.parent_path() / "empty", "[]");
         fs::create_hard_link(f.parent_path() / "empty", f / "Message.json");
       },
       kSharedRollbackFile},
      {"a missing class", [](const fs::path& f) { fs::remove(f / "Message.json"); }, kIncompleteRollbackCopy},
      {"a subfolder", [](const fs::path& f) { fs::create_directory(f / "sub"); },
       kExpectedRegularRecoveryFile},
      {"a trailing newline", [](const fs::path& f) { testing::put(f / "Team.json", "[{\"id\":\"t1\"}]\n"); },
       kRollbackCopyReadback},
      {"pretty printed", [](const fs::path& f) { testing::put(f / "Team.json", "[\n  {\"id\": \"t1\"}\n]"); },
       kRollbackCopyReadback},
      {"the lock as a folder",
       [](const fs::path& f) { fs::create_directory(f / ".zideruduzu-instance.lock"); },
       kUnexpectedInstanceLock},
      {"the lock as a link",
       [](const fs::path& f) { fs::create_symlink(f / "Team.json", f / ".zideruduzu-instance.lock"); },
       kRedirectedRollbackInput},
      {"an entity file as a link",
       [](const fs::path& f) {
         // The link leads to the real file with the right bytes, so a check that followed it would
         // pass the copy. The refusal has to come from the link itself.
         fs::rename(f / "Team.json", f.parent_path() / "Team.json");
         fs::create_symlink(f.parent_path() / "Team.json", f / "Team.json");
       },
       kRedirectedRollbackInput},
      {"a FIFO", [](const fs::path& f) { ASSERT_EQ(mkfifo((f / "Team.json").c_str(), 0600), 0); },
       kRedirectedRollbackInput},
  };
  const Library library = testing::library_of(kCopyLibrary);
  for (const auto& c : cases) {
    testing::TempDir dir;
    const fs::path folder = dir.path / "copy";
    write_copy(folder, library);
    // mkfifo fails when the name already exists, so the regular file has to go first. A plain open
    // of a FIFO for reading waits for a writer, so a check that opened it before looking at its
    // type would hang here.
    if (std::string_view(c.what) == "a FIFO") fs::remove(folder / "Team.json");
    c.change(folder);
    auto checked = rollback_copy_exact(files::real_file_ops(), folder, library);
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << c.what << ": " << checked.error();
    } else {
      // The assertion ends the test on an unexpected pass, because the next line reads an error
      // that only a refusal has.
      ASSERT_FALSE(checked) << c.what;
      EXPECT_EQ(checked.error(), c.error) << c.what;
    }
  }
}

// A missing folder and a regular file in its place get the same answer. A link to an exact copy
// gets a different one, which shows that the path is examined as a link and not followed to the
// good folder behind it.
TEST(RollbackCopyExact, TheFolderItselfMustBeARealFolder) {
  testing::TempDir dir;
  const Library library = testing::library_of(kCopyLibrary);
  EXPECT_EQ(rollback_copy_exact(files::real_file_ops(), dir.path / "none", library).error(),
            kMissingFlatCandidate);
  testing::put(dir.path / "file", "x");
  EXPECT_EQ(rollback_copy_exact(files::real_file_ops(), dir.path / "file", library).error(),
            kMissingFlatCandidate);
  write_copy(dir.path / "copy", library);
  fs::create_directory_symlink(dir.path / "copy", dir.path / "link");
  EXPECT_EQ(rollback_copy_exact(files::real_file_ops(), dir.path / "link", library).error(),
            kRedirectedRollbackInput);
}

// A signal may land in any read of a copy: the read is taken again, so an exact copy
// still passes, also one whose file spans several pieces.
TEST(RollbackCopyExact, AnInterruptedReadIsTakenAgain) {
  // 200 * 1024 is 204800 characters in a single row, which makes Team.json long enough to need
  // more than one read.
  const std::string long_name(200 * 1024, 'n');
  const Library library = testing::library_of(R"({"Team":[{"id":"t1","name":")" + long_name + R"("}]})");
  testing::TempDir dir;
  const fs::path folder = dir.path / "copy";
  write_copy(folder, library);
  // Each round uses a new faulty object, so its count starts at one and exactly one read is
  // interrupted. The chosen numbers put the interruption at the first read and at later ones.
  for (int nth : {1, 2, 4}) {
    files::FaultyFileOps faulty;
    faulty.fail_call(files::FileOp::kPread, nth, EINTR);
    auto checked = rollback_copy_exact(faulty, folder, library);
    EXPECT_TRUE(checked) << "interrupted read " << nth << ": " << checked.error();
  }
}

TEST(RemoveTreeNoFollow, LinksAreRemovedAsNamesNeverEntered) {
  testing::TempDir dir;
  // This folder lies beside the tree to be removed and is reachable from it through two links, one
  // to the folder and one to the file. If either were followed, keep.json would be lost or
  // changed.
  const fs::path outside = dir.path / "outside";
  test_support::put_making_folders(outside / "keep.json", "keep");
  const fs::path tree_root = dir.path / "rollback-check-x";
  test_support::put_making_folders(tree_root / "local-first" / "Team.json", "[]");
  fs::create_directory_symlink(outside, tree_root / "local-first" / "elsewhere");
  fs::create_symlink(outside / "keep.json", tree_root / "file-link");
  ASSERT_EQ(mkfifo((tree_root / "fifo").c_str(), 0600), 0);
  ASSERT_TRUE(remove_tree_no_follow(files::real_file_ops(), tree_root));
  // symlink_status looks at the name itself, so a leftover link at this path would also be
  // noticed, even one whose target is gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree_root)));
  EXPECT_EQ(testing::slurp(outside / "keep.json"), "keep");
  // Removing a tree that is already gone counts as success, so a cleanup may be repeated.
  EXPECT_TRUE(remove_tree_no_follow(files::real_file_ops(), tree_root));
}

// ---------------------------------------------------------------------------------------
// The rehearsal

std::vector<fs::path> rehearsal_folders(const fs::path& data) {
  return testing::folders_named(data, kRehearsalFolderPrefix);
}

// Fills in only the pair, taken from the export's own original, so the observation agrees with the
// export by construction. A test that needs a disagreement changes the pair afterwards.
Observation observing(const ExitExport& exported) {
  Observation o;
  o.pair = exported.original;
  return o;
}

// The order of the members matters, since they are initialised in the order of declaration: the
// desk first, then an export written by it, then the observation proved from that export. Moving
// one up would use a member before it exists.
struct Rehearsal {
  RollbackDesk desk;
  std::string id = desk.write_export();
  Observation observed = observing(must(desk.prove(id)));

  Result<std::string> run(const RollbackHooks& hooks = {}) { return run_with(desk.env(), hooks); }
  // The environment comes from the caller so that a test can put other file operations under the
  // rehearsal alone. The export was already written and proved with the desk's own ones, so those
  // steps use up none of the counted faults.
  Result<std::string> run_with(const store::StoreEnv& env, const RollbackHooks& hooks = {}) {
    return rollback_rehearsal(env, desk.flat(), desk.scopes(), id, observed, desk.data(), desk.root(), hooks);
  }
};

TEST(RollbackRehearsal, ACleanRehearsalLeavesNothingAndChangesNothing) {
  Rehearsal r;
  // The snapshot covers the whole data folder, with the live library and the export in it, so any
  // file left behind or altered shows up as a difference.
  const auto before = tree(r.desk.data());
  auto done = r.run();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(*done, r.id);
  EXPECT_TRUE(rehearsal_folders(r.desk.data()).empty());
  EXPECT_EQ(tree(r.desk.data()), before);
  // It may be repeated.
  EXPECT_TRUE(r.run());
}

TEST(RollbackRehearsal, RefusalsBeforeTheFolderIsMade) {
  {
    // The export still holds the original queue while the observation now says something else, so
    // the two pairs disagree.
    Rehearsal r;
    r.observed.pair.queue = "[]";
    EXPECT_EQ(r.run().error(), kLegacyRetryChanged);
    EXPECT_TRUE(rehearsal_folders(r.desk.data()).empty());
  }
  {
    // The export was proved when the fixture was built and loses a class file afterwards. The
    // rehearsal therefore has to examine the export again and cannot rely on the earlier proof.
    Rehearsal r;
    fs::remove(r.desk.export_folder(r.id) / "Team.json");
    EXPECT_EQ(r.run().error(), kExportNoLongerMatches);
    EXPECT_TRUE(rehearsal_folders(r.desk.data()).empty());
  }
  {
    // The commit adds an id mapping to the live retry journal after the export was written. The
    // class files still agree, but the retry state in the export no longer does.
    Rehearsal r;
    local_store::Request commit;
    commit.op = local_store::RequestOp::kCommit;
    commit.expected = 1;
    commit.id_map = parse_or_die(R"({"Team":{"t1":"cloud-1"}})");
    must(
        local_store::setup_retry_journal(local_store::journal_file_env(r.desk.env()), r.desk.root(), commit));
    EXPECT_EQ(r.run().error(), kRetryRecoveryMismatch);
    EXPECT_TRUE(rehearsal_folders(r.desk.data()).empty());
  }
  {
    // The mere presence of an intent file, here with an empty object in it, is enough for the
    // refusal. The sentence is spelled out so that a change of its wording is noticed.
    Rehearsal r;
    testing::put(r.desk.intent_file(), "{}");
    EXPECT_EQ(r.run().error(), "Rollback incomplete. Keep both builds closed and resume recovery.");
    EXPECT_TRUE(rehearsal_folders(r.desk.data()).empty());
  }
}

struct FileOpCase {
  files::FileOp op;
  int code;
};

// For each operation a clean run gives the number of calls, and then every round fails one call
// further on. With three calls, rounds one to three can fail and round four meets no fault, so a
// success must come by then. The loop ends at the first success.
TEST(RollbackRehearsal, AFaultAtAnyWriteLeavesNoFolderAndTheLiveFilesAlone) {
  for (FileOpCase op : {FileOpCase{files::FileOp::kWrite, ENOSPC}, FileOpCase{files::FileOp::kFsync, EIO},
                        FileOpCase{files::FileOp::kMkdir, ENOSPC}, FileOpCase{files::FileOp::kRename, EIO}}) {
    bool succeeded = false;
    const int calls = testing::calls_of_clean_run(op.op, [](RollbackDesk& desk, store::StoreEnv& env) {
      const std::string id = desk.write_export();
      Observation observed = observing(must(desk.prove(id)));
      return rollback_rehearsal(env, desk.flat(), desk.scopes(), id, observed, desk.data(), desk.root())
          .has_value();
    });
    for (int nth = 1; nth <= calls + 1 && !succeeded; ++nth) {
      Rehearsal r;
      const auto before = tree(r.desk.data());
      files::FaultyFileOps faulty;
      faulty.fail_call(op.op, nth, op.code);
      store::StoreEnv env = r.desk.env();
      // env is a copy that holds a plain pointer, so the faulty object has to outlive the run.
      env.files = &faulty;
      auto done = r.run_with(env);
      succeeded = done.has_value();
      // Both checks apply whether the run failed or succeeded, because a tolerated fault must not
      // leave traces either.
      EXPECT_TRUE(rehearsal_folders(r.desk.data()).empty()) << files::file_op_name(op.op) << " " << nth;
      EXPECT_EQ(tree(r.desk.data()), before) << files::file_op_name(op.op) << " " << nth;
    }
    EXPECT_TRUE(succeeded) << files::file_op_name(op.op);
  }
}

TEST(RollbackRehearsal, AFailedCleanupReplacesTheSentence) {
  Rehearsal r;
  files::FaultyFileOps faulty;
  // Every rmdir fails from the first one on, so a retry cannot help. The rehearsal itself meets no
  // fault, yet the caller is told of the failed cleanup, and the one folder stays on disk.
  faulty.fail_from(files::FileOp::kRmdir, 1, EIO);
  store::StoreEnv env = r.desk.env();
  env.files = &faulty;
  EXPECT_EQ(r.run_with(env).error(), kRehearsalCleanupFailed);
  EXPECT_EQ(rehearsal_folders(r.desk.data()).size(), 1u);
}

class RollbackRehearsalCuts : public test_support::CutShard {};

// The cuts are shared out among the shards: each begins at its own first cut and moves on by the
// number of shards. With four shards, one that begins at 2 takes writes 2, 6, 10 and so on, so no
// two repeat a cut.
TEST_P(RollbackRehearsalCuts, AKillAtAnyWriteLeavesTheLiveLibraryAndTheExportAlone) {
  const int writes =
      testing::calls_of_clean_run(files::FileOp::kWrite, [](RollbackDesk& desk, store::StoreEnv& env) {
        const std::string id = desk.write_export();
        Observation observed = observing(must(desk.prove(id)));
        return rollback_rehearsal(env, desk.flat(), desk.scopes(), id, observed, desk.data(), desk.root())
            .has_value();
      });
  // With a count of zero the loop below would not run, and the test would pass without having
  // killed anything.
  ASSERT_GT(writes, 0);
  for (int nth = first_cut(); nth <= writes; nth += test_support::kCutShards) {
    // Built before the fork, so parent and child work on the same folders and the parent can
    // examine what the child left.
    Rehearsal r;
    const auto live = tree(r.desk.root());
    const auto exported = tree(r.desk.export_folder(r.id));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child must leave through _exit. A normal return would run the destructors and the rest
    // of the test program a second time, on folders the parent still needs.
    if (child == 0) {
      testing::KillAtWrite killing(nth);
      store::StoreEnv env = r.desk.env();
      env.files = &killing;
      ::_exit(r.run_with(env) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A normal exit would mean that the cut was never reached. As nth is at most the number of
    // writes in a clean run, the child must die by a signal.
    EXPECT_TRUE(WIFSIGNALED(status)) << nth;
    EXPECT_EQ(tree(r.desk.root()), live) << nth;
    EXPECT_EQ(tree(r.desk.export_folder(r.id)), exported) << nth;
    // What the killed run left is its own folder only, and the next rehearsal passes.
    EXPECT_LE(rehearsal_folders(r.desk.data()).size(), 1u) << nth;
    EXPECT_TRUE(r.run()) << nth;
  }
}

ZDZ_CUT_SHARDS(RollbackRehearsalCuts);

// Plants a link to a folder outside in the private library the moment it is made.
class PlantLink final : public files::ForwardingFileOps {
 public:
  explicit PlantLink(fs::path target)
      : ForwardingFileOps(files::real_file_ops()), target_(std::move(target)) {}
  // The condition picks the folder local-first directly inside a rehearsal folder. Making
  // rollback-check-x/local-first thus also creates rollback-check-x/planted, a link to the target.
  // The caller gets the plain result of its own mkdir and learns nothing of the link.
  files::IoResult<void> mkdir(const fs::path& path, mode_t mode) override {
    auto made = ForwardingFileOps::mkdir(path, mode);
    if (made && path.filename() == "local-first" &&
        path.parent_path().filename().string().starts_with("rollback-check-")) {
      fs::create_directory_symlink(target_, path.parent_path() / "planted");
    }
    return made;
  }

 private:
  fs::path target_;
};

TEST(RollbackRehearsal, TheCleanupNeverFollowsAPlantedLink) {
  Rehearsal r;
  testing::TempDir outside;
  testing::put(outside.path / "precious.json", "keep");
  PlantLink planting(outside.path);
  store::StoreEnv env = r.desk.env();
  env.files = &planting;
  // The planted link must not make the rehearsal fail. The folder goes away with the link in it,
  // while the file behind the link keeps its content.
  auto done = r.run_with(env);
  EXPECT_TRUE(done) << done.error();
  EXPECT_TRUE(rehearsal_folders(r.desk.data()).empty());
  EXPECT_EQ(testing::slurp(outside.path / "precious.json"), "keep");
}

TEST(RollbackRehearsal, ALibraryChangedMeanwhileIsCaughtAfterTheCleanup) {
  Rehearsal r;
  RollbackHooks hooks;
  // Another process changes the library and rewrites the export to match it.
  hooks.before_recheck = [&r] {
    // The store and the export are changed in step, so comparing one with the other finds nothing
    // wrong. Only a comparison with what was rehearsed earlier can notice the change.
    Library changed = r.desk.library();
    changed["AppSettings"] = parse_or_die(R"([{"id":"settings","theme":"light"}])");
    must(store::replace_class_rows(r.desk.env(), r.desk.root(), "AppSettings", store::EntityScope::global,
                                   changed["AppSettings"]));
    const fs::path folder = r.desk.export_folder(r.id);
    // The class file and the recovery file have to be rewritten together, because the recovery
    // file is made from a snapshot of the whole library and would otherwise contradict the new
    // rows.
    testing::put(folder / "AppSettings.json", json::write_canonical(changed["AppSettings"]));
    testing::put(folder / std::string(kRetryRecoveryFile),
                 write_retry_recovery_file(r.desk.exit_snapshot(changed)));
  };
  EXPECT_EQ(r.run(hooks).error(), kLibraryChangedDuringRehearsal);
  EXPECT_TRUE(rehearsal_folders(r.desk.data()).empty());
}

}  // namespace
}  // namespace zdz::recovery
