// Media file verification on real temporary folders: the walk, the one read buffer,
// skipping unchanged files through the verified-files record, every kind of problem
// file as a warning, and the record's rewrite (only when it changed).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/file_ops_forwarding.hpp"
#include "core/files.hpp"
#include "shell/startup.hpp"
#include "shell/startup_internal.hpp"
#include "startup/startup_test_support.hpp"

namespace zdz::shell {
namespace {

using test_support::put;
using test_support::slurp;
using test_support::TempDir;

// Real files, with chosen calls failing or acting by path, and a log of the reads.
class ScriptedFileOps final : public files::ForwardingFileOps {
 public:
  ScriptedFileOps() : ForwardingFileOps(files::real_file_ops()) {}

  // Scripted failures are errno values looked up by exact path. Paths without an entry go to the
  // real file system, so one file can fail while its neighbours behave normally.
  std::map<fs::path, int> open_errors;
  std::map<fs::path, int> read_errors;
  std::map<fs::path, int> fstat_errors;
  std::map<fs::path, int> list_errors;
  std::optional<int> fsync_error;  // every fsync fails with it
  // Runs after each successful read of a file, with the file's path.
  std::function<void(const fs::path&)> after_read;
  // Runs before the open is tried, so it also sees files whose open is about to be refused.
  std::function<void(const fs::path&)> on_open;

  // Holds successful opens only; a file refused through `open_errors` does not appear. Tests clear
  // it between runs to see what the later run opened.
  std::vector<fs::path> opened;
  std::vector<std::pair<const void*, std::size_t>> reads;

  files::IoResult<int> open(const fs::path& path, int flags, mode_t mode) override {
    if (on_open) on_open(path);
    if (auto it = open_errors.find(path); it != open_errors.end()) return fail_with(it->second);
    auto fd = ForwardingFileOps::open(path, flags, mode);
    if (fd) {
      opened.push_back(path);
      // Later calls bring just a descriptor, so the path is kept here for `read` and `fstat` to
      // find their scripted failures.
      paths_[*fd] = path;
    }
    return fd;
  }
  files::IoResult<void> close(int fd) override {
    // The system may hand the same number to another file after the close, so the old path must
    // not stay attached to it.
    paths_.erase(fd);
    return ForwardingFileOps::close(fd);
  }
  files::IoResult<std::size_t> read(int fd, void* buffer, std::size_t size) override {
    const fs::path path = paths_[fd];
    // Logged before a scripted failure is looked up, so refused reads and the read that meets the
    // end of the file count too. The address is kept to tell whether two reads used the same
    // buffer.
    reads.emplace_back(buffer, size);
    if (auto it = read_errors.find(path); it != read_errors.end()) return fail_with(it->second);
    auto got = ForwardingFileOps::read(fd, buffer, size);
    // A read of zero bytes is the end of the file, so the hook runs once for each piece of content
    // and not for the final empty read.
    if (got && *got > 0 && after_read) after_read(path);
    return got;
  }
  files::IoResult<struct stat> fstat(int fd) override {
    if (auto it = fstat_errors.find(paths_[fd]); it != fstat_errors.end()) return fail_with(it->second);
    return ForwardingFileOps::fstat(fd);
  }
  files::IoResult<void> fsync(int fd) override {
    if (fsync_error) return fail_with(*fsync_error);
    return ForwardingFileOps::fsync(fd);
  }
  files::IoResult<std::vector<files::DirEntry>> list_dir(const fs::path& path) override {
    if (auto it = list_errors.find(path); it != list_errors.end()) return fail_with(it->second);
    return ForwardingFileOps::list_dir(path);
  }

  // The media files opened (the record and its temporary file left out).
  std::vector<fs::path> media_opened(const fs::path& media) const {
    std::vector<fs::path> out;
    for (const auto& p : opened) {
      // `rfind` with position 0 can match at the very start only, which makes this a test for
      // paths beginning with the media folder.
      if (p.string().rfind(media.string(), 0) == 0) out.push_back(p);
    }
    return out;
  }

