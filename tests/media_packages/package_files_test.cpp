// Checked hashing, free space, link-or-copy and the placement of package files with
// reuse, alternates and link refusal.

#include "media/package_files.hpp"
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/crypto.hpp"
#include "core/file_ops_faulty.hpp"
#include "core/file_ops_forwarding.hpp"
#include "core/files_util.hpp"
#include "media/package_format.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace zdz::media {
namespace {

namespace fs = std::filesystem;
using test_support::put_making_folders;
using test_support::slurp;
using test_support::TempDir;

// Refuses every hard link, as another volume or a file system without links does.
class NoLinks : public files::ForwardingFileOps {
 public:
  // Everything but link() goes to the real files, so a copy made after the refusal is real and can
  // be read back.
  NoLinks() : files::ForwardingFileOps(files::real_file_ops()) {}
  files::IoResult<void> link(const fs::path&, const fs::path&) override {
    return tl::unexpected(files::io_error_from_errno(EXDEV));
  }
};

// Reports a chosen amount of free space.
class TightVolume : public NoLinks {
 public:
  explicit TightVolume(std::uint64_t free) : free_(free) {}
  // The amount is the same for any path. Links are refused as well, which forces the copying route
  // where free space matters.
  files::IoResult<std::uint64_t> free_space(const fs::path&) override { return free_; }

 private:
  std::uint64_t free_;
};

// Appends a byte to the file it hashes after its first read, as a copy still running does.
class GrowingFile : public files::ForwardingFileOps {
 public:
  explicit GrowingFile(fs::path path)
      : files::ForwardingFileOps(files::real_file_ops()), path_(std::move(path)) {}
  // The real read finishes first, so hashing has already begun when the file grows.
  files::IoResult<std::size_t> read(int fd, void* buffer, std::size_t size) override {
    auto got = files::ForwardingFileOps::read(fd, buffer, size);
    // The file grows once only. If every read added a byte, a reader going on to the end could
    // keep finding more.
    if (!grown_) {
      grown_ = true;
      test_support::put(path_, slurp(path_) + "x");
    }
    return got;
  }

 private:
  fs::path path_;
  bool grown_ = false;
};

TEST(HashFileChecked, DigestsAndRefusesEmptyOrChangingFiles) {
  TempDir dir;
  put_making_folders(dir.path() / "a.bin", "hello");
  auto digest = hash_file_checked(files::real_file_ops(), dir.path() / "a.bin");
  ASSERT_TRUE(digest) << digest.error();
  EXPECT_EQ(digest->bytes, 5u);
  EXPECT_EQ(digest->sha256, crypto::sha256_hex("hello"));

  put_making_folders(dir.path() / "empty.bin", "");
  EXPECT_EQ(hash_file_checked(files::real_file_ops(), dir.path() / "empty.bin").error(),
            "File is empty or changed during transfer");

  // The file has 5 bytes when hashing starts and 6 after the first read. A digest of either state
  // would be doubtful, so it gets the same error as an empty file.
  GrowingFile growing(dir.path() / "a.bin");
  EXPECT_EQ(hash_file_checked(growing, dir.path() / "a.bin").error(),
            "File is empty or changed during transfer");

  EXPECT_EQ(hash_file_checked(files::real_file_ops(), dir.path() / "gone.bin").error(),
            "No such file or directory (os error 2)");
}

TEST(EnsureFreeSpace, NamesNeedFolderAndAvailable) {
  TempDir dir;
  TightVolume tight(100);
  // Exactly enough is enough: 100 of 100 bytes pass and 101 do not. Folder x does not exist yet,
  // so the message names the nearest folder above that does.
  EXPECT_TRUE(ensure_free_space(tight, dir.path() / "x" / "y.zip", 100));
  auto refused = ensure_free_space(tight, dir.path() / "x" / "y.zip", 101);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "Portable show needs 101 free bytes on " + dir.path().string() + ". Only 100 are available.");
  // One byte would fit, but no existing folder is found above this relative path, so there is no
  // volume to ask.
  EXPECT_EQ(ensure_free_space(tight, "relative-only/file", 1).error(), "Missing destination directory");
}

