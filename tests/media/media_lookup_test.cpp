// The producer's file lookup (adopting a picked file) and the removal of one item.

#include <sys/stat.h>

#include "core/crypto.hpp"
#include "media/messages.hpp"
#include "media_test_support.hpp"

namespace zdz::media {
namespace {

using testing::MediaFixture;
using testing::read_file;
using testing::write_file;

// Runs the three commands that adopt, resolve and remove media against the fixture's media root,
// and compares the answer, the files on disk and the saved map. Requests come from reference(),
// source files from picked(), and adopted() folds every outcome of an adoption into one string
// that a table can compare. The rows of the first test share one root and run in order, so a file
// placed by an early row is still there for a later one. The last test does its work in a child
// process, because it poisons the index lock.
ino_t inode(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class Lookup : public MediaFixture {
 protected:
  // Writes the source under Downloads rather than under the media root, so a successful adoption
  // has to bring the bytes across.
  fs::path picked(const std::string& name, std::string_view bytes) {
    const fs::path path = home_.path() / "Downloads" / name;
    write_file(path, bytes);
    return path;
  }
  MediaPathRequest reference(std::optional<std::string> filename) {
    MediaPathRequest r;
    r.url = "show://round-1";
    r.filename = std::move(filename);
    return r;
  }
  // Three outcomes become one text: a failed Result gives "error: ", a reply with ok false gives
  // "reason: ", and success gives the path relative to the root. The last branch dereferences
  // path, so it relies on a reply with ok true carrying one.
  std::string adopted(const MediaPathRequest& r, const fs::path& file) {
    auto result = adopt_picked_media(app_, r, file, root());
    if (!result) return "error: " + result.error();
    if (!result->ok) return "reason: " + result->reason.value_or("");
    return fs::path(*result->path).lexically_relative(root()).string();
  }
};

TEST_F(Lookup, ChecksThePickedFileAndNamesItForTheReference) {
  const std::string digest = testing::sha("video");
  const std::string capital = testing::upper(digest);
  struct Case {
    const char* name;
    MediaPathRequest request;
    fs::path file;
    std::string answer;
  };
  // Builds a reference and lets the row alter one field before it is copied into the table.
  auto with = [&](std::optional<std::string> filename, auto change) {
    MediaPathRequest r = reference(std::move(filename));
    change(r);
    return r;
  };
  // The folder carries a video's extension, so its name alone gives no ground for refusal.
  fs::create_directories(home_.path() / "Downloads" / "folder.mp4");
  // Building the table already writes every picked file, before the first adoption runs. "video"
  // is 5 bytes, so a stated size of 4 is a mismatch, and digest.substr(1) leaves 63 of the 64
  // digits. The folder and stem come from the request but the extension from the picked file:
  // clip.mp4 with video.webm gives clip.webm, and README, having none, gives .bin.
  const std::vector<Case> cases = {
      {"empty file", reference("a.mp4"), picked("empty.mp4", ""), "reason: size_or_checksum_mismatch"},
      {"a folder", reference("a.mp4"), home_.path() / "Downloads" / "folder.mp4",
       "reason: size_or_checksum_mismatch"},
      {"other size", with("a.mp4", [](auto& r) { r.file_size_bytes = 4; }), picked("v1.mp4", "video"),
       "reason: size_or_checksum_mismatch"},
      {"63 digits", with("a.mp4", [&](auto& r) { r.checksum_sha256 = digest.substr(1); }),
       picked("v2.mp4", "video"), "reason: size_or_checksum_mismatch"},
      {"digest in capitals", with("capital.mp4", [&](auto& r) { r.checksum_sha256 = capital; }),
       picked("v3.mp4", "video"), "Game Media/capital.mp4"},
      {"picked extension", reference("clip.mp4"), picked("video.webm", "video"), "Game Media/clip.webm"},
      {"no file name", reference(std::nullopt), picked("video2.webm", "video"), "Game Media/media.webm"},
      {"no extension", reference("noext.mp4"), picked("README", "video"), "Game Media/noext.bin"},
      {"extension kept in case", reference("Round 1 intro.mp4"), picked("IMG_0042.MOV", "video"),
       "Game Media/Round 1 intro.MOV"},
      {"subfolder", with("s.mp4", [](auto& r) { r.subfolder = "Show Media/Extra"; }),
       picked("s.mp4", "video"), "Show Media/Extra/s.mp4"},
      {"subfolder with ..", with("t.mp4", [](auto& r) { r.subfolder = "../out"; }), picked("t.mp4", "video"),
       "error: The media subfolder is not valid."},
      {"name taken by another file", reference("clip.mp4"), picked("other.webm", "other"),
       "error: " + std::string(kNameTakenBeforeCopy)},
  };
  // Order matters here: the last row asks for clip.webm with the bytes "other" and is refused only
  // because the "picked extension" row has already put "video" there.
  for (const auto& c : cases) EXPECT_EQ(adopted(c.request, c.file), c.answer) << c.name;
  EXPECT_EQ(read_file(root() / "Game Media" / "clip.webm"), "video") << "the taken name keeps its file";
  EXPECT_EQ(read_file(home_.path() / "Downloads" / "other.webm"), "other") << "the picked file never changes";
  // Walks the whole root after accepted and refused adoptions alike, so a partial copy left by
  // either would show.
  for (const auto& entry : fs::recursive_directory_iterator(root())) {
    EXPECT_NE(entry.path().extension(), ".part") << entry.path();
  }
}

TEST_F(Lookup, RegistersTheReferenceAndAFileAlreadyInPlaceWithoutCopying) {
  const fs::path target = root() / "Game Media" / "clip.mp4";
  write_file(target, "in place");
  // A copy renamed over the target would bring a new inode number; the same number afterwards
  // shows that the file was not replaced.
  const ino_t before = inode(target);
  MediaPathRequest r = reference("clip.mp4");
  r.asset_key = "Round/clip";
  EXPECT_EQ(adopted(r, target), "Game Media/clip.mp4");
  EXPECT_EQ(inode(target), before);
  const MediaMap map = load_media_map(app_, root());
  // One adoption writes three kinds of entry: the address and the asset key both lead to the path,
  // while the verified-source entry leads from the path back to the address.
  EXPECT_EQ(map.at("show://round-1"), "Game Media/clip.mp4");
  EXPECT_EQ(map.at("asset::Round/clip"), "Game Media/clip.mp4");
  EXPECT_EQ(map.at("verified-source::Game Media/clip.mp4"), "show://round-1");
  // Must be an ASSERT, since back() on an empty list is undefined.
  ASSERT_FALSE(warnings_.cleared().empty());
  EXPECT_EQ(warnings_.cleared().back(), target);

  app_.grant_asset_file = [](const fs::path&) -> Result<void> { return {}; };
  auto resolved = resolve_media_request(app_, r);
  ASSERT_TRUE(resolved);
  // Compared in canonical form, because a home folder reached through a link would otherwise
  // differ in text from the resolved path.
  EXPECT_EQ(resolved->path, fs::canonical(target).string());
}

TEST_F(Lookup, RemoveForgetsTheItemAndItsFile) {
  MediaPathRequest blank;
  blank.url = "  ";
  // An address of blanks only counts as missing. It comes back as a reason inside a successful
  // Result, which is why the Result can be dereferenced directly.
  EXPECT_EQ(remove_media(app_, blank)->reason, "missing_url");

  MediaPathRequest unknown;
  unknown.url = "show://unknown";
  auto nothing = remove_media(app_, unknown);
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->ok);
  EXPECT_FALSE(fs::exists(map_file())) << "nothing to forget writes no map";

  write_file(root() / "Game Media" / "shared.mp4", "shared");
  // Two keys of different form share one file, and neither gone.mp4 nor keep.mp4 is ever written
  // to disk.
  ASSERT_TRUE(save_media_map(app_, {{"show://a", "Game Media/shared.mp4"},
                                    {"url::show://b", "Game Media/shared.mp4"},
                                    {"show://gone", "Game Media/gone.mp4"},
                                    {"show://keep", "Game Media/keep.mp4"}}));
  MediaPathRequest a;
  a.url = "show://a";
  auto removed = remove_media(app_, a);
  ASSERT_TRUE(removed);
  // A removal reports no path, so exists is null here rather than false.
  EXPECT_EQ(json::write_compact(removed->to_json()),
            R"({"ok":true,"reason":null,"path":null,"name":null,"count":null,"bytes":null,"exists":null})");
  EXPECT_FALSE(fs::exists(root() / "Game Media" / "shared.mp4"));

  // The file of this entry does not exist; the removal must still succeed and drop the entry.
  MediaPathRequest gone;
  gone.url = "show://gone";
  ASSERT_TRUE(remove_media(app_, gone));
  const MediaMap left{{"show://keep", "Game Media/keep.mp4"}};
  EXPECT_EQ(load_media_map(app_, root()), left);
}

}  // namespace
}  // namespace zdz::media