 private:
  // The returned failure carries no value type, so the same helper serves results holding an int,
  // a size, a list or nothing.
  static tl::unexpected<files::IoError> fail_with(int code) {
    return tl::unexpected(files::io_error_from_errno(code));
  }
  std::map<int, fs::path> paths_;
};

class MediaVerification : public ::testing::Test {
 protected:
  // Members are initialised in the order they are declared, so the folder must stand above the
  // paths built from it.
  TempDir temp;
  fs::path media = temp.path / "Zideruduzu";
  fs::path local = temp.path / "local";
  fs::path record = local / "startup-files-0.2.496.json";
  ScriptedFileOps fs_ops;

  void SetUp() override {
    fs::create_directories(media);
    fs::create_directories(local);
  }

  // One stage run on a fresh report; the report it left.
  StartupReport verify(std::uint64_t count = 0) {
    // A new state for each call means counts and warnings start from zero. What carries over
    // between two calls in a test is the record on disk and the scripts and logs in `fs_ops`.
    StartupState state;
    auto done = verify_media_files(fs_ops, media, local, "0.2.496", state, count);
    EXPECT_TRUE(done) << done.error();
    return *state.read();
  }
  // A record that cannot be parsed becomes a single "?" entry, so a test expecting an empty record
  // or particular files fails instead of mistaking damage for emptiness.
  VerifiedFiles recorded() { return read_verified_files(slurp(record)).value_or(VerifiedFiles{{"?", "?"}}); }
  std::string stamp_of(const fs::path& file) {
    struct stat st {};
    ::stat(file.c_str(), &st);
    // Needs a file that has a stamp. One dated before 1970 has none, so this helper must not be
    // used for it.
    return *media_file_stamp(st);
  }
};

TEST_F(MediaVerification, WalkSkipsLinksAndDotFilesButWalksDotFolders) {
  put(media / "a.mp4", "a");
  put(media / ".hidden.mp4", "h");
  put(media / ".cache" / "kept.mp4", "k");
  put(media / "Themes" / "deep" / "deeper" / "z.png", "z");
  // This file lies outside the media folder and can be reached only through the two links made
  // below, so finding it would mean that a link was followed.
  put(temp.path / "outside" / "o.mp4", "o");
  fs::create_symlink(temp.path / "outside" / "o.mp4", media / "link.mp4");
  fs::create_directory_symlink(temp.path / "outside", media / "Linked Folder");
  fs::create_symlink(temp.path / "nowhere", media / "dangling.mp4");

  std::vector<fs::path> found;
  ASSERT_TRUE(collect_media_files(fs_ops, media, found));
  // Sorting frees the comparison from the order of the walk. Paths compare by bytes, which puts
  // ".cache" before "Themes" and "Themes" before "a.mp4".
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<fs::path>{media / ".cache" / "kept.mp4",
                                          media / "Themes" / "deep" / "deeper" / "z.png", media / "a.mp4"}));

  StartupReport report = verify();
  EXPECT_EQ(report.checked, 3u);
  EXPECT_TRUE(report.warnings.empty());
}