TEST(LinkOrCopyFile, LinksCopiesAndNeverOverwrites) {
  TempDir dir;
  put_making_folders(dir.path() / "src.bin", "content");
  ASSERT_TRUE(link_or_copy_file(files::real_file_ops(), dir.path() / "src.bin", dir.path() / "linked.bin"));
  // The same inode means a hard link: both names share one file and no bytes were copied.
  EXPECT_EQ(test_support::inode_of(dir.path() / "linked.bin"),
            test_support::inode_of(dir.path() / "src.bin"));

  NoLinks no_links;
  ASSERT_TRUE(link_or_copy_file(no_links, dir.path() / "src.bin", dir.path() / "copied.bin"));
  EXPECT_NE(test_support::inode_of(dir.path() / "copied.bin"),
            test_support::inode_of(dir.path() / "src.bin"));
  EXPECT_EQ(slurp(dir.path() / "copied.bin"), "content");

  put_making_folders(dir.path() / "taken.bin", "older");
  // Links are refused here, so it is the copying route that meets the taken name. It fails and
  // leaves the older content alone.
  EXPECT_EQ(link_or_copy_file(no_links, dir.path() / "src.bin", dir.path() / "taken.bin").error(),
            "File exists (os error 17)");
  EXPECT_EQ(slurp(dir.path() / "taken.bin"), "older");

  // "content" has 7 bytes and 3 are free. The refusal leaves no short.bin behind, not even an
  // empty one.
  TightVolume tight(3);
  EXPECT_EQ(link_or_copy_file(tight, dir.path() / "src.bin", dir.path() / "short.bin").error(),
            "Portable show needs 7 free bytes on " + dir.path().string() + ". Only 3 are available.");
  EXPECT_FALSE(fs::exists(dir.path() / "short.bin"));
}

class CopyPackageFiles : public ::testing::Test {
 protected:
  CopyPackageFiles() {
    fs::create_directories(root());
    fs::create_directories(staging());
  }
  fs::path root() const { return dir_.path() / "media"; }
  // The staging folder lies inside the media root, so both are on one volume and a hard link from
  // one to the other can work.
  fs::path staging() const { return dir_.path() / "media" / ".stage"; }
  // Digest and size are taken from the same bytes that are written, so the entry describes the
  // staged file truthfully.
  Entry stage(const std::string& relative, const std::string& bytes) {
    put_making_folders(staging() / relative, bytes);
    return Entry{relative, crypto::sha256_hex(bytes), bytes.size(), {}};
  }
  Result<InstalledPackageFile> install(files::FileOps& fs, const Entry& entry,
                                       const std::string& destination) {
    return copy_package_files(fs, staging(), root(), entry, destination);
  }
  TempDir dir_;
};

TEST_F(CopyPackageFiles, ReusesIdenticalAndNumbersAlternates) {
  auto& real = files::real_file_ops();
  const std::string dest = "Shared/Audio/intro.mp3";
  // The staged path and the destination are independent: v1/intro.mp3 is placed as
  // Shared/Audio/intro.mp3.
  const Entry first = stage("v1/intro.mp3", "one");
  auto placed = install(real, first, dest);
  ASSERT_TRUE(placed) << placed.error();
  EXPECT_FALSE(placed->reused);
  EXPECT_EQ(placed->path, root() / dest);

  // The destination already has the same content, so it is kept and reported as reused and no
  // alternate is made.
  auto again = install(real, first, dest);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->reused);
  EXPECT_EQ(again->path, root() / dest);

  const Entry second = stage("v2/intro.mp3", "two");
  // Other content under the same name goes to a numbered folder. The original counts as the first
  // copy, so numbering starts at 2, and "three" finds 2 taken and gets 3.
  EXPECT_EQ(install(real, second, dest)->path, root() / "Shared/Audio/Alternate Copies/2/intro.mp3");
  const Entry third = stage("v3/intro.mp3", "three");
  EXPECT_EQ(install(real, third, dest)->path, root() / "Shared/Audio/Alternate Copies/3/intro.mp3");
  // The alternates are searched for equal content as well: "two" differs from the original but is
  // found in folder 2, so no folder 4 is made.
  auto second_again = install(real, second, dest);
  EXPECT_TRUE(second_again->reused);
  EXPECT_EQ(second_again->path, root() / "Shared/Audio/Alternate Copies/2/intro.mp3");
  EXPECT_EQ(slurp(root() / dest), "one");

  // An empty file or a folder in the way counts as different content.
  put_making_folders(root() / "Other/empty.mp3", "");
  fs::create_directories(root() / "Other/folder.mp3");
  const Entry fourth = stage("v4/x.mp3", "four");
  // The empty file and the folder are neither replaced nor removed; both keep their place and the
  // new file goes to alternate 2.
  EXPECT_EQ(install(real, fourth, "Other/empty.mp3")->path, root() / "Other/Alternate Copies/2/empty.mp3");
  EXPECT_EQ(install(real, fourth, "Other/folder.mp3")->path, root() / "Other/Alternate Copies/2/folder.mp3");
}

