// The real file seam and the helpers on it, against real files in a temporary folder.

#include "core/files.hpp"
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include "core/file_ops_faulty.hpp"
#include "core/file_ops_forwarding.hpp"
#include "core/files_result.hpp"
#include "core/files_util.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace zdz::files;

using namespace zdz::test_support;

TEST(IoError, MessagesNameTheSystemTextAndNumber) {
  struct Case {
    int code;
    const char* message;
  };
  // The expected texts are those of the C library, followed by the number. A code it does not know
  // still yields a usable message, as 9999 shows.
  const Case cases[] = {
      {ENOENT, "No such file or directory (os error 2)"},
      {ENOSPC, "No space left on device (os error 28)"},
      {EIO, "Input/output error (os error 5)"},
      {EEXIST, "File exists (os error 17)"},
      {ELOOP, "Too many levels of symbolic links (os error 40)"},
      {9999, "Unknown error 9999 (os error 9999)"},
  };
  for (const Case& c : cases) {
    IoError error = io_error_from_errno(c.code);
    EXPECT_EQ(error.code, c.code);
    EXPECT_EQ(error.message, c.message);
  }
  auto missing = real_file_ops().open("/nonexistent-zdz/x", O_RDONLY);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
}

// A failed call's text reaches the Result as the system gave it, alone or after the
// caller's sentence, however the error is held; a prefix and plain arguments still format.
TEST(IoError, BecomesTheErrorOfAResultWithOrWithoutASentenceBeforeIt) {
  static constexpr std::string_view kHead = "Could not read the file: ";
  constexpr const char* kMissing = "No such file or directory (os error 2)";
  auto missing = real_file_ops().open("/nonexistent-zdz/x", O_RDONLY);
  ASSERT_FALSE(missing);
  // A const reference to the same error, so that fail is also tried with an argument it may not
  // move from.
  const IoError& held = missing.error();
  const std::string head(kHead);
  // The elements of a braced list are evaluated from left to right. The one that moves the error
  // out has to stay last, or the earlier entries would read an emptied message.
  const zdz::Result<void> results[] = {
      zdz::fail(missing.error()),
      zdz::fail(kHead, missing.error()),
      zdz::fail(kHead, held),
      zdz::fail(head, io_error_from_errno(ENOENT)),
      zdz::fail("Could not read the file: ", std::move(missing.error())),
  };
  const std::string expected[] = {
      kMissing,
      std::string(kHead) + kMissing,
      std::string(kHead) + kMissing,
      std::string(kHead) + kMissing,
      std::string(kHead) + kMissing,
  };
  for (std::size_t i = 0; i < std::size(results); ++i) {
    ASSERT_FALSE(results[i]) << i;
    EXPECT_EQ(results[i].error(), expected[i]) << i;
  }
  // Arguments that are not an IoError take the other route, in which the first string is a format
  // with {} places to fill.
  zdz::Result<void> formatted = zdz::fail("Could not read {} bytes: {}", 3, "gone");
  EXPECT_EQ(formatted.error(), "Could not read 3 bytes: gone");
}

TEST(RealFileOps, ListDirClassifiesWithoutFollowingLinks) {
  TempDir dir;
  fs::create_directory(dir / "folder");
  put(dir / "file", "x");
  fs::create_directory_symlink(dir / "folder", dir / "link-to-folder");
  fs::create_symlink(dir / "gone", dir / "dangling");
  auto entries = real_file_ops().list_dir(dir.path());
  ASSERT_TRUE(entries) << entries.error().message;
  // An ASSERT, because the loop below indexes four entries and would run past the end of a shorter
  // list.
  ASSERT_EQ(entries->size(), 4u);
  struct Want {
    const char* name;
    bool is_dir;
    bool is_symlink;
  };
  // In the order of the names, which the listing is expected to keep. A link to a folder has
  // is_dir false, so code that descends into folders by that flag does not wander through links.
  const Want want[] = {{"dangling", false, true},
                       {"file", false, false},
                       {"folder", true, false},
                       {"link-to-folder", false, true}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ((*entries)[i].name, want[i].name);
    EXPECT_EQ((*entries)[i].is_dir, want[i].is_dir) << want[i].name;
    EXPECT_EQ((*entries)[i].is_symlink, want[i].is_symlink) << want[i].name;
  }
  EXPECT_EQ(real_file_ops().list_dir(dir / "file").error().code, ENOTDIR);
}

TEST(RealFileOps, OpenWithoutLinksRefusesALinkAnywhereOnThePath) {
  TempDir dir;
  fs::create_directory(dir / "folder");
  put(dir / "folder" / "file", "x");
  fs::create_directory_symlink(dir / "folder", dir / "link-to-folder");
  fs::create_symlink(dir / "folder" / "file", dir / "folder" / "link-to-file");
  struct Case {
    const char* name;
    fs::path path;
    int code;  // 0: opens
  };
  // O_NOFOLLOW alone would catch only a link in the last part of the path. Here a link on the way
  // is refused with the same ELOOP, while a missing name keeps its ordinary ENOENT.
  const Case cases[] = {
      {"plain file", dir / "folder" / "file", 0},
      {"plain folder", dir / "folder", 0},
      {"link at the end", dir / "folder" / "link-to-file", ELOOP},
      {"link on the way", dir / "link-to-folder" / "file", ELOOP},
      {"missing", dir / "folder" / "gone", ENOENT},
  };
  for (const Case& c : cases) {
    auto fd = real_file_ops().open_without_links(c.path, O_RDONLY);
    if (c.code == 0) {
      ASSERT_TRUE(fd) << c.name << ": " << fd.error().message;
      // The caller asked for O_RDONLY alone, so the close-on-exec flag must have been added by the
      // seam.
      EXPECT_TRUE(::fcntl(*fd, F_GETFD) & FD_CLOEXEC) << c.name;
      ::close(*fd);
    } else {
      ASSERT_FALSE(fd) << c.name;
      EXPECT_EQ(fd.error().code, c.code) << c.name;
    }
  }
  // A test seam passes it on only when it says so; its callers then resolve the path
  // through the calls the seam does watch.
  FaultyFileOps faulty;
  auto refused = faulty.open_without_links(dir / "folder" / "file", O_RDONLY);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ENOSYS);
  // The refused call is not counted either, so it does not shift the call numbers a test gives to
  // fail_call.
  EXPECT_EQ(faulty.calls(FileOp::kAny), 0);
}

