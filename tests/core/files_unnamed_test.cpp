// Files that get their name only when whole: a writer killed at any step leaves the
// folder as it was or with the whole new file, never a half-written temporary file;
// where there are no unnamed files, the named stand-in is removed on failure as before.

#include "core/files_unnamed.hpp"
#include <gtest/gtest.h>

#include <set>

#include "core/file_ops_faulty.hpp"
#include "support/child.hpp"
#include "support/files.hpp"
#include "support/killing_file_ops.hpp"
#include "support/temp_dir.hpp"

namespace zdz::files {
namespace {

namespace ts = ::zdz::test_support;

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

bool unnamed_files_here(const fs::path& folder) {
  auto fd = real_file_ops().open_unnamed(folder);
  if (!fd) return false;
  (void)real_file_ops().close(*fd);
  return true;
}

TEST(UnnamedFile, AKillAtAnyStepLeavesNoTemporaryName) {
  ts::TempDir dir;
  if (!unnamed_files_here(dir.path())) GTEST_SKIP() << "This file system has no unnamed files.";
  const fs::path target = dir.path() / "backup.json";
  const fs::path temp = dir.path() / ".zideruduzu-0f8fad5b-d9cb-469f-a165-70867728950e.tmp";
  const std::string fresh(3 * 1024 * 1024, 'n');
  struct Writer {
    const char* what;
    bool replaces;
  };
  for (const Writer writer : {Writer{"replace", true}, Writer{"new file", false}}) {
    bool finished = false;
    bool named_instant_seen = false;
    for (int step = 1; step < 100 && !finished; ++step) {
      std::error_code ignored;
      fs::remove(target, ignored);
      if (writer.replaces) ts::put(target, "old");
      const std::string answer = ts::run_in_child([&]() -> std::string {
        ts::KillingFileOps dying(step);
        if (writer.replaces) {
          ReplaceOptions options;
          options.temp = temp;
          auto done = durable_replace_unnamed(dying, target, fresh, options);
          return done ? "done" : done.error().error.message;
        }
        auto file = UnnamedFile::create(dying, dir.path(), temp);
        if (!file) return file.error().message;
        if (auto wrote = write_all(dying, file->fd(), fresh); !wrote) return wrote.error().message;
        auto published = file->publish_new(target);
        return published ? "done" : published.error().message;
      });
      finished = answer == "done";
      std::set<std::string> left = names_in(dir.path());
      // Replacing takes a name for the instant between the link and the rename, two
      // calls with nothing in between: a kill exactly there leaves the whole new file
      // under it, at that one step.
      if (writer.replaces && left.contains(temp.filename().string())) {
        EXPECT_EQ(ts::slurp(temp), fresh) << "step " << step;
        EXPECT_FALSE(named_instant_seen) << "step " << step;
        named_instant_seen = true;
        fs::remove(temp);
        left.erase(temp.filename().string());
      }
      if (writer.replaces || fs::exists(target)) {
        EXPECT_EQ(left, std::set<std::string>{"backup.json"}) << writer.what << " step " << step;
        const std::string content = ts::slurp(target);
        EXPECT_TRUE(content == fresh || (writer.replaces && content == "old"))
            << writer.what << " step " << step << ": " << content.size() << " bytes";
      } else {
        EXPECT_TRUE(left.empty()) << writer.what << " step " << step << ": " << *left.begin();
      }
      if (finished) {
        EXPECT_EQ(ts::slurp(target), fresh) << writer.what;
      }
    }
    EXPECT_TRUE(finished) << writer.what;
  }
}

// A seam without unnamed files writes the named stand-in; a failure removes it, and a
// name that is taken is never replaced by a new file.
TEST(UnnamedFile, TheNamedStandInIsRemovedAndATakenNameKept) {
  ts::TempDir dir;
  const fs::path target = dir.path() / "show.zip";
  const fs::path temp = dir.path() / "0f8fad5b-d9cb-469f-a165-70867728950e.part";
  FaultyFileOps faulty;
  // Over the faulty seam (a plain `named_only(faulty)` would copy its base instead).
  ForwardingFileOps named_only(static_cast<FileOps&>(faulty));
  for (FileOps* ops : {static_cast<FileOps*>(&faulty), static_cast<FileOps*>(&named_only)}) {
    const bool unnamed = ops == &faulty && unnamed_files_here(dir.path());
    SCOPED_TRACE(unnamed ? "unnamed" : "named");
    {
      auto file = UnnamedFile::create(*ops, dir.path(), temp);
      ASSERT_TRUE(file) << file.error().message;
      EXPECT_EQ(file->is_unnamed(), unnamed);
      EXPECT_EQ(fs::exists(temp), !unnamed);
      faulty.fail_call(FileOp::kWrite, faulty.calls(FileOp::kWrite) + 1, ENOSPC);
      EXPECT_FALSE(write_all(*ops, file->fd(), "bytes"));
    }
    EXPECT_TRUE(names_in(dir.path()).empty());

    ts::put(target, "theirs");
    {
      auto file = UnnamedFile::create(*ops, dir.path(), temp);
      ASSERT_TRUE(file);
      ASSERT_TRUE(write_all(*ops, file->fd(), "ours"));
      auto published = file->publish_new(target);
      ASSERT_FALSE(published);
      EXPECT_EQ(published.error().code, EEXIST);
    }
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"show.zip"});
    EXPECT_EQ(ts::slurp(target), "theirs");
    fs::remove(target);

    ReplaceOptions options;
    options.temp = temp;
    options.verify = true;
    ASSERT_TRUE(durable_replace_unnamed(*ops, target, "first", options));
    ASSERT_TRUE(durable_replace_unnamed(*ops, target, "second", options));
    EXPECT_EQ(ts::slurp(target), "second");
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"show.zip"});
    fs::remove(target);
  }
}

}  // namespace
}  // namespace zdz::files
