// Media folder initialisation, the library's totals, duplicate sound-effect copies,
// clearing the mapped files and opening a folder.

#include <gtest/gtest.h>

#include "core/file_ops_faulty.hpp"
#include "media/media.hpp"
#include "media/messages.hpp"
#include "media_test_support.hpp"

namespace zdz::media {
namespace {

using testing::read_file;
using testing::write_file;

// Drives the media folder operations against real files in the fixture's folders and checks three
// things side by side: the returned reply, what is on disk afterwards and what the saved map
// holds. The tests take app_, root(), documents() and map_file() from the fixture. Where a failure
// or a count of system calls matters, a test copies app_ and points the copy's file_ops at a
// FaultyFileOps, so app_ itself keeps working for later checks. Files and map entries have to be
// in place before the call under test, because each operation reads the disk as it finds it. The
// last two tests need no fixture and cover request parsing and file hashing.
class MediaFoldersTest : public testing::MediaFixture {
 protected:
  // The dedupe calls are given just the root and find this folder by themselves, so the path here
  // must match the one they use.
  fs::path sfx() const { return root() / "Shared" / "SFX"; }
};

TEST_F(MediaFoldersTest, InitializeCreatesTheRootAndTheValidFoldersAndCounts) {
  const std::vector<std::string> folders{
      "Game Media/Intro Video", "Shared\\SFX", "../x", "C:\\x", " .. ", "a/???", ""};
  auto reply = initialize_media_folders(app_, std::nullopt, folders);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_TRUE(fs::is_directory(root() / "Game Media" / "Intro Video"));
  EXPECT_TRUE(fs::is_directory(sfx()));
  EXPECT_TRUE(fs::is_directory(root() / "a" / "Media"));
  // "../x" would land here, beside the root, if parent steps were followed.
  EXPECT_FALSE(fs::exists(documents() / "x"));
  // A drive path must be dropped whole, not cleaned into a folder name such as "C x" under the
  // root.
  EXPECT_FALSE(fs::exists(root() / "C x"));
  // The text is compared exactly, so member order and the explicit null are part of the contract.
  // Count is 0 although folders were just created, since folders are not files.
  EXPECT_EQ(json::write_compact(reply->to_json()),
            R"({"ok":true,"reason":null,"path":")" + root().string() +
                R"(","name":"Zideruduzu","count":0,"bytes":0,"exists":true})");
  // A new map file is written even when there is nothing to migrate.
  EXPECT_EQ(read_file(map_file()), "{}");
}

TEST_F(MediaFoldersTest, InitializeNeverCreatesAFolderThroughALink) {
  testing::TempDir outside;
  fs::create_directories(root());
  // The first part of "Game Media/Intro" already exists as a link, so creating the rest of that
  // path would write into the outside folder.
  fs::create_directory_symlink(outside.path(), root() / "Game Media");
  auto reply =
      initialize_media_folders(app_, std::nullopt, std::vector<std::string>{"Game Media/Intro", "Real"});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_FALSE(fs::exists(outside.path() / "Intro"));
  // The entry after the linked one is still created, so a refused folder does not end the loop
  // over the list.
  EXPECT_TRUE(fs::is_directory(root() / "Real"));
}

TEST_F(MediaFoldersTest, FolderNameSelectsTheRootOnTheStandardBuild) {
  // A name of only spaces counts as no name and gives the default root.
  auto blank = initialize_media_folders(app_, std::string_view("   "), std::nullopt);
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->path, root().string());

  // The slash does not nest folders here: "A/B" becomes the single name "A B" directly under
  // documents.
  auto renamed = initialize_media_folders(app_, std::string_view("A/B"), std::nullopt);
  ASSERT_TRUE(renamed) << renamed.error();
  EXPECT_EQ(renamed->path, (documents() / "A B").string());
  EXPECT_TRUE(fs::is_directory(documents() / "A B"));

  // Documents itself or its parent is never taken for the media folder.
  for (std::string_view name : {"..", " . ", ".\t", "..?"}) {
    // The check has to come after trimming and character removal: "..?" holds more than dots at
    // first, but becomes ".." once the question mark goes.
    auto refused = initialize_media_folders(app_, name, std::nullopt);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error(), kInvalidMediaSubfolder);
  }

  // With an identifier the program does not know, even the regular folder name is refused, and
  // with a different error than a bad name.
  MediaApp unknown = app_;
  unknown.identifier = "com.zideruduzu.unknown";
  auto refused = initialize_media_folders(unknown, std::string_view("Zideruduzu"), std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kNamespaceMismatch);
}