// Both walks stay beneath the folder; the system's own follows a relative link that does,
// the part-by-part one follows none.
TEST(RealFileOps, OpenBeneathNeverLeavesTheFolder) {
  TempDir dir;
  const fs::path game = dir / "game";
  put_making_folders(game / "a" / "b.txt", "inside");
  put_making_folders(dir / "outside" / "b.txt", "outside");
  // Four kinds of folder link: a relative one that stays inside, one that climbs out, and two
  // absolute ones. The absolute link into the folder is refused as well, since its target starts
  // at the root of the file system and not beneath the folder.
  fs::create_directory_symlink("a", game / "alias");
  fs::create_directory_symlink("../outside", game / "up");
  fs::create_directory_symlink(dir / "outside", game / "absolute-out");
  fs::create_directory_symlink(game / "a", game / "absolute-in");
  fs::create_symlink("b.txt", game / "a" / "file-link");
  // O_PATH gives a descriptor that names the folder without opening it for reading, which is
  // enough as the starting point of both walks.
  const int folder = ::open(game.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  struct Case {
    const char* path;
    int system;  // 0: opens, and reads "inside"
    int steps;
  };
  // The step-by-step walk opens each part as a folder without following it, so a link on the way
  // is simply not a folder: ENOTDIR. It refuses ".." outright, even in "a/../a/b.txt", which the
  // system resolves and finds to be inside. A link at the end gives ELOOP in both because
  // O_NOFOLLOW was passed.
  const Case cases[] = {
      {"a/b.txt", 0, 0},
      {"alias/b.txt", 0, ENOTDIR},
      {"up/b.txt", EXDEV, ENOTDIR},
      {"absolute-out/b.txt", EXDEV, ENOTDIR},
      {"absolute-in/b.txt", EXDEV, ENOTDIR},
      {"a/file-link", ELOOP, ELOOP},
      {"../outside/b.txt", EXDEV, EXDEV},
      {"a/../a/b.txt", 0, EXDEV},
      {"/etc/hostname", EXDEV, EXDEV},
      {"a/missing", ENOENT, ENOENT},
  };
  using Open = std::function<IoResult<int>(const fs::path&)>;
  const std::pair<const char*, Open> opens[] = {
      {"system",
       [&](const fs::path& p) { return real_file_ops().open_beneath(folder, p, O_RDONLY | O_NOFOLLOW); }},
      {"steps",
       [&](const fs::path& p) { return open_beneath_step_by_step(folder, p, O_RDONLY | O_NOFOLLOW); }},
  };
  for (const auto& [name, open] : opens) {
    for (const Case& c : cases) {
      const int code = std::string_view(name) == "system" ? c.system : c.steps;
      auto fd = open(c.path);
      if (code == 0) {
        ASSERT_TRUE(fd) << name << " " << c.path << ": " << fd.error().message;
        // Zero-filled and longer than either text, so what is read ends in a null byte and can be
        // compared as a C string.
        char bytes[16] = {};
        // "inside" has 6 bytes and "outside" 7, so the count alone already tells the two files
        // apart.
        EXPECT_EQ(::read(*fd, bytes, sizeof bytes), 6) << name << " " << c.path;
        EXPECT_STREQ(bytes, "inside") << name << " " << c.path;
        EXPECT_TRUE(::fcntl(*fd, F_GETFD) & FD_CLOEXEC) << name << " " << c.path;
        ::close(*fd);
      } else {
        ASSERT_FALSE(fd) << name << " " << c.path;
        EXPECT_EQ(fd.error().code, code) << name << " " << c.path;
      }
    }
  }
  // Every folder the walk opened on its way was let go again.
  const std::size_t before = open_fd_count();
  // Repeated so that even one descriptor lost per walk adds up. The second path fails after "a"
  // was opened, which covers the way out through an error as well as the successful one.
  for (int i = 0; i < 50; ++i) {
    auto fd = open_beneath_step_by_step(folder, "a/b.txt", O_RDONLY);
    ASSERT_TRUE(fd);
    ::close(*fd);
    EXPECT_FALSE(open_beneath_step_by_step(folder, "a/missing/x", O_RDONLY));
  }
  EXPECT_EQ(open_fd_count(), before);
  ::close(folder);
}

// A named pipe where a file is expected must not hold the reader until some writer comes;
// every other descriptor keeps the blocking mode its caller asked for.
TEST(RealFileOps, AReadOnlyOpenNeverWaitsForAPipesWriter) {
  TempDir dir;
  const fs::path pipe = dir / "planted";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  put(dir / "file", "x");
  using Open = std::function<IoResult<int>(const fs::path&, int)>;
  const std::pair<const char*, Open> opens[] = {
      {"open", [](const fs::path& p, int flags) { return real_file_ops().open(p, flags, 0); }},
      {"open_without_links",
       [](const fs::path& p, int flags) { return real_file_ops().open_without_links(p, flags); }},
  };
  for (const auto& [name, open] : opens) {
    // The open runs on another thread because a blocking one would hang the whole test. The
    // function is copied into the lambda under the same name.
    auto opened = std::async(std::launch::async, [&, open = open] { return open(pipe, O_RDONLY); });
    if (opened.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // Let the stuck open go before failing, so the test ends.
      const int writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
      ADD_FAILURE() << name << ": the open waited for a writer";
      // The writer's end opened just above lets the blocked reader return. Without that, this
      // wait, or the future's destructor, would never finish.
      opened.wait();
      if (writer >= 0) ::close(writer);
      continue;
    }
    auto fd = opened.get();
    ASSERT_TRUE(fd) << name << ": " << fd.error().message;
    char byte = 0;
    EXPECT_EQ(::read(*fd, &byte, 1), 0) << name << ": no writer reads as the end of the file";
    ::close(*fd);

    // For an ordinary file, whatever keeps the open from waiting must not stay visible on the
    // descriptor: a caller that asked for blocking reads gets them.
    auto file = open(dir / "file", O_RDONLY);
    ASSERT_TRUE(file) << name;
    EXPECT_EQ(::fcntl(*file, F_GETFL) & O_NONBLOCK, 0) << name << ": a file keeps blocking reads";
    ::close(*file);
    // The other direction: O_NONBLOCK that the caller passed itself must not be cleared along the
    // way.
    auto asked = open(dir / "file", O_RDONLY | O_NONBLOCK);
    ASSERT_TRUE(asked) << name;
    EXPECT_NE(::fcntl(*asked, F_GETFL) & O_NONBLOCK, 0) << name << ": what the caller asked stays";
    ::close(*asked);
  }
  // read_file gets the same protection: a pipe without a writer reads as an empty file and not as
  // an error.
  auto whole = read_file(real_file_ops(), pipe, 1024);
  ASSERT_TRUE(whole) << whole.error().message;
  EXPECT_EQ(*whole, "");
}

TEST(RealFileOps, DescriptorsAreNotInheritedAndFreeSpaceIsReported) {
  TempDir dir;
  auto fd = open_owned(real_file_ops(), dir / "f", O_WRONLY | O_CREAT);
  ASSERT_TRUE(fd);
  EXPECT_TRUE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC);
  auto space = real_file_ops().free_space(dir.path());
  ASSERT_TRUE(space);
  EXPECT_GT(*space, 0u);
  // The path has to exist; the helper does not fall back to the folder above it.
  EXPECT_EQ(real_file_ops().free_space(dir / "missing").error().code, ENOENT);
}