TEST_F(MediaVerification, SecondRunSkipsUnchangedFilesAndAChangedOneIsReadAgain) {
  const fs::path big = media / "Music Videos" / "show.mp4";
  const fs::path exact = media / "Themes" / "exact.bin";
  const fs::path small = media / "Images" / "logo.png";
  // 600000 bytes take three reads: two full buffers of 262144 and a last one of 75712.
  put(big, std::string(600000, 'v'));    // several buffers
  // The read that fills the buffer does not show that the file has ended; it takes one more, empty
  // read to learn that.
  put(exact, std::string(262144, 'e'));  // exactly one buffer
  put(small, "png!!");

  StartupReport first = verify();
  EXPECT_EQ(first.bytes, 600000u + 262144u + 5u);
  EXPECT_EQ(first.checked, 3u);
  EXPECT_EQ(recorded(), (VerifiedFiles{{big.string(), stamp_of(big)},
                                       {exact.string(), stamp_of(exact)},
                                       {small.string(), stamp_of(small)}}));
  EXPECT_EQ(fs_ops.media_opened(media).size(), 3u);

  // The inode number tells whether the record is still the same file. Comparing its contents could
  // not, since writing the same entries again would leave the same text.
  auto record_inode = [&] {
    struct stat st {};
    ::stat(record.c_str(), &st);
    return st.st_ino;
  };
  const auto written_first = record_inode();
  fs_ops.opened.clear();
  // The 7 stands for items counted before this stage. It raises the total to 10 but not `checked`,
  // which stays at the three media files because the state is new.
  StartupReport second = verify(7);
  EXPECT_EQ(second.bytes, 0u);
  EXPECT_EQ(second.checked, 3u);
  EXPECT_EQ(second.total, 7u + 3u);
  EXPECT_TRUE(fs_ops.media_opened(media).empty()) << "an unchanged file was opened";
  EXPECT_EQ(recorded().size(), 3u);
  EXPECT_EQ(record_inode(), written_first) << "an unchanged record was written again";

  put(small, "png!!!");  // other size
  fs_ops.opened.clear();
  StartupReport third = verify();
  EXPECT_EQ(third.bytes, 6u);
  // The two other files keep their entries and are not opened, so the six bytes counted are those
  // of the changed file alone.
  EXPECT_EQ(fs_ops.media_opened(media), std::vector<fs::path>{small});
  EXPECT_EQ(recorded().at(small.string()), stamp_of(small));
  EXPECT_NE(record_inode(), written_first) << "a changed record was not replaced";
}

TEST_F(MediaVerification, EveryReadOfARunSharesOneBuffer) {
  put(media / "a.bin", std::string(700000, 'a'));
  put(media / "b.bin", std::string(10, 'b'));
  verify();
  ASSERT_EQ(fs_ops.reads.size(), 6u);  // 3 reads and the end of a.bin, 1 and the end of b.bin
  // The full buffer size is asked for even when the file has 10 bytes, and the equal addresses
  // show that the second file did not get a buffer of its own.
  for (const auto& [buffer, size] : fs_ops.reads) {
    EXPECT_EQ(buffer, fs_ops.reads.front().first);
    EXPECT_EQ(size, 262144u);
  }
}

