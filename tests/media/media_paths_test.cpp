// The request and reply records and the path rules shared by the media commands.

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "media/media.hpp"
#include "media/messages.hpp"
#include "media_test_support.hpp"

namespace zdz::media {
namespace {

// Checks the path rules and the request and reply records that the media commands share. An
// address is first searched for a digest, an extension and a file name; the cache path and the
// target path are then built from those parts, each as a relative text and as an absolute path.
// The second half covers the JSON side: replies keep every member in a fixed order, and requests
// are read from an object or an array with exact error texts. Most cases are tables of literals,
// and only the reply tests need real files.
const std::string kHex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// The same digits in capitals, so a result equal to kHex shows that the digest was put into lower
// case.
const std::string kHexUpper = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
const std::string kOtherHex = "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff";

TEST(MediaPaths, UrlSha256Segment) {
  struct Case {
    std::string input;
    std::optional<std::string> expected;
  };
  // A match needs sha256, one segment in between, and then exactly 64 hex digits ended by a dot, a
  // slash or the end of the text; 63 or 65 digits do not count. With two digests the first wins.
  // The query and fragment are not searched, and sha256 itself must be in lower case.
  const Case cases[] = {
      {"https://cdn/media/sha256/ab/" + kHex + ".mp4", kHex},
      {"https://cdn/media/sha256/ab/" + kHexUpper + ".mp4?sig=1/2", kHex},
      {"https://cdn/sha256/ab/" + kHex, kHex},
      {"https://cdn/sha256/ab/" + kHex + "/more.mp4", kHex},
      {"https://cdn/sha256/ab/" + kHex + ".mp4#/sha256/x/" + kOtherHex, kHex},
      {"https://cdn/sha256/ab/" + kHex + "/sha256/cd/" + kOtherHex, kHex},
      {"https://cdn/sha256/" + kHex + ".mp4", std::nullopt},
      {"https://cdn/sha256/ab/" + kHex.substr(1) + ".mp4", std::nullopt},
      {"https://cdn/sha256/ab/" + kHex + "0.mp4", std::nullopt},
      {"https://cdn/a.mp4?x=/sha256/ab/" + kHex + ".mp4", std::nullopt},
      {"https://cdn/SHA256/ab/" + kHex + ".mp4", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(url_sha256_segment(c.input), c.expected) << c.input;
}

TEST(MediaPaths, MediaUrlExtension) {
  struct Case {
    std::string_view input;
    std::string_view expected;
  };
  // The extension comes from the last path component and keeps its case. It is cut to eight
  // characters, not bytes: nine accented letters give eight, which is 16 bytes. A leading dot or a
  // trailing one gives no extension and so "bin". A bare host counts as a component too, which
  // makes example.com give "com".
  const Case cases[] = {
      {"https://a/b.mp4", "mp4"},
      {"https://a/b", "bin"},
      {"https://a/b.abcdefghij", "abcdefgh"},
      {"https://example.com", "com"},
      {"https://a/b.MP4?x.yz", "MP4"},
      {"https://a/b.mp4#frag.x", "mp4"},
      {"https://a/.hidden", "bin"},
      {"https://a/b.", "bin"},
      {"https://a/b.tar.gz", "gz"},
      {"https://a/b.mp4/", "mp4"},
      {"https://a/b.mp4/.", "mp4"},
      {"https://a/b.mp4/..", "bin"},
      {"C:\\shows\\clip.wav", "wav"},
      {"  \"http://a/b.ogg\" ", "ogg"},
      {"https://a/b.\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9",
       "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"},
      {"", "bin"},
  };
  for (const Case& c : cases) EXPECT_EQ(media_url_extension(c.input), c.expected) << c.input;
}

TEST(MediaPaths, MediaFileNameFromUrl) {
  struct Case {
    std::string_view address;
    std::optional<std::string_view> file_name;
    std::string_view expected;
  };
  // A given name wins over the address unless it is blank, and it borrows the address's extension
  // only when it has none: "My: Clip" with x.mp4 gives "My Clip.mp4". The name ".mp4" has no
  // extension in this sense and becomes .mp4.webm, while "name." is left alone. The query is cut
  // from the address, but a fragment stays part of the name. Slashes inside a given name turn into
  // blanks, so it cannot add folders.
  const Case cases[] = {
      {"https://a/clip.mp4?x=1", std::nullopt, "clip.mp4"},
      {"https://a/clip.mp4#t=1", std::nullopt, "clip.mp4#t=1"},
      {"https://a/clip", std::nullopt, "clip.bin"},
      {"https://a/clip?name=x.mp4", std::nullopt, "clip.bin"},
      {"https://a/", std::nullopt, "media.bin"},
      {"", std::nullopt, "media.bin"},
      {"https://a/x.mp4", "  My: Clip ", "My Clip.mp4"},
      {"https://a/x.mp4", "   ", "x.mp4"},
      {"https://a/x", "name.", "name."},
      {"https://a/x.webm", ".mp4", ".mp4.webm"},
      {"https://a/x.webm", "a/b\\c.ogg", "a b c.ogg"},
      {"https://a/..", std::nullopt, "media.bin"},
      {"https://a/x.mp3", "..", "media.bin"},
      {"https://a/what%3F.mp3", std::nullopt, "what%3F.mp3"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(media_file_name_from_url(c.address, c.file_name), c.expected)
        << c.address << " / " << c.file_name.value_or("(none)");
  }
}

TEST(MediaPaths, CloudMediaCachePath) {
  const fs::path base = "/media/root";
  // Digest and extension are put into lower case, so one file does not get two cache paths. The
  // folder is the first two digits of the digest, 01, and not the ab that stands in the address.
  auto carried = cloud_media_cache_path(base, "https://cdn/sha256/ab/" + kHexUpper + ".MP4?x", std::nullopt);
  ASSERT_TRUE(carried);
  EXPECT_EQ(carried->relative, "Cloud Media/01/" + kHex + ".mp4");
  EXPECT_EQ(carried->absolute, base / "Cloud Media" / "01" / (kHex + ".mp4"));

  // A digest passed in takes precedence over the one in the address, and the folder follows it: ff
  // instead of 01.
  auto expected = cloud_media_cache_path(base, "https://cdn/sha256/ab/" + kHex + ".webm", kOtherHex);
  ASSERT_TRUE(expected);
  EXPECT_EQ(expected->relative, "Cloud Media/ff/" + kOtherHex + ".webm");

  // Neither digest nor extension: the SHA-256 of the normalised address, ".bin".
  auto hashed = cloud_media_cache_path(fs::path(), " http://cdn.example/clip?sig=1 ", std::nullopt);
  ASSERT_TRUE(hashed);
  EXPECT_EQ(hashed->relative,
            "Cloud Media/ca/ca8b9c152b1c8bcee8132eecddc528bc9af87fd94cd42314ac2356805594acf5.bin");
  // Joining to an empty base adds nothing, so the absolute path equals the relative one.
  EXPECT_EQ(hashed->absolute, fs::path(hashed->relative));

  // A digest that is given but malformed is refused, even when it is empty; it does not fall back
  // to the hash of the address. An extension with a hyphen or a letter outside ASCII is refused
  // too, since it would become part of the cache path.
  for (const auto& [address, digest] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {"https://cdn/a.mp4", "abc"},
           {"https://cdn/a.mp4", kHex + "0"},
           {"https://cdn/a.mp4", ""},
           {"https://cdn/a.m-4", std::nullopt},
           {"https://cdn/a.\xc3\xa9", std::nullopt},
       }) {
    auto refused = cloud_media_cache_path(base, address,
                                          digest ? std::optional<std::string_view>(*digest) : std::nullopt);
    ASSERT_FALSE(refused) << address;
    EXPECT_EQ(refused.error(), kInvalidCloudMediaIdentity);
  }
}

TEST(MediaPaths, MediaTargetPath) {
  const fs::path base = "/media/root";
  // Without a subfolder the file goes to Game Media, and a subfolder of blanks counts as none.
  auto plain = media_target_path(base, std::nullopt, std::nullopt, "https://a/clip.mp4");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->relative, "Game Media/clip.mp4");
  EXPECT_EQ(plain->absolute, base / "Game Media" / "clip.mp4");

  auto blank = media_target_path(base, std::string_view("  "), std::nullopt, "https://a/clip.mp4");
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->relative, "Game Media/clip.mp4");

  // The backslash splits the subfolder into two real folders, and the name "intro" takes its
  // extension from the address.
  auto named =
      media_target_path(base, std::string_view("Shows\\One"), std::string_view("intro"), "https://a/x.webm");
  ASSERT_TRUE(named);
  EXPECT_EQ(named->relative, "Shows/One/intro.webm");
  EXPECT_EQ(named->absolute, base / "Shows" / "One" / "intro.webm");

  // The last entry turns into ".." only once it is trimmed. It is refused, unlike plain blanks,
  // which stand for no subfolder.
  for (std::string_view bad : {"../x", "C:\\x", "/etc", " .. "}) {
    auto refused = media_target_path(base, bad, std::nullopt, "https://a/clip.mp4");
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error(), kInvalidMediaSubfolder);
  }
}

class MediaPathResultTest : public testing::MediaFixture {};

TEST_F(MediaPathResultTest, SevenMembersInOrderWithNullsKept) {
  // A failure states exists as false, while a success without a path leaves it null. Members
  // without a value are written as null and not left out, so a reader always finds all seven.
  EXPECT_EQ(
      json::write_compact(media_path_failure("missing_url").to_json()),
      R"({"ok":false,"reason":"missing_url","path":null,"name":null,"count":null,"bytes":null,"exists":false})");
  EXPECT_EQ(json::write_compact(media_path_result(app_.fs(), std::nullopt).to_json()),
            R"({"ok":true,"reason":null,"path":null,"name":null,"count":null,"bytes":null,"exists":null})");

  const fs::path file = home_.path() / "clip.mp4";
  testing::write_file(file, "12345");
  MediaPathResult counted = media_path_result(app_.fs(), file);
  // The count is not filled in from the file; the caller sets it afterwards.
  counted.count = 3;
  EXPECT_EQ(json::write_compact(counted.to_json()),
            R"({"ok":true,"reason":null,"path":")" + file.string() +
                R"(","name":"clip.mp4","count":3,"bytes":5,"exists":true})");

  // A folder exists but reports no size, so a missing bytes value does not mean a missing file.
  const MediaPathResult folder = media_path_result(app_.fs(), home_.path());
  EXPECT_EQ(folder.name, home_.path().filename().string());
  EXPECT_EQ(folder.bytes, std::nullopt);
  EXPECT_EQ(folder.exists, true);

  // std::filesystem gives an empty filename for a path that ends in a slash, so the name has to
  // come from the component before it.
  const MediaPathResult trailing = media_path_result(app_.fs(), home_.path().string() + "/");
  EXPECT_EQ(trailing.name, home_.path().filename().string());

  // A missing file still gets its name, because the name is taken from the path and not from the
  // disk.
  const MediaPathResult missing = media_path_result(app_.fs(), home_.path() / "gone.mp4");
  EXPECT_EQ(missing.name, "gone.mp4");
  EXPECT_EQ(missing.exists, false);
  EXPECT_EQ(missing.bytes, std::nullopt);

  // A link is followed: it exists when its file does, with that file's size.
  fs::create_symlink(file, home_.path() / "link.mp4");
  EXPECT_EQ(media_path_result(app_.fs(), home_.path() / "link.mp4").bytes, 5u);

  // A file name may hold bytes that are not UTF-8, but the JSON text may not. The byte 0xff is
  // replaced by U+FFFD, written as ef bf bd, in both the name and the path.
  const MediaPathResult odd = media_path_result(app_.fs(), home_.path() / "bad\xff.mp4");
  EXPECT_EQ(odd.name, "bad\xef\xbf\xbd.mp4");
  EXPECT_EQ(odd.path, home_.path().string() + "/bad\xef\xbf\xbd.mp4");
  // The root folder has no last component, so its name stays empty rather than becoming "/".
  EXPECT_EQ(media_path_result(app_.fs(), fs::path("/")).name, std::nullopt);
}