TEST(WriteAll, CompletesShortWritesAndRetriesInterruptions) {
  TempDir dir;
  FaultyFileOps faulty;
  // The 12 bytes go out in four calls: "hel" (3), an interruption that writes nothing, "l" (1),
  // then the remaining 8, "o, world". Had the helper not moved on by the count each call returned,
  // bytes would be doubled or lost.
  faulty.short_write(1, 3);
  faulty.fail_call(FileOp::kWrite, 2, EINTR);
  faulty.short_write(3, 1);
  auto fd = create_new(faulty, dir / "f");
  ASSERT_TRUE(fd);
  ASSERT_TRUE(write_all(faulty, fd->get(), "hello, world"));
  ASSERT_TRUE(fd->close());
  EXPECT_EQ(slurp(dir / "f"), "hello, world");
  EXPECT_EQ(faulty.calls(FileOp::kWrite), 4);

  // A write that makes no progress must not spin.
  struct NoProgress : ForwardingFileOps {
    using ForwardingFileOps::ForwardingFileOps;
    IoResult<std::size_t> write(int, const void*, std::size_t) override { return 0; }
  } stuck(real_file_ops());
  auto fd2 = create_new(real_file_ops(), dir / "g");
  ASSERT_TRUE(fd2);
  // A write that reports 0 bytes without an error is turned into EIO. Treating it as a short write
  // would repeat the same call for ever.
  EXPECT_EQ(write_all(stuck, fd2->get(), "x").error().code, EIO);

  // Resetting starts the counting anew, so call 1 is the next write. Unlike EINTR, ENOSPC is
  // passed on at once.
  faulty.reset();
  faulty.fail_call(FileOp::kWrite, 1, ENOSPC);
  EXPECT_EQ(write_all(faulty, fd2->get(), "x").error().message, "No space left on device (os error 28)");
}

TEST(ReadFile, ReadsWholeFilesWithinTheLimit) {
  TempDir dir;
  // Large enough to need more than one read, with an odd 7 bytes at the end so that it does not
  // stop on a round size. The single 'b' makes content in the wrong place compare as different.
  std::string big(200 * 1024 + 7, 'a');
  big[1234] = 'b';
  put(dir / "big", big);
  put(dir / "empty", "");
  EXPECT_EQ(*read_file(real_file_ops(), dir / "big"), big);
  // The limit is inclusive: a file of exactly that size is read, and one byte less gives EFBIG,
  // not a shortened text. An empty file fits a limit of 0.
  EXPECT_EQ(*read_file(real_file_ops(), dir / "big", big.size()), big);
  EXPECT_EQ(read_file(real_file_ops(), dir / "big", big.size() - 1).error().code, EFBIG);
  EXPECT_EQ(*read_file(real_file_ops(), dir / "empty", 0), "");
  EXPECT_EQ(read_file(real_file_ops(), dir / "missing").error().code, ENOENT);

  const std::size_t fds_before = open_fd_count();
  FaultyFileOps faulty;
  // The first read succeeds and the second fails. The error must win over the part already read,
  // and the descriptor must still be closed.
  faulty.fail_call(FileOp::kRead, 2, EIO);
  EXPECT_EQ(read_file(faulty, dir / "big").error().code, EIO);
  EXPECT_EQ(open_fd_count(), fds_before);
}