namespace zdz::media {
namespace {

// Each road that changes the map answers its own sentence for a poisoned index lock.
TEST_F(Lookup, APoisonedIndexLockHasEachRoadsSentence) {
  write_file(root() / "Game Media" / "clip.mp4", "clip");
  const fs::path outside = picked("clip.webm", "video");
  // The lock is poisoned inside the child, so tests that run later in this process do not meet it.
  const std::string answers = testing::run_in_child([&] {
    media_index_lock(app_).poison();
    auto text = [](const auto& result) { return result ? std::string("ok") : result.error(); };
    MediaPathRequest r = reference("clip.mp4");
    r.legacy_paths = std::vector<std::string>{"Game Media/clip.mp4"};
    MediaDownloadRequest asset;
    asset.url = "/sounds/none.wav";
    // The answers are joined as resolve, remove, adopt, transfer, download. C++ does not fix the
    // order in which the operands of + are evaluated, but the lock stays poisoned throughout, so
    // that order does not change the text.
    return text(resolve_media_request(app_, r)) + "|" + text(remove_media(app_, r)) + "|" +
           text(adopt_picked_media(app_, reference("new.mp4"), outside, root())) + "|" +
           text(local_media_transfer(app_, "0f8fad5b-d9cb-469f-a165-70867728950e", "a.bin", 0, 1, "x")) +
           "|" + text(download_media(app_, asset));
  });
  // Resolve, remove and download share one sentence, while adopt and transfer each have their own.
  EXPECT_EQ(answers, std::string(kMediaIndexLockIsUnavailable) + "|" +
                         std::string(kMediaIndexLockIsUnavailable) + "|" + std::string(kMediaIndexBusy) +
                         "|" + std::string(kMediaIndexLockUnavailable) + "|" +
                         std::string(kMediaIndexLockIsUnavailable));
}

}  // namespace
}  // namespace zdz::media