TEST_F(CopyPackageFiles, CopiesWhenLinksAreRefusedAndChecksSpace) {
  const Entry entry = stage("a.mp3", "abcdef");
  NoLinks no_links;
  auto placed = install(no_links, entry, "Show/a.mp3");
  ASSERT_TRUE(placed) << placed.error();
  // A different inode shows that the bytes were copied after the link was refused.
  EXPECT_NE(test_support::inode_of(placed->path), test_support::inode_of(staging() / "a.mp3"));
  EXPECT_EQ(slurp(placed->path), "abcdef");

  TightVolume tight(2);
  auto refused = install(tight, entry, "Show2/a.mp3");
  ASSERT_FALSE(refused);
  // The message names Show2 itself, so that folder has been created by the time space is checked.
  // A refusal can leave the empty folder, but no file.
  EXPECT_EQ(refused.error(),
            "Portable show needs 6 free bytes on " + (root() / "Show2").string() + ". Only 2 are available.");
  EXPECT_FALSE(fs::exists(root() / "Show2/a.mp3"));
}

TEST_F(CopyPackageFiles, FailedCopyLeavesNoDestination) {
  const Entry entry = stage("a.mp3", std::string(20000, 'a'));
  // Both rounds use the same destination, so the second also relies on the first having left
  // nothing there.
  for (int code : {ENOSPC, EIO}) {
    files::FaultyFileOps faulty;
    // The refused link forces copying. The second write then fails when the first part of the
    // 20000 bytes is already written, so a partial file has to be cleared away.
    faulty.fail_call(files::FileOp::kLink, 1, EXDEV);
    faulty.fail_call(files::FileOp::kWrite, 2, code);
    auto placed = install(faulty, entry, "Show/a.mp3");
    ASSERT_FALSE(placed);
    EXPECT_EQ(placed.error(), files::io_error_from_errno(code).message);
    EXPECT_FALSE(fs::exists(root() / "Show/a.mp3"));
  }
}

TEST_F(CopyPackageFiles, RefusesLinksOnTheWayAndUnsafePaths) {
  auto& real = files::real_file_ops();
  const Entry entry = stage("a.mp3", "abc");
  TempDir outside;
  fs::create_directories(root() / "Show");
  fs::create_directory_symlink(outside.path(), root() / "Show" / "Linked");
  // A link is refused both as the direct parent and further up the path. The outside folder must
  // stay empty, so the check comes before "deeper" is created through the link.
  EXPECT_EQ(install(real, entry, "Show/Linked/a.mp3").error(), "Linked package destination refused");
  EXPECT_EQ(install(real, entry, "Show/Linked/deeper/a.mp3").error(), "Linked package destination refused");
  EXPECT_TRUE(fs::is_empty(outside.path()));

  put_making_folders(outside.path() / "target.mp3", "abc");
  // The linked file holds the same bytes as the entry. Following the link would make it look
  // reusable, so this shows that the link is refused before contents are compared.
  fs::create_symlink(outside.path() / "target.mp3", root() / "Show" / "b.mp3");
  EXPECT_EQ(install(real, entry, "Show/b.mp3").error(), "Linked package destination refused");

  EXPECT_EQ(install(real, entry, "../escape.mp3").error(), "Unsafe portable path: ../escape.mp3");
  Entry bad = entry;
  // The path inside the package is checked too, not only the destination: a backslash is refused
  // even though x.mp3 is a good target.
  bad.relative_path = "a\\b.mp3";
  EXPECT_EQ(install(real, bad, "x.mp3").error(), "Unsafe portable path: a\\b.mp3");
}

}  // namespace
}  // namespace zdz::media