// Seven files, six of them with a different problem and one good. The letters at the start of the
// names fix the path order in which the warnings are expected.
TEST_F(MediaVerification, ProblemFilesBecomeWarningsInPathOrderAndStayOutOfTheRecord) {
  const fs::path empty = media / "a-empty.mp4";
  const fs::path locked = media / "b-locked.mp4";
  const fs::path broken = media / "c-broken.mp4";
  const fs::path growing = media / "d-growing.mp4";
  const fs::path fine = media / "e-fine.mp4";
  const fs::path pipe = media / "f-pipe";
  const fs::path vanishing = media / "g-vanishing.mp4";
  put(empty, "");
  put(locked, "locked");
  put(broken, std::string(300000, 'b'));
  put(growing, std::string(300000, 'g'));
  put(fine, "fine");
  // Opening a pipe for reading can wait forever when nobody writes to it. The stage has to
  // recognise it as no regular file beforehand, and the second run below confirms that it is not
  // among the opened files.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
  put(vanishing, "v");
  // A scripted refusal works for any user, whereas removing the permissions on disk would not stop
  // a test that runs as root.
  fs_ops.open_errors[locked] = EACCES;
  fs_ops.read_errors[broken] = EIO;
  fs_ops.fstat_errors[vanishing] = ESTALE;
  // Limits the growth to one append. The flag stays true after the first run, so the second run
  // finds a file that holds still and accepts it.
  bool grown = false;
  fs_ops.after_read = [&](const fs::path& path) {
    if (path == growing && !grown) {
      grown = true;
      // Happens after the first buffer of a 300000 byte file, so the reading is under way when the
      // size becomes 300004 and no longer matches what the check started with.
      std::ofstream(growing, std::ios::app) << "more";
    }
  };

  StartupReport report = verify();
  std::vector<std::pair<std::string, std::string>> seen;
  for (const auto& w : report.warnings) {
    EXPECT_EQ(w.path, (media / w.name).string());
    seen.emplace_back(w.name, w.message);
  }
  EXPECT_EQ(seen,
            (std::vector<std::pair<std::string, std::string>>{
                {"a-empty.mp4",
                 "This file is empty or unavailable. Download it or upload a replacement before playing this "
                 "cue."},
                {"b-locked.mp4",
                 "Cannot open this file: Permission denied (os error 13). Check access or upload a "
                 "replacement."},
                {"c-broken.mp4",
                 "Cannot read this file: Input/output error (os error 5). Download it or upload a "
                 "replacement."},
                {"d-growing.mp4",
                 "This file was empty or changed during its check. Let it finish syncing, then retry, or "
                 "upload a replacement before playing this cue."},
                {"f-pipe",
                 "This file is empty or unavailable. Download it or upload a replacement before playing this "
                 "cue."},
                {"g-vanishing.mp4", "Stale file handle (os error 116)"},
            }));
  // Files with a problem are counted as checked as well, so progress still reaches the total.
  EXPECT_EQ(report.checked, 7u);
  EXPECT_EQ(recorded(), (VerifiedFiles{{fine.string(), stamp_of(fine)}}));
  // The stage leaves the name of the last file in place and sets no closing sentence of its own.
  EXPECT_EQ(report.detail, "Reading local media: g-vanishing.mp4");

  // Problem files are read in full again on the next run; the grown file now passes.
  fs_ops.open_errors.clear();
  fs_ops.read_errors.clear();
  fs_ops.fstat_errors.clear();
  fs_ops.opened.clear();
  StartupReport again = verify();
  EXPECT_EQ(again.warnings.size(), 2u);  // the empty file and the pipe
  // The good file is skipped through its record entry, and the empty file and the pipe are turned
  // away before an open. The remaining four are read again.
  EXPECT_EQ(fs_ops.media_opened(media), (std::vector<fs::path>{locked, broken, growing, vanishing}));
  EXPECT_EQ(recorded().size(), 5u);
}

TEST_F(MediaVerification, UnusableRecordCountsAsEmptyAndIsWrittenAnew) {
  put(media / "a.mp4", "aaa");
  // Four ways to be unusable: no JSON at all, an object whose value is a number, an array in place
  // of an object, and an empty file.
  const char* records[] = {"not json", R"({"x":1})", R"(["a"])", ""};
  for (const char* text : records) {
    put(record, text);
    fs_ops.opened.clear();
    StartupReport report = verify();
    // Three bytes means the file was really read. Had any entry been taken from the bad record,
    // the file could have been skipped with a count of 0.
    EXPECT_EQ(report.bytes, 3u) << text;
    EXPECT_EQ(recorded().size(), 1u) << text;
  }
  // Another version's record is never read.
  fs::rename(record, local / "startup-files-0.2.495.json");
  // The file itself has not changed since the last run, but the record now carries another version
  // in its name, so its entry does not help and the three bytes are read again.
  StartupReport report = verify();
  EXPECT_EQ(report.bytes, 3u);
}