TEST_F(MediaFoldersTest, InitializeMigratesTheLegacyMapAndAddsMissingUrlKeys) {
  write_file(root() / ".zideruduzu-media-map.json", R"({
    "http://cdn/a.mp4?x=1": "Game Media/a.mp4",
    "https://cdn/b.mp4": "Game Media/b.mp4",
    "url::https://cdn/b.mp4": "Game Media/b-kept.mp4",
    "HTTP://cdn/c.mp4": "Game Media/c.mp4",
    "asset::k": "Game Media/k.mp4"
  })");
  ASSERT_TRUE(initialize_media_folders(app_, std::nullopt, std::nullopt));
  EXPECT_EQ(load_media_map(app_, root()), (MediaMap{
                                              {"http://cdn/a.mp4?x=1", "Game Media/a.mp4"},
                                              {"url::https://cdn/a.mp4", "Game Media/a.mp4"},
                                              {"https://cdn/b.mp4", "Game Media/b.mp4"},
                                              {"url::https://cdn/b.mp4", "Game Media/b-kept.mp4"},
                                              {"HTTP://cdn/c.mp4", "Game Media/c.mp4"},
                                              {"asset::k", "Game Media/k.mp4"},
                                          }));
  // The legacy map stays where it was and is never counted.
  EXPECT_TRUE(fs::exists(root() / ".zideruduzu-media-map.json"));

  // A map whose http keys all have their aliases is not written again.
  struct stat before {};
  // The inode is noted because replacing the file by a rename would give it a new one even if the
  // content stayed the same.
  ASSERT_EQ(::stat(map_file().c_str(), &before), 0);
  // With no failure scripted, this object just counts calls.
  files::FaultyFileOps watching;
  MediaApp watched = app_;
  watched.file_ops = &watching;
  ASSERT_TRUE(initialize_media_folders(watched, std::nullopt, std::nullopt));
  EXPECT_EQ(watching.calls(files::FileOp::kRename), 0);
  struct stat after {};
  ASSERT_EQ(::stat(map_file().c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST_F(MediaFoldersTest, CountSkipsMapFilesAndNeverWalksFolderLinks) {
  // The sizes 10, 20 and 30 add up to 60, so a skipped file, a counted map file of two bytes or a
  // second visit through the link would show in the totals.
  write_file(root() / "a.mp4", std::string(10, 'a'));
  write_file(root() / "Game Media" / "b.mp4", std::string(20, 'b'));
  write_file(root() / "Game Media" / "deep" / "c.mp4", std::string(30, 'c'));
  write_file(root() / ".zideruduzu-media-map.json", "{}");
  write_file(root() / "Game Media" / ".zideruduzu-media-map.json.tmp", "{}");
  // The link points back at the root, so a walk that followed it would meet the same files again
  // and again.
  fs::create_directory_symlink(root(), root() / "Game Media" / "loop");
  auto info = media_info(app_);
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->count, 4u);  // three files and the link itself
  EXPECT_EQ(info->bytes, 60u);
  // Information does not touch the map.
  EXPECT_FALSE(fs::exists(map_file()));

  // A folder that does not exist gives zero totals, not an error.
  const MediaCount none = count_media_files(app_.fs(), root() / "missing");
  EXPECT_EQ(none.files, 0u);
  EXPECT_EQ(none.bytes, 0u);
}

// What a killed import, install, download or adoption left: never counted, and removed
// at the next start when it is older than that start; the program's other names stay.
TEST_F(MediaFoldersTest, StagedLeftoversAreNeverCountedAndGoAtTheNextStart) {
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // Two shapes are recognised as staged: a top folder named with a stage prefix plus the id, and a
  // file at any depth ending in the id and ".part", with or without a name before it.
  const std::vector<std::string> staged = {
      ".content367-stage-" + id + "/Audio/a.mp3",
      ".portable-stage-" + id + "/Zideruduzu/b.mp4",
      "Game Media/intro.mp4." + id + ".part",
      "Game Media/deep/" + id + ".part",
  };
  // Near misses: the id as a folder name, the id without ".part", an id one digit short and a
  // stage prefix followed by a plain word. These must still count as media.
  const std::vector<std::string> kept = {
      "Game Media/intro.mp4",
      "User Content/" + id + "/upload.part",
      "Game Media/intro.unverified-" + id,
      "Game Media/notes." + id.substr(1) + ".part",
      ".portable-stage-mine/d.mp4",
  };
  for (const auto& path : staged) write_file(root() / path, "staged");
  for (const auto& path : kept) write_file(root() / path, "kept!!");
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(2);
  for (const auto& path : staged) fs::last_write_time(root() / path, old);
  // Creating the files inside gave the stage folders a current time, so the folders are set back
  // separately, after the writes.
  fs::last_write_time(root() / (".content367-stage-" + id), old);
  fs::last_write_time(root() / (".portable-stage-" + id), old);
  // Work this process began after its start stays whatever its name.
  const std::string fresh = "Game Media/outro.mp4.1b4e28ba-2fa1-11d2-883f-0016d3cca427.part";
  // This name has the staged shape but a current time, so it is left out of the totals below and
  // yet must survive the removal.
  write_file(root() / fresh, "fresh");

  auto info = media_info(app_);
  ASSERT_TRUE(info) << info.error();
  // Five kept files of six bytes each make 30 bytes. Counting goes by name alone, so the fresh
  // part file is left out as well.
  EXPECT_EQ(info->count, kept.size());
  EXPECT_EQ(info->bytes, 6 * kept.size());

  // The cutoff lies between the two ages: the staged entries are two hours old and go, the fresh
  // one is newer than one hour and stays.
  remove_staged_leftovers(app_, std::chrono::system_clock::now() - std::chrono::hours(1));
  for (const auto& path : staged) EXPECT_FALSE(fs::exists(root() / path)) << path;
  EXPECT_FALSE(fs::exists(root() / (".content367-stage-" + id)));
  EXPECT_FALSE(fs::exists(root() / (".portable-stage-" + id)));
  for (const auto& path : kept) EXPECT_EQ(read_file(root() / path), "kept!!") << path;
  EXPECT_TRUE(fs::exists(root() / fresh));
}

TEST_F(MediaFoldersTest, DedupeRemovesOnlyIdenticalNumberedCopies) {
  const std::string bell = "RIFF bell sound";
  write_file(sfx() / "Bell.wav", bell);
  write_file(sfx() / "Bell (2).wav", bell);
  write_file(sfx() / "Bell (+3).wav", bell);
  // Copy numbers start at 2, so "(1)" is taken as part of an ordinary name.
  write_file(sfx() / "Bell (1).wav", bell);
  write_file(sfx() / "Bell (x).wav", bell);
  // 4294967296 is 2 to the power 32, one more than an unsigned 32-bit number can hold, so it is
  // not read as a copy number.
  write_file(sfx() / "Bell (4294967296).wav", bell);
  // The original must have the same extension; there is no Bell.mp3, so this file has nothing to
  // be a copy of.
  write_file(sfx() / "Bell (2).mp3", bell);
  // Same length as the original and different in the last letter only, so comparing sizes or the
  // first bytes would not be enough.
  write_file(sfx() / "Bell (5).wav", "RIFF bell sounD");
  write_file(sfx() / "Intro (live).mp3", "intro");
  // Only the last bracket is taken off, which leads to "Intro (live).mp3" as the original.
  write_file(sfx() / "Intro (live) (3).mp3", "intro");
  write_file(sfx() / "Empty.wav", "");
  // Two empty files are equal byte for byte, yet the copy is kept.
  write_file(sfx() / "Empty (2).wav", "");
  write_file(sfx() / "Nested" / "Bell (2).wav", bell);
  fs::create_symlink(sfx() / "Bell.wav", sfx() / "Bell (6).wav");

  // Two keys share one copy, and both must go with it.
  ASSERT_TRUE(save_media_map(app_, MediaMap{{"https://cdn/bell2", "Shared/SFX/Bell (2).wav"},
                                            {"url::https://cdn/bell2", "Shared/SFX/Bell (2).wav"},
                                            {"https://cdn/bell", "Shared/SFX/Bell.wav"},
                                            {"https://cdn/intro3", "Shared/SFX/Intro (live) (3).mp3"}}));
  auto removed = dedupe_sfx_copies(app_, root());
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(*removed, 3u);
  EXPECT_FALSE(fs::exists(sfx() / "Bell (2).wav"));
  EXPECT_FALSE(fs::exists(sfx() / "Bell (+3).wav"));
  EXPECT_FALSE(fs::exists(sfx() / "Intro (live) (3).mp3"));
  for (const char* kept :
       {"Bell.wav", "Bell (1).wav", "Bell (x).wav", "Bell (4294967296).wav", "Bell (2).mp3", "Bell (5).wav",
        "Intro (live).mp3", "Empty (2).wav", "Nested/Bell (2).wav"}) {
    EXPECT_TRUE(fs::exists(sfx() / kept)) << kept;
  }
  EXPECT_TRUE(fs::is_symlink(sfx() / "Bell (6).wav"));
  // Entries of deleted copies are dropped, not redirected to the original.
  EXPECT_EQ(load_media_map(app_, root()), (MediaMap{{"https://cdn/bell", "Shared/SFX/Bell.wav"}}));

  // Nothing left to remove: nothing to save either.
  auto again = dedupe_sfx_copies(app_, root());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0u);
}

