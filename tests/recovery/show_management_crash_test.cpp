// The single action and the bulk archive cut short at every write, by a killed process
// and by a write failing once: before the pending file exists the library lists as it
// did (what was left beside the store is ignored) and the store's files are as they
// were; once it exists, the next opening finishes the transaction.

#include <gtest/gtest.h>

#include <cerrno>

#include "archive_desk.hpp"
#include "cut_file_ops.hpp"
#include "recovery/show_management.hpp"
#include "recovery/show_management_internal.hpp"
#include "support/cut_shards.hpp"

namespace zdz::recovery {
namespace {

using testing::ArchiveDesk;
using testing::CutFileOps;
using testing::must;
using testing::TempDir;
using testing::tree;

// Takes the shared rows and sets GameSession to two completed shows of u1. With two, the single
// action leaves one show behind while the bulk archive moves both, so the two scenarios end in
// different libraries.
std::map<std::string, std::string> owned_rows() {
  auto rows = testing::kFlatRows;
  rows["GameSession"] = R"([{"id":"show-a","title":"Quiz night","created_by_id":"u1","status":"completed"},)"
                        R"({"id":"show-b","created_by_id":"u1","status":"completed"}])";
  return rows;
}

using Action = std::function<Result<void>(const store::StoreEnv& env, const fs::path& root)>;

// One action and what is expected on either side of it. The desk holds the source store; the runs
// act on copies of it, so each cut starts from the same files and a half-written run cannot spoil
// the next one.
struct Scenario {
  std::string name;
  std::unique_ptr<ArchiveDesk> desk = std::make_unique<ArchiveDesk>(testing::kScopes, owned_rows());
  Action action;
  Library before;
  Library after;
  std::vector<Choice> choices_before;
  std::map<std::string, std::string> store_before;

