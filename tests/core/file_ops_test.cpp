// The test seams themselves: the fault-injecting seam can fail every call of the seam,
// and the crash-simulating seam keeps exactly what was made durable.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <functional>
#include <set>

#include "core/file_ops_crash.hpp"
#include "core/file_ops_faulty.hpp"
#include "core/files_util.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace zdz::files;
using namespace zdz::test_support;

// One call of each operation against a small tree; gives the call's errno, 0 on
// success, and undoes what a successful call changed so it can run again.
struct CallSite {
  TempDir dir;
  int fd = -1;
  CallSite() {
    put(dir / "f", "abc");
    fd = ::open((dir / "f").c_str(), O_RDWR | O_CLOEXEC);
  }
  // The body runs before the members are destroyed, so the descriptor is closed before dir goes.
  ~CallSite() { ::close(fd); }
};

template <class T>
int code_of(const IoResult<T>& result) {
  return result ? 0 : result.error().code;
}

using Invoke = std::function<int(FileOps&, CallSite&)>;

// The table is built on first use and then shared. Each entry makes exactly one call through ops;
// preparing and undoing go straight to the system, so they are neither counted nor hit by an
// injected fault. A new operation in kEveryFileOp needs an entry here.
const std::map<FileOp, Invoke>& every_call() {
  static const std::map<FileOp, Invoke> calls = {
      {FileOp::kOpen,
       [](FileOps& ops, CallSite& s) {
         auto fd = ops.open(s.dir / "f", O_RDONLY);
         if (fd) ::close(*fd);
         return code_of(fd);
       }},
      {FileOp::kClose,
       [](FileOps& ops, CallSite& s) {
         int fd = ::open((s.dir / "f").c_str(), O_RDONLY | O_CLOEXEC);
         int code = code_of(ops.close(fd));
         // Failed or not, the descriptor is gone.
         EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
         return code;
       }},
      {FileOp::kRead,
       [](FileOps& ops, CallSite& s) {
         // Each read moves the offset of the shared descriptor. At the end of the file a read
         // gives a count of 0, which is still no error, so the call can be repeated.
         char c;
         return code_of(ops.read(s.fd, &c, 1));
       }},
      {FileOp::kPread,
       [](FileOps& ops, CallSite& s) {
         char c;
         return code_of(ops.pread(s.fd, &c, 1, 0));
       }},
      {FileOp::kWrite, [](FileOps& ops, CallSite& s) { return code_of(ops.write(s.fd, "x", 1)); }},
      {FileOp::kFsync, [](FileOps& ops, CallSite& s) { return code_of(ops.fsync(s.fd)); }},
      {FileOp::kFtruncate, [](FileOps& ops, CallSite& s) { return code_of(ops.ftruncate(s.fd, 3)); }},
      {FileOp::kFstat, [](FileOps& ops, CallSite& s) { return code_of(ops.fstat(s.fd)); }},
      {FileOp::kFlock,
       [](FileOps& ops, CallSite& s) {
         int code = code_of(ops.flock(s.fd, LOCK_SH));
         ::flock(s.fd, LOCK_UN);
         return code;
       }},
      {FileOp::kStat, [](FileOps& ops, CallSite& s) { return code_of(ops.stat(s.dir / "f")); }},
      {FileOp::kLstat, [](FileOps& ops, CallSite& s) { return code_of(ops.lstat(s.dir / "f")); }},
      {FileOp::kRename,
       [](FileOps& ops, CallSite& s) {
         int code = code_of(ops.rename(s.dir / "f", s.dir / "g"));
         // After a failed rename f is still in its place, so only a success is turned back.
         if (code == 0) fs::rename(s.dir / "g", s.dir / "f");
         return code;
       }},
      {FileOp::kRenameNoreplace,
       [](FileOps& ops, CallSite& s) {
         int code = code_of(ops.rename_noreplace(s.dir / "f", s.dir / "g"));
         if (code == 0) fs::rename(s.dir / "g", s.dir / "f");
         return code;
       }},
      {FileOp::kLink,
       [](FileOps& ops, CallSite& s) {
         int code = code_of(ops.link(s.dir / "f", s.dir / "l"));
         // fs::remove just returns false when the name is missing, so this also works after a
         // failed link.
         fs::remove(s.dir / "l");
         return code;
       }},
      {FileOp::kUnlink,
       [](FileOps& ops, CallSite& s) {
         // A successful unlink uses the file up, so each call makes its own; the removal below
         // clears what a failed call left behind.
         put(s.dir / "u", "");
         int code = code_of(ops.unlink(s.dir / "u"));
         fs::remove(s.dir / "u");
         return code;
       }},
      {FileOp::kMkdir,
       [](FileOps& ops, CallSite& s) {
         int code = code_of(ops.mkdir(s.dir / "m"));
         fs::remove(s.dir / "m");
         return code;
       }},
      {FileOp::kRmdir,
       [](FileOps& ops, CallSite& s) {
         fs::create_directory(s.dir / "r");
         int code = code_of(ops.rmdir(s.dir / "r"));
         fs::remove(s.dir / "r");
         return code;
       }},
      {FileOp::kListDir, [](FileOps& ops, CallSite& s) { return code_of(ops.list_dir(s.dir.path())); }},
      {FileOp::kCanonical, [](FileOps& ops, CallSite& s) { return code_of(ops.canonical(s.dir / "f")); }},
      {FileOp::kFreeSpace, [](FileOps& ops, CallSite& s) { return code_of(ops.free_space(s.dir.path())); }},
  };
  return calls;
}

