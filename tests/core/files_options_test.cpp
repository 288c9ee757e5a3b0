// The options of the durable-write and folder helpers: a fixed temporary name, a
// read-back check, a folder sync left to the caller, and folders synced as they are made.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/file_ops_crash.hpp"
#include "core/file_ops_faulty.hpp"
#include "core/files_util.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace zdz::files;
using zdz::test_support::names_in;
using zdz::test_support::put;
using zdz::test_support::slurp;
using zdz::test_support::TempDir;

// Garbles the first byte of every read, as a disk that returns other bytes than it took.
class GarblingReads final : public ForwardingFileOps {
 public:
  // The real file operations sit underneath and only read is overridden, so the bytes a helper
  // writes do reach the disk unchanged; just what it reads back through this seam is altered.
  GarblingReads() : ForwardingFileOps(real_file_ops()) {}
  IoResult<std::size_t> read(int fd, void* buffer, std::size_t size) override {
    auto n = ForwardingFileOps::read(fd, buffer, size);
    // A failed read has no count to look at and a count of 0 has no byte to garble, so both pass
    // unchanged. Flipping 0x20 turns 'n' into 'N': "new" reads back as "New", the same length, so
    // a check of the size alone would not notice.
    if (n && *n > 0) static_cast<char*>(buffer)[0] ^= 0x20;
    return n;
  }
};

// ADD_FAILURE records the failure but does not leave the function, so a null pointer comes back.
// Callers therefore need ASSERT_TRUE(ops) before they dereference it.
std::unique_ptr<CrashFileOps> crash_ops(const fs::path& root) {
  auto made = CrashFileOps::over(root);
  if (!made) ADD_FAILURE() << made.error().message;
  return made ? std::move(*made) : nullptr;
}

class ReplaceWithOptions : public testing::Test {
 protected:
  // Must stay the first member: target and temp are built from it, and members are initialised in
  // the order they are declared.
  TempDir dir;
  fs::path target = dir / "media.json";
  fs::path temp = dir / "media.json.tmp";
  // Starting from "old" lets a test tell a target left alone from one replaced with "new".
  void SetUp() override { put(target, "old"); }
};

TEST_F(ReplaceWithOptions, AFixedTemporaryNameIsUsedAndALeftOverOneOverwritten) {
  // The left-over is longer than the new content on purpose. Written over without being emptied
  // first, it would become "newuch longer left-over..." and the comparison with "new" below would
  // fail.
  put(temp, "a much longer left-over of an earlier crash");
  ReplaceOptions options;
  options.temp = temp;
  FaultyFileOps faulty;
  ASSERT_TRUE(durable_replace_with(faulty, target, "new", options));
  EXPECT_EQ(slurp(target), "new");
  // The temporary name is gone because the rename turned it into the target, so nothing has to be
  // deleted after a success.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"media.json"});
  // create, write, fsync, close, rename, folder open, fsync, close: no other name tried
  EXPECT_EQ(faulty.calls(FileOp::kOpen), 2);
  EXPECT_EQ(faulty.calls(FileOp::kRename), 1);
}

