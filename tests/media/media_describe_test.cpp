// Source descriptions: hashing with progress and remembering, answers from the cache,
// a changed file, cancels, and the reply's fields.

#include <gtest/gtest.h>

#include "media/cloud_messages.hpp"
#include "media/digest_cache.hpp"
#include "media/media_cloud.hpp"
#include "media/media_cloud_support.hpp"
#include "media/messages.hpp"

namespace zdz::media {
namespace {

using testing::read_file;

constexpr std::uint64_t kMiB = 1048576;
const std::string kAddress = "https://cdn.test/show/track.mp3";

class DescribeTest : public testing::MediaFixture {
 protected:
  // Cleared before and after each test, so that a digest remembered by one test cannot answer for
  // another.
  DescribeTest() { reset_digest_cache(states()); }
  ~DescribeTest() override { reset_digest_cache(states()); }

  // The bytes are kept so that a test can work out the expected digest itself.
  void add(std::string bytes) {
    bytes_ = std::move(bytes);
    testing::register_library_file(app_, root(), "Music/track.mp3", bytes_, kAddress);
  }
  fs::path file() const { return root() / "Music" / "track.mp3"; }
  fs::path cache() const { return local() / "media-state" / "digests-v1.jsonl"; }
  MediaBackupSourceRequest request() const {
    MediaBackupSourceRequest r;
    r.url = kAddress;
    r.request_id = "q";
    return r;
  }
  Result<MediaSourceDescription> describe(const MediaBackupSourceRequest& r) {
    return media_describe_source_work(app_, events_, r);
  }
  // An id that cannot be claimed ends the call before the file is touched. Otherwise the claim is
  // held for the whole run, and its flag is what a cancel reaches.
  Result<MediaSourceDescription> describe_cancellable(const MediaBackupSourceRequest& r,
                                                      const std::string& id) {
    auto claim = claim_cloud_transfer(app_, id);
    if (!claim) return fail(claim.error());
    return run_until_cancelled<MediaSourceDescription>(
        claim->flag(), [&](auto& arm) { return media_describe_source_work(app_, events_, r, arm); });
  }

  testing::RecordingEvents events_;
  std::string bytes_;
};

TEST_F(DescribeTest, ProgressComesPerMebibyteAndTheDigestIsRemembered) {
  struct Case {
    std::uint64_t size;
    std::size_t events;
  };
  // One event for each full mebibyte and one for a remainder: 1048577 bytes give 1048576 and then
  // 1048577. A size that divides evenly gets no extra closing event.
  for (const Case c : {Case{kMiB, 1}, Case{kMiB + 1, 2}, Case{3 * kMiB, 3}}) {
    reset_digest_cache(states());
    // The cache file goes too, so that it holds a single line when it is read below and cutting
    // off the last character leaves just that record.
    std::filesystem::remove(cache());
    events_.clear();
    add(std::string(c.size, 'm'));
    auto described = describe(request());
    ASSERT_TRUE(described) << described.error();
    EXPECT_EQ(
        described->to_json().dump(),
        Json({{"url", kAddress}, {"name", "track.mp3"}, {"size", c.size}, {"sha256", testing::sha(bytes_)}})
            .dump());
    const auto events = events_.payloads();
    ASSERT_EQ(events.size(), c.events) << c.size;
    EXPECT_EQ(
        events.back().dump(),
        Json({{"requestId", "q"}, {"phase", "checking"}, {"loaded", c.size}, {"total", c.size}}).dump());
    const std::string text = read_file(cache());
    auto line = parse_digest_line(text.substr(0, text.size() - 1));
    ASSERT_TRUE(line) << text;
    EXPECT_EQ(line->first.path, file().string());
    EXPECT_EQ(line->first.size, c.size);
    EXPECT_EQ(line->second, testing::sha(bytes_));
  }
}

TEST_F(DescribeTest, AnUnchangedFileIsAnsweredFromTheCacheWithoutBeingRead) {
  add(std::string(2 * kMiB, 'c'));
  ASSERT_TRUE(describe(request()));
  events_.clear();
  // Same size and time with other bytes: only the cache can still give the old digest.
  const std::string original = testing::sha(bytes_);
  {
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    testing::write_file(file(), std::string(2 * kMiB, 'd'));
    // Writing the file changed its time, so the old one is put back to the nanosecond. Size and
    // time then match the cached entry although the bytes differ.
    const struct timespec times[2] = {st.st_mtim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file().c_str(), times, 0), 0);
  }
  auto cached = describe(request());
  ASSERT_TRUE(cached) << cached.error();
  EXPECT_EQ(cached->sha256, original);
  // One event with the full size, where hashing 2 MiB would have sent two.
  ASSERT_EQ(events_.payloads().size(), 1u);
  EXPECT_EQ(events_.payloads()[0]["loaded"], 2 * kMiB);
}

TEST_F(DescribeTest, AFileChangedWhileHashedCachesNothing) {
  add(std::string(3 * kMiB, 'h'));
  // Changes the file's time after the first of three mebibytes, so the change falls in the middle
  // of the hash. The digest might mix two states, so it must reach neither the memory nor the
  // disk.
  events_.on_event([&](const Json& event) {
    if (event["loaded"] == kMiB) testing::touch(file(), 1'000'000);
  });
  auto described = describe(request());
  ASSERT_FALSE(described);
  EXPECT_EQ(described.error(), kMediaSourceChanged);
  EXPECT_FALSE(fs::exists(cache()));
  EXPECT_EQ(digest_cache_entries(states()), 0u);
}

TEST_F(DescribeTest, CancelsStopTheHashAndUnknownIdsDoNoWork) {
  add(std::string(4 * kMiB, 'k'));
  auto id = prepare_cloud_transfer(app_);
  ASSERT_TRUE(id);
  // The cancel comes from inside the progress call, at a known point: one event was sent, and the
  // other three mebibytes must not be reported.
  events_.on_event([&](const Json& event) {
    if (event["loaded"] == kMiB) {
      EXPECT_TRUE(cancel_cloud_transfer(app_, *id));
    }
  });
  auto described = describe_cancellable(request(), *id);
  ASSERT_FALSE(described);
  EXPECT_EQ(described.error(), kUploadCanceled);
  EXPECT_EQ(events_.payloads().size(), 1u);
  EXPECT_FALSE(fs::exists(cache()));

  events_.clear();
  // The id has the right form but was never prepared, and is answered just like a cancelled one.
  auto unknown = describe_cancellable(request(), "6f1c9d2e-0000-4000-8000-000000000000");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), kUploadCanceled);
  EXPECT_TRUE(events_.payloads().empty());
}

}  // namespace
}  // namespace zdz::media
