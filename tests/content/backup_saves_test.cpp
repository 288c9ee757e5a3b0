// The four saves through the dispatcher on the fake desktop: the dialog each one
// shows, the exact bytes on disk, cancel, the refusals, and a failing disk.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "content/messages.hpp"
#include "content_desk.hpp"
#include "core/files_util.hpp"

namespace zdz::content::testing {
namespace {

using desktop::DialogAnswer;

// Save targets live in their own folder under the temporary home, apart from the data and state
// folders, so a listing of it shows just what the test and the save put there.
class Saves : public ContentDesk {
 protected:
  InvokeReply save(const std::string& command, const std::string& name, const std::string& contents,
                   std::optional<fs::path> choice, CallAs as = {}) {
    // The answer is queued before the command runs, because the command asks for it during the
    // invoke. An empty choice plays the user's cancel; the suggested name and the chosen path are
    // independent.
    DialogAnswer answer;
    answer.path = std::move(choice);
    desk_->backend().answer_dialog(answer);
    return desk_->invoke(command, Json{{"filename", name}, {"contents", contents}}, as);
  }
  fs::path folder() const { return home_.path() / "saves"; }
  void SetUp() override {
    ContentDesk::SetUp();
    fs::create_directories(folder());
  }
};

// One expected dialog. The extension serves twice: as the dialog's filter and to pick the ending
// of the file the user chooses.
struct DialogCase {
  const char* command;
  const char* name;
  const char* title;
  const char* filter;
  const char* extension;
};

TEST_F(Saves, EachSaveShowsItsDialogAndWritesExactlyTheBytes) {
  const std::vector<DialogCase> cases = {
      {"native_save_game_backup", "Friday-Game.json", "Save game and settings", "Game JSON", "json"},
      {"native_save_design_recording", "Zideruduzu-Design-Analyzer-1.json",
       "Export Design Analyzer recording", "Recording JSON", "json"},
      {"native_save_performance_trace", "Zideruduzu-Performance-2.json", "Export show performance history",
       "Performance JSON", "json"},
      {"native_save_throngwire_transfer", "throngwire-a_b.json", "Save Throngwire transfer",
       "Throngwire JSON", "json"},
      {"native_save_throngwire_transfer", "throngwire-roster.csv", "Save Throngwire transfer", "Roster CSV",
       "csv"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Records of the previous row are dropped, so the count of one dialog below belongs to this
    // row alone.
    desk_->backend().clear_records();
    // The text mixes a two-byte UTF-8 letter, a backslash followed by n, and a real CR LF, so
    // re-encoding, reformatting the JSON or translating line ends would all show up in the
    // comparison. The CSV row gets the same JSON text, so the contents need not match the kind.
    const std::string contents = fmt::format("{{\"n\":{},\"text\":\"caf\xc3\xa9\\n\"}}\r\n", n);
    // The user picks an upper-case extension: the comparison ignores ASCII case.
    const fs::path target =
        folder() / fmt::format("chosen-{}.{}", n++, std::string(c.extension) == "csv" ? "CSV" : "Json");
    // The target already exists, so the save has to replace a file and not merely create one.
    test_support::put(target, "old contents");
    const InvokeReply r = save(c.command, c.name, contents, target);
    ASSERT_TRUE(r.ok) << r.value.dump();
    // The reply is the chosen path with its letter case kept, for example one ending in
    // "chosen-0.Json".
    EXPECT_EQ(r.value, target.string());
    EXPECT_EQ(test_support::slurp(target), contents);
    const auto shown = desk_->backend().dialogs_shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].kind, desktop::DialogKind::SaveFile);
    EXPECT_EQ(shown[0].title, c.title);
    EXPECT_EQ(shown[0].file_name, std::optional<std::string>(c.name));
    EXPECT_EQ(shown[0].filter, (desktop::FileFilter{c.filter, {c.extension}}));
  }
  // Checked once after all rows: a temporary file left by any of the five saves would still be in
  // the folder.
  for (const auto& name : test_support::names_in(folder())) {
    EXPECT_FALSE(name.starts_with(".zideruduzu-")) << name;
  }
}

// A cancel is a successful reply holding null, which lets a page tell it from a refusal or a disk
// error.
TEST_F(Saves, CancelAnswersNullAndWritesNothing) {
  const InvokeReply r = save("native_save_game_backup", "A-Game.json", "{}", std::nullopt);
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_TRUE(r.value.is_null());
  EXPECT_TRUE(test_support::names_in(folder()).empty());
}

// One refused call. The contents are given as a length, so the large ones are built only while
// their row runs.
struct Refusal {
  const char* command;
  std::string window;
  std::string name;
  std::size_t size;
  std::string_view error;
};

TEST_F(Saves, RefusalsComeBeforeTheDialog) {
  // In bytes these are 67,108,864 and 2,097,152; the size rows below add one to each.
  const std::size_t mib64 = std::size_t{64} << 20, mib2 = std::size_t{2} << 20;
  const std::vector<Refusal> cases = {
      // Windows.
      {"native_save_game_backup", "viewer-1", "A-Game.json", 2, kSaveGameFromProducer},
      {"native_save_game_backup", "corva-score-editor", "A-Game.json", 2, kSaveGameFromProducer},
      {"native_save_design_recording", "viewer-1", "Zideruduzu-Design-Analyzer-x.json", 2,
       kExportRecordingFromProducer},
      {"native_save_performance_trace", "viewer-1", "Zideruduzu-Performance-x.json", 2,
       kExportPerformanceFromProducer},
      {"native_save_throngwire_transfer", "viewer-1", "throngwire-x.json", 2, kSaveTransferFromProducer},
      // A window refusal comes before a bad name.
      {"native_save_game_backup", "viewer-1", "bad", 2, kSaveGameFromProducer},
      // Names.
      {"native_save_game_backup", "main", "A-Game.JSON", 2, kInvalidGameBackupName},
      {"native_save_game_backup", "main", "a/b-Game.json", 2, kInvalidGameBackupName},
      {"native_save_game_backup", "main", "a\\b-Game.json", 2, kInvalidGameBackupName},
      {"native_save_design_recording", "main", "Zideruduzu-Design-Analyzer-x.csv", 2, kInvalidDesignExport},
      {"native_save_design_recording", "main", "zideruduzu-Design-Analyzer-x.json", 2, kInvalidDesignExport},
      {"native_save_design_recording", "main", "Zideruduzu-Design-Analyzer-a_b.json", 2,
       kInvalidDesignExport},
      {"native_save_design_recording", "main", "Zideruduzu-Design-Analyzer-\xc3\xa9.json", 2,
       kInvalidDesignExport},
      {"native_save_performance_trace", "main", "Zideruduzu-Performance-a b.json", 2,
       kInvalidPerformanceExport},
      {"native_save_throngwire_transfer", "main", "Throngwire-x.json", 2, kInvalidThrongwireTransfer},
      {"native_save_throngwire_transfer", "main", "throngwire-x/y.json", 2, kInvalidThrongwireTransfer},
      {"native_save_throngwire_transfer", "main", "throngwire-x.txt", 2, kChooseThrongwireKind},
      {"native_save_throngwire_transfer", "main", "throngwire-x", 2, kChooseThrongwireKind},
      // Sizes: one over the limit.
      {"native_save_design_recording", "main", "Zideruduzu-Design-Analyzer-x.json", mib64 + 1,
       kInvalidDesignExport},
      {"native_save_performance_trace", "main", "Zideruduzu-Performance-x.json", mib64 + 1,
       kInvalidPerformanceExport},
      {"native_save_throngwire_transfer", "main", "throngwire-x.csv", mib2 + 1, kInvalidThrongwireTransfer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.window + " " + c.name + " " + std::to_string(c.size));
    CallAs as;
    as.webview = c.window;
    // The command is invoked directly with no dialog answer queued, since none of these calls
    // should get as far as asking.
    const InvokeReply r =
        desk_->invoke(c.command, Json{{"filename", c.name}, {"contents", std::string(c.size, 'x')}}, as);
    EXPECT_EQ(error_of(r), c.error);
  }
  // One check covers every row, as the records are never cleared in the loop.
  EXPECT_TRUE(desk_->backend().dialogs_shown().empty());
}

// Paired with the size rows of the refusal test this pins both sides of each limit: 2,097,152
// bytes of transfer are saved and 2,097,153 are refused. The score editor, refused for a game
// backup there, is accepted for a transfer here.
TEST_F(Saves, LimitsAreInclusiveAndTheScoreEditorMaySaveATransfer) {
  struct Case {
    const char* command;
    const char* window;
    const char* name;
    std::size_t size;
  };
  const std::vector<Case> cases = {
      {"native_save_design_recording", "main", "Zideruduzu-Design-Analyzer-x.json", std::size_t{64} << 20},
      {"native_save_performance_trace", "main", "Zideruduzu-Performance-x.json", std::size_t{64} << 20},
      {"native_save_throngwire_transfer", "corva-score-editor", "throngwire-x.csv", std::size_t{2} << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    CallAs as;
    as.webview = c.window;
    const fs::path target = folder() / (std::string(c.name));
    const std::string contents(c.size, 'y');
    const InvokeReply r = save(c.command, c.name, contents, target, as);
    ASSERT_TRUE(r.ok) << r.value.dump();
    // Comparing the length is enough to catch a cut-off write without reading 64 MiB back.
    EXPECT_EQ(fs::file_size(target), c.size);
  }
}

TEST_F(Saves, AChosenFileOfAnotherKindIsRefused) {
  // The three names cover a wrong extension, a missing one, and ".json" in the middle of the name,
  // where only the last extension counts.
  for (const char* chosen : {"backup.txt", "backup", "backup.json.bak"}) {
    SCOPED_TRACE(chosen);
    const InvokeReply r = save("native_save_game_backup", "A-Game.json", "{}", folder() / chosen);
    EXPECT_EQ(error_of(r), "Choose a .json file.");
  }
  // The suggested name decides the required kind: this command also saves .json transfers, but a
  // .csv suggestion makes a .json choice wrong.
  const InvokeReply csv =
      save("native_save_throngwire_transfer", "throngwire-x.csv", "a,b", folder() / "x.json");
  EXPECT_EQ(error_of(csv), "Choose a .csv file.");
  // None of the four refused choices may leave even an empty file behind.
  EXPECT_TRUE(test_support::names_in(folder()).empty());
}

// Two failures at different depths: first the data cannot be written, then it is written but
// cannot be synced. Either way the error's own message is the reply and the old file stays whole.
TEST_F(Saves, AFullDiskKeepsTheOldFileAndLeavesNoTemporaryFile) {
  const fs::path target = folder() / "show-Game.json";
  test_support::put(target, "the old backup");
  // Only writes fail, so the save can still remove its temporary file. The listing below depends
  // on that cleanup.
  faulty_->fail_from(files::FileOp::kWrite, 1, ENOSPC);
  const InvokeReply r = save("native_save_game_backup", "show-Game.json", std::string(100000, 'z'), target);
  EXPECT_EQ(error_of(r), files::io_error_from_errno(ENOSPC).message);
  EXPECT_EQ(test_support::slurp(target), "the old backup");
  EXPECT_EQ(test_support::names_in(folder()), std::vector<std::string>{"show-Game.json"});

  // Without this reset the write fault would still be active, and the second save would stop
  // before reaching the sync it is meant to fail at.
  faulty_->reset();
  faulty_->fail_call(files::FileOp::kFsync, 1, EIO);
  const InvokeReply again = save("native_save_game_backup", "show-Game.json", "new", target);
  EXPECT_EQ(error_of(again), files::io_error_from_errno(EIO).message);
  EXPECT_EQ(test_support::slurp(target), "the old backup");
  EXPECT_EQ(test_support::names_in(folder()), std::vector<std::string>{"show-Game.json"});
}

TEST_F(Saves, ADialogFailureIsTheAnswer) {
  // The injected failure replaces the user's answer, and its text must reach the page unchanged.
  desk_->backend().inject_failure("dialog", "No dialog today.");
  const InvokeReply r =
      desk_->invoke("native_save_game_backup", Json{{"filename", "A-Game.json"}, {"contents", "{}"}});
  EXPECT_EQ(error_of(r), "No dialog today.");
}

}  // namespace
}  // namespace zdz::content::testing