TEST(FaultyFileOps, CanFailTheNthCallOfEveryOperation) {
  // Together with the lookup by at(), which throws on a missing key, equal sizes show that the
  // table and the list name the same operations.
  ASSERT_EQ(every_call().size(), kEveryFileOp.size());
  for (FileOp op : kEveryFileOp) {
    for (int code : {ENOSPC, EIO}) {
      SCOPED_TRACE(testing::Message() << file_op_name(op) << " with " << code);
      CallSite site;
      const Invoke& call = every_call().at(op);
      FaultyFileOps faulty;
      // Only call 2 is to fail, so the three results are 0, code, 0: the fault neither comes early
      // nor stays.
      faulty.fail_call(op, 2, code);
      EXPECT_EQ(call(faulty, site), 0);
      EXPECT_EQ(call(faulty, site), code);
      EXPECT_EQ(call(faulty, site), 0);
      // The failed call is counted as well, both under its own operation and under kAny.
      EXPECT_EQ(faulty.calls(op), 3);
      EXPECT_EQ(faulty.calls(FileOp::kAny), 3);
    }
  }
}

TEST(FaultyFileOps, FailedCallsDoNotReachTheFiles) {
  TempDir dir;
  put(dir / "f", "abc");
  FaultyFileOps faulty;
  faulty.fail_from(FileOp::kAny, 1, EIO);
  EXPECT_EQ(faulty.rename(dir / "f", dir / "g").error().code, EIO);
  EXPECT_EQ(faulty.mkdir(dir / "m").error().code, EIO);
  EXPECT_EQ(faulty.unlink(dir / "f").error().code, EIO);
  EXPECT_EQ(faulty.open(dir / "new", O_WRONLY | O_CREAT).error().code, EIO);
  // No g, m or new has appeared and f is still there, so none of the four calls was carried out.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"f"});
  // Refused calls are recorded too, in the order they were made.
  EXPECT_EQ(faulty.history(),
            (std::vector<FileOp>{FileOp::kRename, FileOp::kMkdir, FileOp::kUnlink, FileOp::kOpen}));
}

TEST(FaultyFileOps, CountsAcrossOperationsAndKeepsFailingFromN) {
  TempDir dir;
  put(dir / "f", "abc");
  FaultyFileOps faulty;
  // The two rules count differently. Under kAny the third lstat is call 3 and gets EIO. kStat
  // counts stat calls alone, so the first three pass, and the fourth and fifth get ENOSPC.
  faulty.fail_call(FileOp::kAny, 3, EIO);
  faulty.fail_from(FileOp::kStat, 4, ENOSPC);
  std::vector<int> codes;
  for (int i = 0; i < 3; ++i) codes.push_back(code_of(faulty.lstat(dir / "f")));
  for (int i = 0; i < 3; ++i) codes.push_back(code_of(faulty.stat(dir / "f")));
  for (int i = 0; i < 2; ++i) codes.push_back(code_of(faulty.stat(dir / "f")));
  EXPECT_EQ(codes, (std::vector<int>{0, 0, EIO, 0, 0, 0, ENOSPC, ENOSPC}));
  faulty.reset();
  // The rule from the fourth stat on is gone and kAny is back to 1, so reset clears both rules and
  // counts.
  EXPECT_EQ(code_of(faulty.stat(dir / "f")), 0);
  EXPECT_EQ(faulty.calls(FileOp::kAny), 1);
}

TEST(FaultyFileOps, ShortWritesPassFewerBytesOn) {
  TempDir dir;
  FaultyFileOps faulty;
  faulty.short_write(2, 2);
  auto fd = create_new(faulty, dir / "f");
  ASSERT_TRUE(fd);
  EXPECT_EQ(*faulty.write(fd->get(), "abc", 3), 3u);
  // The second write passes on 2 of its 3 bytes and says so in its result. Nothing here writes the
  // rest again, so the f is missing from the file.
  EXPECT_EQ(*faulty.write(fd->get(), "def", 3), 2u);
  EXPECT_EQ(*faulty.write(fd->get(), "ghi", 3), 3u);
  ASSERT_TRUE(fd->close());
  EXPECT_EQ(slurp(dir / "f"), "abcdeghi");
}