TEST(MediaPathRequestReading, ObjectArrayNullsAndWrongTypes) {
  // The size is the largest 64-bit unsigned value, 2^64 - 1. A double could not hold it exactly,
  // so reading numbers through one would fail here. Unknown keys are skipped, whatever they
  // contain.
  auto full = MediaPathRequest::read_json(Json::parse(R"({
    "subfolder": "Game Media", "url": "https://a/b.mp4", "filename": "b.mp4", "assetKey": "k",
    "fileSizeBytes": 18446744073709551615, "checksumSha256": "ab", "legacyPaths": ["x", "y"],
    "somethingElse": {"ignored": true}})"));
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->subfolder, "Game Media");
  EXPECT_EQ(full->url, "https://a/b.mp4");
  EXPECT_EQ(full->filename, "b.mp4");
  EXPECT_EQ(full->asset_key, "k");
  EXPECT_EQ(full->file_size_bytes, 18446744073709551615ull);
  EXPECT_EQ(full->checksum_sha256, "ab");
  EXPECT_EQ(full->legacy_paths, (std::vector<std::string>{"x", "y"}));

  auto nulls = MediaPathRequest::read_json(
      Json::parse(R"({"url": null, "fileSizeBytes": null, "legacyPaths": null})"));
  ASSERT_TRUE(nulls);
  // An explicit null reads the same as a key that is not there.
  EXPECT_FALSE(nulls->url || nulls->file_size_bytes || nulls->legacy_paths);

  // An array is read by position, in the order of the record's fields: the second is url and the
  // fifth fileSizeBytes. Fields beyond the end of a short array stay unset.
  auto array = MediaPathRequest::read_json(Json::parse(R"([null, "https://a/b.mp4", null, null, 7])"));
  ASSERT_TRUE(array);
  EXPECT_EQ(array->url, "https://a/b.mp4");
  EXPECT_EQ(array->file_size_bytes, 7u);

  struct Bad {
    std::string_view text;
    std::string_view error;
  };
  // The message tells a wrong type from a wrong value: 1.5 is not an integer at all, while -1 is
  // one but out of range for u64. A number in quotes is not converted. Inside a list the offending
  // element is reported, not the list.
  const Bad bad[] = {
      {R"({"fileSizeBytes": 1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"fileSizeBytes": -1})", "invalid value: integer `-1`, expected u64"},
      {R"({"fileSizeBytes": "5"})", "invalid type: string \"5\", expected u64"},
      {R"({"url": 5})", "invalid type: integer `5`, expected a string"},
      {R"({"legacyPaths": "x"})", "invalid type: string \"x\", expected a sequence"},
      {R"({"legacyPaths": ["x", 1]})", "invalid type: integer `1`, expected a string"},
      {R"("x")", "invalid type: string \"x\", expected struct MediaPathRequest"},
      {R"(true)", "invalid type: boolean `true`, expected struct MediaPathRequest"},
  };
  for (const Bad& b : bad) {
    auto read = MediaPathRequest::read_json(Json::parse(b.text));
    ASSERT_FALSE(read) << b.text;
    EXPECT_EQ(read.error(), b.error);
  }

  // Read from the text, a key given twice is refused, and an array longer than the
  // record is too.
  auto twice = json::read_record<MediaPathRequest>(R"({"url":"https://a/1.mp4","url":"https://a/2.mp4"})");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), "duplicate field `url`");
  auto longer = json::read_record<MediaPathRequest>(R"([null,null,null,null,null,null,null,"x"])");
  ASSERT_FALSE(longer);
  // The record has seven fields, so the eighth element is one too many even though the first seven
  // are null.
  EXPECT_EQ(longer.error(), "invalid length 8, expected fewer elements in array");
}

TEST(MediaBundledAssets, LookedUpThroughTheApplication) {
  MediaApp app;
  // An application without a look-up function set answers that there is no such asset, so callers
  // need not check for one first.
  EXPECT_EQ(read_bundled_asset(app, "sounds/bell.wav"), std::nullopt);
  // Knows a single path and answers none for others, so both outcomes of a look-up can be seen
  // below.
  app.bundled_assets = [](std::string_view path) -> std::optional<BundledAsset> {
    if (path != "sounds/bell.wav") return std::nullopt;
    return BundledAsset{"RIFF", "audio/wav"};
  };
  auto found = read_bundled_asset(app, "sounds/bell.wav");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->bytes, "RIFF");
  EXPECT_EQ(found->mime_type, "audio/wav");
  EXPECT_EQ(read_bundled_asset(app, "missing.wav"), std::nullopt);
}

}  // namespace
}  // namespace zdz::media