TEST(ReadPieces, ReadsToTheEndAcrossInterruptionsAndStopsWhereTakeSays) {
  TempDir dir;
  std::string bytes(10 * 1000 + 3, 'x');
  // A buffer of 1000 does not divide evenly by 26, so each piece starts at another letter and a
  // lost or repeated piece shows in the comparison.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
  put(dir / "f", bytes);
  std::array<char, 1000> buffer{};
  // Each reading needs its own descriptor at position 0, because the one before has moved its
  // position along.
  auto reopen = [&] {
    auto fd = open_owned(real_file_ops(), dir / "f", O_RDONLY);
    EXPECT_TRUE(fd);
    return std::move(*fd);
  };

  FaultyFileOps faulty;
  // The interrupted calls deliver nothing and are made again. The 10,003 bytes still arrive in
  // order, the last piece holding 3.
  faulty.fail_call(FileOp::kRead, 2, EINTR);
  faulty.fail_call(FileOp::kRead, 5, EINTR);
  std::string got;
  OwnedFd fd = reopen();
  ASSERT_TRUE(read_pieces(faulty, fd.get(), buffer, [&](std::string_view piece) {
    got.append(piece);
    return true;
  }));
  EXPECT_EQ(got, bytes);

  // A bool answer of false stops without failing; an error answer stops and is answered.
  fd = reopen();
  int pieces = 0;
  // The answers are true, true, false: the third piece is still handed over, and no fourth
  // follows.
  ASSERT_TRUE(read_pieces(real_file_ops(), fd.get(), buffer, [&](std::string_view) { return ++pieces < 3; }));
  EXPECT_EQ(pieces, 3);
  fd = reopen();
  pieces = 0;
  // Here the callback answers with a result instead of a bool, and its error becomes that of
  // read_pieces. This keeps "enough, thank you" apart from "this went wrong".
  auto refused = read_pieces(real_file_ops(), fd.get(), buffer, [&](std::string_view) -> IoResult<void> {
    if (++pieces == 2) return tl::unexpected(io_error_from_errno(ENOSPC));
    return {};
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ENOSPC);
  EXPECT_EQ(pieces, 2);

  faulty.reset();
  faulty.fail_call(FileOp::kRead, 3, EIO);
  fd = reopen();
  EXPECT_EQ(read_pieces(faulty, fd.get(), buffer, [](std::string_view) { return true; }).error().code, EIO);
}

TEST(ReadFull, FillsAcrossInterruptionsAndComesUpShortOnlyAtTheEnd) {
  TempDir dir;
  put(dir / "f", "0123456789");
  FaultyFileOps faulty;
  faulty.fail_call(FileOp::kRead, 1, EINTR);
  auto fd = open_owned(real_file_ops(), dir / "f", O_RDONLY);
  ASSERT_TRUE(fd);
  std::array<char, 4> four{};
  // Ten bytes in fours give 4, 4, 2 and then 0. A short count means the end of the file and
  // nothing else, since an interruption, as on this first call, is retried inside.
  EXPECT_EQ(*read_full(faulty, fd->get(), four), 4u);
  EXPECT_EQ(std::string_view(four.data(), 4), "0123");
  EXPECT_EQ(*read_full(faulty, fd->get(), four), 4u);
  EXPECT_EQ(*read_full(faulty, fd->get(), four), 2u);
  EXPECT_EQ(std::string_view(four.data(), 2), "89");
  EXPECT_EQ(*read_full(faulty, fd->get(), four), 0u);
  // Counted from the calls made so far, so it hits the next read whatever number that is. At the
  // end of the file an error must still differ from the plain 0.
  faulty.fail_call(FileOp::kRead, faulty.calls(FileOp::kRead) + 1, EIO);
  EXPECT_EQ(read_full(faulty, fd->get(), four).error().code, EIO);
}

// Hands out at most three bytes a call, as a slow or interrupted disk may.
class ThreeBytePreads final : public ForwardingFileOps {
 public:
  using ForwardingFileOps::ForwardingFileOps;
  IoResult<std::size_t> pread(int fd, void* buffer, std::size_t size, std::uint64_t offset) override {
    // Noted before the read is made, so reads that find the end of the file and return nothing are
    // listed too.
    offsets.push_back(offset);
    return ForwardingFileOps::pread(fd, buffer, std::min<std::size_t>(size, 3), offset);
  }
  std::vector<std::uint64_t> offsets;
};

TEST(ReadFullAt, FillsFromItsOffsetAcrossShortAndInterruptedReadsAndStopsAtTheEnd) {
  TempDir dir;
  put(dir / "f", "0123456789");
  auto fd = open_owned(real_file_ops(), dir / "f", O_RDONLY);
  ASSERT_TRUE(fd);
  ThreeBytePreads short_reads(real_file_ops());
  // The faults sit on top of the short reads. An interrupted call is answered by the outer layer
  // and does not reach the inner one, so it leaves no entry in offsets.
  FaultyFileOps faulty(short_reads);
  faulty.fail_call(FileOp::kPread, 2, EINTR);
  struct Case {
    std::uint64_t offset;
    std::size_t want;
    std::string_view got;
  };
  // The first case reads at 0, is interrupted at 3, reads again at 3 and then takes the last 2
  // bytes at 6. The case at 7 gets 3 bytes and needs one more call at 10 to learn that the file
  // has ended. Asking for 0 bytes makes no call at all.
  for (const Case& c : {Case{0, 8, "01234567"}, Case{2, 5, "23456"}, Case{7, 8, "789"}, Case{10, 4, ""},
                        Case{25, 4, ""}, Case{4, 0, ""}}) {
    std::array<char, 8> buffer{};
    auto n = read_full_at(faulty, fd->get(), c.offset, std::span<char>(buffer.data(), c.want));
    ASSERT_TRUE(n) << c.offset << ": " << n.error().message;
    EXPECT_EQ(std::string_view(buffer.data(), *n), c.got) << c.offset;
  }
  // Each call went on where the one before it stopped, the interrupted one made again.
  EXPECT_EQ(short_reads.offsets, (std::vector<std::uint64_t>{0, 3, 6, 2, 5, 7, 10, 10, 25}));
  // The descriptor's own position stays at the start.
  std::array<char, 4> four{};
  EXPECT_EQ(*read_full(real_file_ops(), fd->get(), four), 4u);
  EXPECT_EQ(std::string_view(four.data(), 4), "0123");

  // The second read from here fails after the first has delivered 3 bytes. The result is the
  // error, not a short count, which would look like the end of the file.
  faulty.fail_call(FileOp::kPread, faulty.calls(FileOp::kPread) + 2, EIO);
  std::array<char, 8> buffer{};
  auto failed = read_full_at(faulty, fd->get(), 0, buffer);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, EIO);
}