// --- The crash-simulating seam ---------------------------------------------------

class CrashSeam : public testing::Test {
 protected:
  // Members are destroyed in reverse order, so ops goes first, while the folder it works over is
  // still there.
  TempDir dir;
  std::unique_ptr<CrashFileOps> ops;

  // Takes the tree as it stands as the durable state, so files made with put must be there before
  // this call. Calling it again replaces the seam with a new one that starts from the current
  // tree.
  void start() {
    auto made = CrashFileOps::over(dir.path());
    ASSERT_TRUE(made) << made.error().message;
    ops = std::move(*made);
  }
  // sync covers the bytes alone. The file's name in its folder is not made durable here; that
  // takes sync_dir.
  void write_file(const fs::path& path, const std::string& bytes, bool sync) {
    auto fd = open_owned(*ops, path, O_WRONLY | O_CREAT | O_TRUNC);
    ASSERT_TRUE(fd);
    ASSERT_TRUE(write_all(*ops, fd->get(), bytes));
    if (sync) {
      ASSERT_TRUE(ops->fsync(fd->get()));
    }
    ASSERT_TRUE(fd->close());
  }
  void sync_dir(const fs::path& path) { ASSERT_TRUE(fsync_dir(*ops, path)); }
  // Puts the tree back to what was durable. Tests then read it directly and may go on with the
  // same ops.
  void crash() {
    auto crashed = ops->crash();
    ASSERT_TRUE(crashed) << crashed.error().message;
  }
};

TEST_F(CrashSeam, FileContentLastsAsOfItsLastFsync) {
  put(dir / "kept", "v1");
  start();
  write_file(dir / "kept", "v2", true);
  write_file(dir / "kept", "v3 not synced", false);
  crash();
  EXPECT_EQ(slurp(dir / "kept"), "v2");
  // A second round starts from what survived.
  write_file(dir / "kept", "v4 not synced", false);
  crash();
  EXPECT_EQ(slurp(dir / "kept"), "v2");
}

TEST_F(CrashSeam, NewNamesLastOnlyOnceTheirFolderIsSynced) {
  start();
  write_file(dir / "synced-folder-only", "b", false);
  sync_dir(dir.path());
  // This file comes after the sync of the folder, so its bytes are durable but its name is not,
  // and the crash drops it.
  write_file(dir / "synced-file-only", "a", true);
  crash();
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"synced-folder-only"});
  EXPECT_EQ(slurp(dir / "synced-folder-only"), "");  // its bytes were never fsynced

  write_file(dir / "both", "d", true);
  sync_dir(dir.path());
  crash();
  EXPECT_EQ(slurp(dir / "both"), "d");
}

TEST_F(CrashSeam, RenamesAndRemovalsLastOnlyWithTheirFolders) {
  fs::create_directory(dir / "sub");
  put(dir / "a", "A");
  put(dir / "b", "B");
  put(dir / "gone", "G");
  start();
  // Neither folder is synced before the crash, so both renames and the removal are undone
  // together.
  ASSERT_TRUE(ops->rename(dir / "a", dir / "sub" / "a"));
  ASSERT_TRUE(ops->unlink(dir / "gone"));
  ASSERT_TRUE(ops->rename(dir / "b", dir / "c"));
  crash();
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"a", "b", "gone", "sub"}));
  EXPECT_TRUE(names_in(dir / "sub").empty());

  // Moved into a synced subfolder but the old folder not synced: the file is in both
  // places after the crash, as one file.
  ASSERT_TRUE(ops->rename(dir / "a", dir / "sub" / "a"));
  sync_dir(dir / "sub");
  crash();
  EXPECT_EQ(slurp(dir / "a"), "A");
  EXPECT_EQ(slurp(dir / "sub" / "a"), "A");
  // Two links prove one file under two names; two copies would each show 1.
  EXPECT_EQ(fs::hard_link_count(dir / "a"), 2u);

  ASSERT_TRUE(ops->unlink(dir / "gone"));
  ASSERT_TRUE(ops->rename(dir / "b", dir / "c"));
  // One sync of the folder settles both the removal of gone and the step from b to c. The name a
  // stays because the last crash brought it back as an ordinary entry.
  sync_dir(dir.path());
  crash();
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"a", "c", "sub"}));
  EXPECT_EQ(slurp(dir / "c"), "B");
}