// A first run without faults records the sequence of calls. The loop then repeats the same replace
// once for each recorded call, with that one call failing, so a step added to the helper changes
// the history and has to be sorted into the table here.
TEST_F(ReplaceWithOptions, EveryFailedStepNamesItselfAndLeavesOldOrNewWhole) {
  ReplaceOptions options;
  options.temp = temp;
  options.verify = true;
  FaultyFileOps probe;
  ASSERT_TRUE(durable_replace_with(probe, target, "new", options));
  const auto steps = probe.history();
  // create, write, fsync, close, read back (open, fstat, read, read, close), rename,
  // folder open, fsync, close
  ASSERT_EQ(steps.size(), 13u);
  // The history is indexed from 0 while fail_call counts from 1, so steps[9] is call 10. The
  // limits used below are all call numbers.
  ASSERT_EQ(steps[9], FileOp::kRename);
  // Several calls share one reported step: 2 to 4 (write, fsync, close) are kWrite, 5 to 9 are
  // kReadBack, and 11 to 13, everything after the rename, are kSyncFolder.
  auto expected_step = [](std::size_t call) {
    if (call == 1) return ReplaceStep::kCreate;
    if (call <= 4) return ReplaceStep::kWrite;
    if (call <= 9) return ReplaceStep::kReadBack;
    if (call == 10) return ReplaceStep::kRename;
    return ReplaceStep::kSyncFolder;
  };
  for (std::size_t call = 1; call <= steps.size(); ++call) {
    SCOPED_TRACE(testing::Message() << "failing call " << call << " (" << file_op_name(steps[call - 1])
                                    << ")");
    // Needed in each round: call 9 ends in a success and calls 11 to 13 fail after the rename, so
    // those rounds leave "new" behind for the next one.
    put(target, "old");
    FaultyFileOps faulty;
    // Just this one call fails. The calls the helper makes afterwards to clean up go through,
    // which is why the temporary name can be expected to be gone further down.
    faulty.fail_call(FileOp::kAny, static_cast<int>(call), EIO);
    auto replaced = durable_replace_with(faulty, target, "new", options);
    // The read-back's close is not checked: its failure does not spoil what was read.
    if (call == 9) {
      EXPECT_TRUE(replaced);
      continue;
    }
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().step, expected_step(call));
    EXPECT_EQ(replaced.error().error.code, EIO);
    // Call 10 is the rename itself, so its failure still leaves "old". From call 11 the name has
    // already changed hands: an error of kSyncFolder means that the new content is in place but
    // may not outlast a crash, not that nothing happened.
    EXPECT_EQ(slurp(target), call <= 10 ? "old" : "new");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"media.json"});
  }
}

TEST_F(ReplaceWithOptions, BytesThatReadBackOtherwiseNeverReplaceTheTarget) {
  GarblingReads garbling;
  // Both ways of naming the temporary file are run, since the check and the clean-up have to work
  // for a name the caller chose as well as for a generated one.
  for (bool fixed : {true, false}) {
    SCOPED_TRACE(fixed ? "fixed temporary name" : "unique temporary name");
    ReplaceOptions options;
    if (fixed) options.temp = temp;
    options.verify = true;
    auto replaced = durable_replace_with(garbling, target, "new", options);
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().step, ReplaceStep::kVerify);
    // Differing bytes are not a system error, so the code stays 0. A caller has to recognise this
    // case by the step or the message, not by an errno value.
    EXPECT_EQ(replaced.error().error.code, 0);
    EXPECT_EQ(replaced.error().error.message, kReadBackDiffers);
    EXPECT_EQ(slurp(target), "old");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"media.json"});
    // Without the check the same disk is believed.
    options.verify = false;
    // Without verify the helper does not read through the seam, so the garbling has nothing to act
    // on and the replace succeeds.
    ASSERT_TRUE(durable_replace_with(garbling, target, "new", options));
    // The unchecked replace has just put "new" in place; the second round expects to find "old"
    // again.
    put(target, "old");
  }
}

TEST_F(ReplaceWithOptions, ACrashAfterAFixedNameReplaceKeepsTheNewContent) {
  auto ops = crash_ops(dir.path());
  ASSERT_TRUE(ops);
  ReplaceOptions options;
  options.temp = temp;
  options.verify = true;
  ASSERT_TRUE(durable_replace_with(*ops, target, "new", options));
  // The modelled crash takes back what was not synced. The new content survives it only if the
  // file was synced before the rename and the folder after it.
  ASSERT_TRUE(ops->crash());
  EXPECT_EQ(slurp(target), "new");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"media.json"});
}

TEST(WriteNewFileWithoutFolderSync, TheBytesLastAndTheNameWaitsForTheCaller) {
  TempDir dir;
  auto ops = crash_ops(dir.path());
  ASSERT_TRUE(ops);
  // kSkip leaves out the sync of the folder, not that of the file. Until somebody syncs the
  // folder, the bytes are durable but the name that leads to them is not.
  ASSERT_TRUE(write_new_file(*ops, dir / "staged", "bytes", FolderSync::kSkip));
  EXPECT_EQ(slurp(dir / "staged"), "bytes");
  ASSERT_TRUE(durable_rename(*ops, dir / "staged", dir / "kept", Overwrite::kRefuse));
  // Created after the rename had synced the folder, so no later sync covers this name. That order
  // is what makes "kept" survive and "lost" vanish.
  ASSERT_TRUE(write_new_file(*ops, dir / "lost", "bytes", FolderSync::kSkip));
  ASSERT_TRUE(ops->crash());
  // The rename synced the folder: the renamed file lasts whole, the later name is gone.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"kept"});
  EXPECT_EQ(slurp(dir / "kept"), "bytes");

  FaultyFileOps faulty;
  // With the folder sync skipped, the first fsync can only be that of the file itself. The error
  // shows that kSkip still syncs the bytes, and the missing file shows that a half-made one is
  // removed.
  faulty.fail_call(FileOp::kFsync, 1, EIO);
  EXPECT_EQ(write_new_file(faulty, dir / "failed", "bytes", FolderSync::kSkip).error().code, EIO);
  EXPECT_FALSE(fs::exists(dir / "failed"));
  // The clean-up after a failure must not touch a file this call did not create: a refused name
  // keeps its old bytes.
  EXPECT_EQ(write_new_file(faulty, dir / "kept", "x", FolderSync::kSkip).error().code, EEXIST);
  EXPECT_EQ(slurp(dir / "kept"), "bytes");
}