namespace zdz::content::testing {
namespace {

// The save's file work over a seam that remembers what a power cut would keep: the
// program is stopped at each of its file calls in turn (that call and every later one
// fail, so nothing cleans up), the power is cut, and the target is read back.
class CrashedSaves : public ContentDesk {
 protected:
  void SetUp() override {
    fs::create_directories(home_.path() / "saves");
    auto over = files::CrashFileOps::over(home_.path() / "saves");
    ASSERT_TRUE(over) << over.error().message;
    crash_ = std::move(*over);
    // The faulty seam must sit over the crash seam before the base SetUp runs, because that is
    // where it is handed to the application. Replacing it later would leave the program on the old
    // one.
    faulty_ = std::make_shared<files::FaultyFileOps>(*crash_);
    ContentDesk::SetUp();
  }
  void TearDown() override {
    ContentDesk::TearDown();
    // The faulty seam refers to the crash seam without owning it. As a base member it would
    // outlive crash_, which is destroyed with this class, so it is dropped here, after the desktop
    // that shares it.
    faulty_.reset();
  }
  InvokeReply save(const fs::path& target, const std::string& contents) {
    desktop::DialogAnswer answer;
    answer.path = target;
    desk_->backend().answer_dialog(answer);
    return desk_->invoke("native_save_game_backup",
                         Json{{"filename", "Show-Game.json"}, {"contents", contents}});
  }
  std::unique_ptr<files::CrashFileOps> crash_;
};

// A first save without faults counts the file calls; the loop then repeats the save once per call,
// stopping at a later one each time.
TEST_F(CrashedSaves, AStopAtEveryStepLeavesTheOldOrTheNewFile) {
  const fs::path target = home_.path() / "saves" / "Show-Game.json";
  const std::string before = "the old backup", after = "the new backup, longer than the old one";
  // The old file is laid down directly through the crash seam, so these calls neither count as
  // steps of the save nor meet an injected fault.
  ASSERT_TRUE(files::durable_replace(*crash_, target, before));
  faulty_->reset();
  ASSERT_TRUE(save(target, after).ok);
  const int steps = static_cast<int>(faulty_->history().size());
  // A save that bypassed the seam would record no calls and leave the loop with nothing to test;
  // this minimum catches that.
  ASSERT_GE(steps, 5);
  // Answered means lasting: the folder was synced after the rename.
  ASSERT_TRUE(crash_->crash());
  EXPECT_EQ(test_support::slurp(target), after);
  for (int k = 1; k <= steps; ++k) {
    SCOPED_TRACE(k);
    ASSERT_TRUE(files::durable_replace(*crash_, target, before));
    faulty_->reset();
    // With five steps, k = 3 lets two calls through and fails the third, fourth and fifth. The
    // save's own reply is ignored, since only what is left on disk matters.
    faulty_->fail_from(files::FileOp::kAny, k, EIO);
    (void)save(target, after);
    faulty_->reset();
    ASSERT_TRUE(crash_->crash());
    const std::string now = test_support::slurp(target);
    // Both texts are allowed because the stop may fall before or after the new file takes the
    // name. An empty, cut-off or mixed file equals neither and fails.
    EXPECT_TRUE(now == before || now == after) << now;
  }
}

}  // namespace
}  // namespace zdz::content::testing