TEST(CreateNew, RefusesAnyExistingNameIncludingDanglingLinks) {
  TempDir dir;
  put(dir / "there", "old");
  fs::create_symlink(dir / "elsewhere", dir / "dangling");
  EXPECT_EQ(create_new(real_file_ops(), dir / "there").error().code, EEXIST);
  // An exclusive create does not follow a link in the last part, so a dangling one counts as a
  // taken name and its missing target is not created.
  EXPECT_EQ(create_new(real_file_ops(), dir / "dangling").error().code, EEXIST);
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));
  EXPECT_EQ(slurp(dir / "there"), "old");

  EXPECT_TRUE(write_new_file(real_file_ops(), dir / "new", "fresh"));
  EXPECT_EQ(slurp(dir / "new"), "fresh");
  EXPECT_EQ(write_new_file(real_file_ops(), dir / "new", "again").error().code, EEXIST);
  EXPECT_EQ(slurp(dir / "new"), "fresh");
}

TEST(WriteNewFile, LeavesNothingBehindWhenAStepBeforeTheFolderSyncFails) {
  TempDir dir;
  FaultyFileOps probe;
  ASSERT_TRUE(write_new_file(probe, dir / "probe", "content"));
  const auto steps = probe.history();
  for (std::size_t step = 1; step <= steps.size(); ++step) {
    SCOPED_TRACE(testing::Message() << "failing call " << step << " (" << file_op_name(steps[step - 1])
                                    << ")");
    FaultyFileOps faulty;
    faulty.fail_call(FileOp::kAny, static_cast<int>(step), EIO);
    // A name of its own for each round, because a failed folder sync leaves the file in place and
    // the next round would otherwise meet EEXIST.
    fs::path target = dir / ("t" + std::to_string(step));
    auto written = write_new_file(faulty, target, "content");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().code, EIO);
    // Up to call 4 a failure removes the file. Later it stays, complete, although the call reports
    // an error: only whether its name would last through a crash is open.
    bool after_file_closed = step > 4;  // open, write, fsync, close: then the folder sync
    EXPECT_EQ(fs::exists(target), after_file_closed);
    if (after_file_closed) {
      EXPECT_EQ(slurp(target), "content");
    }
  }
}

class DurableReplace : public testing::Test {
 protected:
  // Declared before target, which is built from it.
  TempDir dir;
  fs::path target = dir / "entity.json";
  void SetUp() override { put(target, "old"); }
  void expect_only_target() { EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"entity.json"}); }
};

TEST_F(DurableReplace, WritesTheNewContentAndLeavesNoTemporaryFile) {
  ASSERT_TRUE(durable_replace(real_file_ops(), target, "new"));
  EXPECT_EQ(slurp(target), "new");
  expect_only_target();
  // The target need not exist beforehand; replacing a missing file simply creates it.
  ASSERT_TRUE(durable_replace(real_file_ops(), dir / "fresh.json", "made"));
  EXPECT_EQ(slurp(dir / "fresh.json"), "made");
}

TEST_F(DurableReplace, EveryFailedStepLeavesTheOldOrTheNewContentWhole) {
  FaultyFileOps probe;
  ASSERT_TRUE(durable_replace(probe, target, "new"));
  const auto steps = probe.history();
  // create temp, write, fsync, close, rename, open folder, fsync folder, close folder
  ASSERT_EQ(steps.size(), 8u);
  ASSERT_EQ(steps[4], FileOp::kRename);
  for (int code : {EIO, ENOSPC}) {
    for (std::size_t step = 1; step <= steps.size(); ++step) {
      SCOPED_TRACE(testing::Message()
                   << "failing call " << step << " (" << file_op_name(steps[step - 1]) << ") with " << code);
      put(target, "old");
      const std::size_t fds_before = open_fd_count();
      FaultyFileOps faulty;
      faulty.fail_call(FileOp::kAny, static_cast<int>(step), code);
      auto replaced = durable_replace(faulty, target, "new");
      ASSERT_FALSE(replaced);
      EXPECT_EQ(replaced.error().code, code);
      // Call 5 is the rename, so from call 6 the new content is already in place even though an
      // error comes back.
      EXPECT_EQ(slurp(target), step <= 5 ? "old" : "new");
      expect_only_target();
      // Also has to hold when the failing call is a close, where the error must not leave the
      // descriptor open.
      EXPECT_EQ(open_fd_count(), fds_before);
    }
  }
}

TEST_F(DurableReplace, ShortWritesStillGiveTheWholeContent) {
  std::string content(100000, 'z');
  FaultyFileOps faulty;
  // Five writes take 1000 bytes each, which leaves 95,000 for the sixth. The check below asks for
  // at least 6 calls because the system may itself write less than it was given.
  for (int nth = 1; nth <= 5; ++nth) faulty.short_write(nth, 1000);
  ASSERT_TRUE(durable_replace(faulty, target, content));
  EXPECT_EQ(slurp(target), content);
  EXPECT_GE(faulty.calls(FileOp::kWrite), 6);
}