TEST(CreateFolders, MakesEveryMissingFolderAndAcceptsWhatExists) {
  TempDir dir;
  fs::create_directory(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "link");
  put(dir / "file", "x");
  struct Case {
    const char* path;
    int code;  // 0: created or accepted
  };
  // The order matters. The second "b/c/d" meets folders that the first one made, and "b/c/d/" adds
  // an empty last part. A link to a folder is accepted here and followed, so "link/inside" ends up
  // in "real". A file at the end gives EEXIST, a file on the way ENOTDIR.
  const Case cases[] = {
      {"a", 0},    {"b/c/d", 0},       {"b/c/d", 0},     {"b/c/d/", 0},           {"real", 0},
      {"link", 0}, {"link/inside", 0}, {"file", EEXIST}, {"file/below", ENOTDIR},
  };
  // Both passes share one temporary folder, so in the kSync pass the good paths exist already and
  // are accepted rather than made.
  for (auto sync : {FolderSync::kSkip, FolderSync::kSync}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.path);
      auto made = create_folders(real_file_ops(), dir / c.path, sync);
      if (c.code == 0) {
        ASSERT_TRUE(made) << made.error().message;
        EXPECT_TRUE(fs::is_directory(dir / c.path));
      } else {
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error().code, c.code);
      }
    }
  }
  EXPECT_TRUE(fs::is_directory(dir / "real" / "inside"));
  EXPECT_TRUE(fs::is_symlink(dir / "link"));
  // An empty path names nothing to make and counts as a success.
  EXPECT_TRUE(create_folders(real_file_ops(), fs::path(), FolderSync::kSync));
}

TEST(CreateFolders, SyncsEachCreatedFolderIntoItsParentOnlyWhenAsked) {
  TempDir dir;
  fs::create_directory(dir / "kept");
  {
    FaultyFileOps faulty;
    ASSERT_TRUE(create_folders(faulty, dir / "kept" / "x" / "y", FolderSync::kSync));
    EXPECT_EQ(faulty.calls(FileOp::kFsync), 2);  // two made, one fsync of each parent
    ASSERT_TRUE(create_folders(faulty, dir / "kept" / "x" / "y", FolderSync::kSync));
    EXPECT_EQ(faulty.calls(FileOp::kFsync), 2);  // nothing new made, nothing synced
    // The counter runs on across the calls, so the 2 expected next means that these two new
    // folders added no sync of their own.
    ASSERT_TRUE(create_folders(faulty, dir / "skip" / "x", FolderSync::kSkip));
    EXPECT_EQ(faulty.calls(FileOp::kFsync), 2);
  }
  for (auto sync : {FolderSync::kSync, FolderSync::kSkip}) {
    TempDir root;
    auto ops = crash_ops(root.path());
    ASSERT_TRUE(ops);
    ASSERT_TRUE(create_folders(*ops, root / "a" / "b" / "c", sync));
    // write_new_file syncs the file and the folder "c" that holds it, but not the folders above.
    // Under kSkip the entry for "a" was therefore never synced, and the whole tree goes with it in
    // the crash.
    ASSERT_TRUE(write_new_file(*ops, root / "a" / "b" / "c" / "file", "bytes"));
    ASSERT_TRUE(ops->crash());
    if (sync == FolderSync::kSync) {
      EXPECT_EQ(slurp(root / "a" / "b" / "c" / "file"), "bytes");
    } else {
      EXPECT_FALSE(fs::exists(root / "a")) << "unsynced folders should not survive the modelled crash";
    }
  }
}

