// The game media folder scan, adoption, and the import of a local file by its path.

#include "media/game_media.hpp"
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "core/crypto.hpp"
#include "core/file_ops_faulty.hpp"
#include "media/media_test_support.hpp"
#include "support/files.hpp"

namespace zdz::media {
namespace {

using test_support::names_in;
using testing::read_file;
using testing::write_file;

class GameMedia : public testing::MediaFixture {
 protected:
  // The request must read without error, so every refusal the tests expect comes from the scan
  // itself and not from the JSON reader.
  Result<Json> scan(const Json& slots) {
    auto request = GameMediaScanRequest::read_json(json::Source(Json{{"slots", slots}}));
    EXPECT_TRUE(request) << request.error();
    return scan_game_media_folders(app_, *request);
  }
  static Json slot(const std::string& name, const std::string& kind, Json folders,
                   Json extra = Json::object()) {
    // Keys in extra are written last and replace a base key of the same name.
    Json out = {{"module", "quiz"}, {"slot", name}, {"kind", kind}, {"folders", std::move(folders)}};
    for (auto& [key, value] : extra.items()) out[key] = value;
    return out;
  }
  // Keeps the order of the reply, so comparing the result checks the sorting as well as the
  // selection.
  static std::vector<std::string> paths(const Json& reply) {
    std::vector<std::string> out;
    for (const auto& file : reply["files"]) out.push_back(file["relativePath"]);
    return out;
  }
};

TEST_F(GameMedia, ScanFiltersSortsAndDescribesFiles) {
  // Only the first two files fit the name filter "intro" of the first slot. Of the rest in Game,
  // the later unfiltered scan adds intro1.mp4 alone: the text file, the two dot files, the file
  // without an extension and the one in Sub stay out of both.
  write_file(root() / "Game/Intro.MP4", "intro");
  write_file(root() / "Game/intro.mov", "mov");
  write_file(root() / "Game/intro1.mp4", "x");
  write_file(root() / "Game/intro.mp4.txt", "x");
  write_file(root() / "Game/.DS_Store", "x");
  write_file(root() / "Game/._clip.mp4", "x");
  write_file(root() / "Game/noext", "x");
  write_file(root() / "Game/Sub/deep.mp4", "x");
  write_file(root() / "top.mp3", "top");

  // The filter compares the name without its extension and ignores case, so "intro" takes
  // Intro.MP4. A folder that does not exist is passed over without an error, and the empty folder
  // name stands for the media root.
  auto reply =
      scan(Json::array({slot("intro_video", "video", {"Game", "Missing Folder"}, {{"filenames", {"intro"}}}),
                        slot("track:", "sound", {""})}));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(paths(*reply), (std::vector<std::string>{"Game/Intro.MP4", "Game/intro.mov", "top.mp3"}));
  const Json& first = (*reply)["files"][0];
  EXPECT_EQ(first["module"], "quiz");
  EXPECT_EQ(first["slot"], "intro_video");
  EXPECT_EQ(first["fileName"], "Intro.MP4");
  EXPECT_EQ(first["bytes"], 5);
  EXPECT_EQ(first["sha256"], testing::sha("intro"));
  // The address is built from a digest over the path, with a backslash as separator, and the
  // digest of the content. The same file thus keeps its address from scan to scan, while a move or
  // a change of content gives a new one.
  EXPECT_EQ(first["url"], "corva-local://folder/" + testing::sha("Game\\Intro.MP4:" + testing::sha("intro")) +
                              "/Intro.MP4");

  // The unfiltered folder takes every video file; a file reached twice stays with the first slot.
  auto unfiltered = scan(Json::array(
      {slot("video_1", "video", {"Game"}, {{"filenames", {"intro"}}, {"unfilteredFolders", {"Game"}}}),
       slot("video_2", "video", {"Game"})}));
  ASSERT_TRUE(unfiltered) << unfiltered.error();
  EXPECT_EQ(paths(*unfiltered),
            (std::vector<std::string>{"Game/Intro.MP4", "Game/intro.mov", "Game/intro1.mp4"}));
  // The second slot reaches the same three files, but they are neither listed twice nor handed
  // over to it.
  for (const auto& file : (*unfiltered)["files"]) EXPECT_EQ(file["slot"], "video_1");

  auto none = scan(Json::array({slot("end", "image", {"Nowhere"})}));
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, Json::parse(R"({"ok":true,"files":[]})"));
}

TEST_F(GameMedia, ScanRefusals) {
  write_file(root() / "Two  Spaces/a.mp4", "x");
  write_file(root() / "Bad/a  b.mp4", "x");
  // The two escaped bytes are a no-break space in UTF-8, which is not accepted as an ordinary
  // space. The literal is split because the letter b is a hex digit and would otherwise be read as
  // part of the escape.
  write_file(root() /
                 "Bad2/a\xc2\xa0"
                 "b.mp4",
             "x");
  // The name uses ordinary letters throughout and still gets the rename message, so its length of
  // 125 characters is what fails.
  write_file(root() / "Bad3" / (std::string(121, 'n') + ".mp4"), "x");
  write_file(root() / "Empty/e.mp4", "");
  write_file(root() / "file.mp4", "x");
  test_support::TempDir outside;
  // The link lies within the media root but leads out of it, so the path looks harmless until it
  // is resolved.
  fs::create_directory_symlink(outside.path(), root() / "Linked");
  struct Case {
    Json slots;
    std::string error;
  };
  // The first two slots list no folders, so the slot name is checked even when there is nothing to
  // scan. "track" fails without its colon, and "Intro_video" fails where "intro_video" passes, so
  // case counts here.
  const Case cases[] = {
      {Json::array({slot("track", "video", Json::array())}), "Unknown game media slot."},
      {Json::array({slot("Intro_video", "video", Json::array())}), "Unknown game media slot."},
      {Json::array({slot("theme", "video", {".."})}), "The media subfolder is not valid."},
      {Json::array({slot("theme", "video", {"/etc"})}), "The media subfolder is not valid."},
      {Json::array({slot("theme", "video", {"Bad"})}),
       "Rename this file using ordinary letters, numbers and single spaces, then scan again: Bad/a  b.mp4"},
      {Json::array({slot("theme", "video", {"Bad2"})}),
       "Rename this file using ordinary letters, numbers and single spaces, then scan again: Bad2/a\xc2\xa0"
       "b.mp4"},
      {Json::array({slot("theme", "video", {"Bad3"})}),
       "Rename this file using ordinary letters, numbers and single spaces, then scan again: Bad3/" +
           std::string(121, 'n') + ".mp4"},
      {Json::array({slot("theme", "video", {"Empty"})}), "Media is empty or is still being copied."},
      {Json::array({slot("theme", "video", {"file.mp4"})}), "Not a directory (os error 20)"},
      {Json::array({slot("theme", "video", {"Linked"})}), "A game folder points outside Zideruduzu."},
      {Json(std::vector<Json>(5001, slot("theme", "video", Json::array()))),
       "Too many media folders requested."},
  };
  // One bad slot, folder or file fails the whole scan; there is no partial list of the good ones.
  for (const Case& c : cases) {
    auto reply = scan(c.slots);
    ASSERT_FALSE(reply) << c.error;
    EXPECT_EQ(reply.error(), c.error);
  }
  // The limit is inclusive: 5000 entries pass and 5001 do not. The entries have no folders and may
  // repeat, so it is their number alone that counts.
  EXPECT_TRUE(scan(Json(std::vector<Json>(5000, slot("theme", "video", Json::array())))));
}

TEST_F(GameMedia, ScanStopsAfterAThousandFiles) {
  // 1001 files are one too many. Removing one leaves exactly 1000, which is still allowed and must
  // be listed in full.
  for (int i = 0; i < 1001; ++i) write_file(root() / "Many" / (std::to_string(i) + ".mp3"), "x");
  EXPECT_EQ(scan(Json::array({slot("theme", "sound", {"Many"})})).error(),
            "More than 1000 game media files found. Remove unused files and scan again.");
  fs::remove(root() / "Many" / "1000.mp3");
  auto reply = scan(Json::array({slot("theme", "sound", {"Many"})}));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["files"].size(), 1000u);
}

