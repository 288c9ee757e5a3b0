// What a killed program left staged in its own folders, through the built program's
// headless desktop: the next start removes it and the library never counts it, while
// the resumable and the set-aside files stay.

#include <gtest/gtest.h>

#include <thread>

#include "support/files.hpp"
#include "support/program.hpp"

namespace zdz::e2e {
namespace {

namespace fs = std::filesystem;

// Plants four staged files and three to be kept before any program runs, then starts the program
// once and polls the disk until the staged ones are gone. The media count is asked for only after
// that, so it describes the library as the clean-up left it.
TEST(Leftovers, TheNextStartRemovesWhatAKilledProgramStaged) {
  Home home;
  const fs::path root = home.root / "Documents" / "Zideruduzu";
  const fs::path downloads = home.root / "state" / "com.zideruduzu.desktop" / "content367-downloads";
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::vector<fs::path> staged = {
      root / (".content367-stage-" + id) / "Speed Stack" / "clip.mp4",
      root / (".portable-stage-" + id) / "Zideruduzu" / "a.mp4",
      root / "Game Media" / ("intro.mp4." + id + ".part"),
      downloads / (std::string(64, 'a') + ".part"),  // empty: nothing to resume
  };
  const std::vector<fs::path> kept = {
      root / "Game Media" / "intro.mp4",
      root / "User Content" / id / "upload.part",
      downloads / (std::string(64, 'b') + ".part"),
  };
  // The download partial gets an empty body and the other staged files get text, so the two
  // `.part` files in `downloads` differ in content as well as in name.
  for (const auto& path : staged)
    test_support::put_making_folders(path, path.parent_path() == downloads ? "" : "staged");
  for (const auto& path : kept) test_support::put_making_folders(path, "kept");
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  // Backdating waits until every file is written, because creating an entry inside a stage folder
  // would set that folder's time to now again.
  for (const auto& path : staged) fs::last_write_time(path, old);
  fs::last_write_time(root / (".content367-stage-" + id), old);
  fs::last_write_time(root / (".portable-stage-" + id), old);

  Program program({}, home.environment());
  ASSERT_TRUE(program.until("window", "created")) << program.diagnostics();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The stage folders are checked besides their files, since a clip could be gone while its
  // emptied folder remains.
  const auto any_left = [&] {
    for (const auto& path : staged) {
      if (fs::exists(path)) return true;
    }
    return fs::exists(root / (".content367-stage-" + id)) || fs::exists(root / (".portable-stage-" + id));
  };
  while (any_left() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(any_left());
  for (const auto& path : kept) EXPECT_EQ(test_support::slurp(path), "kept") << path;

  program.send(invoke_line(1, "native_media_info"));
  const Json info = reply_value(until_reply(program, 1));
  // Of the three kept files two lie under `root`; the third is in the state folder.
  EXPECT_EQ(info["count"], 2) << info.dump();
  EXPECT_EQ(quit_and_drain(program), 0) << program.diagnostics();
}

}  // namespace
}  // namespace zdz::e2e