// Another process making each folder just before this one does, between the look and the
// make.
class MkdirRacedByAnother final : public ForwardingFileOps {
 public:
  MkdirRacedByAnother() : ForwardingFileOps(real_file_ops()) {}
  IoResult<void> mkdir(const fs::path& path, mode_t mode = 0755) override {
    // The overload with an error code does not throw. If the parent is missing nothing is made
    // here, and the forwarded mkdir reports the failure in the normal way.
    std::error_code ignored;
    fs::create_directory(path, ignored);
    return ForwardingFileOps::mkdir(path, mode);
  }
};

// The caller's own sentence for a refusal. The helper hands it back as the message with code 0,
// which sets a refusal apart from a system error.
constexpr std::string_view kNotInside = "The folder must stay inside the library.";

TEST(CreateFoldersInsideRoot, RefusesALinkOrANonFolderAtAnyStepBelowTheRoot) {
  using Plant = std::function<void(const fs::path& root, const fs::path& outside)>;
  const Plant nothing = [](const fs::path&, const fs::path&) {};
  struct Case {
    const char* what;
    Plant plant;
    const char* dir;  // below the root, or below the outside folder when `outside_root`
    bool refused;
    // Defaults to false so that only the last case has to name it.
    bool outside_root = false;
  };
  // Unlike the plain create_folders, this form refuses a link even when it leads to an existing
  // folder. The dangling link matters too: a look that follows links would take it for a missing
  // name. An empty dir stands for the root itself, which is accepted.
  const std::vector<Case> cases = {
      {"nothing there yet", nothing, "a/b/c", false},
      {"folders there already",
       [](const fs::path& r, const fs::path&) { fs::create_directories(r / "a" / "b"); }, "a/b/c", false},
      {"a trailing separator", nothing, "a/b/", false},
      {"the root itself", nothing, "", false},
      {"a link to a folder on the way",
       [](const fs::path& r, const fs::path& o) { fs::create_directory_symlink(o, r / "a"); }, "a/b", true},
      {"a link to a folder at the end",
       [](const fs::path& r, const fs::path& o) { fs::create_directory_symlink(o, r / "a"); }, "a", true},
      {"a dangling link on the way",
       [](const fs::path& r, const fs::path& o) { fs::create_directory_symlink(o / "none", r / "a"); }, "a/b",
       true},
      {"a file on the way", [](const fs::path& r, const fs::path&) { put(r / "a", "x"); }, "a/b", true},
      {"a file at the end", [](const fs::path& r, const fs::path&) { put(r / "a", "x"); }, "a", true},
      {"a folder outside the root", nothing, "x", true, true},
  };
  for (auto sync : {FolderSync::kSkip, FolderSync::kSync}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      // A fresh folder for each case, since most plants use the same name "a" and would collide.
      TempDir dir;
      const fs::path root = dir / "root";
      const fs::path outside = dir / "outside";
      fs::create_directory(root);
      fs::create_directory(outside);
      c.plant(root, outside);
      const fs::path target = (c.outside_root ? outside : root) / c.dir;
      auto made = create_folders(real_file_ops(), target, InsideRoot{root, kNotInside}, sync);
      if (c.refused) {
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error().code, 0);
        EXPECT_EQ(made.error().message, kNotInside);
      } else {
        ASSERT_TRUE(made) << made.error().message;
        EXPECT_TRUE(fs::is_directory(target));
      }
      // Checked after refusals as well: following the link for "a/b" would make "b" in the outside
      // folder, and an error returned after that would come too late.
      EXPECT_TRUE(fs::is_empty(outside)) << "something was made outside the root";
    }
  }
}

