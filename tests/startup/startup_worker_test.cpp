// The check run against the fake services on real temporary folders: its steps in
// order, the counters and progress lines, the folder probes, the flat and partitioned
// store stages, and every fatal step.

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/file_ops_faulty.hpp"
#include "core/files_util.hpp"
#include "shell/startup.hpp"
#include "shell/startup_internal.hpp"
#include "startup/startup_test_support.hpp"

namespace zdz::shell {
namespace {

using test_support::FakeStartupServices;
using test_support::put;
using test_support::run_check;
using test_support::TempDir;

// Files whose names begin with the probe's prefix, anywhere below `folder`.
std::vector<std::string> probes_below(const fs::path& folder) {
  // The error_code forms of the iterator keep a missing or unreadable folder from throwing. The
  // walk just ends, and what was found up to then is returned, so a folder that does not exist
  // gives an empty list.
  std::vector<std::string> found;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(folder, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // prefix test on the bare file name. Folder names earlier in the path do not count.
    if (it->path().filename().string().rfind(".corva-startup-", 0) == 0) found.push_back(it->path());
  }
  return found;
}

// GoogleTest builds a new fixture for each test, so no folder, call log or report carries over
// from one test to the next.
class StartupWorker : public ::testing::Test {
 protected:
  // Must stay declared before `services`, whose initialiser reads `temp.path`; members are built
  // in declaration order.
  TempDir temp;
  FakeStartupServices services{temp.path};
  StartupState state;

