// The storage identity pair: every state of a folder and its two identity files, and the
// order and reuse rules of writing them.

#include "store/storage_identity.hpp"
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <functional>

#include "core/file_ops_faulty.hpp"
#include "partition_test_support.hpp"
#include "store/messages.hpp"

namespace zdz::store {
namespace {

using ptest::put;
using ptest::slurp;
using ptest::TempDir;

// Two different UUIDs in canonical form, 36 lower-case characters each. Later rows spell kIdA out
// again in upper case and without its dashes, so a new value here has to be changed there as well.
constexpr const char* kIdA = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kIdB = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// How the test lays out F (data/local-first-v2), its marker and its inner file.
enum class Folder { kMissing, kRealDir, kFile, kLinkToDir };
// A default-made value means the name does not exist, which is what none() relies on; `text`
// counts only for kText.
struct IdentityFile {
  enum Kind { kMissing, kText, kDir, kLink } kind = kMissing;
  std::string text;
};
IdentityFile none() { return {}; }
IdentityFile text(std::string t) { return {IdentityFile::kText, std::move(t)}; }
IdentityFile dir_instead() { return {IdentityFile::kDir, ""}; }
IdentityFile link_instead() { return {IdentityFile::kLink, ""}; }

// Creates the name at `path` in the wanted form. `scratch` is touched only for kLink, where it
// becomes the target of the link.
void lay_out(const fs::path& path, const IdentityFile& file, const fs::path& scratch) {
  switch (file.kind) {
    case IdentityFile::kMissing:
      break;
    case IdentityFile::kText:
      put(path, file.text);
      break;
    case IdentityFile::kDir:
      fs::create_directory(path);
      break;
    case IdentityFile::kLink:
      // The target holds a valid UUID, so a reader that followed the link would accept it; a
      // refusal can then only come from the link itself.
      put(scratch, kIdA);
      fs::create_symlink(scratch, path);
      break;
  }
}

// One state and its expected outcome: either `present` holds the answer and `error` is empty, or
// `present` is nullopt and `error` is the exact message.
struct Row {
  const char* name;
  Folder folder;
  IdentityFile marker;
  IdentityFile inner;
  std::optional<bool> present;  // the answer, or
  std::string_view error;       // the refusal
};

// The rows also fix which finding wins. A damaged marker is reported even when the folder is gone,
// and without a marker the inner file's content is not judged, so "junk" still counts as present.
// Only a missing folder with no marker answers false. A wrong length, such as 37 bytes with a line
// end, or something other than a regular file is damaged; 36 bytes that are not a canonical UUID
// are invalid.
TEST(StorageIdentity, EveryStateOfTheTable) {
  const std::vector<Row> rows = {
      {"nothing migrated yet", Folder::kMissing, none(), none(), false, ""},
      {"folder gone, marker left", Folder::kMissing, text(kIdA), none(), std::nullopt,
       msg::kMigratedFolderMissing},
      {"file in place, no marker", Folder::kFile, none(), none(), std::nullopt, msg::kMigratedFolderMissing},
      {"file in place, marker", Folder::kFile, text(kIdA), none(), std::nullopt, msg::kMigratedFolderMissing},
      {"link in place, no marker", Folder::kLinkToDir, none(), text(kIdA), std::nullopt,
       msg::kMigratedFolderMissing},
      {"link in place, marker", Folder::kLinkToDir, text(kIdA), text(kIdA), std::nullopt,
       msg::kMigratedFolderMissing},
      {"present, identity not written", Folder::kRealDir, none(), none(), true, ""},
      {"present, only inner written", Folder::kRealDir, none(), text(kIdA), true, ""},
      {"present, inner damaged, no marker", Folder::kRealDir, none(), text("junk"), true, ""},
      {"same copy", Folder::kRealDir, text(kIdA), text(kIdA), true, ""},
      {"inner missing", Folder::kRealDir, text(kIdA), none(), std::nullopt, msg::kIdentityChanged},
      {"another copy", Folder::kRealDir, text(kIdA), text(kIdB), std::nullopt, msg::kIdentityChanged},
      {"marker is a folder", Folder::kRealDir, dir_instead(), text(kIdA), std::nullopt,
       msg::kDamagedIdentity},
      {"marker is a link", Folder::kRealDir, link_instead(), text(kIdA), std::nullopt, msg::kDamagedIdentity},
      {"marker with line end", Folder::kRealDir, text(std::string(kIdA) + "\n"), text(kIdA), std::nullopt,
       msg::kDamagedIdentity},
      {"damaged marker, folder gone", Folder::kMissing, text("short"), none(), std::nullopt,
       msg::kDamagedIdentity},
      {"inner with line end", Folder::kRealDir, text(kIdA), text(std::string(kIdA) + "\n"), std::nullopt,
       msg::kDamagedIdentity},
      {"inner is a link", Folder::kRealDir, text(kIdA), link_instead(), std::nullopt, msg::kDamagedIdentity},
      {"inner in upper case", Folder::kRealDir, text(kIdA), text("0F8FAD5B-D9CB-469F-A165-70867728950E"),
       std::nullopt, msg::kInvalidIdentity},
      {"marker in upper case", Folder::kRealDir, text("0F8FAD5B-D9CB-469F-A165-70867728950E"), text(kIdA),
       std::nullopt, msg::kInvalidIdentity},
      {"marker not a uuid", Folder::kMissing, text(std::string(36, 'x')), none(), std::nullopt,
       msg::kInvalidIdentity},
  };
  for (const auto& row : rows) {
    // A new folder for each row, so that no marker or link of an earlier row can change the
    // answer.
    TempDir data;
    const fs::path folder = data / "local-first-v2";
    switch (row.folder) {
      case Folder::kMissing:
        break;
      case Folder::kRealDir:
        fs::create_directory(folder);
        break;
      case Folder::kFile:
        put(folder, "not a folder");
        break;
      case Folder::kLinkToDir:
        // The link leads to a real folder, so a check that followed links would take it for a
        // migrated one.
        fs::create_directory(data / "elsewhere");
        fs::create_directory_symlink(data / "elsewhere", folder);
        break;
    }
    lay_out(data / "local-first-v2.installed", row.marker, data / "marker-target");
    // The other two layouts have no folder to hold an inner file, and their rows give none().
    // Through a link the file lands in "elsewhere".
    if (row.folder == Folder::kRealDir || row.folder == Folder::kLinkToDir)
      lay_out(folder / ".installation-id", row.inner, data / "inner-target");

    auto checked = check_storage_identity(files::real_file_ops(), folder);
    // Tests whether an answer is expected at all, not what it is: the first row expects false and
    // still belongs in this branch.
    if (row.present) {
      ASSERT_TRUE(checked) << row.name << ": " << checked.error();
      EXPECT_EQ(*checked, *row.present) << row.name;
    } else {
      ASSERT_FALSE(checked) << row.name;
      EXPECT_EQ(checked.error(), row.error) << row.name;
    }
  }
}

// The marker lies beside the folder, not in it, so it outlasts the folder and lets the check tell
// a lost folder from one never made.
TEST(StorageIdentity, MarkerNameSetsTheExtension) {
  EXPECT_EQ(installed_marker_path("/d/local-first-v2"), fs::path("/d/local-first-v2.installed"));
  EXPECT_EQ(installed_marker_path("/d/local-first-v2/replica-v1"),
            fs::path("/d/local-first-v2/replica-v1.installed"));
}

TEST(StorageIdentity, NewFolderGetsInnerFileFirstThenTheSameUuidInTheMarker) {
  TempDir data;
  const fs::path folder = data / "local-first-v2";
  fs::create_directory(folder);

  // The marker's replace fails: the inner file is already written, the folder checks as
  // present, and the next write completes the pair with the same UUID.
  files::FaultyFileOps faulty;
  // Each identity file is put in place by one rename, inner file first, so the second rename is
  // the marker's. A further rename in the writer would move the fault to another step.
  faulty.fail_call(files::FileOp::kRename, 2, EIO);
  auto first = write_storage_identity(faulty, folder);
  ASSERT_FALSE(first);
  ASSERT_TRUE(fs::exists(folder / ".installation-id"));
  EXPECT_FALSE(fs::exists(data / "local-first-v2.installed"));
  const std::string inner = slurp(folder / ".installation-id");
  EXPECT_TRUE(is_canonical_uuid(inner));
  EXPECT_EQ(parse_uuid(inner)->uuid.version(), 4u);
  EXPECT_EQ(*check_storage_identity(files::real_file_ops(), folder), true);

  ASSERT_TRUE(write_storage_identity(files::real_file_ops(), folder));
  // Compared with the bytes read before the retry: a newly generated UUID would also be canonical,
  // but would not match.
  EXPECT_EQ(slurp(folder / ".installation-id"), inner);
  EXPECT_EQ(slurp(data / "local-first-v2.installed"), inner);
  // No staged temporaries stay behind.
  EXPECT_EQ(ptest::names_in(folder), std::vector<std::string>{".installation-id"});
}

TEST(StorageIdentity, WritingAgainChangesNothingAndNeverHealsALostInnerFile) {
  TempDir data;
  const fs::path folder = data / "replica-v1";
  fs::create_directory(folder);
  put(folder / ".installation-id", kIdB);  // an existing inner identity is reused
  ASSERT_TRUE(write_storage_identity(files::real_file_ops(), folder));
  EXPECT_EQ(slurp(data / "replica-v1.installed"), kIdB);

  // The inode is the witness here: replacing the marker by a rename would give the name another
  // inode even if the bytes stayed the same.
  struct stat before {};
  ::stat((data / "replica-v1.installed").c_str(), &before);
  // No fault is set, so this one only counts calls. Zero renames means neither file was replaced,
  // and equal opens and closes mean no descriptor was left open.
  files::FaultyFileOps counting;
  ASSERT_TRUE(write_storage_identity(counting, folder));
  EXPECT_EQ(counting.calls(files::FileOp::kRename), 0);
  EXPECT_EQ(counting.calls(files::FileOp::kOpen) - counting.calls(files::FileOp::kClose), 0);
  struct stat after {};
  ::stat((data / "replica-v1.installed").c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);

  // This makes the "inner missing" state of the table. Writing must refuse it with the same
  // message and create nothing, since a fresh inner file copied from the marker would make a
  // changed folder pass as the same copy.
  fs::remove(folder / ".installation-id");
  auto again = write_storage_identity(files::real_file_ops(), folder);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), msg::kIdentityChanged);
  EXPECT_FALSE(fs::exists(folder / ".installation-id"));
}

TEST(StorageIdentity, ReadingAFileOfTheWrongFormOrSize) {
  TempDir data;
  // In this test `fs` is the file operations object, not the filesystem namespace.
  auto& fs = files::real_file_ops();
  // A missing file is a successful read that holds nothing, not an error, so the outer result is
  // dereferenced before the comparison.
  EXPECT_EQ(*read_storage_identity(fs, data / "absent"), std::nullopt);
  put(data / "ok", kIdA);
  EXPECT_EQ(*read_storage_identity(fs, data / "ok"), std::optional<std::string>(kIdA));
  // The braces make 38 bytes, so the size alone refuses it.
  put(data / "braced", std::string("{") + kIdA + "}");
  EXPECT_EQ(read_storage_identity(fs, data / "braced").error(), msg::kDamagedIdentity);
  // 32 hex digits and 4 spaces make exactly 36 bytes, so the size passes and the refusal has to
  // come from parsing the text.
  put(data / "plain", std::string("0f8fad5bd9cb469fa16570867728950e") + "    ");
  EXPECT_EQ(read_storage_identity(fs, data / "plain").error(), msg::kInvalidIdentity);
}

}  // namespace
}  // namespace zdz::store