TEST(CreateFoldersInsideRoot, TakesAFolderMadeMeanwhileAndPassesOnTheSystemsErrors) {
  TempDir dir;
  const fs::path root = dir / "root";
  fs::create_directory(root);
  // Each mkdir now finds its folder already there, once for "a" and once for "b". The helper has
  // to look again at the name and accept a real folder instead of passing on EEXIST.
  MkdirRacedByAnother racing;
  auto raced = create_folders(racing, root / "a" / "b", InsideRoot{root, kNotInside}, FolderSync::kSkip);
  ASSERT_TRUE(raced) << raced.error().message;
  EXPECT_TRUE(fs::is_directory(root / "a" / "b"));

  FaultyFileOps faulty;
  // The first mkdir makes "c" and the second, for "d", is denied. What was made before the failure
  // stays, so a caller must not take an error to mean that the disk is unchanged.
  faulty.fail_call(FileOp::kMkdir, 2, EACCES);
  auto denied = create_folders(faulty, root / "c" / "d", InsideRoot{root, kNotInside}, FolderSync::kSync);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().code, EACCES);
  // The system's own text comes back, not kNotInside, so a lack of permission is not mistaken for
  // a path outside the root.
  EXPECT_EQ(denied.error().message, io_error_from_errno(EACCES).message);
  EXPECT_TRUE(fs::is_directory(root / "c"));
  EXPECT_EQ(faulty.calls(FileOp::kFsync), 1);  // the one folder made, synced into its parent

  FaultyFileOps counting;
  ASSERT_TRUE(create_folders(counting, root / "e" / "f", InsideRoot{root, kNotInside}, FolderSync::kSkip));
  EXPECT_EQ(counting.calls(FileOp::kFsync), 0);
}

TEST(CreateFolders, GivesTheModeToTheFoldersItMakesOnly) {
  TempDir dir;
  fs::create_directory(dir / "there");
  // Set explicitly because the umask does not apply here, and to a value that differs from both
  // modes asked for below, so a change to the existing folder would show.
  fs::permissions(dir / "there", fs::perms(0751));
  // mkdir takes the umask's bits away from the mode, so it is pinned while the folders are made:
  // 0700 and 0750 both pass through 022 unchanged. It belongs to the whole process and is put back
  // before the first ASSERT, which could leave the test early.
  const mode_t before = ::umask(022);
  auto made = create_folders(real_file_ops(), dir / "there" / "a" / "b", FolderSync::kSync, 0700);
  // This overload lists the folders it made. "there" existed before the call and so must not
  // appear in the list.
  std::vector<fs::path> noted;
  auto listed = create_folders(real_file_ops(), dir / "there" / "c", noted, 0750);
  ::umask(before);
  ASSERT_TRUE(made);
  ASSERT_TRUE(listed);
  auto mode_of = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    // Drops the file type bits, which stat returns in the same field, and keeps the permission and
    // special bits.
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode_of(dir / "there"), 0751u);
  EXPECT_EQ(mode_of(dir / "there" / "a"), 0700u);
  EXPECT_EQ(mode_of(dir / "there" / "a" / "b"), 0700u);
  EXPECT_EQ(mode_of(dir / "there" / "c"), 0750u);
  EXPECT_EQ(noted, std::vector<fs::path>{dir / "there" / "c"});
}

TEST(StagedFile, TakesTheTargetsNameOnlyWhenCommittedAndWhole) {
  TempDir dir;
  put(dir / "kept", "old");
  {
    auto staged = StagedFile::create(real_file_ops(), dir / ".a.part");
    ASSERT_TRUE(staged);
    ASSERT_TRUE(staged->write("new "));
    ASSERT_TRUE(staged->write("bytes"));
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{".a.part", "kept"}));
    // A name that must be free is refused and nothing is lost on either side.
    auto refused = staged->commit(dir / "kept", Overwrite::kRefuse);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, EEXIST);
    // Still uncommitted, the staged file owns its temporary name, and the end of the block removes
    // it. That is why "kept" alone is left afterwards.
    EXPECT_FALSE(staged->committed());
  }
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"kept"});
  EXPECT_EQ(slurp(dir / "kept"), "old");

  {
    auto staged = StagedFile::create(real_file_ops(), dir / ".b.part");
    ASSERT_TRUE(staged);
    ASSERT_TRUE(staged->write("replaced"));
    ASSERT_TRUE(staged->finish());
    EXPECT_EQ(slurp(staged->temp()), "replaced");  // synced and checkable before it is put in place
    // The duty to commit or remove the temporary goes along with the move. Both objects end at the
    // brace, and the emptied one must not disturb what the other has put in place.
    StagedFile moved = std::move(*staged);
    ASSERT_TRUE(moved.commit(dir / "kept", Overwrite::kAllow));
    ASSERT_TRUE(moved.committed());
  }
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"kept"});
  EXPECT_EQ(slurp(dir / "kept"), "replaced");

  // Dropped unfinished, or discarded by hand: the temporary name goes either way.
  { ASSERT_TRUE(StagedFile::create(real_file_ops(), dir / ".c.part")); }
  auto discarded = StagedFile::create(real_file_ops(), dir / ".d.part");
  ASSERT_TRUE(discarded);
  EXPECT_TRUE(discarded->discard());
  // A second discard finds nothing left to do and still succeeds, so callers need not remember
  // whether they discarded before.
  EXPECT_TRUE(discarded->discard());
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"kept"});

  // A temporary name that exists is left alone unless the caller asks to empty it.
  put(dir / ".left.part", "from a killed run");
  auto taken = StagedFile::create(real_file_ops(), dir / ".left.part");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().code, EEXIST);
  EXPECT_EQ(slurp(dir / ".left.part"), "from a killed run");
  // With O_TRUNC the existing file is taken over and emptied. Nothing is written before the
  // commit, so "fresh" must come out empty, with no trace of the earlier run.
  auto emptied = StagedFile::create(real_file_ops(), dir / ".left.part", O_TRUNC);
  ASSERT_TRUE(emptied);
  ASSERT_TRUE(emptied->commit(dir / "fresh", Overwrite::kRefuse));
  EXPECT_EQ(slurp(dir / "fresh"), "");
}

