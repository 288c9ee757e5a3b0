// Release media: packages written by the package writer installed one file per digest
// with their release addresses, the refusals that install nothing, a failure half-way
// that keeps what came before, and sampler files with their own staging folder.

#include "media/release_media.hpp"
#include <gtest/gtest.h>

#include "core/uuid.hpp"
#include "media/cloud_messages.hpp"
#include "media/media_cloud_support.hpp"
#include "media/media_package.hpp"
#include "media/portable_path.hpp"

namespace zdz::media {
namespace {

using testing::read_file;
using testing::sha;
using testing::write_file;

// Builds real packages, installs them through a temporary staging folder and looks up the
// resulting map records, so the tests cover the writer and the installer together.
class ReleaseMediaTest : public testing::MediaFixture {
 protected:
  // The media root must exist first, because both the staging folder and the search for leftovers
  // work directly inside it.
  ReleaseMediaTest() { fs::create_directories(root()); }

  // A package of the given (package path, content) files, written by the package writer.
  fs::path package(const std::vector<std::pair<std::string, std::string>>& files,
                   const std::vector<std::string>& missing = {}) {
    // The random part keeps the sources apart when one test builds several packages.
    const fs::path sources = home_.path() / ("sources-" + new_uuid_v4_text());
    std::vector<PackageFileRecord> items;
    for (std::size_t i = 0; i < files.size(); ++i) {
      // Sources are named by index, so the path inside the package can hold double spaces or lack
      // an extension without affecting the file on disk.
      const fs::path source = sources / std::to_string(i);
      write_file(source, files[i].second);
      // fs::canonical fails on a path that does not exist, so the source has to be written first.
      items.push_back(PackageFileRecord{fs::canonical(source), files[i].first, {}});
    }
    const fs::path zip = home_.path() / ("release-" + new_uuid_v4_text() + ".zip");
    auto written =
        media_package_write_zip(files::real_file_ops(), nullptr, zip, items, missing, std::nullopt);
    // An ASSERT cannot be used here because it returns without a value, and this function returns
    // a path.
    EXPECT_TRUE(written) << written.error();
    return zip;
  }

  // The caller owns the staging folder: it is made before the install and removed afterwards
  // whether the install succeeded or not. An omitted manifest is an empty object.
  Result<Json> install(const fs::path& zip, const Json& manifest = Json::object()) {
    const fs::path staging = root() / (".content367-stage-" + new_uuid_v4_text());
    fs::create_directories(staging);
    auto result = install_release_media(app_, events_, zip, staging, root(), manifest);
    remove_folder_tree(files::real_file_ops(), staging);
    return result;
  }

  // An address without a record gives nullopt, so a missing record cannot be mistaken for an empty
  // path.
  std::optional<std::string> mapped(const std::string& address) {
    const MediaMap map = load_media_map(app_, root());
    auto it = map.find(address);
    if (it == map.end()) return std::nullopt;
    return it->second;
  }

  // Lists staging folders left over from sampler installs. Their prefix differs from the one
  // install() uses, so the two kinds are not confused.
  std::vector<std::string> extra_folders() {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(root())) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(".content367-extra-")) out.push_back(name);
    }
    return out;
  }

  testing::RecordingEvents events_;
};

// Only the digest and the extension vary. The file name in the address is fixed, so an address
// says nothing about where the file lies in the package.
std::string release_url(const std::string& digest, const std::string& extension) {
  return "corva-local://media/" + digest + "/recording." + extension;
}

