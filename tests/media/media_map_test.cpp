// The media map: key forms, address normalisation, fingerprints, reading through the
// cache, and saves that survive a crash at any step.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include "core/file_ops_crash.hpp"
#include "core/file_ops_faulty.hpp"
#include "core/file_ops_forwarding.hpp"
#include "media/media.hpp"
#include "media/messages.hpp"
#include "media_test_support.hpp"

namespace zdz::media {
namespace {

using testing::MediaFixture;
using testing::read_file;
using testing::write_file;

// Checks how map keys are built from addresses, how the saved map is read back through a cache,
// and that a save leaves either the old map or the new one. The key functions are tested on plain
// values. The other tests use the fixture and hand a copied MediaApp a file_ops wrapper that
// fails, shortens, kills or loses work at a chosen call, then read the result through the
// untouched app_. The wrappers are borrowed by raw pointer, so each has to outlive the saves made
// through it.
TEST(MediaKeys, NormalizeMediaUrl) {
  struct Case {
    std::string_view input;
    std::string_view expected;
  };
  const Case cases[] = {
      {"  \"https://cdn.example/a.mp4?x=1#t=2\"  ", "https://cdn.example/a.mp4"},
      {"http://cdn.example/a.mp4", "https://cdn.example/a.mp4"},
      {"HTTP://cdn.example/a.mp4", "HTTP://cdn.example/a.mp4"},
      {"https://cdn.example/a?b&amp;c=1", "https://cdn.example/a"},
      {"https://cdn.example/a&amp;b.mp4", "https://cdn.example/a&b.mp4"},
      {"x&amp;amp;y", "x&amp;y"},
      {"'\"'quoted'\"'", "quoted"},
      {"\xe3\x80\x80https://a/b\xc2\xa0", "https://a/b"},
      {"https://a/b#frag?q", "https://a/b"},
      {"https://a/b?q#frag", "https://a/b"},
      {"https://a/%20B.MP4", "https://a/%20B.MP4"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_media_url(c.input), c.expected) << c.input;
}

TEST(MediaKeys, KeyForms) {
  // The address is normalised before the prefix is added, so blanks, the query and the http scheme
  // do not lead to separate keys.
  EXPECT_EQ(url_key(" http://a/b.mp4?x "), "url::https://a/b.mp4");
  // An asset key is only trimmed and has its backslashes turned into slashes.
  EXPECT_EQ(asset_key("  shows\\one\\clip.mp4 "), "asset::shows/one/clip.mp4");
  EXPECT_EQ(verified_alias_key("Game Media/a.mp4", "https://a/b"),
            "verified-source-alias::Game Media/a.mp4::https://a/b");

  MediaMap map;
  // The raw address is stored with its blanks as one key and the normalised form as a second. An
  // asset key of blanks adds no third entry.
  add_media_aliases(map, " http://a/b.mp4 ", std::string_view("  "), "Game Media/b.mp4");
  EXPECT_EQ(map, (MediaMap{{" http://a/b.mp4 ", "Game Media/b.mp4"},
                           {"url::https://a/b.mp4", "Game Media/b.mp4"}}));
  add_media_aliases(map, "x", std::string_view("k\\1"), "Game Media/x.bin");
  EXPECT_EQ(map.at("asset::k/1"), "Game Media/x.bin");

  EXPECT_EQ(lookup_mapped_media(map, " http://a/b.mp4 ", std::nullopt), "Game Media/b.mp4");
  EXPECT_EQ(lookup_mapped_media(map, "https://a/b.mp4#t", std::nullopt), "Game Media/b.mp4");
  // With an unknown address the asset key decides, after the same trimming and slash change as on
  // storing. A blank asset key finds nothing.
  EXPECT_EQ(lookup_mapped_media(map, "nothing", std::string_view(" k\\1 ")), "Game Media/x.bin");
  EXPECT_EQ(lookup_mapped_media(map, "nothing", std::string_view(" ")), std::nullopt);

  // Forgetting goes by the value, not the key: both entries that lead to b.mp4 go, and the three
  // for x.bin stay.
  forget_media_path_entries(map, "Game Media/b.mp4");
  EXPECT_EQ(map, (MediaMap{{"x", "Game Media/x.bin"},
                           {"url::x", "Game Media/x.bin"},
                           {"asset::k/1", "Game Media/x.bin"}}));
}

class MediaMapTest : public MediaFixture {};

TEST_F(MediaMapTest, SetVerifiedEntriesDropsOnlyTheAliasesOfThatExactPath) {
  const fs::path file = root() / "Game Media" / "a.mp4";
  write_file(file, "clip");
  // The third key differs from the first by a single x after the path. A match on the path without
  // the following :: would wrongly drop it as well.
  MediaMap map{
      {"verified-source-alias::Game Media/a.mp4::https://one", "1:1"},
      {"verified-source-alias::Game Media/a.mp4::https://two", "1:2"},
      {"verified-source-alias::Game Media/a.mp4x::https://one", "1:3"},
      {"verified-file::Game Media/a.mp4", "old"},
  };
  set_verified_entries(app_.fs(), map, "Game Media/a.mp4", "https://src", file);
  EXPECT_FALSE(map.contains("verified-source-alias::Game Media/a.mp4::https://one"));
  EXPECT_FALSE(map.contains("verified-source-alias::Game Media/a.mp4::https://two"));
  EXPECT_TRUE(map.contains("verified-source-alias::Game Media/a.mp4x::https://one"));
  EXPECT_EQ(map.at("verified-source::Game Media/a.mp4"), "https://src");
  // Dereferencing is possible because the file exists and holds four bytes; an empty one would
  // have no fingerprint.
  EXPECT_EQ(map.at("verified-file::Game Media/a.mp4"), *file_fingerprint_key(app_.fs(), file));

  // Without a fingerprint the verified file record is left as it was.
  map["verified-file::Game Media/gone.mp4"] = "kept";
  set_verified_entries(app_.fs(), map, "Game Media/gone.mp4", "https://src", root() / "gone.mp4");
  EXPECT_EQ(map.at("verified-file::Game Media/gone.mp4"), "kept");
}

TEST_F(MediaMapTest, FileFingerprint) {
  const fs::path file = home_.path() / "clip.bin";
  write_file(file, "12345");
  // The first element is the access time and the second the modification time. The fingerprint is
  // the size, a colon and the modification time in nanoseconds: 1700000000 seconds and 123456789
  // nanoseconds give 1700000000123456789.
  struct timespec times[2] = {{0, 0}, {1700000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  EXPECT_EQ(file_fingerprint_key(app_.fs(), file), "5:1700000000123456789");

  // The epoch itself is a valid time, so zero must not be taken for an absent one.
  times[1] = {0, 0};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  EXPECT_EQ(file_fingerprint_key(app_.fs(), file), "5:0");

  // A time before the epoch yields no fingerprint rather than a negative number.
  times[1] = {-10, 0};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  EXPECT_EQ(file_fingerprint_key(app_.fs(), file), std::nullopt);

  const fs::path empty = home_.path() / "empty.bin";
  write_file(empty, "");
  // An empty file, a folder and a missing path all have no fingerprint.
  EXPECT_EQ(file_fingerprint_key(app_.fs(), empty), std::nullopt);
  EXPECT_EQ(file_fingerprint_key(app_.fs(), home_.path()), std::nullopt);
  EXPECT_EQ(file_fingerprint_key(app_.fs(), home_.path() / "missing"), std::nullopt);

  // A link is followed to its file.
  times[1] = {1700000000, 5};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  fs::create_symlink(file, home_.path() / "link.bin");
  // The nanoseconds are added as a number, so 5 fills the last of nine digits and is not simply
  // appended to the seconds.
  EXPECT_EQ(file_fingerprint_key(app_.fs(), home_.path() / "link.bin"), "5:1700000000000000005");
}

TEST_F(MediaMapTest, MalformedMapsReadAsEmpty) {
  struct Case {
    std::string_view text;
    std::optional<MediaMap> expected;  // none: reads as empty
  };
  // One value that is not a string, or any text after the closing brace, spoils the whole map; no
  // entries are rescued from it. A repeated key is accepted and the later value wins. Blanks and
  // line ends around the object are allowed.
  const Case cases[] = {
      {"[\"a\"]", std::nullopt},
      {"{\"a\": 1}", std::nullopt},
      {"{\"a\": \"x\"} trailing", std::nullopt},
      {"{\"a\": \"x\"", std::nullopt},
      {"", std::nullopt},
      {"\"text\"", std::nullopt},
      {"{\"a\": \"first\", \"a\": \"later\"}", MediaMap{{"a", "later"}}},
      {" \n\t{\"a\":\"x\",\n\"b\" : \"y\"}\n\n ", MediaMap{{"a", "x"}, {"b", "y"}}},
  };
  for (const Case& c : cases) {
    write_file(map_file(), c.text);
    // A fresh name for each case keeps the cache from answering for an older file.
    EXPECT_EQ(load_media_map(app_, root()), c.expected.value_or(MediaMap())) << c.text;
    fs::remove(map_file());
  }
}

TEST_F(MediaMapTest, LegacyMapIsReadOnlyByTheStandardBuildWithoutAMapFile) {
  // The legacy map lies in the media root itself, while the current one is kept under the local
  // data folder.
  write_file(root() / ".zideruduzu-media-map.json", R"({"legacy": "Game Media/a.mp4"})");
  EXPECT_EQ(load_media_map(app_, root()), (MediaMap{{"legacy", "Game Media/a.mp4"}}));

  MediaApp other = app_;
  // Another build identifier with the same root must not take over the standard build's legacy
  // entries.
  other.identifier = "com.zideruduzu.rehearsal";
  EXPECT_TRUE(load_media_map(other, root()).empty());

  // Once the map file exists the legacy map is no longer read.
  ASSERT_TRUE(save_media_map(app_, MediaMap{{"new", "Game Media/b.mp4"}}));
  EXPECT_EQ(load_media_map(app_, root()), (MediaMap{{"new", "Game Media/b.mp4"}}));
  EXPECT_TRUE(fs::exists(root() / ".zideruduzu-media-map.json"));

  // A local folder that cannot be found falls back to the legacy map too.
  MediaApp lost = app_;
  lost.local_data_dir = []() -> Result<fs::path> { return fail("no home"); };
  // The map file saved above still exists, but with its folder unknown it cannot be reached, so
  // the legacy entries answer again.
  EXPECT_EQ(load_media_map(lost, root()), (MediaMap{{"legacy", "Game Media/a.mp4"}}));
  // A save has no such fallback: it fails and appends the look-up's own text to its message.
  auto saved = save_media_map(lost, MediaMap());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "App local data folder is unavailable: no home");
}

TEST_F(MediaMapTest, SavedBytesAndTheCacheFollowEveryReplacement) {
  ASSERT_TRUE(save_media_map(app_, MediaMap()));
  EXPECT_EQ(read_file(map_file()), "{}");
  EXPECT_TRUE(load_media_map(app_, root()).empty());

  // The entries are given as b, a and written as a, b. The text is indented by two spaces and ends
  // without a line break.
  ASSERT_TRUE(save_media_map(app_, MediaMap{{"b", "2"}, {"a", "1"}}));
  EXPECT_EQ(read_file(map_file()), "{\n  \"a\": \"1\",\n  \"b\": \"2\"\n}");
  const MediaMapSnapshot first = media_map_for_app(app_, root());
  EXPECT_EQ(*first, (MediaMap{{"a", "1"}, {"b", "2"}}));
  // An unchanged file is answered from the cache.
  EXPECT_EQ(media_map_for_app(app_, root()).get(), first.get());

  // The same size and the same time, but a new file: parsed afresh.
  struct stat before {};
  // The old times are kept before the save and put back after it. "9" replaces "1", so size and
  // modification time both match the old file and something else has to tell the two apart.
  ASSERT_EQ(::stat(map_file().c_str(), &before), 0);
  ASSERT_TRUE(save_media_map(app_, MediaMap{{"a", "9"}, {"b", "2"}}));
  struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, map_file().c_str(), times, 0), 0);
  EXPECT_EQ(load_media_map(app_, root()), (MediaMap{{"a", "9"}, {"b", "2"}}));
  EXPECT_FALSE(fs::exists(map_file().parent_path() / ".zideruduzu-media-map.json.tmp"));

  // Text outside ASCII is written raw.
  ASSERT_TRUE(save_media_map(app_, MediaMap{{"caf\xc3\xa9", "Game Media/\"q\".mp4"}}));
  // Quotes are escaped as JSON requires, while the two bytes of the accented letter are written as
  // they are.
  EXPECT_EQ(read_file(map_file()), "{\n  \"caf\xc3\xa9\": \"Game Media/\\\"q\\\".mp4\"\n}");
  EXPECT_EQ(load_media_map(app_, root()), (MediaMap{{"caf\xc3\xa9", "Game Media/\"q\".mp4"}}));
}

TEST_F(MediaMapTest, AFailedSaveLeavesTheOldMapWhole) {
  const MediaMap old_map{{"old", "Game Media/old.mp4"}};
  const MediaMap new_map{{"new", "Game Media/new.mp4"}, {"url::new", "Game Media/new.mp4"}};
  ASSERT_TRUE(save_media_map(app_, old_map));
  const files::FileOp steps[] = {files::FileOp::kOpen, files::FileOp::kWrite, files::FileOp::kFsync,
                                 files::FileOp::kClose, files::FileOp::kRename};
  for (files::FileOp step : steps) {
    files::FaultyFileOps faulty;
    // Each round fails the first call of one operation, so the save is stopped once at each listed
    // step.
    faulty.fail_call(step, 1, EIO);
    MediaApp failing = app_;
    failing.file_ops = &faulty;
    auto saved = save_media_map(failing, new_map);
    ASSERT_FALSE(saved) << files::file_op_name(step);
    // The operating system's error reaches the caller with its number; EIO is 5.
    EXPECT_EQ(saved.error(), "Input/output error (os error 5)");
    // Read through app_, whose file operations are not the failing ones, so this shows what is
    // really on disk.
    EXPECT_EQ(load_media_map(app_, root()), old_map) << files::file_op_name(step);
    // A failed save also takes its temporary file away again.
    EXPECT_FALSE(fs::exists(map_file().parent_path() / ".zideruduzu-media-map.json.tmp"))
        << files::file_op_name(step);
  }
  // A short write is carried on, not taken for the whole file.
  files::FaultyFileOps shortening;
  shortening.short_write(1, 3);
  MediaApp slow = app_;
  slow.file_ops = &shortening;
  // A write may take fewer bytes than asked and still succeed, so the save has to go on with the
  // rest until all bytes are written.
  ASSERT_TRUE(save_media_map(slow, new_map));
  EXPECT_EQ(load_media_map(app_, root()), new_map);
}

// Kills its own process at the chosen call of the seam, as a power cut would stop it.
class KillingFileOps final : public files::ForwardingFileOps {
 public:
  // kill_at counts from 1 across all the overridden operations together. A number above the calls
  // a save makes means that it runs to its end.
  KillingFileOps(files::FileOps& inner, int kill_at) : ForwardingFileOps(inner), kill_at_(kill_at) {}
  // step() runs before the call is forwarded, here and in the other overrides, so a kill at call 3
  // leaves exactly two calls done.
  files::IoResult<int> open(const fs::path& p, int flags, mode_t mode) override {
    step();
    return ForwardingFileOps::open(p, flags, mode);
  }
  // Halving turns one write into many and so adds places to be killed: 8 bytes go out as 4, 2, 1
  // and 1. A single byte is passed whole, since half of it would be 0 and the writer would never
  // get on.
  files::IoResult<std::size_t> write(int fd, const void* data, std::size_t size) override {
    step();
    // Half the bytes at most, so a kill between writes leaves a half-written file.
    return ForwardingFileOps::write(fd, data, size > 1 ? size / 2 : size);
  }
  files::IoResult<void> fsync(int fd) override {
    step();
    return ForwardingFileOps::fsync(fd);
  }
  files::IoResult<void> close(int fd) override {
    step();
    return ForwardingFileOps::close(fd);
  }
  files::IoResult<void> rename(const fs::path& from, const fs::path& to) override {
    step();
    return ForwardingFileOps::rename(from, to);
  }
  files::IoResult<void> unlink(const fs::path& p) override {
    step();
    return ForwardingFileOps::unlink(p);
  }
  files::IoResult<void> mkdir(const fs::path& p, mode_t mode) override {
    step();
    return ForwardingFileOps::mkdir(p, mode);
  }