TEST_F(MediaFoldersTest, DedupeForgetsTheCopiesItDeletedBeforeReportingAFailedDeletion) {
  const std::string bell = "RIFF bell sound";
  write_file(sfx() / "Bell.wav", bell);
  write_file(sfx() / "Bell (2).wav", bell);
  write_file(sfx() / "Bell (3).wav", bell);
  ASSERT_TRUE(save_media_map(app_, MediaMap{{"a", "Shared/SFX/Bell (2).wav"},
                                            {"b", "Shared/SFX/Bell (3).wav"},
                                            {"c", "Shared/SFX/Bell.wav"}}));
  files::FaultyFileOps faulty;
  // The first deletion, "Bell (2).wav", succeeds and the second, "Bell (3).wav", is refused.
  faulty.fail_call(files::FileOp::kUnlink, 2, EACCES);
  MediaApp failing = app_;
  failing.file_ops = &faulty;
  auto removed = dedupe_sfx_copies(failing, root());
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), "Permission denied (os error 13)");
  EXPECT_FALSE(fs::exists(sfx() / "Bell (2).wav"));
  EXPECT_TRUE(fs::exists(sfx() / "Bell (3).wav"));
  // Key "a" is gone although the call failed. If the error were returned before saving, the map
  // would still point at a deleted file.
  EXPECT_EQ(load_media_map(app_, root()),
            (MediaMap{{"b", "Shared/SFX/Bell (3).wav"}, {"c", "Shared/SFX/Bell.wav"}}));
}