// Three entries hold two distinct contents. The first entry with a given digest decides the path,
// later ones add no file, and progress is still reported for each of the three.
TEST_F(ReleaseMediaTest, OneFilePerDigestInEntryOrderWithProgressForEveryEntry) {
  const std::string clip = "clip bytes", still = "still bytes";
  const fs::path zip =
      package({{"Game Media/Intro.MP4", clip}, {"Game Media/again.mp4", clip}, {"Art/Still.png", still}});
  // Only "assignments" is carried from the manifest into the result, so "other" must not show up
  // there.
  auto result = install(zip, Json::parse(R"({"assignments":{"intro":"x"},"other":1})"));
  ASSERT_TRUE(result) << result.error();
  // The path keeps the package's spelling, Intro.MP4, while the extension in the address is
  // lower-case.
  const InstalledReleaseFile first{sha(clip), clip.size(), "Game Media/Intro.MP4",
                                   release_url(sha(clip), "mp4"), false};
  const InstalledReleaseFile second{sha(still), still.size(), "Art/Still.png", release_url(sha(still), "png"),
                                    false};
  EXPECT_EQ(result->dump(), R"({"ok":true,"files":[)" + first.to_json().dump() + "," +
                                second.to_json().dump() +
                                R"(],"uniqueFiles":2,"assignments":{"intro":"x"}})");
  EXPECT_EQ(read_file(root() / "Game Media" / "Intro.MP4"), clip);
  EXPECT_FALSE(fs::exists(root() / "Game Media" / "again.mp4"));
  EXPECT_EQ(mapped(release_url(sha(clip), "mp4")), "Game Media/Intro.MP4");
  EXPECT_EQ(mapped(release_url(sha(still), "png")), "Art/Still.png");

  // Taken before the second install below, which reports to the same recorder.
  const auto events = events_.payloads();
  ASSERT_EQ(events.size(), 3u);
  // The second entry is reported with done at 1, so the number counts the entries before it. It is
  // reported even though its content is a duplicate and is not placed.
  EXPECT_EQ(events[1].dump(), R"({"stage":"installing","file":"Game Media/again.mp4","done":1,"total":3})");
  EXPECT_EQ(events_.names()[0], "corva-content367-progress");

  // The same release again reuses every file.
  auto again = install(zip);
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE((*again)["files"][0]["reused"].get<bool>());
  // This install was given an empty manifest, and the result then has null for the assignments.
  EXPECT_TRUE((*again)["assignments"].is_null());
}

// Files count as the same by content, not by folder or name, so B/two.wav yields neither a file
// nor a result entry. Both entries still produce a progress event.
TEST_F(ReleaseMediaTest, ARepeatedDigestInstallsOneFile) {
  auto result = install(package({{"A/one.wav", "same"}, {"B/two.wav", "same"}}));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ((*result)["uniqueFiles"], 1);
  EXPECT_EQ((*result)["files"].size(), 1u);
  EXPECT_EQ((*result)["files"][0]["path"], "A/one.wav");
  EXPECT_EQ(events_.payloads().size(), 2u);
}

// These refusals come before the first file is placed and before any progress is sent, so a
// refused package leaves the media root as it was.
TEST_F(ReleaseMediaTest, MissingMediaAndNamesRegistrationWouldChangeInstallNothing) {
  auto missing = install(package({{"A/one.wav", "one"}}, {"https://cdn.test/gone.wav"}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), kReleaseMissingMedia);
  EXPECT_FALSE(fs::exists(root() / "A"));

  // The valid A/one.wav comes first and is still not installed, so names are checked across the
  // whole package before anything is placed. The double space is what makes the second name
  // unacceptable.
  auto renamed = install(package({{"A/one.wav", "one"}, {"B/two  spaces.wav", "two"}}));
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error(), std::string(kUnsafePortablePath) + "B/two  spaces.wav");
  EXPECT_FALSE(fs::exists(root() / "A"));
  EXPECT_TRUE(events_.payloads().empty());

  auto broken = install(home_.path() / "no-such.zip");
  ASSERT_FALSE(broken);
}