TEST_F(GameMedia, AdoptionRegistersTheScannedFile) {
  write_file(root() / "Game/clip.mp4", "clip");
  auto reply = scan(Json::array({slot("theme", "video", {"Game"})}));
  ASSERT_TRUE(reply);
  const Json file = (*reply)["files"][0];
  // The request holds the scanned path, the digest from the scan and an optional address. Without
  // an address, adoption arrives at the same one the scan reported.
  auto adopted = adopt_scanned_media(app_, {"Game/clip.mp4", file["sha256"], std::nullopt});
  ASSERT_TRUE(adopted) << adopted.error();
  EXPECT_EQ((*adopted)["url"], file["url"]);
  // An address of spaces only counts as none given.
  auto blank = adopt_scanned_media(app_, {"Game/clip.mp4", file["sha256"], std::string("  ")});
  EXPECT_EQ((*blank)["url"], file["url"]);
  // A given address replaces the folder address in the reply and is stored in the media map with
  // the path below the root.
  auto named =
      adopt_scanned_media(app_, {"Game/clip.mp4", file["sha256"], std::string("https://cdn.example/c.mp4")});
  EXPECT_EQ((*named)["url"], "https://cdn.example/c.mp4");
  EXPECT_EQ(load_media_map(app_, root()).at("https://cdn.example/c.mp4"), "Game/clip.mp4");
  // The digest is compared exactly: the right one in upper case is taken for a changed file, so
  // callers must hand back the text of the scan as it is.
  EXPECT_EQ(
      adopt_scanned_media(app_, {"Game/clip.mp4", testing::upper(file["sha256"]), std::nullopt}).error(),
      "The file changed after scanning. Scan again.");
}

