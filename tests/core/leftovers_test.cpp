// Removing a killed run's own leftovers by name, and the bounded record reader: links
// are never followed, and nothing but the names asked for goes.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "core/file_ops_faulty.hpp"
#include "core/files_util.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace zdz::files;
using namespace zdz::test_support;

bool ours(std::string_view name, bool /*is_folder*/) { return name.starts_with("own-"); }

TEST(Leftovers, OnlyOwnNamesGoAndNoLinkIsFollowedOrRemoved) {
  TempDir dir;
  TempDir outside;
  const fs::path folder = dir / "state";
  put_making_folders(folder / "own-stage" / "deep" / "Team.json", "[]");
  put(folder / "own-file.tmp", "half");
  put(outside / "precious.json", "keep");
  // A link inside an own folder goes as a name; what it points to stays.
  fs::create_symlink(outside.path(), folder / "own-stage" / "to-outside");
  // A link that merely carries an own name is not ours: it stays, and so does its target.
  fs::create_symlink(outside.path(), folder / "own-link-to-folder");
  fs::create_symlink(outside / "precious.json", folder / "own-link-to-file");
  ASSERT_EQ(::mkfifo((folder / "own-fifo").c_str(), 0600), 0);
  put(folder / "users-file.tmp", "mine");

  ASSERT_TRUE(remove_own_leftovers(real_file_ops(), folder, ours));
  EXPECT_EQ(names_in(folder), (std::vector<std::string>{"own-fifo", "own-link-to-file", "own-link-to-folder",
                                                        "users-file.tmp"}));
  EXPECT_EQ(slurp(outside / "precious.json"), "keep");
  EXPECT_EQ(slurp(folder / "users-file.tmp"), "mine");

  // A folder that is not there is nothing to do.
  EXPECT_TRUE(remove_own_leftovers(real_file_ops(), dir / "missing", ours));
}

TEST(Leftovers, TheFolderTellsApartOwnFilesAndOwnFolders) {
  TempDir dir;
  put(dir / "own-a", "file");
  fs::create_directory(dir / "own-b");
  ASSERT_TRUE(remove_own_leftovers(real_file_ops(), dir.path(), [](std::string_view name, bool is_folder) {
    return ours(name, is_folder) && is_folder;
  }));
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"own-a"}));
}

// Work begun since the cut is this run's own: an own name changed after it stays,
// folder or file, while the same names from before go.
TEST(Leftovers, OwnNamesChangedSinceTheCutStay) {
  TempDir dir;
  const auto cut = fs::file_time_type::clock::now() - std::chrono::minutes(1);
  put_making_folders(dir / "own-old-stage" / "Team.json", "[]");
  put_making_folders(dir / "own-new-stage" / "Team.json", "[]");
  put(dir / "own-old.tmp", "half");
  put(dir / "own-new.tmp", "half");
  for (const char* name : {"own-old-stage", "own-old.tmp"})
    fs::last_write_time(dir / name, cut - std::chrono::hours(1));
  const auto system_cut = std::chrono::system_clock::now() - std::chrono::minutes(1);
  ASSERT_TRUE(remove_own_leftovers(real_file_ops(), dir.path(), ours, system_cut));
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"own-new-stage", "own-new.tmp"}));
}

TEST(RemoveRecursively, NeverFollowsALinkAndStopsOrGoesOnAsAsked) {
  TempDir outside;
  put(outside / "precious.json", "keep");
  auto plant = [&](const fs::path& tree) {
    put_making_folders(tree / "a.txt", "a");
    put_making_folders(tree / "b" / "c.txt", "c");
    fs::create_symlink(outside.path(), tree / "b" / "to-outside");
    fs::create_symlink(outside.path(), tree / "link");
  };
  struct Case {
    RemoveErrors errors;
    std::vector<std::string> left;  // what the first unlink's failure leaves in the tree
  };
  const Case cases[] = {
      {RemoveErrors::kStop, {"a.txt", "b", "link"}},
      {RemoveErrors::kKeepGoing, {"a.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.errors));
    TempDir dir;
    plant(dir / "tree");
    FaultyFileOps faulty;
    faulty.fail_call(FileOp::kUnlink, 1, EACCES);
    auto removed = remove_recursively(faulty, dir / "tree", c.errors);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().code, EACCES);
    EXPECT_EQ(names_in(dir / "tree"), c.left);

    ASSERT_TRUE(remove_recursively(real_file_ops(), dir / "tree", c.errors));
    EXPECT_FALSE(on_disk(dir / "tree"));
    EXPECT_TRUE(remove_recursively(real_file_ops(), dir / "tree", c.errors));
    // A link given as the path itself goes as a name too.
    fs::create_symlink(outside.path(), dir / "top-link");
    ASSERT_TRUE(remove_recursively(real_file_ops(), dir / "top-link", c.errors));
    EXPECT_FALSE(on_disk(dir / "top-link"));
    EXPECT_EQ(slurp(outside / "precious.json"), "keep");
  }
}

TEST(RegularFileReader, ReadsOnlyASmallRegularFileOfItsOwn) {
  TempDir dir;
  put(dir / "record.json", "{}");
  EXPECT_EQ(*read_regular_file(real_file_ops(), dir / "record.json", 2), "{}");
  struct Case {
    const char* name;
    int code;
  };
  put(dir / "big.json", "{ }");
  fs::create_symlink(dir / "record.json", dir / "link.json");
  fs::create_symlink("/dev/zero", dir / "zero.json");
  fs::create_directory(dir / "folder.json");
  ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
  for (const Case& c :
       {Case{"big.json", EFBIG}, Case{"link.json", ELOOP}, Case{"zero.json", ELOOP},
        Case{"folder.json", EISDIR}, Case{"fifo.json", EINVAL}, Case{"missing.json", ENOENT}}) {
    auto read = read_regular_file(real_file_ops(), dir / c.name, 2);
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error().code, c.code) << c.name;
  }
  // A device reached by its own name is no regular file either, and is not read on.
  auto device = read_regular_file(real_file_ops(), "/dev/zero", 2);
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().code, EINVAL);
}

}  // namespace
