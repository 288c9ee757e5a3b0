// What a killed run leaves under the program's own temporary and staging names is gone
// once the program has started again; the user's files and what is kept on purpose stay.

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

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

// Beside the store and the program's records: the staged exit copies, the pending
// record's and the replaced records' temporaries that a killed run left go; what only
// looks alike stays, as do a link with an own name (and what it points to) and an own
// name changed since the start (dated in the future here).
TEST(Leftovers, TheNextStartRemovesStagedCopiesAndTemporariesFromBeforeIt) {
  Home home;
  const fs::path data = home.root / "data" / "com.zideruduzu.desktop";
  const fs::path local = home.root / "state" / "com.zideruduzu.desktop";
  const fs::path content = data / "content367";
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string other = "1b6e6a2e-5f0e-4c8e-9a43-1f7f3c0d9a11";
  const std::string newer = "2c7f7b3f-6a1f-4d9f-8b54-2a8a4d1eab22";
  enum class Kind { kFile, kFolder, kLink };
  struct Case {
    fs::path path;
    Kind kind;
    bool goes;
    bool changed_since = false;
  };
  const Case cases[] = {
      {data / ("local-first-exit-stage-" + uuid), Kind::kFolder, true},
      {data / "local-first-exit-stage-notes", Kind::kFolder, false},
      {data / ("local-first-exit-stage-" + other), Kind::kLink, false},
      {data / ("local-first-exit-stage-" + newer), Kind::kFolder, false, true},
      {data / ("rollback-check-" + uuid), Kind::kFolder, true},
      {data / ("rollback-check-" + newer), Kind::kFolder, false, true},
      {data / ("local-first-archive-pending.json." + uuid + ".tmp"), Kind::kFile, true},
      {data / "local-first-archive-pending.json.0F8FAD5B-D9CB-469F-A165-70867728950E.tmp", Kind::kFile,
       false},
      {data / ".settings.json.0123456789abcdef.tmp", Kind::kFile, true},
      {data / ".settings.json.0123456789ABCDEF.tmp", Kind::kFile, false},
      {data / ".settings.json.fedcba9876543210.tmp", Kind::kFile, false, true},
      {local / ".playback-testing.0123456789abcdef.tmp", Kind::kFile, true},
      {local / "notes.0123456789abcdef.tmp", Kind::kFile, false},
      {local / ".notes.0123456789abcdef.tmp", Kind::kLink, false},
      {content / ".prepared.json.0123456789abcdef.tmp", Kind::kFile, true},
      {content / ".prepared.json.0123456789abcde.tmp", Kind::kFile, false},
  };
  const fs::path elsewhere = home.root / "elsewhere";
  put_making_folders(elsewhere / "keep.json", "keep");
  const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
  const auto later = fs::file_time_type::clock::now() + std::chrono::hours(1);
  for (const Case& c : cases) {
    switch (c.kind) {
      case Kind::kFile:
        put_making_folders(c.path, "half");
        break;
      case Kind::kFolder:
        put_making_folders(c.path / "Team.json", "[]");
        fs::last_write_time(c.path / "Team.json", long_ago);
        break;
      case Kind::kLink:
        fs::create_directories(c.path.parent_path());
        fs::create_symlink(elsewhere, c.path);
        continue;
    }
    fs::last_write_time(c.path, c.changed_since ? later : long_ago);
  }

  Program program({}, home.environment());
  ASSERT_TRUE(program.until("window", "created")) << program.diagnostics();
  // The release records' folder is swept beside the start.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  const auto any_left = [&] {
    for (const Case& c : cases) {
      if (c.goes && fs::symlink_status(c.path).type() != fs::file_type::not_found) return true;
    }
    return false;
  };
  while (any_left() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (const Case& c : cases) {
    EXPECT_EQ(fs::symlink_status(c.path).type() == fs::file_type::not_found, c.goes) << c.path;
  }
  EXPECT_EQ(test_support::slurp(elsewhere / "keep.json"), "keep");
  EXPECT_EQ(quit_and_drain(program), 0) << program.diagnostics();
}

}  // namespace
}  // namespace zdz::e2e