TEST_F(MediaFoldersTest, DedupeNeverReachesThroughALinkedSoundFolder) {
  testing::TempDir outside;
  write_file(outside.path() / "SFX" / "Bell.wav", "bell");
  write_file(outside.path() / "SFX" / "Bell (2).wav", "bell");
  fs::create_directories(root());
  // The link sits one level above SFX, so checking only the last folder of the path would miss it.
  fs::create_directory_symlink(outside.path(), root() / "Shared");
  auto removed = dedupe_sfx_copies(app_, root());
  ASSERT_TRUE(removed);
  // A linked sound folder is treated as having no copies, which is a success and not an error.
  EXPECT_EQ(*removed, 0u);
  EXPECT_TRUE(fs::exists(outside.path() / "SFX" / "Bell (2).wav"));
}

TEST_F(MediaFoldersTest, ClearDeletesEachMappedFileOnceAndOnlyInsideTheRoot) {
  testing::TempDir outside;
  write_file(outside.path() / "outside.mp4", "keep");
  write_file(documents() / "outside.mp4", "keep");
  write_file(root() / "Game Media" / "a.mp4", "a");
  write_file(root() / "Game Media" / "unmapped.mp4", "kept");
  fs::create_directory_symlink(outside.path(), root() / "Linked");
  // Three keys name one file, two lead out of the root, by a parent step and by a link, and one
  // names a file that is not there.
  ASSERT_TRUE(save_media_map(app_, MediaMap{{"one", "Game Media/a.mp4"},
                                            {"two", "Game Media/a.mp4"},
                                            {"url::one", "Game Media/a.mp4"},
                                            {"up", "../outside.mp4"},
                                            {"linked", "Linked/outside.mp4"},
                                            {"gone", "Game Media/missing.mp4"}}));
  files::FaultyFileOps counting;
  MediaApp counted = app_;
  counted.file_ops = &counting;
  auto reply = clear_media_library(counted);
  ASSERT_TRUE(reply) << reply.error();
  // The two paths leading outside never reach the unlink call. A missing file is tried, and its
  // absence does not fail the clearing.
  EXPECT_EQ(counting.calls(files::FileOp::kUnlink), 2);  // a.mp4 once, missing.mp4
  EXPECT_FALSE(fs::exists(root() / "Game Media" / "a.mp4"));
  EXPECT_TRUE(fs::exists(documents() / "outside.mp4"));
  EXPECT_TRUE(fs::exists(outside.path() / "outside.mp4"));
  // The whole map is emptied, including the entries whose files were refused.
  EXPECT_EQ(read_file(map_file()), "{}");
  EXPECT_EQ(reply->count, 2u);  // unmapped.mp4 and the link
  // Totals are taken after the deletions: four bytes from unmapped.mp4 and none from the link.
  EXPECT_EQ(reply->bytes, 4u);
  EXPECT_EQ(reply->exists, true);

  // An empty library: zero totals and an empty map file.
  fs::remove_all(root());
  fs::create_directories(root());
  auto empty = clear_media_library(app_);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->count, 0u);
  EXPECT_EQ(empty->bytes, 0u);
  EXPECT_EQ(read_file(map_file()), "{}");
}

