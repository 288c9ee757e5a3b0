// The rollback export against a real data folder: what it writes, what refuses it, and
// that a fault or a kill at any write leaves an export folder only when it is complete.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "core/file_ops_faulty.hpp"
#include "core/file_ops_forwarding.hpp"
#include "cut_file_ops.hpp"
#include "local_store/messages.hpp"
#include "local_store/replica.hpp"
#include "recovery/messages.hpp"
#include "recovery/rollback_export_writer.hpp"
#include "rollback_desk.hpp"
#include "store/messages.hpp"

namespace zdz::recovery {
namespace {

using testing::folders_named;
using testing::must;
using testing::parse_or_die;
using testing::RollbackDesk;
using testing::tree;

// Takes the environment as a parameter instead of using desk.env(), so the caller decides which
// file operations the run goes through. Only success or failure comes back; the error text is
// dropped.
bool export_once(RollbackDesk& desk, store::StoreEnv& env) {
  return export_rollback(env, desk.flat(), desk.scopes()).has_value();
}

// The export's steps on threads of their own, as the blocking pool runs them.
store::StoreEnv on_threads(store::StoreEnv env) {
  // Starts one thread per job, each working on its own copy of the function object.
  env.parallel = [](std::vector<std::function<void()>>& jobs) {
    std::vector<std::thread> threads;
    for (auto& job : jobs) threads.emplace_back(job);
    // Every thread is joined before the call returns: the jobs may hold references into the
    // caller's frame, and destroying a thread that is still joinable ends the process.
    for (auto& thread : threads) thread.join();
  };
  return env;
}

// Cuts the prefix off by length without checking that it is there, so the folder must already be
// known to carry kRollbackFolderPrefix. A name shorter than the prefix makes substr throw.
std::string id_of(const fs::path& folder) {
  return folder.filename().string().substr(kRollbackFolderPrefix.size());
}

TEST(RollbackExport, WritesAnExportTheExitExportProves) {
  RollbackDesk desk;
  auto first = export_rollback(desk.env(), desk.flat(), desk.scopes());
  ASSERT_TRUE(first) << first.error();
  auto second = export_rollback(desk.env(), desk.flat(), desk.scopes());
  ASSERT_TRUE(second) << second.error();
  // Two exports of an unchanged library differ in folder name and in nothing else, so no file
  // inside may carry the id or a time.
  EXPECT_NE(*first, *second);
  EXPECT_EQ(tree(*first), tree(*second));
  auto proved = desk.prove(id_of(*first));
  ASSERT_TRUE(proved) << proved.error();
  // The receipt is computed again from the folder's id and a snapshot of the live library, which
  // ties the proof to this one export and to the present state of the store.
  EXPECT_EQ(proved->receipt, exit_export_receipt(id_of(*first), desk.exit_snapshot(desk.library())));
  EXPECT_TRUE(folders_named(desk.data(), kRollbackStagePrefix).empty());
}

TEST(RollbackExport, WritesWhatTheExitExportRefusesLater) {
  RollbackDesk desk;
  local_store::Request commit;
  commit.op = local_store::RequestOp::kCommit;
  commit.expected = 1;
  // One queued mutation is enough to tell the two apart: the export accepts a journal with unsent
  // work, while the proof of that same folder is refused until syncing is finished.
  commit.queue.push_back(
      parse_or_die(R"({"mutationId":"m","revision":0,"op":"create","entity":"Team","localId":"t"})"));
  must(local_store::setup_retry_journal(local_store::journal_file_env(desk.env()), desk.root(), commit));
  auto queued = export_rollback(desk.env(), desk.flat(), desk.scopes());
  ASSERT_TRUE(queued) << queued.error();
  EXPECT_EQ(desk.prove(id_of(*queued)).error(), kFinishSyncingFirst);
}

TEST(RollbackExport, RefusedWhileARollbackOrAnArchiveIsPending) {
  {
    RollbackDesk desk;
    // An intent file holding just an empty object already makes the export refuse.
    testing::put(desk.intent_file(), "{}");
    EXPECT_EQ(export_rollback(desk.env(), desk.flat(), desk.scopes()).error(),
              store::msg::kRollbackIncomplete);
  }
  {
    RollbackDesk desk;
    desk.plan_archive("show-a");
    EXPECT_EQ(export_rollback(desk.env(), desk.flat(), desk.scopes()).error(),
              "Finish pending archive recovery first.");
  }
  // A relative path of one component has an empty parent_path(), so there is no folder to put the
  // export in.
  EXPECT_EQ(export_rollback(store::StoreEnv{}, "local-first", {}).error(), kMissingAppDataParent);
}

// Steps that run beside each other still answer in the export's order, and a refusal
// leaves nothing behind: the flat backup's before the library's (both broken), the
// retry record's though the class files were being written beside it.
TEST(RollbackExport, RefusalsComeInOrderAndLeaveNothingBehindWithOrWithoutThreads) {
  struct Case {
    const char* name;
    std::function<void(RollbackDesk&)> damage;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"flat backup and library",
       [](RollbackDesk& desk) {
         testing::put(desk.flat() / "Team.json", "[]");
         // With the index gone the library is broken too, so this case passes only if the flat
         // backup's refusal is the one answered.
         fs::remove_all(desk.root() / "index");
       },
       std::string(store::msg::kFlatBackupBytesDiffer)},
      {"retry record",
       [](RollbackDesk& desk) {
         const fs::path legacy =
             desk.root() / std::string(local_store::kJournalFolder) / std::string(local_store::kLegacyFile);
         // A leading space leaves the parsed JSON value the same and changes only the bytes, so
         // the refusal has to come from comparing text, not values.
         testing::put(legacy, " " + testing::slurp(legacy));
       },
       std::string(local_store::msg::kLegacyBackupNoncanonical)},
  };
  for (const auto& c : cases) {
    for (const bool threads : {false, true}) {
      const std::string where = std::string(c.name) + (threads ? " (threads)" : "");
      RollbackDesk desk;
      c.damage(desk);
      // Taken after the damage, so the comparison below is with the damaged folder. It covers the
      // whole data folder, where a leftover file of a stage would show up as well.
      const auto data_before = tree(desk.data());
      const store::StoreEnv env = threads ? on_threads(desk.env()) : desk.env();
      EXPECT_EQ(export_rollback(env, desk.flat(), desk.scopes()).error(), c.error) << where;
      EXPECT_EQ(tree(desk.data()), data_before) << where;
    }
  }
}

TEST(RollbackExport, AnInstallationChangedBeforeTheRenameKeepsTheExportUnpublished) {
  RollbackDesk desk;
  RollbackHooks hooks;
  // Both copies of the installation id get the same new value. They still agree with each other,
  // so what is left to refuse is that the id is no longer the one the export began with.
  hooks.before_publish = [&desk] {
    const std::string other = new_uuid_v4_text();
    testing::put(desk.root() / "replica-v1" / ".installation-id", other);
    testing::put(desk.root() / "replica-v1.installed", other);
  };
  EXPECT_EQ(export_rollback(desk.env(), desk.flat(), desk.scopes(), hooks).error(), kInstallationChanged);
  EXPECT_TRUE(folders_named(desk.data(), kRollbackFolderPrefix).empty());
  // This refusal comes after the stage has been written, and the stage is kept, unlike the early
  // refusals above that leave the data folder as it was.
  EXPECT_EQ(folders_named(desk.data(), kRollbackStagePrefix).size(), 1u);
}

// After any outcome: every export folder proves, and the live library is unchanged.
void expect_only_complete_exports(RollbackDesk& desk, const std::map<std::string, std::string>& live_before,
                                  const std::string& where) {
  // With no export folder the loop checks nothing, so callers that expect a certain number of
  // folders have to count them separately.
  for (const auto& folder : folders_named(desk.data(), kRollbackFolderPrefix)) {
    auto proved = desk.prove(id_of(folder));
    EXPECT_TRUE(proved) << where << ": " << proved.error();
  }
  EXPECT_EQ(tree(desk.root()), live_before) << where;
}

TEST(RollbackExport, AFaultAtAnyWriteLeavesOnlyTheStageFolder) {
  struct Fault {
    files::FileOp op;
    int code;
  };
  // With threads, which step meets the nth call changes from run to run; what a fault
  // may leave does not.
  for (const bool threads : {false, true}) {
    for (Fault fault : {Fault{files::FileOp::kWrite, ENOSPC}, Fault{files::FileOp::kFsync, EIO},
                        Fault{files::FileOp::kRenameNoreplace, EIO}, Fault{files::FileOp::kMkdir, ENOSPC}}) {
      // The clean run sets the range: if it makes 12 fsync calls, nth goes from 1 to 12 and each
      // of them fails once.
      const int calls = testing::calls_of_clean_run(fault.op, export_once);
      for (int nth = 1; nth <= calls; ++nth) {
        // A new desk for each nth, since the limit of one folder below would break on leftovers of
        // an earlier round.
        RollbackDesk desk;
        const auto live = tree(desk.root());
        files::FaultyFileOps faulty;
        faulty.fail_call(fault.op, nth, fault.code);
        store::StoreEnv env = threads ? on_threads(desk.env()) : desk.env();
        // Only this copy of the environment gets the faulty operations; the follow-up export below
        // asks the desk for its own. The environment holds a plain pointer, so faulty has to
        // outlive the run.
        env.files = &faulty;
        const std::string where = std::string(files::file_op_name(fault.op)) + " " + std::to_string(nth) +
                                  (threads ? " (threads)" : "");
        auto done = export_rollback(env, desk.flat(), desk.scopes());
        // A fault after the rename (the folder sync) may leave a published export: it is
        // complete, and the only other folder a failure leaves is its stage folder.
        EXPECT_LE(folders_named(desk.data(), kRollbackFolderPrefix).size() +
                      folders_named(desk.data(), kRollbackStagePrefix).size(),
                  1u)
            << where;
        // A run may also succeed in spite of the fault. Then the one folder allowed above must be
        // the export, which leaves no room for a stage.
        if (done) {
          EXPECT_EQ(folders_named(desk.data(), kRollbackFolderPrefix).size(), 1u) << where;
        }
        expect_only_complete_exports(desk, live, where);
        // The next export draws a new id and completes.
        auto next = export_rollback(desk.env(), desk.flat(), desk.scopes());
        ASSERT_TRUE(next) << where << ": " << next.error();
        EXPECT_TRUE(desk.prove(id_of(*next))) << where;
      }
    }
  }
}

TEST(RollbackExport, AKillAtAnyWriteLeavesNoHalfExport) {
  const int writes = testing::calls_of_clean_run(files::FileOp::kWrite, export_once);
  // Three writes would give the points -1, 1, 2 and 3. Each of them, -1 included, must end the
  // child by a signal before anything is published, as the checks below demand.
  std::vector<int> points{-1};
  for (int nth = 1; nth <= writes; ++nth) points.push_back(nth);
  for (int nth : points) {
    RollbackDesk desk;
    const auto live = tree(desk.root());
    // The desk exists before the fork, so the child writes into the folder that the parent
    // inspects afterwards.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      testing::KillAtWrite killing(nth);
      store::StoreEnv env = desk.env();
      env.files = &killing;
      // If the export returns, the kill did not happen. The child then leaves with 0 or 1, and
      // either one fails the WIFSIGNALED check. _exit skips destructors and exit handlers, so the
      // child's copy of the desk is not torn down under the parent.
      auto done = export_rollback(env, desk.flat(), desk.scopes());
      ::_exit(done ? 0 : 1);
    }
    int status = 0;
    // The folders may be looked at only once the child is gone.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << nth;
    const std::string where = "kill at write " + std::to_string(nth);
    // Stricter than the fault test: the writes all come before the rename, so a kill at one of
    // them can't leave a published folder.
    EXPECT_TRUE(folders_named(desk.data(), kRollbackFolderPrefix).empty()) << where;
    expect_only_complete_exports(desk, live, where);
    // Whatever the dead child left in the data folder must not block a new export.
    auto next = export_rollback(desk.env(), desk.flat(), desk.scopes());
    ASSERT_TRUE(next) << where << ": " << next.error();
  }
}

}  // namespace
}  // namespace zdz::recovery
