// The fast-launch test: the flat store's two questions, and the partitioned store's ten
// tests taken in their order (a failing test stops the ones after it), on real folders.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "shell/startup.hpp"
#include "startup/startup_test_support.hpp"

namespace zdz::shell {
namespace {

using test_support::FakeStartupServices;
using test_support::put;
using test_support::TempDir;

// Eight small disks are described as table rows and asked the same question. A row passes when the
// answer is a value equal to `expected`; damage to the session file is expected to give a plain
// false, not an error.
TEST(FastLaunchFlat, AnswersFromTheMediaFolderAndTheSessionFile) {
  struct Case {
    const char* name;
    // Runs after the services exist and before the question is asked, so a row describes just the
    // files it wants on disk. `std::function` lets lambdas of different types share one array.
    std::function<void(FakeStartupServices&)> setup;
    bool expected;
  };
  const Case cases[] = {
      {"no library yet, media folder there",
       [](FakeStartupServices& s) { fs::create_directories(s.media()); }, true},
      {"no library yet, no media folder", [](FakeStartupServices&) {}, false},
      {"media folder is a file", [](FakeStartupServices& s) { put(s.media(), "x"); }, false},
      {"library without a session file",
       [](FakeStartupServices& s) {
         // The library folder exists here but holds no session file, and the answer is still true:
         // a session file that was never written counts as having nothing to read. The backup row
         // further down shows where that stops.
         fs::create_directories(s.media());
         fs::create_directories(s.library());
       },
       true},
      {"readable session file",
       [](FakeStartupServices& s) {
         fs::create_directories(s.media());
         put(s.library() / "GameSession.json", R"([{"id":"a"}])");
       },
       true},
      {"damaged session file",
       [](FakeStartupServices& s) {
         fs::create_directories(s.media());
         put(s.library() / "GameSession.json", "[{");
       },
       false},
      {"session file lost but its backup is there",
       [](FakeStartupServices& s) {
         fs::create_directories(s.media());
         // Only the backup is written, so the main file is missing in a library that once had one.
         // Unlike the row with neither file, this must answer false, even though the backup itself
         // is readable JSON.
         put(s.library() / "GameSession.json.bak", "[]");
       },
       false},
      {"session file fine, media folder missing",
       [](FakeStartupServices& s) { put(s.library() / "GameSession.json", "[]"); }, false},
  };
  for (const Case& c : cases) {
    // A new folder and new services for each row keep files left by one setup from changing the
    // answer of the next.
    TempDir temp;
    FakeStartupServices services(temp.path);
    c.setup(services);
    auto answer = startup_can_fast_launch(services);
    // `answer` holds either an error or a bool, and testing it asks just which of the two it is.
    // An answer of false passes here, and the next line looks at the bool through `*answer`.
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(*answer, c.expected) << c.name;
    // None of the setups makes this folder, so finding it afterwards would mean that asking the
    // question had written to the disk.
    EXPECT_FALSE(fs::exists(temp.path / "local")) << c.name << ": the test creates nothing";
  }
}

// Separates an error from the answer false. An unknown folder leaves nothing to test, so the
// caller gets the service's own sentence, and this holds for both kinds of store.
TEST(FastLaunch, FailsOnlyWhenTheMediaOrDataFolderIsUnknown) {
  for (bool partitioned : {false, true}) {
    TempDir temp;
    FakeStartupServices services(temp.path);
    services.partitioned = partitioned;
    services.failures["media_root_dir"] = "Desktop application identity does not match its media namespace.";
    auto answer = startup_can_fast_launch(services);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Desktop application identity does not match its media namespace.");
    // The media folder is asked for first and its failure ends the question, so the data folder
    // must not have been requested yet.
    EXPECT_FALSE(services.called("store_data_root"));

    // The first failure has to be removed, or the second question would stop at the media folder
    // again and never reach the data folder.
    services.failures.clear();
    services.failures["store_data_root"] = "No data folder.";
    answer = startup_can_fast_launch(services);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "No data folder.");
  }
}

// Every service call the partitioned tests make when all pass, in order. The folder
// tests (media, index, global) look at the disk themselves and log nothing.
const std::vector<std::string> kAllPartitionedCalls = {
    "media_root_dir",                  // before the tests
    "store_data_root",                 //
    "is_replica_profile",              //
    "refuse_while_exit_pending",       // 2
    "refuse_while_archive_pending",    // 3
    "read_storage_identity",           // 4
    "check_storage_identity",          // 5
    "check_storage_identity:replica",  // 6
    "lstat_if_exists:layout.json",     // 7
    "read_active_layout",              // 10: the probe
    "check_active_entity_file:GameSession",
    "read_entity_rows:GameSession.json",
};

// Gives the start of the full call list up to and including `last`. For "is_replica_profile" that
// is the first three calls. A name that is not in the list gives the whole list back.
std::vector<std::string> calls_up_to(const std::string& last) {
  std::vector<std::string> out;
  for (const auto& call : kAllPartitionedCalls) {
    out.push_back(call);
    if (call == last) break;
  }
  return out;
}

// Each row starts from a store that passes and breaks or changes one thing. The number in its name
// is the test it aims at, and the call log shows that the question went that far and no further.
TEST(FastLaunchPartitioned, TestsRunInOrderAndTheFirstFailureDecides) {
  struct Case {
    const char* name;
    std::function<void(FakeStartupServices&)> setup;
    bool expected;
    // Folder tests leave no trace in the log, so their rows name the last logged call before them:
    // row 1 stops at "is_replica_profile", and rows 8 and 9 both stop at the layout lookup of test
    // 7.
    const char* last_call;  // the call of the test that decided
  };
  const Case cases[] = {
      {"complete store", [](FakeStartupServices&) {}, true, "read_entity_rows:GameSession.json"},
      {"1 media folder missing", [](FakeStartupServices& s) { fs::remove_all(s.media()); }, false,
       "is_replica_profile"},
      {"2 rollback intent",
       [](FakeStartupServices& s) { put(s.data() / "local-first-exit-pending.json", "{}"); }, false,
       "refuse_while_exit_pending"},
      {"3 pending archive transaction",
       [](FakeStartupServices& s) { put(s.data() / "local-first-archive-pending.json", "{}"); }, false,
       "refuse_while_archive_pending"},
      {"4 marker missing", [](FakeStartupServices& s) { s.marker_identity.reset(); }, false,
       "read_storage_identity"},
      {"4 marker damaged",
       [](FakeStartupServices& s) { s.failures["read_storage_identity"] = "Invalid storage identity."; },
       false, "read_storage_identity"},
      {"5 store folder not there", [](FakeStartupServices& s) { s.storage_identity = false; }, false,
       "check_storage_identity"},
      {"5 identity changed",
       [](FakeStartupServices& s) {
         s.failures["check_storage_identity"] = "Storage identity changed. Keep both copies for recovery.";
       },
       false, "check_storage_identity"},
      {"6 replica present passes too", [](FakeStartupServices& s) { s.replica_identity = true; }, true,
       "read_entity_rows:GameSession.json"},
      {"6 replica identity fails",
       [](FakeStartupServices& s) {
         // The ":replica" ending makes just the second identity check fail. The first one, logged
         // without the ending, still passes, which is why the log runs one call further than in
         // the rows for test 5.
         s.failures["check_storage_identity:replica"] = "Invalid storage identity.";
       },
       false, "check_storage_identity:replica"},
      {"7 layout missing", [](FakeStartupServices& s) { fs::remove(s.partitioned_root() / "layout.json"); },
       false, "lstat_if_exists:layout.json"},
      {"7 layout is a folder",
       [](FakeStartupServices& s) {
         // The file must go first, because a folder cannot be created under a name that a file
         // already holds. The link row below removes it for the same reason.
         fs::remove(s.partitioned_root() / "layout.json");
         fs::create_directory(s.partitioned_root() / "layout.json");
       },
       false, "lstat_if_exists:layout.json"},
      {"7 layout is a link",
       [](FakeStartupServices& s) {
         // The link gets a real file as its target, so following it would find a regular file. The
         // row answers false because the lookup sees the link itself.
         put(s.data() / "elsewhere.json", "{}");
         fs::remove(s.partitioned_root() / "layout.json");
         fs::create_symlink(s.data() / "elsewhere.json", s.partitioned_root() / "layout.json");
       },
       false, "lstat_if_exists:layout.json"},
      {"8 index missing", [](FakeStartupServices& s) { fs::remove_all(s.partitioned_root() / "index"); },
       false, "lstat_if_exists:layout.json"},
      {"9 global missing", [](FakeStartupServices& s) { fs::remove_all(s.partitioned_root() / "global"); },
       false, "lstat_if_exists:layout.json"},
      {"10 listed session file missing",
       [](FakeStartupServices& s) {
         // Listing the class makes its file required, so removing the file fails at the file
         // check. In the next row the same file is gone but unlisted: the check passes, the read
         // finds no rows and the answer is true.
         s.initial_entities = {"GameSession"};
         fs::remove(s.partitioned_root() / "global" / "GameSession.json");
       },
       false, "check_active_entity_file:GameSession"},
      {"10 unlisted session file missing reads as no rows",
       [](FakeStartupServices& s) { fs::remove(s.partitioned_root() / "global" / "GameSession.json"); }, true,
       "read_entity_rows:GameSession.json"},
      {"10 session file damaged",
       [](FakeStartupServices& s) { put(s.partitioned_root() / "global" / "GameSession.json", "{"); }, false,
       "read_entity_rows:GameSession.json"},
  };
  for (const Case& c : cases) {
    TempDir temp;
    FakeStartupServices services(temp.path);
    services.partitioned = true;
    fs::create_directories(services.media());
    test_support::make_partitioned_store(services);
    // Has to come after the complete store is built. The setups remove or overwrite parts of that
    // store, and building it afterwards could put those parts back.
    c.setup(services);
    auto answer = startup_can_fast_launch(services);
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(*answer, c.expected) << c.name;
    // Comparing the whole log proves three things at once: the order of the tests, that none was
    // left out, and that nothing was called after the one that decided.
    EXPECT_EQ(services.calls(), calls_up_to(c.last_call)) << c.name;
  }
}

// Both kinds of class begin with the layout and the file check and part at the third call, where
// Team is read from a single file and Question from its partitions.
TEST(EntityProbe, ReadsAGlobalClassFromItsFileAndAScopedOneFromItsPartitions) {
  TempDir temp;
  FakeStartupServices services(temp.path);
  test_support::make_partitioned_store(services);
  const fs::path root = services.partitioned_root();

  ASSERT_TRUE(startup_entity_probe(services, root, "Team", 0));
  EXPECT_EQ(services.calls(), (std::vector<std::string>{"read_active_layout", "check_active_entity_file:Team",
                                                        "read_entity_rows:Team.json"}));
  // Empties the log so that the next comparison sees the calls of the Question probe alone.
  services.clear_calls();
  ASSERT_TRUE(startup_entity_probe(services, root, "Question", 1));
  EXPECT_EQ(services.calls(),
            (std::vector<std::string>{"read_active_layout", "check_active_entity_file:Question",
                                      "read_partitioned_entity:Question"}));

  // The failure is tied to one class and appears when that class is read. The probe must hand the
  // sentence on unchanged.
  services.class_failures["Question"] = "Missing manifest for existing partition generations.";
  auto failed = startup_entity_probe(services, root, "Question", 4);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Missing manifest for existing partition generations.");

  // The layout is read before anything about the class, so this failure leaves one call in the
  // log. Team is asked for here because Question still carries the failure set above.
  services.failures["read_active_layout"] = "Partitioned storage has no valid activation marker.";
  services.clear_calls();
  failed = startup_entity_probe(services, root, "Team", 0);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Partitioned storage has no valid activation marker.");
  EXPECT_EQ(services.calls(), std::vector<std::string>{"read_active_layout"});
}

}  // namespace
}  // namespace zdz::shell