TEST_F(MediaFoldersTest, OpenCreatesAndRevealsTheFolder) {
  std::vector<fs::path> revealed;
  // Stands in for the file manager and records each folder by reference, so the order and number
  // of calls can be checked.
  app_.reveal_folder = [&](const fs::path& folder) -> Result<void> {
    revealed.push_back(folder);
    return {};
  };
  MediaPathRequest request;
  request.subfolder = "Game Media";
  auto reply = open_media_folder(app_, request);
  ASSERT_TRUE(reply) << reply.error();
  // Count and bytes are null, not 0, because opening a folder does not count its files.
  EXPECT_EQ(json::write_compact(reply->to_json()),
            R"({"ok":true,"reason":null,"path":")" + (root() / "Game Media").string() +
                R"(","name":"Game Media","count":null,"bytes":null,"exists":true})");
  request.subfolder = "  ";
  auto top = open_media_folder(app_, request);
  ASSERT_TRUE(top);
  EXPECT_EQ(top->path, root().string());
  EXPECT_EQ(revealed, (std::vector<fs::path>{root() / "Game Media", root()}));

  // Unlike the folder list at initialisation, where bad entries are skipped, a bad subfolder here
  // fails the whole request.
  for (std::string_view bad : {"C:\\Windows", "../x", "/tmp"}) {
    request.subfolder = std::string(bad);
    auto refused = open_media_folder(app_, request);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error(), kInvalidMediaSubfolder);
  }
  // Still two, so the refusals happened before anything was revealed.
  EXPECT_EQ(revealed.size(), 2u);

  // The folder is valid this time, and the error of the callback must come back word for word.
  app_.reveal_folder = [](const fs::path&) -> Result<void> { return fail("No file manager (os error 2)"); };
  request.subfolder.reset();
  auto failed = open_media_folder(app_, request);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "No file manager (os error 2)");
}