class LocalImport : public testing::MediaFixture {
 protected:
  Result<MediaPathResult> import(const Json& request) {
    auto read = MediaImportRequest::read_json(json::Source(request));
    EXPECT_TRUE(read) << read.error();
    return import_local_media(app_, *read);
  }
  // Writes the file anew on each call, so a test can import the same name again.
  fs::path source(const std::string& name, const std::string& bytes) {
    write_file(home_.path() / "in" / name, bytes);
    return home_.path() / "in" / name;
  }
};

TEST_F(LocalImport, ChoosesTargetsAndNames) {
  // A missing source is a regular reply with a reason in it, not an error, which is why the result
  // is read without a check. A folder in place of a file gets the same reply.
  const Json missing = media_path_failure(kReasonSourceMissing).to_json();
  EXPECT_EQ(import({{"sourcePath", (home_.path() / "nothing").string()}})->to_json(), missing);
  fs::create_directories(home_.path() / "folder");
  EXPECT_EQ(import({{"sourcePath", (home_.path() / "folder").string()}})->to_json(), missing);

  struct Case {
    Json extra;
    std::string source_name;
    std::string target;
  };
  // Without a name the source's own is used, with ".bin" added if it has no extension. A blank
  // name becomes media.bin instead. In "a:b  c?.mp4" the colon and the question mark turn into
  // spaces and the double space shrinks to one, giving "a b c .mp4".
  const Case cases[] = {
      {Json::object(), "clip.mp4", "Game Media/clip.mp4"},
      {Json::object(), "README", "Game Media/README.bin"},
      {{{"filename", "  "}}, "x.mp4", "Game Media/media.bin"},
      {{{"filename", "a:b  c?.mp4"}, {"subfolder", "Show/Extra"}}, "y.mp4", "Show/Extra/a b c .mp4"},
      {{{"subfolder", nullptr}, {"filename", nullptr}}, "z.mp4", "Game Media/z.mp4"},
  };
  for (const Case& c : cases) {
    Json request = c.extra;
    // The text names the source, so reading the target shows that the right file was copied,
    // whatever it is now called.
    request["sourcePath"] = source(c.source_name, "bytes of " + c.source_name).string();
    auto result = import(request);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->path, (root() / c.target).string());
    EXPECT_EQ(read_file(root() / c.target), "bytes of " + c.source_name);
  }
  // A bad subfolder is an error, unlike a missing source. The check after the loop makes sure that
  // the import did not fall back to the default folder.
  for (const std::string bad : {"..", "/abs"}) {
    EXPECT_EQ(import({{"sourcePath", source("q.mp4", "q").string()}, {"subfolder", bad}}).error(),
              "The media subfolder is not valid.");
  }
  EXPECT_FALSE(fs::exists(root() / "Game Media" / "q.mp4"));
}

