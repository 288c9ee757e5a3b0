// Saved games on disk and launching them, with the world's clock: twelve seconds and
// quarter-second looks take no time.
#include <sys/stat.h>

#include <future>

#include "core/crypto.hpp"
#include "core/text.hpp"
#include "running_games/fixture.hpp"
#include "running_games/messages.hpp"

namespace zdz::running_games::testing {
namespace {

namespace msg = messages;
using files::FileOp;

// Drives the save, list, forget and launch commands and checks both their replies and what lies in
// the profile folder. A profile is one JSON file of program path, title and window class, named
// after a hash of the program's path; tests either let the save command write it or plant it with
// the text helper below. Changes to the simulated world between calls set up the next case, so the
// steps inside a test build on each other and cannot be reordered freely.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Compared byte for byte with saved files, so it has to keep the same fields and the same compact
// form as the save command. The default class serves profiles whose window is never looked for.
std::string profile_text(const fs::path& exe, const std::string& title, const std::string& cls = "C") {
  return Json{{"exe", exe.string()}, {"title", title}, {"class", cls}}.dump();
}

TEST_F(Games, SavingKeepsOneWholeProfilePerProgram) {
  const std::string id = connect();
  // Worked out here independently of the command: the hash of the lower-cased path is both the id
  // in the reply and the file's name, so the title has no part in it.
  const std::string settings = crypto::sha256_hex(text::to_lower(program_.string()));
  EXPECT_EQ(value_of(call("running_game_save", {{"gameId", id}})).dump(),
            Json({{"id", settings}, {"title", "Quiz Controls"}}).dump());
  // Saved again after a reconnect under another title: one file, the last title.
  (void)call("running_game_disconnect", {{"gameId", id}});
  world([](WorldModel& w) { w.find(kControls)->title = "Quiz Controls v2"; });
  const std::string again = connect("Quiz Controls v2");
  ASSERT_TRUE(call("running_game_save", {{"gameId", again}}).ok);
  // Compares the whole folder, so a second profile or a temporary file left behind fails here too.
  EXPECT_EQ(names_in(profiles()), (std::vector<std::string>{settings + ".json"}));
  EXPECT_EQ(test_support::slurp(profiles() / (settings + ".json")),
            profile_text(program_, "Quiz Controls v2", "QuizControls"));

  // Each failing step leaves the old profile whole and no temporary file.
  for (const auto& [op, nth, code] : std::vector<std::tuple<FileOp, int, int>>{{FileOp::kWrite, 1, ENOSPC},
                                                                               {FileOp::kFsync, 1, EIO},
                                                                               {FileOp::kRename, 1, EIO},
                                                                               {FileOp::kOpen, 1, ENOSPC}}) {
    // Clears what the row before armed, so that a save meets one failure at a time.
    files_.reset();
    files_.fail_call(op, nth, code);
    // The same connected game serves each row: a failed save must leave it connected, or the next
    // row would get the disconnected sentence, which has no "os error" in it.
    const std::string e = error_of(call("running_game_save", {{"gameId", again}}));
    EXPECT_NE(e.find("os error"), std::string::npos) << e;
    EXPECT_EQ(names_in(profiles()), (std::vector<std::string>{settings + ".json"}));
    EXPECT_EQ(test_support::slurp(profiles() / (settings + ".json")),
              profile_text(program_, "Quiz Controls v2", "QuizControls"));
  }
  files_.reset();

  // Only an existing executable program can be saved.
  ::chmod(program_.c_str(), 0644);
  EXPECT_EQ(error_of(call("running_game_save", {{"gameId", again}})), msg::kProgramNotLocated);
  // The file still lacks its execute bits here, yet the answer changes: finding the process's
  // program comes before checking that program's file.
  world([](WorldModel& w) { w.processes.erase(kGamePid); });
  EXPECT_EQ(error_of(call("running_game_save", {{"gameId", again}})), msg::kCannotIdentify);
  EXPECT_EQ(error_of(call("running_game_save", {{"gameId", "gone"}})), msg::kDisconnected);
}

TEST_F(Games, TheListHoldsReadableProfilesOfExistingProgramsSortedByTitle) {
  fs::create_directories(profiles());
  const std::string a(64, 'a'), b(64, 'b'), c(64, 'c'), d(64, 'd');
  test_support::put_making_folders(profiles() / (b + ".json"), profile_text(program_, "beta"));
  test_support::put_making_folders(profiles() / (a + ".json"), profile_text(program_, "Alpha"));
  test_support::put_making_folders(profiles() / (c + ".json"), profile_text(program_, "alpha"));
  // Well named and well formed; just the program it points to is absent.
  test_support::put_making_folders(profiles() / (d + ".json"),
                                   profile_text(home_.path / "uninstalled", "Gone"));
  test_support::put_making_folders(profiles() / "x.json", "{not json");
  test_support::put_making_folders(profiles() / "y.json", R"({"exe":"/bin/sh","title":"No class"})");
  test_support::put_making_folders(profiles() / (a + ".1234.tmp"), profile_text(program_, "Temp"));
  // JSON allows leading blanks, so this text would parse; 70 * 1024 = 71680 bytes of them make it
  // too big to be read as a profile.
  test_support::put_making_folders(profiles() / "big.json",
                                   std::string(70 * 1024, ' ') + profile_text(program_, "Big"));
  // Opening a pipe for reading normally blocks until somebody writes, so a listing that opened it
  // like a plain file would hang here.
  ASSERT_EQ(::mkfifo((profiles() / "pipe.json").c_str(), 0644), 0);
  const Json listed = value_of(call("running_game_profiles"));
  std::vector<std::string> titles;
  for (const Json& item : listed) titles.push_back(item["title"]);
  // Alpha and alpha keep the folder's order between themselves.
  ASSERT_EQ(titles.size(), 3u);
  EXPECT_EQ(titles[2], "beta");
  EXPECT_EQ(listed[2]["id"], b);
  // The folder's order is unspecified, so either spelling may come first; comparing in lower case
  // accepts both.
  EXPECT_EQ(text::to_lower(titles[0]), "alpha");
  EXPECT_EQ(text::to_lower(titles[1]), "alpha");
}

TEST_F(Games, ForgettingNeedsAnIdAndAFile) {
  EXPECT_EQ(error_of(call("running_game_forget", {{"id", std::string(63, 'a')}})), msg::kChooseSavedGame);
  EXPECT_EQ(error_of(call("running_game_forget", {{"id", std::string(64, 'g')}})), msg::kChooseSavedGame);
  // Capital hex digits pass the check of the id's form, so this one gets as far as the disk,
  // unlike the two above (63 characters, and a letter that is no hex digit).
  EXPECT_EQ(error_of(call("running_game_forget", {{"id", std::string(64, 'A')}})),
            "No such file or directory (os error 2)");
  const std::string id = connect();
  const Json saved = value_of(call("running_game_save", {{"gameId", id}}));
  EXPECT_EQ(value_of(call("running_game_forget", {{"id", saved["id"]}})), nullptr);
  // Iterating a missing folder throws, so this also requires the folder to outlive its last
  // profile.
  EXPECT_TRUE(names_in(profiles()).empty());
}

// One sleeper serves the whole test and its count runs on: 0 after the first launch, 48 after the
// timeout, 51 at the end.
TEST_F(Games, LaunchingConnectsAnOpenWindowOrStartsTheProgramAndWaits) {
  const std::string settings = crypto::sha256_hex(text::to_lower(program_.string()));
  test_support::put_making_folders(profiles() / (settings + ".json"),
                                   profile_text(program_, "Quiz Controls", "QuizControls"));
  // Already open: connected, nothing started.
  Json entry = value_of(call("running_game_launch", {{"id", settings}}));
  EXPECT_EQ(entry["settingsId"], settings);
  EXPECT_TRUE(calls("launch").empty());
  EXPECT_EQ(sleeper_.count(), 0);
  (void)call("running_game_disconnect", {{"gameId", entry["id"]}});

  // Running under another title: the full twelve seconds, nothing started.
  world([](WorldModel& w) { w.find(kControls)->title = "Loading"; });
  const auto started_at = clock_.monotonic_now();
  EXPECT_EQ(error_of(call("running_game_launch", {{"id", settings}})), msg::kControlWindowTimeout);
  // 48 looks of 250 ms make exactly 12000 ms on the simulated clock; real time does not enter into
  // it.
  EXPECT_EQ(clock_.monotonic_now() - started_at, std::chrono::milliseconds(12000));
  EXPECT_EQ(sleeper_.count(), 48);
  EXPECT_TRUE(calls("launch").empty());

  // Two copies with the saved title and class.
  world([](WorldModel& w) {
    w.find(kControls)->title = "Quiz Controls";
    // Another process with the same program path, title and class, so nothing saved in the profile
    // can tell the two windows apart.
    SimWindow copy = game_window(0x670, "Quiz Controls", "QuizControls", {0, 0, 10, 10});
    copy.process_id = 4343;
    w.processes[4343] = w.processes[kGamePid];
    w.windows.push_back(copy);
  });
  EXPECT_EQ(error_of(call("running_game_launch", {{"id", settings}})), msg::kSeveralCopies);

  // Not running: started in its folder; its window appears after the third look.
  world([](WorldModel& w) {
    w.windows.clear();
    w.processes.clear();
  });
  sleeper_.on_sleep([&](int count) {
    // 48 sleeps came from the timeout and none from the several-copies answer, so 51 is this
    // launch's third.
    if (count != 51) return;
    world([&](WorldModel& w) {
      ASSERT_EQ(w.processes.size(), 1u);
      SimWindow c = game_window(0, "Quiz Controls", "QuizControls", {0, 0, 400, 300});
      // The launch put the one process there is into the emptied world; the window must belong to
      // it to be recognised as the saved program's.
      c.process_id = w.processes.begin()->first;
      w.open(c);
    });
  });
  entry = value_of(call("running_game_launch", {{"id", settings}}));
  EXPECT_EQ(entry["title"], "Quiz Controls");
  ASSERT_EQ(calls("launch").size(), 1u);
  EXPECT_EQ(calls("launch")[0].text, program_.string() + "|" + program_.parent_path().string());
  EXPECT_EQ(sleeper_.count(), 51);

  // A program that moved away.
  fs::remove(program_);
  // The window opened above is still there, so a missing program file is noticed before an open
  // window is connected.
  EXPECT_EQ(error_of(call("running_game_launch", {{"id", settings}})), msg::kGameMoved);
  world([](WorldModel& w) { w.failures["launch"] = {}; });
  test_support::put_making_folders(program_, "#!/bin/sh\n");
  // Without this the launch would connect the open window. The started process stays in the world,
  // and the launch is attempted all the same.
  world([](WorldModel& w) { w.windows.clear(); });
  EXPECT_EQ(error_of(call("running_game_launch", {{"id", settings}})),
            "Windows could not open the saved game: No such file or directory (os error 2)");
}

TEST_F(Games, LaunchesRunOneAtATime) {
  const std::string settings = crypto::sha256_hex(text::to_lower(program_.string()));
  // No window ever bears the title "Later" while the program runs, so the first launch has to wait
  // and time out.
  test_support::put_making_folders(profiles() / (settings + ".json"),
                                   profile_text(program_, "Later", "QuizControls"));
  std::promise<void> first_waiting;
  std::promise<void> release;
  auto released = release.get_future().share();
  // The flag lives in the callback itself: just the first sleep blocks, and the promise is set
  // once, since setting it again would throw.
  sleeper_.on_sleep([&, once = true](int) mutable {
    if (once) {
      once = false;
      first_waiting.set_value();
      released.wait();
    }
  });
  auto first = desk_->invoke_async("running_game_launch", Json{{"id", settings}}, CallAs{"main"});
  // Makes sure the first launch is already inside its wait before the second is sent; otherwise
  // the second could run first.
  first_waiting.get_future().wait();
  auto second =
      desk_->invoke_async("running_game_launch", Json{{"id", std::string(64, '0')}}, CallAs{"main"});
  // The second (whose profile is missing) cannot answer before the first ends.
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  release.set_value();
  EXPECT_EQ(error_of(first.get()), msg::kControlWindowTimeout);
  EXPECT_EQ(error_of(second.get()), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace zdz::running_games::testing