TEST(StagedFile, EveryFailedStepLeavesTheTargetAsItWasOrWholeAndNoTemporary) {
  // Returns at the first failure without any clean-up of its own: the StagedFile going out of
  // scope is what removes the temporary name.
  auto write_and_commit = [](FileOps& ops, const fs::path& dir) -> IoResult<void> {
    auto staged = StagedFile::create(ops, dir / ".t.part");
    if (!staged) return tl::unexpected(staged.error());
    if (auto wrote = staged->write("new"); !wrote) return wrote;
    return staged->commit(dir / "target", Overwrite::kAllow);
  };
  TempDir probe_dir;
  put(probe_dir / "target", "old");
  FaultyFileOps probe;
  ASSERT_TRUE(write_and_commit(probe, probe_dir.path()));
  const auto steps = probe.history();
  // The +1 turns the index into a call number. Without a rename in the history this would be the
  // size plus one, and the assertion below would stop the test; it also demands at least one call
  // after the rename.
  const auto rename_at =
      static_cast<std::size_t>(std::find(steps.begin(), steps.end(), FileOp::kRename) - steps.begin()) + 1;
  ASSERT_LT(rename_at, steps.size());
  for (std::size_t call = 1; call <= steps.size(); ++call) {
    SCOPED_TRACE(testing::Message() << "failing call " << call << " (" << file_op_name(steps[call - 1])
                                    << ")");
    // A new folder each round gives every run the same starting point as the probe, so call
    // numbers mean the same steps.
    TempDir dir;
    put(dir / "target", "old");
    FaultyFileOps faulty;
    faulty.fail_call(FileOp::kAny, static_cast<int>(call), EIO);
    auto done = write_and_commit(faulty, dir.path());
    EXPECT_FALSE(done);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"target"});
    // Up to the rename the old content stays; after it (the folder sync) the new one is whole.
    EXPECT_EQ(slurp(dir / "target"), call > rename_at ? "new" : "old");
  }

  // Once committed and synced, the new content survives a power cut.
  TempDir root;
  auto ops = crash_ops(root.path());
  ASSERT_TRUE(ops);
  ASSERT_TRUE(write_and_commit(*ops, root.path()));
  ASSERT_TRUE(ops->crash());
  EXPECT_EQ(slurp(root / "target"), "new");
}

TEST(CreateFolders, AFailedCallFailsTheHelperWithItsError) {
  TempDir dir;
  FaultyFileOps probe;
  ASSERT_TRUE(create_folders(probe, dir / "p" / "q", FolderSync::kSync));
  const auto steps = probe.history();
  for (std::size_t call = 1; call <= steps.size(); ++call) {
    SCOPED_TRACE(testing::Message() << "failing call " << call << " (" << file_op_name(steps[call - 1])
                                    << ")");
    // Folders left by an earlier round would shorten the sequence of calls, and the failing number
    // would then hit another step or none at all.
    TempDir fresh;
    FaultyFileOps faulty;
    faulty.fail_call(FileOp::kAny, static_cast<int>(call), EACCES);
    auto made = create_folders(faulty, fresh / "p" / "q", FolderSync::kSync);
    // The first mkdir's ENOENT is how the helper learns of a missing parent: failing it
    // with another error fails the whole.
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().code, EACCES);
  }
}

}  // namespace