TEST_F(DurableReplace, AFailedFsyncIsNotRetriedAndTheNextCallWritesAFreshFile) {
  FaultyFileOps faulty;
  faulty.fail_call(FileOp::kFsync, 1, EIO);
  ASSERT_EQ(durable_replace(faulty, target, "new").error().code, EIO);
  // After a failed fsync the system may already have dropped the unwritten pages, and a second
  // fsync of the same file could then succeed although data was lost. The safe course is to give
  // up this temporary file and write the bytes again to another.
  EXPECT_EQ(faulty.calls(FileOp::kFsync), 1);
  EXPECT_EQ(faulty.calls(FileOp::kRename), 0);
  EXPECT_EQ(slurp(target), "old");
  ASSERT_TRUE(durable_replace(faulty, target, "new"));
  EXPECT_EQ(faulty.calls(FileOp::kOpen), 3);  // a second temporary file, then the folder
  EXPECT_EQ(slurp(target), "new");
  expect_only_target();
}

TEST_F(DurableReplace, ATakenTemporaryNameIsSkipped) {
  // Collisions are settled by O_EXCL: an EEXIST from creating the temporary file tries
  // another name.
  FaultyFileOps faulty;
  faulty.fail_call(FileOp::kOpen, 1, EEXIST);
  ASSERT_TRUE(durable_replace(faulty, target, "new"));
  EXPECT_EQ(slurp(target), "new");
  faulty.reset();
  // Now every open from the first one fails in this way. The search for a free name must end at
  // some point and return EEXIST instead of going on for ever.
  faulty.fail_from(FileOp::kOpen, 1, EEXIST);
  EXPECT_EQ(durable_replace(faulty, target, "newer").error().code, EEXIST);
  EXPECT_EQ(slurp(target), "new");
}

TEST_F(DurableReplace, ALinkAtTheTargetIsReplacedNotFollowed) {
  put(dir / "outside", "keep");
  // The name has to be free first, as create_symlink does not replace an existing file.
  fs::remove(target);
  fs::create_symlink(dir / "outside", target);
  ASSERT_TRUE(durable_replace(real_file_ops(), target, "new"));
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(slurp(target), "new");
  EXPECT_EQ(slurp(dir / "outside"), "keep");
}

// A fixed temporary left by a crash is rewritten; one the caller names as its own fresh
// name must not exist, so nothing planted there is truncated or followed.
TEST_F(DurableReplace, AFixedTemporaryIsReusedUnlessItMustBeNew) {
  const fs::path temp = dir / "entity.json.fixed.tmp";
  put(dir / "outside", "keep");
  struct Case {
    const char* name;
    bool create_new;
    bool planted_link;
    bool replaced;
  };
  const Case cases[] = {
      {"leftover file, reused", false, false, true},
      {"leftover file, must be new", true, false, false},
      {"planted link, must be new", true, true, false},
  };
  for (const Case& c : cases) {
    put(target, "old");
    // The refused cases leave their temporary where it was, so each round clears it first. For a
    // link this removes the link and not the file it leads to.
    fs::remove(temp);
    if (c.planted_link)
      fs::create_symlink(dir / "outside", temp);
    else
      put(temp, "left by a crash");
    ReplaceOptions options;
    options.temp = temp;
    // Decides what an existing temporary means: false takes it for the caller's own left-over and
    // rewrites it, true takes it for something foreign and stops at kCreate.
    options.create_new = c.create_new;
    auto replaced = durable_replace_with(real_file_ops(), target, "new", options);
    EXPECT_EQ(replaced.has_value(), c.replaced) << c.name;
    EXPECT_EQ(slurp(target), c.replaced ? "new" : "old") << c.name;
    if (!c.replaced) {
      EXPECT_EQ(replaced.error().step, ReplaceStep::kCreate) << c.name;
      EXPECT_EQ(replaced.error().error.code, EEXIST) << c.name;
      EXPECT_TRUE(fs::exists(fs::symlink_status(temp))) << c.name << ": what lay there stays";
    }
    // Truncating or writing through the planted link would change this file, which is why its
    // content is checked in all the cases.
    EXPECT_EQ(slurp(dir / "outside"), "keep") << c.name;
  }
}

TEST_F(DurableReplace, LongNamesStillGetATemporaryFile) {
  // With the leading dot, the 16 digits, the separating dot and ".tmp", the usual pattern would
  // make 272 bytes, over the 255 that Linux file systems commonly allow for a name. The stem has
  // to be shortened.
  fs::path long_target = dir / std::string(250, 'n');
  FaultyFileOps faulty;
  ASSERT_TRUE(durable_replace(faulty, long_target, "x"));
  EXPECT_EQ(slurp(long_target), "x");
  // One open for the temporary file and one for the folder: the first name already fitted, and
  // none was tried and rejected.
  EXPECT_EQ(faulty.calls(FileOp::kOpen), 2);
}

