// Fingerprints of media files against Python's hashlib, the extension table and the
// records' JSON forms.

#include <cstdio>

#include "core/file_ops_faulty.hpp"
#include "music/messages.hpp"
#include "music/music_test_support.hpp"

namespace zdz::music {
namespace {

using testing::MusicFixture;
using testing::pattern_bytes;
using testing::write_file;

// What Python computes for the file: the full digest and the quick one.
std::pair<std::string, std::string> python_fingerprints(const fs::path& file) {
  // The quick digest covers the length as eight little-endian bytes, the first 65,536 bytes and,
  // for a longer file, the last 65,536. At 65,537 bytes the two blocks overlap in all but one byte
  // each, and the overlap is hashed twice. The path stands in single quotes, so it must not
  // contain one.
  const std::string command =
      "python3 -c 'import hashlib,sys\n"
      "d=open(sys.argv[1],\"rb\").read()\n"
      "q=len(d).to_bytes(8,\"little\")+d[:65536]+(d[-65536:] if len(d)>65536 else b\"\")\n"
      "print(hashlib.sha256(d).hexdigest(), hashlib.sha256(q).hexdigest())' '" +
      file.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return {};
  // A SHA-256 digest is 64 hex digits; the extra byte holds the terminator, and the %64s below
  // keeps to that bound.
  char full[65] = {}, quick[65] = {};
  const int read = std::fscanf(pipe, "%64s %64s", full, quick);
  ::pclose(pipe);
  // Without both digests the pair stays empty, which the caller's length check reports as a
  // missing answer from python3.
  if (read != 2) return {};
  return {full, quick};
}

using FingerprintTest = MusicFixture;

TEST_F(FingerprintTest, QuickAndFullFingerprintsAgreeWithHashlibAroundTheBlockEdges) {
  // The sizes sit on both sides of one and two blocks. At 65,536 the head is the whole file and
  // there is no tail; at 131,072 head and tail meet exactly; at 131,073 one byte in the middle is
  // left out of the quick digest.
  for (std::size_t size : {0u, 1u, 65'535u, 65'536u, 65'537u, 131'071u, 131'072u, 131'073u, 300'000u}) {
    const fs::path file = home_.path() / ("f" + std::to_string(size) + ".mp3");
    write_file(file, pattern_bytes(size));
    auto [full, quick] = python_fingerprints(file);
    ASSERT_EQ(quick.size(), 64u) << "python3 gave no answer";
    EXPECT_EQ(file_fingerprint(app_.fs(), file, FingerprintMode::kQuick), quick) << size;
    EXPECT_EQ(file_fingerprint(app_.fs(), file, FingerprintMode::kFull), full) << size;
  }
}

TEST_F(FingerprintTest, AFileThatCannotBeReadGivesTheSystemsText) {
  const fs::path absent = home_.path() / "absent.mp3";
  for (auto mode : {FingerprintMode::kQuick, FingerprintMode::kFull}) {
    auto print = file_fingerprint(app_.fs(), absent, mode);
    ASSERT_FALSE(print);
    EXPECT_EQ(print.error(), std::string(kFingerprintFailed) + "No such file or directory (os error 2)");
  }
  const fs::path file = home_.path() / "a.mp3";
  write_file(file, pattern_bytes(100'000));
  files::FaultyFileOps faulty;
  // The file is longer than one block, so the quick form has a tail to read after the head. An
  // error on the second read must surface, not yield a digest of half the data.
  faulty.fail_call(files::FileOp::kPread, 2, EIO);
  auto print = file_fingerprint(faulty, file, FingerprintMode::kQuick);
  ASSERT_FALSE(print);
  EXPECT_EQ(print.error(), std::string(kFingerprintFailed) + "Input/output error (os error 5)");
}

TEST(MediaExtensions, TheTableIsReadInAnyAsciiCase) {
  // The last suffix decides, so g.mp3.txt is no media file. A name that is nothing but .mp3 counts
  // as having no extension.
  struct Case {
    const char* name;
    bool media;
  } cases[] = {{"a.mp3", true},  {"a.MP3", true},      {"b.FlAc", true}, {"c.aiff", true},
               {"d.webm", true}, {"e.txt", false},     {"mp3", false},   {"f.", false},
               {".mp3", false},  {"g.mp3.txt", false}, {"h.mkv", false}, {"i.m3u", false}};
  for (const auto& c : cases) EXPECT_EQ(has_media_extension(c.name), c.media) << c.name;
  EXPECT_EQ(media_extensions().size(), 13u);
}

TEST(MusicRecords, MissingKeysReadEmptyAndWrongTypesAreRefused) {
  // Absent keys give empty text or zero, and the unknown key is ignored, so records with fewer or
  // more fields still load.
  auto track = Track::read_json(Json{{"library_id", "L"}, {"file_size", 5}, {"extra", true}});
  ASSERT_TRUE(track) << track.error();
  EXPECT_EQ(track->library_id, "L");
  EXPECT_EQ(track->file_size, 5u);
  EXPECT_EQ(track->fingerprint, "");
  EXPECT_EQ(track->modified_ms, 0u);
  // A negative size, a fraction, a number for text and a value that is no object are refused, not
  // converted.
  for (const Json& bad : {Json{{"file_size", -1}}, Json{{"file_size", 1.5}}, Json{{"title", 3}}, Json("x")})
    EXPECT_FALSE(Track::read_json(bad)) << bad.dump();

  auto library = Library::read_json(Json::object());
  ASSERT_TRUE(library);
  EXPECT_FALSE(library->online);
  EXPECT_TRUE(library->tracks.empty());
  // Written with every key, in the record's order.
  EXPECT_EQ(
      json::write_compact(library->to_json()),
      R"({"id":"","name":"","root":"","online":false,"tracks":[],"forgotten":[],"device":0,"mount_point":false})");
  EXPECT_EQ(
      json::write_compact(Track{}.to_json()),
      R"({"id":"","title":"","source":"","file_name":"","library_id":"","relative_path":"","file_size":0,)"
      R"("modified_ms":0,"fingerprint":"","local_path":"","availability":"","changed_ns":0,"inode":0})");
  // A path's bytes key, when given, wins over its readable text; it must be base64.
  EXPECT_EQ(
      Track::read_json(Json{{"relative_path", "x"}, {"relative_path_bytes", "Y2Fm6S5tcDM="}})->relative_path,
      "caf\xe9.mp3");
  // With no readable root beside it, the bytes key alone fills the field, and the lone E9 byte
  // survives.
  EXPECT_EQ(Library::read_json(Json{{"root_bytes", "L20vY2Fm6Q=="}})->root, "/m/caf\xe9");
  EXPECT_EQ(Track::read_json(Json{{"relative_path_bytes", "not base64!"}}).error(),
            "invalid value for `relative_path_bytes`: not base64");
}

TEST(TrackMatches, SizeThenFingerprintOrPath) {
  // A size of 0 in the given track means unknown and is passed over; any other must equal 10. Then
  // a fingerprint, if given, decides alone: "abc" matches despite another path, and "abd" fails
  // despite the right one. The path counts when the fingerprint is empty, and an empty path
  // matches nothing.
  Track registered;
  registered.file_size = 10;
  registered.fingerprint = "abc";
  registered.relative_path = "a/b.mp3";
  struct Case {
    std::uint64_t size;
    const char* fingerprint;
    const char* path;
    bool matches;
  } cases[] = {{0, "", "a/b.mp3", true},     {10, "abc", "other", true}, {11, "abc", "a/b.mp3", false},
               {0, "abd", "a/b.mp3", false}, {10, "", "other", false},   {0, "", "", false}};
  for (const auto& c : cases) {
    Track given;
    given.file_size = c.size;
    given.fingerprint = c.fingerprint;
    given.relative_path = c.path;
    EXPECT_EQ(track_matches(given, registered), c.matches) << c.size << " " << c.fingerprint << " " << c.path;
  }
}

}  // namespace
}  // namespace zdz::music
