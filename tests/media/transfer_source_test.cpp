// The source reader of descriptions and uploads: its refusals at opening, fixed chunks
// hashed on the way, and the final check against the file as it was opened.

#include "media/transfer_source.hpp"
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "media/cloud_messages.hpp"
#include "media/media_test_support.hpp"

namespace zdz::media {
namespace {

using testing::write_file;

// The home_ folder and app_ come from MediaFixture, so files written by these helpers and the
// sources opened on them share one test home.
class TransferSourceTest : public testing::MediaFixture {
 protected:
  fs::path file(const std::string& name, const std::string& bytes) {
    const fs::path path = home_.path() / name;
    write_file(path, bytes);
    return path;
  }
  // Reads to the end; the chunk sizes, or the first error.
  Result<std::vector<std::size_t>> drain(TransferSource& source) {
    // Counting starts where the source stands: a chunk read before the call is missing from the
    // sizes. An error drops the sizes gathered so far, and an empty optional is the regular end.
    std::vector<std::size_t> sizes;
    for (;;) {
      auto chunk = read_source_chunk(app_, source);
      if (!chunk) return fail(chunk.error());
      if (!*chunk) return sizes;
      sizes.push_back((*chunk)->size());
    }
  }
};

// ASSERT_EQ leaves only this helper when it fails, so the calling test runs on with the failure
// recorded. Access and modification time are both set, with no nanoseconds, and negative seconds
// give a time before 1970.
void set_mtime(const fs::path& path, long seconds) {
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST_F(TransferSourceTest, ReadsFixedChunksAndEndsWithTheCheckedDigest) {
  // 524293 bytes: two full chunks of 262144 and a last one of 5, so the short final chunk is
  // covered too.
  const std::string bytes(2 * 262144 + 5, 'q');
  const fs::path path = file("clip.mp4", bytes);
  // No expectation, the digest as testing::sha writes it, and its upper-case form all pass, so
  // letter case does not matter in the comparison.
  for (const auto& expected : {std::optional<std::string>(), std::optional<std::string>(testing::sha(bytes)),
                               std::optional<std::string>(testing::upper(testing::sha(bytes)))}) {
    auto source = open_transfer_source(app_, path, expected);
    ASSERT_TRUE(source) << source.error();
    EXPECT_EQ(source->size, bytes.size());
    auto sizes = drain(*source);
    ASSERT_TRUE(sizes) << sizes.error();
    EXPECT_EQ(*sizes, (std::vector<std::size_t>{262144, 262144, 5}));
    EXPECT_EQ(source->final_sha256, testing::sha(bytes));
  }
  // Another digest, or one of another length, is a changed source.
  for (const std::string& wrong : {testing::sha("other"), testing::sha(bytes).substr(1)}) {
    // Opening succeeds even with a wrong digest, because the digest is known only once the last
    // byte is read. The refusal therefore comes out of drain().
    auto source = open_transfer_source(app_, path, wrong);
    ASSERT_TRUE(source);
    auto sizes = drain(*source);
    ASSERT_FALSE(sizes);
    EXPECT_EQ(sizes.error(), kMediaSourceChanged);
    // A failed check leaves no digest behind, so a set final_sha256 means that the check passed.
    EXPECT_FALSE(source->final_sha256);
  }
}

TEST_F(TransferSourceTest, FoldersLinksEmptyAndMissingFilesAreRefusedAtOpening) {
  const fs::path real = file("real.mp4", "data");
  fs::create_directories(home_.path() / "folder");
  fs::create_symlink(real, home_.path() / "link.mp4");
  file("empty.mp4", "");
  // link.mp4 leads to a file with content, so it is the link itself that is refused. All three
  // share one error, unlike a missing file, whose system error comes through as text.
  for (const char* name : {"folder", "link.mp4", "empty.mp4"}) {
    auto source = open_transfer_source(app_, home_.path() / name, std::nullopt);
    ASSERT_FALSE(source) << name;
    EXPECT_EQ(source.error(), kAssignedMediaEmpty) << name;
  }
  auto missing = open_transfer_source(app_, home_.path() / "missing.mp4", std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

TEST_F(TransferSourceTest, AFileChangedOrCutShortWhileReadIsCaught) {
  const std::string bytes(3 * 262144, 'z');
  {
    const fs::path path = file("touched.mp4", bytes);
    auto source = open_transfer_source(app_, path, std::nullopt);
    ASSERT_TRUE(source);
    // One chunk is taken first so that the change falls between opening and the end. The size
    // stays the same, which leaves the modification time as the only sign of it.
    ASSERT_TRUE(read_source_chunk(app_, *source));
    set_mtime(path, 1'000'000);
    auto sizes = drain(*source);
    ASSERT_FALSE(sizes);
    EXPECT_EQ(sizes.error(), kMediaSourceChanged);
  }
  {
    const fs::path path = file("cut.mp4", bytes);
    auto source = open_transfer_source(app_, path, std::nullopt);
    ASSERT_TRUE(source);
    ASSERT_TRUE(read_source_chunk(app_, *source));
    // 262154 bytes remain of the 786432 seen at opening. After the first chunk only 10 more can be
    // read, and the early end is reported as such, not as a changed source.
    ASSERT_EQ(::truncate(path.c_str(), 262144 + 10), 0);
    auto sizes = drain(*source);
    ASSERT_FALSE(sizes);
    EXPECT_EQ(sizes.error(), kEarlyEof);
  }
  {
    // A time before 1970 is no recorded time: the final check cannot pass.
    const fs::path path = file("old.mp4", "old");
    set_mtime(path, -100);
    auto source = open_transfer_source(app_, path, std::nullopt);
    ASSERT_TRUE(source);
    // Opening accepts the file and merely leaves the time empty. Reading it through then fails
    // although nothing touched it, as there is no time to compare with.
    EXPECT_FALSE(source->modified_ns);
    auto sizes = drain(*source);
    ASSERT_FALSE(sizes);
    EXPECT_EQ(sizes.error(), kMediaSourceChanged);
  }
}

TEST(TransferProgress, ComesAtEveryMebibyteAndAtTheEnd) {
  struct Case {
    std::uint64_t total;
    std::size_t events;
  };
  // With 262144 * 5 bytes the points are 1048576 and the end at 1310720, so two events. With 3 *
  // 1048576 the third full mebibyte is also the end and counts once, which gives three and not
  // four.
  for (const Case c :
       {Case{1048576, 1}, Case{1048577, 2}, Case{3 * 1048576, 3}, Case{10, 1}, Case{262144 * 5, 2}}) {
    std::size_t events = 0;
    for (std::uint64_t loaded = 0; loaded < c.total;) {
      // The last step is cut to what is left, so loaded lands exactly on the total: 10 bytes take
      // one step of 10. Without the cut it would pass the total and the end point would be missed.
      loaded += std::min<std::uint64_t>(kSourceChunkBytes, c.total - loaded);
      if (is_progress_point(loaded, c.total)) ++events;
    }
    EXPECT_EQ(events, c.events) << c.total;
  }
}

}  // namespace
}  // namespace zdz::media