TEST_F(DurableReplace, AProcessKilledMidWriteLeavesOneWholeVersion) {
  // A writer alternating two large versions is killed at varying moments; the target
  // must always hold one of them whole. Leftovers can only be temporary files.
  const std::string a(256 * 1024, 'a');
  const std::string b(256 * 1024, 'b');
  ASSERT_TRUE(durable_replace(real_file_ops(), target, a));
  for (int round = 0; round < 5; ++round) {
    pid_t pid = ::fork();
    if (pid == 0) {
      // The child writes until it is killed. If a replace fails it leaves by _exit, which skips
      // the destructors, so it cannot delete the temporary folder the parent still uses.
      for (std::uint64_t i = 0;; ++i) {
        if (!durable_replace(real_file_ops(), target, i % 2 == 0 ? b : a)) ::_exit(1);
      }
    }
    // The five rounds wait 20, 35, 50, 65 and 80 ms, so the kill lands at different points of the
    // writing. Killing a process keeps what the system has cached, so this tests the swap of whole
    // versions and not the syncing.
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + 15 * round));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Tells the kill from the child's own exit with status 1, which would mean that a replace had
    // failed.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed on its own";
    std::string after = slurp(target);
    EXPECT_TRUE(after == a || after == b) << "round " << round << ": " << after.size() << " bytes";
    for (const std::string& name : names_in(dir.path())) {
      if (name != "entity.json") {
        EXPECT_TRUE(is_replace_temp_name(name)) << name;
      }
    }
  }
}

TEST(ReplaceTempName, RecognisesOnlyTheTemporaryFilePattern) {
  struct Case {
    const char* name;
    bool temp;
  };
  // The pattern is a dot, a stem that is not empty, a dot, exactly 16 lower-case hex digits and
  // ".tmp". The near misses matter because code that tidies up by this test must not take a user's
  // file for a left-over.
  const Case cases[] = {
      {".entity.json.0123456789abcdef.tmp", true},
      {".x.ffffffffffffffff.tmp", true},
      {"entity.json.0123456789abcdef.tmp", false},   // no leading dot
      {"..0123456789abcdef.tmp", false},             // no stem
      {".entity.json.0123456789ABCDEF.tmp", false},  // upper-case hex
      {".entity.json.0123456789abcde.tmp", false},   // 15 digits
      {".entity.json.0123456789abcdefg.tmp", false},
      {".entity.json", false},
      {".tmp", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_replace_temp_name(c.name), c.temp) << c.name;

  TempDir dir;
  FaultyFileOps faulty;
  // The failing rename sends durable_replace into its clean-up, where the unlink override catches
  // the generated name. This ties the recogniser to the names that are really made.
  faulty.fail_call(FileOp::kRename, 1, EIO);
  struct KeepTemp : ForwardingFileOps {
    using ForwardingFileOps::ForwardingFileOps;
    fs::path seen;
    IoResult<void> unlink(const fs::path& path) override {
      seen = path;
      return {};  // pretend, so the temporary file stays to be looked at
    }
  } keep(faulty);
  EXPECT_FALSE(durable_replace(keep, dir / "entity.json", "x"));
  EXPECT_TRUE(is_replace_temp_name(keep.seen.filename().string())) << keep.seen;
  // The temporary file lies beside its target, because a rename works only within one file system.
  EXPECT_EQ(keep.seen.parent_path(), dir.path());
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{keep.seen.filename().string()});
}

TEST(RenameNoreplace, NeverReplacesAnExistingName) {
  TempDir dir;
  put(dir / "a", "A");
  put(dir / "b", "B");
  EXPECT_EQ(real_file_ops().rename_noreplace(dir / "a", dir / "b").error().code, EEXIST);
  EXPECT_EQ(slurp(dir / "a"), "A");
  EXPECT_EQ(slurp(dir / "b"), "B");
  ASSERT_TRUE(real_file_ops().rename_noreplace(dir / "a", dir / "c"));
  EXPECT_FALSE(fs::exists(dir / "a"));
  EXPECT_EQ(slurp(dir / "c"), "A");
}

TEST(RenameNoreplace, TheLinkFallbackKeepsThePromise) {
  TempDir dir;
  put(dir / "a", "A");
  put(dir / "b", "B");
  fs::create_directory(dir / "folder");
  // The last argument is the error of the rename that could not be done, to be given back if
  // linking is no way out either. Making a hard link fails on an existing name, and that is what
  // keeps the target from being replaced.
  EXPECT_EQ(rename_noreplace_by_link(real_file_ops(), dir / "a", dir / "b", EINVAL).error().code, EEXIST);
  EXPECT_EQ(slurp(dir / "b"), "B");
  ASSERT_TRUE(rename_noreplace_by_link(real_file_ops(), dir / "a", dir / "c", EINVAL));
  EXPECT_FALSE(fs::exists(dir / "a"));
  EXPECT_EQ(slurp(dir / "c"), "A");
  // Folders cannot be hard-linked: the file system's own refusal is the answer.
  EXPECT_EQ(rename_noreplace_by_link(real_file_ops(), dir / "folder", dir / "moved", EINVAL).error().code,
            EINVAL);
  EXPECT_TRUE(fs::is_directory(dir / "folder"));
  // A failed unlink leaves both names on the one file, and says so.
  FaultyFileOps faulty;
  // The link to "d" is made first and the old name removed after it, so a failure between the two
  // leaves one name too many and never none.
  faulty.fail_call(FileOp::kUnlink, 1, EIO);
  EXPECT_EQ(rename_noreplace_by_link(faulty, dir / "c", dir / "d", EINVAL).error().code, EIO);
  EXPECT_EQ(slurp(dir / "c"), "A");
  EXPECT_EQ(slurp(dir / "d"), "A");
}