  // Copies the whole data folder and not just the store's root, since the pending file sits beside
  // the root, directly under data. Links are copied as links, so the copy's tree has the same
  // shape as the desk's.
  fs::path copy_into(const TempDir& dir) const {
    fs::copy(desk->data(), dir.path, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    return dir.path;
  }
  static fs::path root_of(const fs::path& data) { return data / "local-first-v2"; }
  Library library_of(const fs::path& data) const {
    return must(load_store_library(store::StoreEnv{}, root_of(data), desk->scopes()));
  }

  // What the next run must find, given whether the pending file was written.
  void expect_next_run(const fs::path& data, const std::string& context) const {
    // A default environment, so the check and the finishing run do not pass through the file
    // operations that cut the action.
    store::StoreEnv env;
    if (!fs::exists(data / std::string(kArchivePendingFile))) {
      // Cut after the transaction removed its pending file: it is complete.
      if (libraries_equal(library_of(data), after)) return;
      EXPECT_EQ(tree(root_of(data)), store_before) << context;
      EXPECT_TRUE(libraries_equal(library_of(data), before)) << context;
      auto choices = list_show_choices(env, root_of(data), desk->scopes(), "u1");
      ASSERT_TRUE(choices) << context << ": " << choices.error();
      EXPECT_EQ(*choices, choices_before) << context;
      return;
    }
    auto finished = run_archive_transaction(env, root_of(data), desk->scopes());
    ASSERT_TRUE(finished) << context << ": " << finished.error();
    EXPECT_TRUE(libraries_equal(library_of(data), after)) << context;
  }
};

std::vector<std::unique_ptr<Scenario>> scenarios() {
  std::vector<std::unique_ptr<Scenario>> out;
  for (const std::string kind : {"archive", "archive all"}) {
    auto s = std::make_unique<Scenario>();
    s->name = kind;
    store::StoreEnv env;
    const ScopeTable scopes = s->desk->scopes();
    s->choices_before = must(list_show_choices(env, s->desk->root(), scopes, "u1"));
    const Choice show_a = s->choices_before.at(0);
    const std::vector<LibraryShow> reviewed =
        must(list_show_library(env, s->desk->root(), scopes, "u1")).shows;
    if (kind == "archive") {
      s->action = [show_a, scopes](const store::StoreEnv& e, const fs::path& root) -> Result<void> {
        auto id = archive_maintenance_action_over(e, root, scopes, "u1", show_a, "archive");
        if (!id) return fail(std::move(id.error()));
        return {};
      };
    } else {
      s->action = [reviewed, scopes](const store::StoreEnv& e, const fs::path& root) -> Result<void> {
        auto count = archive_all_shows_over(e, root, scopes, "u1", reviewed, {});
        if (!count) return fail(std::move(count.error()));
        return {};
      };
    }
    s->before = s->desk->library();
    s->store_before = tree(s->desk->root());
    // An uncut run on a copy gives the after library, and the desk's own store stays as the source
    // for later copies.
    TempDir clean;
    const fs::path data = s->copy_into(clean);
    must(s->action(env, Scenario::root_of(data)));
    s->after = s->library_of(data);
    // An action that changed nothing would make after equal before, and expect_next_run would then
    // return at its first comparison for a cut before the pending file, without looking at the
    // store's files or the choices.
    EXPECT_FALSE(libraries_equal(s->after, s->before));
    out.push_back(std::move(s));
  }
  return out;
}

class ShowManagementCrash : public test_support::CutShard {};

TEST_P(ShowManagementCrash, AProcessKilledAtAnyWriteListsAsBeforeOrIsFinishedByTheNextRun) {
  for (const auto& s : scenarios()) {
    bool finished = false;
    // The loop stops at the first k past the action's last write, where nothing is cut. Shards
    // step by kCutShards from their own first_cut(), so with four shards one that starts at 2
    // takes 2, 6, 10. The bound of 3000 ends an action that keeps writing, and the check after the
    // loop then fails.
    for (int k = first_cut(); k < 3000 && !finished; k += test_support::kCutShards) {
      TempDir dir;
      const fs::path data = s->copy_into(dir);
      const testing::ChildEnd end = testing::run_killed_before_write(k, [&](files::FileOps& cut) {
        store::StoreEnv env;
        env.files = &cut;
        return bool(s->action(env, Scenario::root_of(data)));
      });
      finished = end.finished;
      const std::string context = s->name + ", killed at write " + std::to_string(k);
      if (finished) {
        ASSERT_TRUE(end.succeeded) << context;
      } else {
        ASSERT_TRUE(end.killed) << context;
      }
      s->expect_next_run(data, context);
    }
    EXPECT_TRUE(finished) << s->name;
  }
}

TEST_P(ShowManagementCrash, AWriteFailingOnceGivesItsErrorAndTheStoreIsAsItWasUntilThePendingFile) {
  for (const auto& s : scenarios()) {
    for (int code : {ENOSPC, EIO}) {
      bool finished = false;
      for (int k = first_cut(); k < 3000 && !finished; k += test_support::kCutShards) {
        TempDir dir;
        const fs::path data = s->copy_into(dir);
        // Gives the error code for the k-th write and 0 for the others: with k = 5, writes 1 to 4
        // and 6 onwards go through, so the action's own clean-up after the failure reaches the
        // disk.
        CutFileOps once(
            files::real_file_ops(),
            [k, code](int nth, std::string_view, const fs::path&) { return nth == k ? code : 0; }, false);
        store::StoreEnv env;
        env.files = &once;
        auto result = s->action(env, Scenario::root_of(data));
        // Fewer than k calls means the failure was not reached: an action of 12 writes counts as
        // finished at k = 13, while at k = 12 its last write fails and the loop goes on.
        finished = once.calls() < k;
        const std::string context =
            s->name + ", write " + std::to_string(k) + " failing with " + std::to_string(code);
        // A failure the store works around (a backup link made as a copy) still ends
        // in the finished transaction, which the next run then finds.
        if (finished) {
          EXPECT_TRUE(result) << context << ": " << result.error();
        }
        if (result) {
          EXPECT_FALSE(fs::exists(data / std::string(kArchivePendingFile))) << context;
        }
        s->expect_next_run(data, context);
      }
      EXPECT_TRUE(finished) << s->name;
    }
  }
}

ZDZ_CUT_SHARDS(ShowManagementCrash);

}  // namespace
}  // namespace zdz::recovery