TEST_F(LocalImport, ReplacesMovesAsideAndForgetsTheMap) {
  write_file(root() / "Game Media/clip.mp4", "old");
  MediaMap map;
  // One address points at the file about to be replaced and one at another file, to show that only
  // the first is forgotten.
  map["https://cdn.example/clip.mp4"] = "Game Media/clip.mp4";
  map["asset::other"] = "Game Media/other.mp4";
  ASSERT_TRUE(save_media_map(app_, map));
  const fs::path in = source("clip.mp4", "new");
  auto result = import({{"sourcePath", in.string()}, {"moveFile", true}});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(read_file(root() / "Game Media/clip.mp4"), "new");
  EXPECT_FALSE(fs::exists(in));
  // The replaced file is kept under a new name that starts with "clip.unverified-". The rest of
  // that name is not fixed, so the test finds it as the one entry besides clip.mp4.
  std::vector<std::string> aside;
  for (const auto& name : names_in(root() / "Game Media")) {
    if (name != "clip.mp4") aside.push_back(name);
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_TRUE(aside[0].starts_with("clip.unverified-")) << aside[0];
  EXPECT_EQ(read_file(root() / "Game Media" / aside[0]), "old");
  // The old address would now lead to different bytes, so it has to leave the map. The entry for
  // other.mp4 is untouched, although no such file exists.
  EXPECT_EQ(load_media_map(app_, root()), (MediaMap{{"asset::other", "Game Media/other.mp4"}}));

  // Onto itself: nothing copied, nothing deleted, even with moveFile.
  auto same = import({{"sourcePath", (root() / "Game Media/clip.mp4").string()}, {"moveFile", true}});
  // Source and target are one file here, so deleting the source after the copy would lose it. The
  // folder still holds two names: clip.mp4 and the copy set aside earlier.
  ASSERT_TRUE(same);
  EXPECT_EQ(read_file(root() / "Game Media/clip.mp4"), "new");
  EXPECT_EQ(names_in(root() / "Game Media").size(), 2u);
}

// Fails the n-th rename with EIO, as a disk that gives up does.
TEST_F(LocalImport, FailedPlacementPutsTheOldFileBackAndLeavesNoCopy) {
  write_file(root() / "Game Media/clip.mp4", "old");
  files::FaultyFileOps faulty;
  // The first of these renames moves the old file aside and the second puts the new one in place.
  // Failing the second hits the moment when clip.mp4 is missing, so the import has to bring the
  // old file back and remove its copy.
  faulty.fail_call(files::FileOp::kRenameNoreplace, 2, EIO);
  app_.file_ops = &faulty;
  auto result = import({{"sourcePath", source("clip.mp4", "new").string()}});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Input/output error (os error 5)");
  EXPECT_EQ(names_in(root() / "Game Media"), std::vector<std::string>{"clip.mp4"});
  EXPECT_EQ(read_file(root() / "Game Media/clip.mp4"), "old");

  faulty.reset();
  // Now the copying itself fails at its first write. The old file must remain the only name in the
  // folder, with no partial copy beside it.
  faulty.fail_call(files::FileOp::kWrite, 1, ENOSPC);
  EXPECT_EQ(import({{"sourcePath", source("clip.mp4", "new").string()}}).error(),
            "No space left on device (os error 28)");
  EXPECT_EQ(names_in(root() / "Game Media"), std::vector<std::string>{"clip.mp4"});
}

}  // namespace
}  // namespace zdz::media