TEST(DurableRename, SyncsEveryFolderItTouches) {
  TempDir dir;
  fs::create_directory(dir / "other");
  put(dir / "a", "A");
  put(dir / "b", "B");
  FaultyFileOps faulty;
  EXPECT_EQ(durable_rename(faulty, dir / "a", dir / "b", Overwrite::kRefuse).error().code, EEXIST);
  // The refused rename changed nothing, so there was nothing to sync.
  EXPECT_EQ(faulty.calls(FileOp::kFsync), 0);
  ASSERT_TRUE(durable_rename(faulty, dir / "a", dir / "b", Overwrite::kAllow));
  EXPECT_EQ(slurp(dir / "b"), "A");
  EXPECT_EQ(faulty.calls(FileOp::kFsync), 1);
  ASSERT_TRUE(durable_rename(faulty, dir / "b", dir / "other" / "b", Overwrite::kRefuse));
  // One sync from before plus two now, for the folder the name left and the folder it entered.
  // Within a single folder one is enough.
  EXPECT_EQ(faulty.calls(FileOp::kFsync), 3);
  // The fourth fsync is the first one of the next rename. The error comes after the name has
  // moved, so it speaks about durability and does not mean that the rename was undone.
  faulty.fail_call(FileOp::kFsync, 4, EIO);
  EXPECT_EQ(durable_rename(faulty, dir / "other" / "b", dir / "c", Overwrite::kAllow).error().code, EIO);
}

TEST(LinksAndFolders, RealDirectoryAndLinkRefusalLookAtTheNameItself) {
  TempDir dir;
  fs::create_directory(dir / "folder");
  put(dir / "file", "x");
  fs::create_directory_symlink(dir / "folder", dir / "folder-link");
  fs::create_symlink(dir / "file", dir / "file-link");
  fs::create_symlink(dir / "gone", dir / "dangling");
  struct Case {
    std::string name;
    bool real_directory;
    bool refused;
  };
  // The two helpers differ on what is not there. For both, a missing name is no error, but below a
  // file is_real_directory answers false while refuse_link passes on ENOTDIR.
  const Case cases[] = {
      {"folder", true, false},      {"file", false, false},        {"missing", false, false},
      {"file/below", false, false}, {"folder-link", false, true},  {"file-link", false, true},
      {"dangling", false, true},    {"folder-link/", true, false},  // a trailing slash resolves the link
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto real = is_real_directory(real_file_ops(), dir / c.name);
    ASSERT_TRUE(real) << real.error().message;
    EXPECT_EQ(*real, c.real_directory);
    auto allowed = refuse_link(real_file_ops(), dir / c.name);
    if (c.name == "file/below") {
      EXPECT_EQ(allowed.error().code, ENOTDIR);
      continue;
    }
    EXPECT_EQ(!allowed, c.refused);
    if (!allowed) {
      EXPECT_EQ(allowed.error().message, "Too many levels of symbolic links (os error 40)");
    }
  }
}

TEST(FileLock, ASecondThreadIsExcludedUntilRelease) {
  TempDir dir;
  fs::path path = dir / "store.lock";
  // The lock belongs to the opened file and not to the process, so two separate opens exclude each
  // other even between threads of one program.
  auto held = FileLock::acquire(real_file_ops(), path);
  ASSERT_TRUE(held) << held.error().message;
  // Some other descriptor of the file opened and closed: a record lock would be lost here.
  ::close(::open(path.c_str(), O_RDONLY));
  auto other =
      std::async(std::launch::async, [&] { return FileLock::try_acquire(real_file_ops(), path); }).get();
  ASSERT_TRUE(other);
  // Two levels of answer: the outer result says that the attempt itself worked, and the empty
  // inner value that somebody else holds the lock. Busy is not an error.
  EXPECT_FALSE(other->has_value());

  std::atomic<bool> got{false};
  std::thread waiter([&] {
    // Waits until the lock is free. It lets go again when the lambda ends, which is why the
    // attempt after the join can succeed.
    auto lock = FileLock::acquire(real_file_ops(), path);
    got = lock.has_value();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(got);
  // Must come before the join, since the waiter cannot finish while the lock is held.
  held->release();
  EXPECT_FALSE(held->held());
  waiter.join();
  EXPECT_TRUE(got);
  auto again = FileLock::try_acquire(real_file_ops(), path);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->has_value());
}

// The child tries the lock and reports what it saw in its exit status.
int try_lock_in_child(const fs::path& path) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // The exit status is 0 when the lock was taken, 1 when it was busy and 2 when the attempt
    // failed. Leaving by _exit skips the destructors of objects copied from the parent.
    auto lock = FileLock::try_acquire(real_file_ops(), path);
    ::_exit(!lock ? 2 : lock->has_value() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child that was killed has no exit status of its own, and -1 cannot be confused with the
  // three it may report.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(FileLock, ASecondProcessIsExcludedUntilRelease) {
  TempDir dir;
  fs::path path = dir / "store.lock";
  {
    auto held = FileLock::acquire(real_file_ops(), path);
    ASSERT_TRUE(held);
    // The child inherits the parent's descriptor through the fork but opens the file anew for its
    // own attempt, so it is shut out like an unrelated process.
    EXPECT_EQ(try_lock_in_child(path), 1);
  }
  // The lock ended with the block above without a call to release, so the destructor alone must
  // free it.
  EXPECT_EQ(try_lock_in_child(path), 0);
}

TEST(FileLock, RefusesALinkAndReportsFailures) {
  TempDir dir;
  put(dir / "real", "");
  fs::create_symlink(dir / "real", dir / "link");
  // The lock file is not looked up through a link, or two holders could believe they share a lock
  // while a changed link leads them to different files.
  EXPECT_EQ(FileLock::acquire(real_file_ops(), dir / "link").error().code, ELOOP);
  EXPECT_EQ(FileLock::try_acquire(real_file_ops(), dir / "missing" / "x").error().code, ENOENT);
  FaultyFileOps faulty;
  faulty.fail_call(FileOp::kFlock, 1, EIO);
  EXPECT_EQ(FileLock::try_acquire(faulty, dir / "real").error().code, EIO);
  // The file had been opened before the lock failed, so the one close shows that the descriptor is
  // not left behind.
  EXPECT_EQ(faulty.calls(FileOp::kClose), 1);
}

}  // namespace
