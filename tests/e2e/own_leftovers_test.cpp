// What a killed run leaves under the program's own temporary and staging names is gone
// once the program has started again; the user's files and what is kept on purpose stay.

#include <gtest/gtest.h>

#include <set>

#include "support/files.hpp"
#include "support/program.hpp"

namespace zdz::e2e {
namespace {

namespace fs = std::filesystem;

using test_support::put_making_folders;

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
  return out;
}

TEST(Leftovers, TheNextStartRemovesTheProgramsOwnLeftoversOnly) {
  Home home;
  const fs::path data = home.root / "data" / "com.zideruduzu.desktop";
  const fs::path local = home.root / "state" / "com.zideruduzu.desktop";
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string id(64, 'a');

  // An export stage holding a library copy, and what must stay beside it: a finished
  // export, a name that only starts alike, and a link with a stage's name.
  put_making_folders(data / ("local-first-recovery-stage-" + uuid) / "Team.json", "[]");
  put_making_folders(data / ("local-first-recovery-stage-" + uuid) / "GameSession.json", "[]");
  put_making_folders(data / ("local-first-rollback-" + uuid) / "Team.json", "[]");
  put_making_folders(data / "local-first-recovery-stage-notes" / "mine.txt", "mine");
  fs::create_directories(home.root / "elsewhere");
  put_making_folders(home.root / "elsewhere" / "keep.json", "keep");
  fs::create_symlink(home.root / "elsewhere",
                     data / "local-first-recovery-stage-1b6e6a2e-5f0e-4c8e-9a43-1f7f3c0d9a11");
  // A registration written up to its temporary file, and the user's look-alike.
  put_making_folders(local / "registered-local-games" / (uuid + ".tmp"), "{\"id\":");
  put_making_folders(local / "registered-local-games" / "notes.tmp", "mine");
  // A saved game's profile written up to its temporary file, beside the saved profile.
  put_making_folders(local / "running-games" / (id + "." + uuid + ".tmp"), "{\"exe\":");
  put_making_folders(local / "running-games" / (id + ".json"),
                     "{\"exe\":\"/bin/true\",\"title\":\"t\",\"class\":\"c\"}");
  put_making_folders(local / "running-games" / (id + ".notes.tmp"), "mine");

  Program program({}, home.environment());
  ASSERT_TRUE(program.until("window", "created")) << program.diagnostics();

  EXPECT_FALSE(fs::exists(data / ("local-first-recovery-stage-" + uuid)));
  EXPECT_TRUE(fs::exists(data / ("local-first-rollback-" + uuid) / "Team.json"));
  EXPECT_TRUE(fs::exists(data / "local-first-recovery-stage-notes" / "mine.txt"));
  EXPECT_TRUE(fs::is_symlink(data / "local-first-recovery-stage-1b6e6a2e-5f0e-4c8e-9a43-1f7f3c0d9a11"));
  EXPECT_TRUE(fs::exists(home.root / "elsewhere" / "keep.json"));
  EXPECT_EQ(names_in(local / "registered-local-games"), (std::set<std::string>{"notes.tmp"}));
  EXPECT_EQ(names_in(local / "running-games"), (std::set<std::string>{id + ".json", id + ".notes.tmp"}));

  EXPECT_EQ(quit_and_drain(program), 0) << program.diagnostics();
}

}  // namespace
}  // namespace zdz::e2e