  // The report as it stands at the moment a call of `name` is made.
  std::map<std::string, StartupReport> snapshots;
  // Installs the hook in `services.on_call`, replacing one set earlier, so a test lists all its
  // names in one call. The list is captured by value because the hook runs long after this
  // function has returned. Names are compared whole, argument included, as in
  // "read_entity_rows:Team.json", and a repeated call overwrites its earlier snapshot. The report
  // is dereferenced unchecked, so this cannot be combined with a poisoned state.
  void snapshot_at(std::vector<std::string> names) {
    services.on_call = [this, names](const std::string& call) {
      if (std::find(names.begin(), names.end(), call) != names.end()) snapshots[call] = *state.read();
    };
  }
};

// Two classes have files and GameSession is read without one, which makes 3 store steps; two media
// files bring the count to 5. The bytes are 12 + 23 for the class files and 6 + 1000 for the
// media, 1041 in all. The absent GameSession file adds a step but no bytes.
TEST_F(StartupWorker, FlatRunReadsPresentClassesAndTheSessionAndEndsReady) {
  put(services.library() / "AppSettings.json", R"([{"id":"s"}])");      // 12 bytes
  put(services.library() / "Team.json", R"([{"id":"a"},{"id":"b"}])");  // 23 bytes
  put(services.media() / "Themes" / "intro.mp4", "abcdef");
  put(services.media() / "Music" / "song.mp3", std::string(1000, 's'));
  snapshot_at({"read_entity_rows:Team.json", "initialize_media_folders"});

  StartupReport report = run_check(services, state);
  EXPECT_EQ(report.phase, StartupPhase::kReady) << report.error.value_or("");
  EXPECT_EQ(report.detail, "Local folders and files are ready");
  EXPECT_EQ(report.error, std::nullopt);
  EXPECT_EQ(report.repair_entity, std::nullopt);
  EXPECT_EQ(report.checked, 3u + 2u);
  EXPECT_EQ(report.total, 3u + 2u);
  EXPECT_EQ(report.bytes, 12u + 23u + 6u + 1000u);

  // Only classes with a file are read, and GameSession, which has none, all the same.
  EXPECT_EQ(services.calls_starting("read_entity_rows"),
            (std::vector<std::string>{"read_entity_rows:AppSettings.json",
                                      "read_entity_rows:GameSession.json", "read_entity_rows:Team.json"}));
  // Taken just as Team is about to be read: AppSettings and GameSession are already counted, Team
  // is not. The total of 4 is provisional, since only 3 classes end up being read and the media
  // files are not in it yet.
  const StartupReport& during = snapshots.at("read_entity_rows:Team.json");
  EXPECT_EQ(during.total, 4u);
  EXPECT_EQ(during.checked, 2u);
  EXPECT_EQ(during.detail, "Checking saved data: Team");
  // The progress line set for the last class is still showing when the media folders are prepared,
  // which is why later media failures also carry a "Checking saved data" line.
  EXPECT_EQ(snapshots.at("initialize_media_folders").detail, "Checking saved data: Team");

  // What the run leaves behind: the media folder prepared with every sub-folder, no
  // probe file, and a record of this version listing both media files as passed.
  EXPECT_TRUE(services.called("initialize_media_folders"));
  for (std::string_view name : kMediaSubfolders) {
    EXPECT_TRUE(fs::is_directory(services.media() / name)) << name;
  }
  // Searching from the temporary root covers the local, library and media folders in one go.
  EXPECT_TRUE(probes_below(temp.path).empty());
  auto record = files::read_file(files::real_file_ops(), services.local() / "startup-files-0.2.496.json");
  // ASSERT rather than EXPECT, because the next line dereferences the result and must not run
  // without one.
  ASSERT_TRUE(record);
  auto passed = read_verified_files(*record);
  ASSERT_TRUE(passed);
  EXPECT_EQ(passed->size(), 2u);
  EXPECT_TRUE(passed->count((services.media() / "Themes" / "intro.mp4").string()));
  EXPECT_TRUE(passed->count((services.media() / "Music" / "song.mp3").string()));
}

// The object in Team.json is valid JSON but not an array, and that alone is fatal. AppSettings and
// the absent GameSession pass first, so `checked` stops at 2: the failing class is not counted.
// The run ends there, before the media folder is touched.
TEST_F(StartupWorker, DamagedClassFileEndsTheRunNamingTheClass) {
  put(services.library() / "AppSettings.json", "[]");
  put(services.library() / "Team.json", "{\"id\":1}");
  StartupReport report = run_check(services, state);
  EXPECT_EQ(report.phase, StartupPhase::kError);
  EXPECT_EQ(report.error,
            "Saved data " + (services.library() / "Team.json").string() + " is unreadable: not an array.");
  EXPECT_EQ(report.repair_entity, "Team");
  EXPECT_EQ(report.detail, "Checking saved data: Team");  // still names what was checked
  EXPECT_EQ(report.checked, 2u);
  EXPECT_FALSE(services.called("initialize_media_folders"));
  EXPECT_FALSE(fs::exists(services.media() / "Themes"));
}

// An empty media file is a warning and not an error, so the run still ends ready. The Themes file
// is created first but reported second, because Feud sorts before Themes; of the three files only
// the two empty ones are counted.
TEST_F(StartupWorker, ProblemFilesEndReadyWithWarningsCounted) {
  put(services.media() / "Themes" / "empty.mp4", "");
  put(services.media() / "Feud" / "blank.png", "");
  put(services.media() / "Feud" / "fine.png", "png");
  StartupReport report = run_check(services, state);
  EXPECT_EQ(report.phase, StartupPhase::kReady);
  EXPECT_EQ(report.detail, "Local files checked; 2 media files need attention");
  ASSERT_EQ(report.warnings.size(), 2u);
  EXPECT_EQ(report.warnings[0].name, "blank.png");  // path order
  EXPECT_EQ(report.warnings[1].name, "empty.mp4");
  EXPECT_EQ(report.error, std::nullopt);
}

// Each case breaks one step, and the detail line shows how far the run had come when it stopped.
// `setup` runs before the check. `error` is a function because most sentences contain a path that
// is known only once the case has its own temporary folder.
TEST_F(StartupWorker, FatalStepsEndTheRunWithTheirSentence) {
  struct Case {
    const char* name;
    std::function<void(FakeStartupServices&, files::FaultyFileOps&)> setup;
    std::function<std::string(FakeStartupServices&)> error;
    const char* detail;
  };
  // The detail expected in cases whose `detail` is null.
  const std::string folder_access = "Checking folder access and creating the media folders";
  const Case cases[] = {
      {"local folder unknown",
       [](FakeStartupServices& s, files::FaultyFileOps&) {
         s.failures["local_data_dir"] = "No local folder.";
       },
       [](FakeStartupServices&) { return std::string("No local folder."); }, "Checking local files"},
      {"media folder unknown",
       [](FakeStartupServices& s, files::FaultyFileOps&) {
         s.failures["media_root_dir"] = "Desktop application identity does not match its media namespace.";
       },
       [](FakeStartupServices&) {
         return std::string("Desktop application identity does not match its media namespace.");
       },
       "Checking local files"},
      {"local folder is a file", [](FakeStartupServices& s, files::FaultyFileOps&) { put(s.local(), "x"); },
       [](FakeStartupServices& s) {
         return "Cannot create " + s.local().string() + ": File exists (os error 17)";
       },
       nullptr},
      {"local folder refuses new files",
       [](FakeStartupServices&, files::FaultyFileOps& f) { f.fail_call(files::FileOp::kOpen, 1, EACCES); },
       [](FakeStartupServices& s) {
         // The faults are picked by call number: open 1 is the probe in the local folder, 2 the
         // one in the library and 3 the one in the media folder. Another open through these file
         // operations ahead of a probe would shift the numbers and make the later cases hit the
         // wrong folder.
         return "Zideruduzu cannot save in " + s.local().string() +
                ": Permission denied (os error 13). Allow folder access and retry.";
       },
       nullptr},
      {"local disk full",
       [](FakeStartupServices&, files::FaultyFileOps& f) { f.fail_call(files::FileOp::kWrite, 1, ENOSPC); },
       [](FakeStartupServices& s) {
         // Here the open succeeded and the write failed, so the probe file already exists on disk.
         // The leftover check in the loop below then proves that the failure path removes it; the
         // flush case does the same one step later.
         return "Zideruduzu cannot save in " + s.local().string() +
                ": No space left on device (os error 28). Allow folder access and retry.";
       },
       nullptr},
      {"local flush fails",
       [](FakeStartupServices&, files::FaultyFileOps& f) { f.fail_call(files::FileOp::kFsync, 1, EIO); },
       [](FakeStartupServices& s) {
         return "Zideruduzu cannot save in " + s.local().string() +
                ": Input/output error (os error 5). Allow folder access and retry.";
       },
       nullptr},
      {"store data folder unknown",
       [](FakeStartupServices& s, files::FaultyFileOps&) {
         s.failures["store_data_root"] = "No data folder.";
       },
       [](FakeStartupServices&) { return std::string("No data folder."); }, nullptr},
      {"library refuses new files",
       [](FakeStartupServices&, files::FaultyFileOps& f) { f.fail_call(files::FileOp::kOpen, 2, EROFS); },
       [](FakeStartupServices& s) {
         return "Zideruduzu cannot save in " + s.library().string() +
                ": Read-only file system (os error 30). Allow folder access and retry.";
       },
       nullptr},
      {"media folder refuses new files",
       [](FakeStartupServices&, files::FaultyFileOps& f) { f.fail_call(files::FileOp::kOpen, 3, EACCES); },
       [](FakeStartupServices& s) {
         // By now the store stage has passed. With no class files present GameSession is the only
         // class read, so its line is the one left in the report.
         return "Zideruduzu cannot save in " + s.media().string() +
                ": Permission denied (os error 13). Allow folder access and retry.";
       },
       "Checking saved data: GameSession"},
      {"media sub-folder name taken by a file",
       [](FakeStartupServices& s, files::FaultyFileOps&) { put(s.media() / "Feud", "not a folder"); },
       [](FakeStartupServices&) { return std::string("File exists (os error 17)"); },
       "Checking saved data: GameSession"},
      {"media folders cannot be initialised",
       [](FakeStartupServices& s, files::FaultyFileOps&) {
         s.failures["initialize_media_folders"] = "Media index lock is unavailable.";
       },
       [](FakeStartupServices&) { return std::string("Media index lock is unavailable."); },
       "Checking saved data: GameSession"},
  };
  for (const Case& c : cases) {
    TempDir temp_for_case;
    FakeStartupServices fake(temp_for_case.path);
    files::FaultyFileOps faulty;
    // A borrowed pointer: `faulty` has to stay alive until `run_check` has returned.
    fake.fs = &faulty;
    StartupState run_state;
    c.setup(fake, faulty);
    StartupReport report = run_check(fake, run_state);
    EXPECT_EQ(report.phase, StartupPhase::kError) << c.name;
    EXPECT_EQ(report.error, c.error(fake)) << c.name;
    EXPECT_EQ(report.detail, c.detail ? std::string(c.detail) : folder_access) << c.name;
    EXPECT_EQ(report.repair_entity, std::nullopt) << c.name;
    EXPECT_TRUE(probes_below(temp_for_case.path).empty()) << c.name << ": a probe stayed behind";
    // The record of passed files must not appear after a failed run, whichever step failed.
    EXPECT_FALSE(fs::exists(fake.local() / "startup-files-0.2.496.json")) << c.name;
  }
}

// Calls the worker directly, since no report can be read back from a poisoned state. The proof
// lies on disk instead: a media sub-folder was created and the record names the checked file.
TEST_F(StartupWorker, PoisonedReportDropsUpdatesButTheFilesAreStillChecked) {
  put(services.media() / "Themes" / "intro.mp4", "abc");
  state.poison_for_test();
  startup_check_worker(services, state);
  EXPECT_FALSE(state.read());
  EXPECT_TRUE(fs::is_directory(services.media() / "Spinner"));
  EXPECT_EQ(test_support::slurp(services.local() / "startup-files-0.2.496.json").find("intro.mp4") !=
                std::string::npos,
            true);
}

// ---- partitioned profile ----

class PartitionedWorker : public StartupWorker {
 protected:
  // Runs after the fixture's members are built and before each test body. The 4-byte logo is the
  // single media file behind the "+ 1" and the 4 bytes in the sums below.
  void SetUp() override {
    services.partitioned = true;
    test_support::make_partitioned_store(services);
    put(services.media() / "Images" / "logo.png", "logo");
  }
};

// Three global classes are read through `read_entity_rows` and Question through
// `read_partitioned_entity`, giving 4 steps, plus 1 for the media file.
TEST_F(PartitionedWorker, PartitionedStoreIsProbedClassByClassThenVerified) {
  snapshot_at({"read_active_layout", "load_partitioned_store"});
  StartupReport report = run_check(services, state);
  EXPECT_EQ(report.phase, StartupPhase::kReady) << report.error.value_or("");
  EXPECT_EQ(report.checked, 4u + 1u);
  EXPECT_EQ(report.total, 4u + 1u);
  EXPECT_EQ(report.bytes, 4u);  // probes add nothing; only the media file's bytes
  EXPECT_TRUE(services.calls_starting("read_entity_rows:").size() == 3u);  // the three global classes
  EXPECT_EQ(services.calls_starting("read_partitioned_entity:"),
            std::vector<std::string>{"read_partitioned_entity:Question"});

  const StartupReport& probing = snapshots.at("read_active_layout");
  EXPECT_EQ(probing.detail, "Verifying and preparing show-scoped local storage");
  EXPECT_EQ(probing.total, 4u);
  // All four class probes are counted before the store is loaded as a whole, and that load adds no
  // step of its own.
  EXPECT_EQ(snapshots.at("load_partitioned_store").checked, 4u);

  // The store stage before the layout is worked out, and the layout lock released
  // before `active_store_root` takes it again.
  auto calls = services.calls();
  // Gives the index of the first call with this name. A name that was never called gives the size
  // of the list, so it fails wherever it stands on the left of a comparison.
  auto at = [&](const std::string& name) {
    return std::find(calls.begin(), calls.end(), name) - calls.begin();
  };
  EXPECT_LT(at("storage_gate"), at("lock_store_layout"));
  EXPECT_LT(at("lock_store_layout"), at("refuse_while_exit_pending"));
  EXPECT_LT(at("refuse_while_exit_pending"), at("check_storage_identity"));
  EXPECT_LT(at("check_storage_identity"), at("active_store_root"));
  EXPECT_LT(at("active_store_root"), at("read_active_layout"));
  EXPECT_LT(at("load_partitioned_store"), at("initialize_media_folders"));
  // The archive check belongs to the path for a library not yet split, which the next test takes.
  EXPECT_FALSE(services.called("refuse_while_archive_pending"));
}

TEST_F(PartitionedWorker, UnsplitLibraryIsReadWholeUnderTheLayoutLock) {
  services.storage_identity = false;
  put(services.library() / "Team.json", "[]");
  bool layout_lock_held_while_reading = true;
  int legacy_reads = 0;
  services.on_call = [&](const std::string& call) {
    // Counts only reads made between taking the layout lock and asking for the active root; that
    // window is the legacy read.
    if (call.rfind("read_entity_rows:", 0) != 0 || !services.called("lock_store_layout")) return;
    if (services.called("active_store_root")) return;  // the probes read afterwards
    ++legacy_reads;
    // Another thread, as a store command would be: it must find the lock taken.
    std::thread([&] {
      // Failing to get the lock is the expected outcome. If it is obtained, the guard adopts it so
      // that it is released again, and the flag drops to false. The join makes the flag safe to
      // read afterwards.
      if (!services.layout_mutex.try_lock()) return;
      PoisonGuard taken(services.layout_mutex, std::adopt_lock);
      layout_lock_held_while_reading = false;
    }).join();
  };
  StartupReport report = run_check(services, state);
  EXPECT_EQ(report.phase, StartupPhase::kReady) << report.error.value_or("");
  // Only Team has a file, yet all 4 classes are read, unlike in the flat run. This count also
  // proves that the hook really ran, because the lock flag starts out true.
  EXPECT_EQ(legacy_reads, 4);
  EXPECT_TRUE(layout_lock_held_while_reading);
  // Every class of the legacy library is read, then every class is probed.
  EXPECT_EQ(report.checked, 4u + 4u + 1u);
  EXPECT_EQ(report.total, 4u + 4u + 1u);
  // The "[]" in Team.json gives 2 bytes and the logo 4; absent classes and the later probes add
  // nothing.
  EXPECT_EQ(report.bytes, 2u + 4u);
  EXPECT_TRUE(services.called("refuse_while_archive_pending"));
}

// `not_called` names calls that lie beyond the failure, which shows that the run stopped there.
// `repair` is set only when one particular class is to blame.
TEST_F(PartitionedWorker, StoreStageFailures) {
  struct Case {
    const char* name;
    std::function<void(FakeStartupServices&)> setup;
    std::string error;
    std::optional<std::string> repair;
    std::vector<std::string> not_called;
  };
  const Case cases[] = {
      {"gate refused",
       [](FakeStartupServices& s) { s.failures["storage_gate"] = "Store is in use."; },
       "Store is in use.",
       std::nullopt,
       {"lock_store_layout"}},
      {"layout lock poisoned",
       [](FakeStartupServices& s) { s.layout_mutex.poison(); },
       "Local storage layout lock failed.",
       std::nullopt,
       {"refuse_while_exit_pending"}},
      {"rollback intent",
       [](FakeStartupServices& s) { put(s.data() / "local-first-exit-pending.json", "{}"); },
       "Rollback incomplete. Keep both builds closed and resume recovery.",
       std::nullopt,
       {"check_storage_identity", "read_entity_rows:AppSettings.json"}},
      {"identity changed",
       [](FakeStartupServices& s) {
         s.failures["check_storage_identity"] = "Storage identity changed. Keep both copies for recovery.";
       },
       "Storage identity changed. Keep both copies for recovery.",
       std::nullopt,
       {"active_store_root"}},
      {"pending archive before the split",
       [](FakeStartupServices& s) {
         // Without this the store counts as already split, and the pending archive is never looked
         // for.
         s.storage_identity = false;
         put(s.data() / "local-first-archive-pending.json", "{}");
       },
       "Finish pending archive recovery first.",
       std::nullopt,
       {"read_entity_rows:AppSettings.json"}},
      {"active storage disappeared",
       [](FakeStartupServices& s) {
         // A root remembered from earlier, with no storage identity to go with it, means that a
         // split store existed and is gone. The run stops before it even looks for the folder.
         s.storage_identity = false;
         s.remembered_root = s.partitioned_root();
       },
       "Active storage disappeared. Keep the original library intact for recovery.",
       std::nullopt,
       {"lstat_if_exists:local-first"}},
      {"legacy library is a link",
       [](FakeStartupServices& s) {
         // The link points to a real, existing folder, so it is refused for being a link and not
         // for being broken. Creating it throws if the library path already exists.
         s.storage_identity = false;
         fs::create_directories(s.data() / "elsewhere");
         fs::create_directory_symlink(s.data() / "elsewhere", s.library());
       },
       "Missing or redirected legacy library.",
       std::nullopt,
       {"read_entity_rows:AppSettings.json"}},
      {"legacy class unreadable",
       [](FakeStartupServices& s) {
         s.storage_identity = false;
         put(s.library() / "GameSession.json", "[");
       },
       "",
       std::string("GameSession"),
       {"active_store_root"}},
      {"layout worked out earlier failed",
       [](FakeStartupServices& s) { s.remembered_failure = "Could not split the library."; },
       "Could not split the library.",
       std::nullopt,
       {"read_active_layout"}},
      {"class probe fails",
       [](FakeStartupServices& s) { s.class_failures["Question"] = "Invalid partition entity."; },
       "Invalid partition entity.",
       std::string("Question"),
       {"read_entity_rows:Team.json"}},
      {"whole store does not load",
       [](FakeStartupServices& s) {
         // Every class passed its own probe before this load, so there is no single class to name
         // for repair.
         s.failures["load_partitioned_store"] = "Active layout references an unknown entity.";
       },
       "Active layout references an unknown entity.",
       std::nullopt,
       {"initialize_media_folders"}},
  };
  for (const Case& c : cases) {
    TempDir temp_for_case;
    FakeStartupServices fake(temp_for_case.path);
    fake.partitioned = true;
    test_support::make_partitioned_store(fake);
    StartupState run_state;
    // Runs after the intact store has been built, so that each case damages a store that would
    // otherwise pass.
    c.setup(fake);
    StartupReport report = run_check(fake, run_state);
    EXPECT_EQ(report.phase, StartupPhase::kError) << c.name;
    // An empty `error` means that the wording is not compared; the legacy class case checks only
    // the phase and the class named.
    if (!c.error.empty()) {
      EXPECT_EQ(report.error, c.error) << c.name;
    }
    EXPECT_EQ(report.repair_entity, c.repair) << c.name;
    for (const auto& call : c.not_called) EXPECT_FALSE(fake.called(call)) << c.name << ": " << call;
    // Each of these failures comes before the media folders are prepared, so no sub-folder may
    // exist.
    EXPECT_FALSE(fs::exists(fake.media() / "Themes")) << c.name;
  }
}

}  // namespace
}  // namespace zdz::shell
