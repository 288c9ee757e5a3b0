// The rollback-intent and archive-transaction checks, for each kind of thing that can
// lie under their names.

#include "store/pending_files.hpp"
#include <gtest/gtest.h>

#include "partition_test_support.hpp"
#include "store/messages.hpp"

namespace zdz::store {
namespace {

using ptest::put;
using ptest::TempDir;

// Puts one kind of file system entry, or none, under the rollback-intent and archive-transaction
// names of a fresh temporary folder and compares the error text that each check answers. The table
// in the first test pairs each kind with its expected errors and place() makes the entry, so a new
// kind needs an enumerator, a switch case and a table row. The second test covers store roots that
// have no usable parent folder.
enum class Thing { kNothing, kFile, kFolder, kLink, kDanglingLink };

// Expects the path to be free, since creating a link over an existing entry throws. Link targets
// are named after the path itself, so the two calls made in one folder do not meet.
void place(const fs::path& path, Thing thing) {
  switch (thing) {
    case Thing::kNothing:
      break;
    case Thing::kFile:
      put(path, "{}");
      break;
    case Thing::kFolder:
      fs::create_directory(path);
      break;
    case Thing::kLink:
      put(path.string() + ".target", "{}");
      fs::create_symlink(path.string() + ".target", path);
      break;
    // The target is never created. A check that followed the link would find nothing and take this
    // case for kNothing.
    case Thing::kDanglingLink:
      fs::create_symlink(path.string() + ".nowhere", path);
      break;
  }
}

TEST(PendingFiles, WhatEachCheckSaysOfWhatLiesThere) {
  struct Case {
    Thing thing;
    std::string_view exit_check;     // empty: passes
    std::string_view archive_check;  // empty: passes
  };
  const std::vector<Case> cases = {
      {Thing::kNothing, "", ""},
      {Thing::kFile, msg::kRollbackIncomplete, msg::kFinishArchiveRecovery},
      {Thing::kFolder, msg::kRollbackIncomplete, msg::kInvalidPendingTransaction},
      {Thing::kLink, msg::kRedirectedRollbackInput, msg::kInvalidPendingTransaction},
      {Thing::kDanglingLink, msg::kRedirectedRollbackInput, msg::kInvalidPendingTransaction},
  };
  auto& fs = files::real_file_ops();
  for (const auto& c : cases) {
    TempDir data;
    place(data / std::string(kExitPendingFile), c.thing);
    place(data / std::string(kArchivePendingFile), c.thing);
    auto exit = refuse_while_exit_pending(fs, data.path);
    auto archive = refuse_while_archive_pending(fs, data.path);
    // Takes the store root instead of the data folder and has to find the same pending file beside
    // it. The root itself is never created here, so its path alone must be enough.
    auto run = refuse_pending_archive_transaction(fs, data / "local-first-v2");
    const int kind = static_cast<int>(c.thing);
    if (c.exit_check.empty()) {
      EXPECT_TRUE(exit) << kind;
    } else {
      EXPECT_EQ(exit.error(), c.exit_check) << kind;
    }
    if (c.archive_check.empty()) {
      EXPECT_TRUE(archive) << kind;
      EXPECT_TRUE(run) << kind;
    } else {
      EXPECT_EQ(archive.error(), c.archive_check) << kind;
      EXPECT_EQ(run.error(), c.archive_check) << kind;
    }
    // symlink_status does not follow links, so a dangling link counts as present too. This shows
    // that the checks left the entry in place.
    EXPECT_TRUE(c.thing == Thing::kNothing ||
                fs::symlink_status(data / std::string(kArchivePendingFile)).type() !=
                    fs::file_type::not_found);
  }
}

TEST(PendingFiles, AStoreRootNeedsAParent) {
  auto& fs = files::real_file_ops();
  // A bare relative name has an empty parent path, and the parent of the file system root is the
  // root itself.
  EXPECT_EQ(refuse_pending_archive_transaction(fs, "local-first-v2").error(), msg::kMissingStoreParent);
  EXPECT_EQ(refuse_pending_archive_transaction(fs, "/").error(), msg::kMissingStoreParent);
  // With a trailing slash, parent_path() would answer /data/local-first-v2, so the slash must be
  // dropped before the parent is taken.
  EXPECT_EQ(parent_folder("/data/local-first-v2/"), fs::path("/data"));
  EXPECT_EQ(parent_folder("/data/local-first-v2"), fs::path("/data"));
}

}  // namespace
}  // namespace zdz::store