TEST_F(CrashSeam, NewFoldersNeedTheirOwnSyncAndTheirParents) {
  start();
  ASSERT_TRUE(ops->mkdir(dir / "new"));
  write_file(dir / "new" / "f", "F", true);
  // This makes the entry f inside new durable, but new itself is an entry of its parent, which is
  // not synced, so the whole folder is lost.
  sync_dir(dir / "new");
  crash();
  EXPECT_TRUE(names_in(dir.path()).empty());

  ASSERT_TRUE(ops->mkdir(dir / "new"));
  write_file(dir / "new" / "f", "F", true);
  // Now the parent is synced and new is not: the folder lasts, and f is missing from it despite
  // its own fsync.
  sync_dir(dir.path());
  crash();
  EXPECT_TRUE(names_in(dir / "new").empty());

  write_file(dir / "new" / "f", "F", true);
  // new is durable since the round before, so its own sync is enough this time.
  sync_dir(dir / "new");
  crash();
  EXPECT_EQ(slurp(dir / "new" / "f"), "F");
}

TEST_F(CrashSeam, TheStartingTreeSurvivesWhole) {
  fs::create_directories(dir / "x" / "y");
  put(dir / "x" / "y" / "deep", "D");
  put(dir / "ro", "R");
  fs::permissions(dir / "ro", fs::perms::owner_read);
  fs::create_symlink("x/y/deep", dir / "link");
  // deep and twin are one file. The link count after the crash shows that they were not restored
  // as two copies.
  fs::create_hard_link(dir / "x" / "y" / "deep", dir / "twin");
  start();
  crash();
  EXPECT_EQ(slurp(dir / "x" / "y" / "deep"), "D");
  EXPECT_EQ(fs::status(dir / "ro").permissions() & fs::perms::all, fs::perms::owner_read);
  EXPECT_EQ(fs::read_symlink(dir / "link"), "x/y/deep");
  EXPECT_EQ(fs::hard_link_count(dir / "twin"), 2u);
  fs::permissions(dir / "ro", fs::perms::owner_all);
}

TEST_F(CrashSeam, DurableReplaceLeavesOldOrNewWhereverThePlugIsPulled) {
  put(dir / "entity.json", "old");
  start();
  // The fault seam lies on top of the crash seam with no fault set, so its history simply lists
  // the calls a full replace makes.
  FaultyFileOps probe(*ops);
  ASSERT_TRUE(durable_replace(probe, dir / "entity.json", "new"));
  const std::size_t steps = probe.history().size();
  crash();
  EXPECT_EQ(slurp(dir / "entity.json"), "new");  // a successful replace lasts

  std::set<std::string> seen;
  // With done = 0 no call gets through and with done = steps all do, so the plug is pulled once
  // before the first call, between each two calls and after the last.
  for (std::size_t done = 0; done <= steps; ++done) {
    SCOPED_TRACE(testing::Message() << "plug pulled after " << done << " calls");
    // The round before may have left "new" behind, so the old content is put back and start makes
    // it the durable state again.
    put(dir / "entity.json", "old");
    start();
    FaultyFileOps faulty(*ops);
    // Calls are counted from 1: with done = 2 the third call is the first to fail, and every later
    // one fails too, any cleanup included.
    faulty.fail_from(FileOp::kAny, static_cast<int>(done) + 1, EIO);  // nothing reaches the disk after
    (void)durable_replace(faulty, dir / "entity.json", "new");
    crash();
    std::string after = slurp(dir / "entity.json");
    EXPECT_TRUE(after == "old" || after == "new") << after;
    // A temporary file left over at any point of the replace would show up here as a second name.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"entity.json"});
    seen.insert(after);
  }
  // Both results must occur, or the loop would not have crossed the moment at which the new
  // content becomes durable.
  EXPECT_EQ(seen, (std::set<std::string>{"old", "new"}));
}

TEST_F(CrashSeam, CatchesAReplaceThatSkipsASync) {
  put(dir / "entity.json", "old");
  start();
  // No fsync of the file: the rename can outlive the bytes.
  write_file(dir / ".tmp", "new", false);
  ASSERT_TRUE(ops->rename(dir / ".tmp", dir / "entity.json"));
  sync_dir(dir.path());
  crash();
  // The synced folder keeps the new name, but the bytes behind it were never durable, so neither
  // old nor new content is left.
  EXPECT_EQ(slurp(dir / "entity.json"), "");

  // No fsync of the folder: the call returns, and the write is lost.
  put(dir / "entity.json", "old");
  start();
  // Here the bytes are durable but the rename is not, so after the crash the name leads to the old
  // file again.
  write_file(dir / ".tmp", "new", true);
  ASSERT_TRUE(ops->rename(dir / ".tmp", dir / "entity.json"));
  crash();
  EXPECT_EQ(slurp(dir / "entity.json"), "old");
}

}  // namespace