TEST_F(MediaVerification, RecordThatCannotBeWrittenKeepsTheOldOneWholeAndIsNotReported) {
  put(media / "a.mp4", "aaa");
  put(media / "b.mp4", "bbb");
  verify();
  const std::string before = slurp(record);
  // A new file is needed to make the record differ from the one on disk. An unchanged record is
  // not written, and the failing fsync would then never be reached.
  put(media / "c.mp4", "ccc");
  fs_ops.fsync_error = EIO;
  StartupReport report = verify();
  EXPECT_EQ(report.checked, 3u);
  EXPECT_EQ(slurp(record), before);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(local)) names.push_back(entry.path().filename());
  // Just the old record is left in the folder, so the failed write has also removed its temporary
  // file.
  EXPECT_EQ(names, std::vector<std::string>{"startup-files-0.2.496.json"});

  fs::remove_all(local);  // the folder is gone altogether
  fs_ops.fsync_error.reset();
  // `verify` expects the stage to succeed, so this also shows that a missing record folder does
  // not end the check; it just leaves the next run with nothing to skip by.
  EXPECT_EQ(verify().checked, 3u);
}

TEST_F(MediaVerification, FolderThatCannotBeListedEndsTheStage) {
  put(media / "Themes" / "a.mp4", "a");
  fs_ops.list_errors[media / "Themes"] = EACCES;
  // The stage is called directly because `verify` treats a failed stage as a test failure.
  StartupState state;
  auto done = verify_media_files(fs_ops, media, local, "0.2.496", state, 0);
  ASSERT_FALSE(done);
  // The sentence names the folder that could not be listed, here a subfolder, and not the media
  // folder where the walk began.
  EXPECT_EQ(done.error(),
            "Cannot inspect " + (media / "Themes").string() + ": Permission denied (os error 13)");

  auto missing = verify_media_files(fs_ops, temp.path / "none", local, "0.2.496", state, 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "Cannot inspect " + (temp.path / "none").string() + ": No such file or directory (os error 2)");
  // Neither failed run may leave a record, since a walk that stopped early does not know all the
  // files.
  EXPECT_FALSE(fs::exists(record));
}

TEST_F(MediaVerification, FileFromBefore1970PassesWithoutStampAndIsReadEveryTime) {
  const fs::path old = media / "old.wav";
  put(old, "old!");
  // The first entry is the access time and the second the modification time, both 100 seconds
  // before the start of 1970.
  struct timespec times[2] = {{-100, 0}, {-100, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, old.c_str(), times, 0), 0);
  StartupReport first = verify();
  EXPECT_TRUE(first.warnings.empty());
  EXPECT_EQ(first.bytes, 4u);
  // Without a stamp there is nothing to compare on the next run, so the file is left out of the
  // record although it passed. That is why its four bytes are counted again below.
  EXPECT_TRUE(recorded().empty());
  EXPECT_EQ(verify().bytes, 4u);
}

TEST_F(MediaVerification, TotalIsSetBeforeTheFirstFileAndBytesGrowInsideAFile) {
  put(media / "a.bin", std::string(600000, 'a'));
  StartupState state;
  std::vector<std::uint64_t> bytes_seen;
  // Stays empty if the file is never opened, so the comparison below fails in that case instead of
  // checking a number nobody set.
  std::optional<std::uint64_t> total_at_open;
  fs_ops.on_open = [&](const fs::path& path) {
    if (path == media / "a.bin") total_at_open = state.read()->total;
  };
  fs_ops.after_read = [&](const fs::path&) { bytes_seen.push_back(state.read()->bytes); };
  // Five items from before plus one media file give the total of 6, which must already be visible
  // when the file is opened.
  ASSERT_TRUE(verify_media_files(fs_ops, media, local, "0.2.496", state, 5));
  EXPECT_EQ(total_at_open, 6u);
  // `after_read` runs before the stage adds the read, so it sees the earlier ones.
  EXPECT_EQ(bytes_seen, (std::vector<std::uint64_t>{0, 262144, 524288}));
  // The last read adds the remaining 75712 bytes to the 524288 seen by the hook.
  EXPECT_EQ(state.read()->bytes, 600000u);
}

}  // namespace
}  // namespace zdz::shell