TEST_F(MediaFoldersTest, MapChangesAnswerTheirSentenceWhenTheIndexLockIsPoisoned) {
  fs::create_directories(root());
  const std::string answers = testing::run_in_child([&] {
    // Both calls that change the map must report the poisoned lock as an ordinary error. The three
    // outcomes are joined with bars, so one comparison shows which call answered what.
    media_index_lock(app_).poison();
    std::string out;
    auto init = initialize_media_folders(app_, std::nullopt, std::nullopt);
    out += init ? "ok" : init.error();
    out += "|";
    auto cleared = clear_media_library(app_);
    out += cleared ? "ok" : cleared.error();
    out += "|";
    // Information without copies to remove needs no lock.
    auto info = media_info(app_);
    out += info ? "ok" : info.error();
    return out;
  });
  EXPECT_EQ(answers, "Media index lock is unavailable.|Media index lock is unavailable.|ok");
}

TEST(MediaInitRequestReading, ObjectAndTwoElementArray) {
  auto object =
      MediaInitRequest::read_json(Json::parse(R"({"folderName":"Zideruduzu","folders":["a","b"]})"));
  ASSERT_TRUE(object);
  EXPECT_EQ(object->folder_name, "Zideruduzu");
  EXPECT_EQ(object->folders, (std::vector<std::string>{"a", "b"}));
  // In array form the values go by position, folder name first, and null stands for an absent
  // name.
  auto array = MediaInitRequest::read_json(Json::parse(R"([null, ["x"]])"));
  ASSERT_TRUE(array);
  EXPECT_EQ(array->folder_name, std::nullopt);
  EXPECT_EQ(array->folders, (std::vector<std::string>{"x"}));
  // The array form needs both elements; a missing one is an error and is not read as absent.
  auto short_array = MediaInitRequest::read_json(Json::parse(R"(["x"])"));
  ASSERT_FALSE(short_array);
  EXPECT_EQ(short_array.error(), "invalid length 1, expected struct MediaInitRequest with 2 elements");
  auto wrong = MediaInitRequest::read_json(Json::parse(R"({"folders":"a"})"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "invalid type: string \"a\", expected a sequence");
}

TEST(MediaHashing, HashFileSha256) {
  testing::TempDir dir;
  write_file(dir.path() / "abc", "abc");
  // The digest is returned as lowercase hexadecimal text.
  EXPECT_EQ(hash_file_sha256(files::real_file_ops(), dir.path() / "abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Larger than one 64 KiB read.
  write_file(dir.path() / "big", std::string(200000, 'z'));
  // 200000 bytes are three full 64 KiB blocks (196608) and 3392 more, so the digest must carry
  // over several reads and take in a short last one.
  EXPECT_EQ(hash_file_sha256(files::real_file_ops(), dir.path() / "big"),
            "806c53b3aab21811d00bd0c0d9e33726fdd7c08de88df0d98252f69a4f120a74");
  EXPECT_EQ(hash_file_sha256(files::real_file_ops(), dir.path() / "missing"), std::nullopt);
  files::FaultyFileOps faulty;
  // The first read succeeds and the second fails. The result must be empty, not the digest of the
  // part already read.
  faulty.fail_call(files::FileOp::kRead, 2, EIO);
  EXPECT_EQ(hash_file_sha256(faulty, dir.path() / "big"), std::nullopt);
}

}  // namespace
}  // namespace zdz::media