 private:
  // SIGKILL cannot be caught, so no destructor or clean-up code runs after it.
  void step() {
    if (++calls_ == kill_at_) ::kill(::getpid(), SIGKILL);
  }
  int kill_at_;
  int calls_ = 0;
};

TEST_F(MediaMapTest, ASaveKilledAtAnyStepLeavesTheOldOrTheNewMap) {
  MediaMap old_map;
  MediaMap new_map;
  // Two hundred entries make the text long enough for the halved writes to need several calls.
  for (int i = 0; i < 200; ++i) {
    old_map["https://old/" + std::to_string(i)] = "Game Media/old.mp4";
    new_map["https://new/" + std::to_string(i)] = "Game Media/new.mp4";
  }
  ASSERT_TRUE(save_media_map(app_, old_map));
  const std::string old_text = read_file(map_file());
  // The expected bytes come from the formatter, without saving the new map beforehand.
  const std::string new_text = media_map_text(new_map);

  bool finished = false;
  int killed = 0;
  // Each round kills one call later than the last, until a save completes. The limit of 500 ends
  // the loop if none ever does, and the check on finished below then fails.
  for (int kill_at = 1; !finished && kill_at < 500; ++kill_at) {
    const pid_t pid = ::fork();
    // The child leaves through _exit, so it neither returns into the test runner nor runs the
    // parent's exit handlers. Its status is 0 only when the save succeeded.
    if (pid == 0) {
      KillingFileOps killing(files::real_file_ops(), kill_at);
      MediaApp dying = app_;
      dying.file_ops = &killing;
      ::_exit(save_media_map(dying, new_map) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Ending by a signal means the kill was reached; a normal exit means kill_at lay beyond the
    // last call.
    if (WIFSIGNALED(status)) {
      ++killed;
    } else {
      ASSERT_TRUE(WIFEXITED(status));
      ASSERT_EQ(WEXITSTATUS(status), 0);
      finished = true;
    }
    // The raw bytes are checked first, because a damaged map reads as empty and would hide what
    // had happened to it.
    const std::string text = read_file(map_file());
    ASSERT_TRUE(text == old_text || text == new_text) << "killed at call " << kill_at;
    const MediaMap read_back = load_media_map(app_, root());
    ASSERT_TRUE(read_back == old_map || read_back == new_map) << "killed at call " << kill_at;
    // The next save starts from whatever survived, as the program's next run would.
    if (!finished) {
      // Puts the old map back for the next round. A killed save could not clean up, so this save
      // must also cope with a temporary file left behind.
      ASSERT_TRUE(save_media_map(app_, old_map));
    }
  }
  EXPECT_TRUE(finished);
  // Guards against a run in which hardly any calls pass through the wrapper and nothing is really
  // tested.
  EXPECT_GT(killed, 3);
  EXPECT_EQ(read_file(map_file()), new_text);
}

TEST_F(MediaMapTest, ASavedMapSurvivesAPowerCutAndAnUnfinishedOneLeavesTheOld) {
  auto crash = files::CrashFileOps::over(home_.path());
  ASSERT_TRUE(crash);
  MediaApp powered = app_;
  // The crash layer stays owned by the local result; powered only borrows it.
  powered.file_ops = crash->get();
  const MediaMap first{{"https://a/1", "Game Media/1.mp4"}};
  const MediaMap second{{"https://a/2", "Game Media/2.mp4"}};

  // The first save creates the state folder; folder, name and bytes must all last.
  ASSERT_TRUE(save_media_map(powered, first));
  ASSERT_TRUE((*crash)->crash());
  EXPECT_EQ(load_media_map(app_, root()), first);

  // This time the folder already exists, so the case covers replacing a map rather than creating
  // one.
  ASSERT_TRUE(save_media_map(powered, second));
  ASSERT_TRUE((*crash)->crash());
  EXPECT_EQ(load_media_map(app_, root()), second);

  // A save stopped at any step leaves the last saved map after the power cut.
  for (files::FileOp step : {files::FileOp::kWrite, files::FileOp::kFsync, files::FileOp::kRename}) {
    // The failing layer sits on top of the crash layer, so calls it lets through still reach the
    // layer that stages the power cut.
    files::FaultyFileOps faulty(**crash);
    faulty.fail_call(step, 1, EIO);
    MediaApp failing = app_;
    failing.file_ops = &faulty;
    ASSERT_FALSE(save_media_map(failing, first)) << files::file_op_name(step);
    ASSERT_TRUE((*crash)->crash());
    EXPECT_EQ(load_media_map(app_, root()), second) << files::file_op_name(step);
  }
  // Failing the folder sync after the rename: the old or the new map, never none.
  files::FaultyFileOps late(**crash);
  // The second sync comes after the rename, so the save reports failure although the new map may
  // already be in place. The caller cannot conclude from the error that the old map is still
  // there.
  late.fail_call(files::FileOp::kFsync, 2, EIO);
  MediaApp failing = app_;
  failing.file_ops = &late;
  ASSERT_FALSE(save_media_map(failing, first));
  ASSERT_TRUE((*crash)->crash());
  const MediaMap survived = load_media_map(app_, root());
  EXPECT_TRUE(survived == first || survived == second);
}

}  // namespace
}  // namespace zdz::media
