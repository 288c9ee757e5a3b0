// The media library of the built program, driven through its headless desktop on a
// temporary home whose Documents folder holds the library.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "support/files.hpp"
#include "support/program.hpp"

namespace zdz::e2e {
namespace {

namespace fs = std::filesystem;

// The raw reply line of a library result, so the order of its members is checked too.
std::string library_line(int id, const fs::path& root, std::uint64_t count, std::uint64_t bytes) {
  Json value = Json::object();
  value["ok"] = true;
  value["reason"] = nullptr;
  value["path"] = root.string();
  value["name"] = root.filename().string();
  value["count"] = count;
  value["bytes"] = bytes;
  value["exists"] = true;
  Json line = Json::object();
  line["reply"] = id;
  line["ok"] = true;
  line["value"] = value;
  return json::write_compact(line);
}

class MediaProgram : public ::testing::Test {
 protected:
  fs::path documents() const { return home_.root / "Documents"; }
  fs::path root() const { return documents() / "Zideruduzu"; }
  fs::path sfx() const { return root() / "Shared" / "SFX"; }
  fs::path map_file() const {
    return home_.root / "state" / "com.zideruduzu.desktop" / "media-state" / ".zideruduzu-media-map.json";
  }

  // Sends the calls and gives the raw reply line of each id.
  std::map<int, std::string> call(Program& program, const std::vector<Json>& calls) {
    for (const Json& c : calls) program.send(c);
    std::map<int, std::string> replies;
    while (replies.size() < calls.size()) {
      auto line = program.next();
      if (!line) {
        ADD_FAILURE() << "no reply; " << program.diagnostics();
        break;
      }
      if (line->contains("reply")) replies[(*line)["reply"].get<int>()] = program.lines().back();
    }
    return replies;
  }

  void quit(Program& program) { EXPECT_EQ(quit_and_drain(program), 0) << program.diagnostics(); }

  Home home_;
};

TEST_F(MediaProgram, InitialiseAndInfoPrepareAndCountTheLibrary) {
  test_support::put_making_folders(sfx() / "Bell.wav", "ding");
  test_support::put_making_folders(sfx() / "Bell (2).wav", "ding");
  test_support::put_making_folders(sfx() / "Bell (3).wav", "dong");
  test_support::put_making_folders(root() / "Game Media" / "clip.mp4", "0123456789");
  // The legacy map in the media root, from before the map moved to the local folder.
  const std::string legacy = R"({
  "https://cdn.example/bell.wav": "Shared/SFX/Bell (2).wav",
  "https://cdn.example/clip.mp4": "Game Media/clip.mp4"
})";
  test_support::put_making_folders(root() / ".zideruduzu-media-map.json", legacy);

  Program program({}, home_.environment());
  ASSERT_TRUE(program.until("window", "created")) << program.diagnostics();

  Json request = {{"folderName", nullptr}, {"folders", {"Shows/Round 1", "../Outside", "C:\\Windows"}}};
  auto first = call(program, {invoke_line(1, "native_media_initialize", {{"request", request}})});
  // Bell, Bell (3) and the clip: 4 + 4 + 10 bytes; the legacy map is no library file.
  EXPECT_EQ(first[1], library_line(1, root(), 3, 18));
  EXPECT_TRUE(fs::is_directory(root() / "Shows" / "Round 1"));
  EXPECT_FALSE(fs::exists(documents() / "Outside"));
  EXPECT_FALSE(fs::exists(root() / "Windows"));
  EXPECT_FALSE(fs::exists(sfx() / "Bell (2).wav"));
  EXPECT_EQ(test_support::slurp(sfx() / "Bell.wav"), "ding");
  EXPECT_EQ(test_support::slurp(sfx() / "Bell (3).wav"), "dong");
  // The legacy map was carried over with its aliases, without the removed copy's.
  auto map = json::parse(test_support::slurp(map_file()));
  ASSERT_TRUE(map) << map.error();
  EXPECT_TRUE(json::equal(*map, Json{{"https://cdn.example/clip.mp4", "Game Media/clip.mp4"},
                                     {"url::https://cdn.example/clip.mp4", "Game Media/clip.mp4"}}))
      << map->dump();
  EXPECT_EQ(test_support::slurp(root() / ".zideruduzu-media-map.json"), legacy);

  // More files, and another copy, arrive while the program runs.
  test_support::put_making_folders(root() / "Game Media" / "theme.mp3", "12345");
  test_support::put_making_folders(sfx() / "Bell (4).wav", "ding");
  auto second = call(program, {invoke_line(2, "native_media_info")});
  EXPECT_EQ(second[2], library_line(2, root(), 4, 23));
  EXPECT_FALSE(fs::exists(sfx() / "Bell (4).wav"));

  quit(program);
}

TEST_F(MediaProgram, InitialiseOnAnEmptyHomeCreatesTheRootAndTheMap) {
  Program program({}, home_.environment());
  ASSERT_TRUE(program.until("window", "created")) << program.diagnostics();
  auto replies =
      call(program, {invoke_line(1, "native_media_initialize", {{"request", Json::object()}}),
                     invoke_line(2, "native_media_open", {{"request", {{"subfolder", "Game Media"}}}})});
  EXPECT_EQ(replies[1], library_line(1, root(), 0, 0));
  EXPECT_TRUE(fs::is_directory(root()));
  EXPECT_EQ(test_support::slurp(map_file()), "{}");
  // The folder was made and handed to the file manager.
  EXPECT_TRUE(fs::is_directory(root() / "Game Media"));
  auto opened = json::parse(replies[2]);
  ASSERT_TRUE(opened);
  EXPECT_EQ((*opened)["value"]["path"], (root() / "Game Media").string());
  const auto& lines = program.lines();
  const std::string reveal =
      json::write_compact(Json{{"open", "reveal"}, {"target", (root() / "Game Media").string()}});
  EXPECT_NE(std::find(lines.begin(), lines.end(), reveal), lines.end());
  quit(program);
}

}  // namespace
}  // namespace zdz::e2e