// Unlike an unsuitable name, a missing extension is noticed only when its entry is reached. The
// first entry is therefore fully installed, the second is on disk without a record, and the third
// is untouched.
TEST_F(ReleaseMediaTest, AnEntryWithoutExtensionStopsTheInstallAndKeepsWhatCameBefore) {
  auto result = install(package({{"A/first.mp3", "first"}, {"A/noext", "second"}, {"A/third.mp3", "third"}}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kMediaExtensionMissing);
  EXPECT_EQ(mapped(release_url(sha("first"), "mp3")), "A/first.mp3");
  EXPECT_EQ(read_file(root() / "A" / "noext"), "second");  // placed, never registered
  const MediaMap map = load_media_map(app_, root());
  // Searches by value, since without an extension there is no address to look up.
  for (const auto& [key, value] : map) EXPECT_NE(value, "A/noext") << key;
  EXPECT_FALSE(fs::exists(root() / "A" / "third.mp3"));
}

// One downloaded file goes through a fresh install, a reuse, a name clash and a failure. After the
// fresh install, the clash and the failure, no staging folder may remain.
TEST_F(ReleaseMediaTest, SamplerFilesLandInTheSharedSamplerFolderWithoutLeavingTheirStaging) {
  const std::string bytes = "sampler hit";
  const std::string digest = sha(bytes);
  const fs::path downloaded = home_.path() / "download.part";
  write_file(downloaded, bytes);

  auto fresh = install_release_sampler_file(app_, downloaded, digest, "mp3", bytes.size());
  ASSERT_TRUE(fresh) << fresh.error();
  // The file is named after its digest and the extension passed in, not after the download, which
  // is called download.part.
  const std::string path = "Shared/Sampler/" + digest + ".mp3";
  const InstalledReleaseFile expected{digest, bytes.size(), path, release_url(digest, "mp3"), false};
  EXPECT_EQ(fresh->to_json().dump(), expected.to_json().dump());
  EXPECT_EQ(read_file(root() / path), bytes);
  EXPECT_EQ(read_file(downloaded), bytes);  // the download stays where it was
  EXPECT_EQ(mapped(release_url(digest, "mp3")), path);
  EXPECT_TRUE(extra_folders().empty());

  auto reused = install_release_sampler_file(app_, downloaded, digest, "mp3", bytes.size());
  ASSERT_TRUE(reused) << reused.error();
  EXPECT_TRUE(reused->reused);
  EXPECT_EQ(reused->path, path);
  EXPECT_EQ(reused->url, release_url(digest, "mp3"));

  // A different file under the same name is kept; the new one goes to an alternate.
  const std::string other = "other hit";
  // Puts different bytes under the very name the next install would use, so a matching name alone
  // must not count as a reuse.
  write_file(root() / "Shared" / "Sampler" / (sha(other) + ".wav"), "someone else's");
  write_file(downloaded, other);
  auto alternate = install_release_sampler_file(app_, downloaded, sha(other), "wav", other.size());
  ASSERT_TRUE(alternate) << alternate.error();
  EXPECT_EQ(alternate->path, "Shared/Sampler/Alternate Copies/2/" + sha(other) + ".wav");
  EXPECT_EQ(read_file(root() / "Shared" / "Sampler" / (sha(other) + ".wav")), "someone else's");
  EXPECT_TRUE(extra_folders().empty());

  // A failure after the staging folder was made still removes it.
  auto gone = install_release_sampler_file(app_, home_.path() / "missing.part", digest, "ogg", 3);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "No such file or directory (os error 2)");
  EXPECT_TRUE(extra_folders().empty());
}

// The digest and the extension both become part of a path, so they are checked before any folder
// is made.
TEST_F(ReleaseMediaTest, SamplerDigestsAndExtensionsAreCheckedBeforeAnyPathIsBuilt) {
  const fs::path downloaded = home_.path() / "download.part";
  write_file(downloaded, "x");
  const std::string good = sha("x");
  struct Case {
    std::string digest;
    std::string extension;
  };
  // The digest must be 64 hexadecimal characters. "../../" plus the remaining 58 also makes 64,
  // and so does a row of "g", so a length check alone would accept both. Extensions are refused
  // when empty, too long, or holding a dot, slash, space or newline.
  const std::vector<Case> cases = {
      {good.substr(1), "mp3"},
      {good + "0", "mp3"},
      {"../../" + good.substr(6), "mp3"},
      {good, ""},
      {good, "mp3/../../x"},
      {good, "toolongext"},
      {good, "m p3"},
      {good, "mp3\n"},
      {good, ".mp3"},
      {std::string(64, 'g'), "mp3"},
  };
  for (const Case& c : cases) {
    auto result = install_release_sampler_file(app_, downloaded, c.digest, c.extension, 1);
    ASSERT_FALSE(result) << c.digest << " " << c.extension;
    EXPECT_EQ(result.error(), kInvalidReleaseMediaFile) << c.extension;
  }
  EXPECT_TRUE(extra_folders().empty());
  // Not even the parent folder may exist after the refusals.
  EXPECT_FALSE(fs::exists(root() / "Shared"));
}

}  // namespace
}  // namespace zdz::media
