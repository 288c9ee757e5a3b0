// Resolution of a media reference to one verified file: the candidate places, the
// verification rules, the map writes, the digest cache and the access grant.

#include <fcntl.h>
#include <sys/stat.h>
#include <utime.h>

#include <atomic>

#include "core/crypto.hpp"
#include "core/file_ops_forwarding.hpp"
#include "media/media_files.hpp"
#include "media/messages.hpp"
#include "media_test_support.hpp"

namespace zdz::media {
namespace {

using testing::MediaFixture;
using testing::sha;
using testing::upper;
using testing::write_file;

// Counts the 64 KiB reads the hash makes (the map is read in smaller blocks).
class CountingOps final : public files::ForwardingFileOps {
 public:
  CountingOps() : ForwardingFileOps(files::real_file_ops()) {}
  files::IoResult<std::size_t> read(int fd, void* buffer, std::size_t size) override {
    // Compares the size asked for, not the size received, so a short last block counts too: 200000
    // bytes take three full blocks and a rest of 3392.
    if (size == 65536) ++hash_reads;
    return ForwardingFileOps::read(fd, buffer, size);
  }
  files::IoResult<int> open(const fs::path& path, int flags, mode_t mode) override {
    // Runs before the real open, so a test can change the disk or the map at the moment a given
    // file is about to be opened.
    if (on_open) on_open(path);
    return ForwardingFileOps::open(path, flags, mode);
  }
  // Atomic, so the count stays right even when reads come from several threads.
  std::atomic<int> hash_reads{0};
  std::function<void(const fs::path&)> on_open;
};

class Resolution : public MediaFixture {
 protected:
  Resolution() {
    app_.file_ops = &ops_;
    // Grants everything and notes the path, which lets a test check both that access was given and
    // for which spelling of the path.
    app_.grant_asset_file = [this](const fs::path& file) -> Result<void> {
      granted_.push_back(file);
      return {};
    };
  }

  // A failed ASSERT_TRUE leaves only this helper, not the test that called it; the test is still
  // marked as failed.
  void map(const MediaMap& entries) { ASSERT_TRUE(save_media_map(app_, entries)); }

  MediaPathRequest request(std::string url) {
    MediaPathRequest r;
    r.url = std::move(url);
    return r;
  }

  // fs::canonical throws for a path that does not exist, so call this only for files that are on
  // disk.
  std::string canonical(const fs::path& path) { return fs::canonical(path).string(); }

  CountingOps ops_;
  std::vector<fs::path> granted_;
};

TEST_F(Resolution, ResolvesOnlyVerifiedFilesFromTheirPlaces) {
  const std::string clip = "clip-bytes";
  write_file(root() / "Game Media" / "clip.mp4", clip);
  write_file(root() / "Game Media" / "empty.mp4", "");
  write_file(root() / "Old" / "legacy.mp4", "legacy");
  write_file(root() / "videos" / "intro.mp4", "intro");
  // The layout of the cloud cache: a folder named by the first two digits of the digest, then the
  // whole digest as the file name. No map entry leads here, so the request's digest has to.
  write_file(root() / "Cloud Media" / sha(clip).substr(0, 2) / (sha(clip) + ".mp4"), clip);
  write_file(home_.path() / "outside.mp4", "outside");
  fs::create_directories(root() / "Links");
  fs::create_symlink(home_.path() / "outside.mp4", root() / "Links" / "out.mp4");
  // Unlike the link above, this one stays inside the root and leads to a file that resolves under
  // its own name. It is refused all the same.
  fs::create_symlink(root() / "Game Media" / "clip.mp4", root() / "Links" / "in.mp4");
  map({{"show://clip", "Game Media/clip.mp4"},
       {"show://empty", "Game Media/empty.mp4"},
       {"show://intro", "videos/intro.mp4"},
       {"show://out", "Links/out.mp4"},
       {"show://in", "Links/in.mp4"},
       {"https://cdn.example/clip.mp4", "Game Media/clip.mp4"}});

  struct Case {
    const char* name;
    MediaPathRequest request;
    std::optional<fs::path> found;  // none: the reason
    std::string reason;
  };
  // Builds a request for the address and lets `change` set the further fields, so each row shows
  // just what differs from a plain request.
  auto with = [this](std::string url, auto change) {
    MediaPathRequest r = request(std::move(url));
    change(r);
    return r;
  };
  // A digest of the wrong length makes the request fail; it is not ignored as if none had been
  // given. The clip is 10 bytes long, so a stated size of 3 refuses it, while a size of 0 states
  // nothing.
  const std::vector<Case> cases = {
      {"no url", MediaPathRequest{}, std::nullopt, "missing_url"},
      {"blank url", request("   "), std::nullopt, "missing_url"},
      {"unknown address", request("show://nothing"), std::nullopt, "missing"},
      {"mapped plain address", request("show://clip"), root() / "Game Media" / "clip.mp4", ""},
      {"digest of 63 characters",
       with("show://clip", [&](auto& r) { r.checksum_sha256 = sha(clip).substr(1); }), std::nullopt,
       "missing"},
      {"digest in capitals", with("show://clip", [&](auto& r) { r.checksum_sha256 = upper(sha(clip)); }),
       root() / "Game Media" / "clip.mp4", ""},
      {"other digest", with("show://clip", [&](auto& r) { r.checksum_sha256 = sha("other"); }), std::nullopt,
       "missing"},
      {"size 0 is not compared", with("show://clip", [](auto& r) { r.file_size_bytes = 0; }),
       root() / "Game Media" / "clip.mp4", ""},
      {"other size", with("show://clip", [](auto& r) { r.file_size_bytes = 3; }), std::nullopt, "missing"},
      {"empty file", request("show://empty"), std::nullopt, "missing"},
      {"special folder without records", request("show://intro"), std::nullopt, "missing"},
      {"remote address without records", request("https://cdn.example/clip.mp4"), std::nullopt, "missing"},
      {"cloud cache with its digest",
       with("https://cdn.example/cloud.mp4", [&](auto& r) { r.checksum_sha256 = upper(sha(clip)); }),
       root() / "Cloud Media" / sha(clip).substr(0, 2) / (sha(clip) + ".mp4"), ""},
      {"link leaving the root", request("show://out"), std::nullopt, "missing"},
      {"link inside the root", request("show://in"), std::nullopt, "missing"},
      {"legacy path",
       with("show://legacy", [](auto& r) { r.legacy_paths = std::vector<std::string>{"Old/legacy.mp4"}; }),
       root() / "Old" / "legacy.mp4", ""},
      {"file name in its subfolder",
       with("show://named",
            [](auto& r) {
              r.subfolder = "Old";
              r.filename = "legacy.mp4";
            }),
       root() / "Old" / "legacy.mp4", ""},
  };
  for (const auto& c : cases) {
    // Emptied for each case, so the counts below belong to one request alone.
    granted_.clear();
    auto result = resolve_media_request(app_, c.request);
    // A reference that cannot be resolved is still a successful result, with ok false and a
    // reason. An error would mean that the resolution itself failed.
    ASSERT_TRUE(result) << c.name << ": " << result.error();
    if (c.found) {
      EXPECT_TRUE(result->ok) << c.name << " " << result->reason.value_or("");
      EXPECT_EQ(result->path, canonical(*c.found)) << c.name;
      // One request gives one grant, and for the same canonical path that the reply names, so the
      // caller can open what it was told.
      ASSERT_EQ(granted_.size(), 1u) << c.name;
      EXPECT_EQ(granted_[0], fs::path(canonical(*c.found))) << c.name;
    } else {
      EXPECT_FALSE(result->ok) << c.name;
      EXPECT_EQ(result->reason, c.reason) << c.name;
      EXPECT_EQ(result->exists, false) << c.name;
      EXPECT_TRUE(granted_.empty()) << c.name;
    }
  }
}

TEST_F(Resolution, SpecialFoldersNeedMatchingRecordsAndAnAliasProvesNothing) {
  const fs::path file = root() / "Videos" / "intro.mp4";
  write_file(file, "intro");
  MediaMap entries{{"show://intro", "Videos/intro.mp4"}};
  // The file must already be written, since its fingerprint goes into the records, and the call
  // must come before map(), which saves the entries as they stand.
  set_verified_entries(ops_, entries, "Videos/intro.mp4", normalize_media_url("show://intro"), file);
  map(entries);
  auto found = resolve_media_request(app_, request("show://intro"));
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->ok);

  // Another address whose alias names the same file proves nothing by that alias.
  MediaMap aliased = load_media_map(app_, root());
  add_media_aliases(aliased, "show://other", std::nullopt, "Videos/intro.mp4");
  map(aliased);
  auto other = resolve_media_request(app_, request("show://other"));
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->ok);

  // A new last-write time is a different file until it is registered again.
  struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
  // UTIME_OMIT leaves the access time alone, and the last-write time becomes 12345 seconds after
  // the epoch. The bytes and the size stay the same, so the recorded fingerprint is what tells the
  // difference.
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  auto touched = resolve_media_request(app_, request("show://intro"));
  ASSERT_TRUE(touched);
  EXPECT_FALSE(touched->ok);
  EXPECT_EQ(touched->reason, "missing");
}

TEST_F(Resolution, WritesAliasesOnceAndHashesAnUnchangedFileOnce) {
  const fs::path file = root() / "Old" / "legacy.mp4";
  // Large enough to need several 64 KiB reads, which CountingOps can count.
  write_file(file, std::string(200000, 'x'));
  MediaPathRequest r = request("show://legacy");
  // The map is still empty, so the first resolution finds the file by this path and has to write
  // the aliases itself.
  r.legacy_paths = std::vector<std::string>{"Old/legacy.mp4"};
  r.asset_key = "Assets\\legacy";
  // A digest in the request is what makes the file be hashed, and so what brings the digest cache
  // into play.
  r.checksum_sha256 = sha(std::string(200000, 'x'));

  auto first = resolve_media_request(app_, r);
  ASSERT_TRUE(first && first->ok);
  const MediaMap saved = load_media_map(app_, root());
  EXPECT_EQ(saved.at("show://legacy"), "Old/legacy.mp4");
  EXPECT_EQ(saved.at("url::show://legacy"), "Old/legacy.mp4");
  // The asset key was given with a backslash and is stored with a forward slash.
  EXPECT_EQ(saved.at("asset::Assets/legacy"), "Old/legacy.mp4");
  // The number after the first resolution is the baseline: an equal number later means that the
  // cache answered, a greater one that the file was read again.
  const int hashed = ops_.hash_reads.load();
  EXPECT_GT(hashed, 0);

  struct stat before {};
  ASSERT_EQ(::stat(map_file().c_str(), &before), 0);
  auto second = resolve_media_request(app_, r);
  ASSERT_TRUE(second && second->ok);
  EXPECT_EQ(ops_.hash_reads.load(), hashed) << "the digest cache answers an unchanged file";
  struct stat after {};
  ASSERT_EQ(::stat(map_file().c_str(), &after), 0);
  // A map put in place by renaming a new file over the old one would show another inode number.
  EXPECT_EQ(before.st_ino, after.st_ino) << "an unchanged map is not saved again";

  // The second write brings back the first content and size, so the digest still matches and the
  // request succeeds. A cache that went by path and size alone would wrongly skip the hashing
  // here.
  write_file(file, std::string(200000, 'y'));
  write_file(file, std::string(200000, 'x'));
  auto third = resolve_media_request(app_, r);
  ASSERT_TRUE(third && third->ok);
  EXPECT_GT(ops_.hash_reads.load(), hashed) << "a rewritten file is hashed again";
  EXPECT_LE(verified_digest_cache_size(app_), 512u);
}

TEST_F(Resolution, AMapThatKeepsChangingEndsWithTheVerificationSentence) {
  const fs::path file = root() / "Game Media" / "clip.mp4";
  write_file(file, "clip");
  map({{"show://clip", "Game Media/clip.mp4"}});
  int changes = 0;
  ops_.on_open = [&](const fs::path& path) {
    // Saving the map goes through the same ops_ and can open files of its own. Without this test
    // on the path, the hook could call itself again and again.
    if (path != file) return;
    // Another writer re-registers the address while the file is being checked.
    MediaMap changed{{"show://clip", "Game Media/clip.mp4"},
                     {"url::show://clip", "x" + std::to_string(++changes)}};
    // The counter makes each saved map differ from the one before ("x1", "x2" and so on), so no
    // check of the file ends with the map it started with.
    ASSERT_TRUE(save_media_map(app_, changed));
  };
  auto result = resolve_media_request(app_, request("show://clip"));
  // This is an error and not a reply with a reason: the file may be good, but no stable answer was
  // reached.
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kMediaChangedDuringVerification);
  EXPECT_TRUE(fs::exists(file));
  // Access is granted after verification, so an unfinished one must leave no grant behind.
  EXPECT_TRUE(granted_.empty());
}

// Passes the one-call open on, and runs `plant` just before the chosen one of `watched`.
class PlantingOps final : public files::ForwardingFileOps {
 public:
  PlantingOps() : ForwardingFileOps(files::real_file_ops()) {}
  files::IoResult<int> open_without_links(const fs::path& path, int flags) override {
    // The order of the conditions matters: `seen` goes up only for the watched path. With plant_at
    // at 2, the first open passes untouched and the second runs `plant` before the real open. With
    // 0 it does not run, because the first match already makes `seen` 1.
    if (path == watched && ++seen == plant_at && plant) plant();
    // Goes straight to the wrapped operations, so the real one-call open answers and sees whatever
    // was just planted.
    return inner().open_without_links(path, flags);
  }
  fs::path watched;
  int plant_at = 0;
  int seen = 0;
  std::function<void()> plant;
};

TEST_F(Resolution, ALinkPlantedBeforeTheConfirmationIsCaught) {
  const fs::path folder = root() / "Game Media";
  const fs::path file = folder / "clip.mp4";
  // Beside Documents in the temporary home and therefore outside the root.
  const fs::path outside = home_.path() / "outside";
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::optional<fs::path> found;  // none: "missing"
  };
  // A link at the file itself is refused even with its target in the same folder. A link higher up
  // is judged by where it leads: the folder moved to root()/Moved still resolves, under its new
  // canonical path, and the one moved outside the root does not.
  const Case cases[] = {
      {"link at the file, inside the root",
       [&] {
         // The real file stays in the folder under another name, so the link has a good target and
         // the refusal cannot come from a missing file.
         fs::rename(file, folder / "real.mp4");
         fs::create_symlink(folder / "real.mp4", file);
       },
       std::nullopt},
      {"link on the way, inside the root",
       [&] {
         fs::rename(folder, root() / "Moved");
         fs::create_directory_symlink(root() / "Moved", folder);
       },
       root() / "Moved" / "clip.mp4"},
      {"link on the way, leaving the root",
       [&] {
         fs::rename(folder, outside);
         fs::create_directory_symlink(outside, folder);
       },
       std::nullopt},
  };
  for (const Case& c : cases) {
    // The case before may have moved the folder and left a link in its place. Removing the whole
    // tree gives each case a real folder again; remove_all deletes a link without following it.
    fs::remove_all(root());
    fs::remove_all(outside);
    write_file(file, "clip");
    map({{"show://clip", "Game Media/clip.mp4"}});
    // A new object for each case, so `seen` starts at 0 again.
    PlantingOps planting;
    planting.watched = file;
    planting.plant_at = 2;  // the first open is the check's, the second the confirmation's
    planting.plant = c.plant;
    // A copy takes the pointer to `planting`, which lives for one pass of the loop; app_ keeps
    // pointing at ops_.
    MediaApp app = app_;
    app.file_ops = &planting;
    granted_.clear();
    auto result = resolve_media_request(app, request("show://clip"));
    ASSERT_TRUE(result) << c.name << ": " << result.error();
    // Shows that the link was really planted. Without this, a "missing" for some other reason
    // would pass as a catch.
    EXPECT_GE(planting.seen, 2) << c.name;
    if (c.found) {
      EXPECT_TRUE(result->ok) << c.name;
      EXPECT_EQ(result->path, canonical(*c.found)) << c.name;
    } else {
      EXPECT_FALSE(result->ok) << c.name << ": " << result->path.value_or("");
      EXPECT_EQ(result->reason, "missing") << c.name;
      EXPECT_TRUE(granted_.empty()) << c.name;
    }
  }
}

TEST_F(Resolution, ARootReachedThroughALinkResolvesToItsCanonicalPlace) {
  const fs::path real_documents = home_.path() / "Real Documents";
  write_file(real_documents / "Zideruduzu" / "Game Media" / "clip.mp4", "clip");
  fs::create_directory_symlink(real_documents, home_.path() / "Linked");
  // The library root is now reached through the link, while the local data folder, where the map
  // is saved, stays as the fixture set it.
  app_.documents_dir = [this]() -> Result<fs::path> { return home_.path() / "Linked"; };
  map({{"show://clip", "Game Media/clip.mp4"}});
  auto result = resolve_media_request(app_, request("show://clip"));
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->ok) << result->reason.value_or("");
  // The reply names the real folder and not "Linked". A root compared in its linked spelling would
  // make this file seem to lie outside it.
  EXPECT_EQ(result->path, (real_documents / "Zideruduzu" / "Game Media" / "clip.mp4").string());
}

TEST(OpenCanonical, OnlyAPlainAbsolutePathOpensAsItsOwnCanonicalForm) {
  test_support::TempDir dir;
  write_file(dir / "folder" / "file", "x");
  struct Case {
    const char* name;
    std::string path;
    int code;  // 0: opens
  };
  const std::string base = dir.path().string();
  // All these paths but the relative one lead to something that exists under the temporary folder,
  // so the refusals concern the spelling. For example, folder/../folder/file names the same file
  // as the plain path, yet it is not its own canonical form.
  const Case cases[] = {
      {"plain", base + "/folder/file", 0},
      {"relative", "folder/file", ENOSYS},
      {"a dot", base + "/folder/./file", ENOSYS},
      {"two dots", base + "/folder/../folder/file", ENOSYS},
      {"an empty component", base + "/folder//file", ENOSYS},
      {"a trailing separator", base + "/folder/", ENOSYS},
  };
  for (const Case& c : cases) {
    auto fd = mfiles::open_canonical(files::real_file_ops(), c.path, O_RDONLY);
    if (c.code == 0) {
      EXPECT_TRUE(fd) << c.name << ": " << fd.error().message;
    } else {
      ASSERT_FALSE(fd) << c.name;
      EXPECT_EQ(fd.error().code, c.code) << c.name;
      // The code tells the caller to resolve the path by the longer way, not to take the file as
      // missing.
      EXPECT_TRUE(mfiles::resolve_instead(fd.error())) << c.name;
    }
  }
}

TEST_F(Resolution, WarnedFilesAndAFailedGrantAreRefused) {
  const fs::path file = root() / "Game Media" / "clip.mp4";
  write_file(file, "clip");
  map({{"show://clip", "Game Media/clip.mp4"}});
  // From now on the verdict for this path is kUnusable, and resolution reports the file as missing
  // although it is on disk and mapped.
  warnings_.warn(file);
  auto warned = resolve_media_request(app_, request("show://clip"));
  ASSERT_TRUE(warned);
  EXPECT_EQ(warned->reason, "missing");

  // The general verdict does not lift the warning, because media_file_verdict looks at the warned
  // paths first. Removing the warnings object below is what lets the request get as far as the
  // grant.
  warnings_.set_verdict(StartupWarnings::Verdict::kUsable);
  app_.startup_warnings = nullptr;
  app_.grant_asset_file = [](const fs::path&) -> Result<void> { return fail("scope is closed"); };
  auto refused = resolve_media_request(app_, request("show://clip"));
  ASSERT_FALSE(refused);
  // A grant that fails is an error carrying the grant's own text, not a reply with ok false: the
  // file was found, but the caller could not have opened it.
  EXPECT_EQ(refused.error(), std::string(kAccessNotGranted) + "scope is closed");
}

TEST(DigestChecks, FileMatchesSha256AndMediaFileMatches) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "a.bin";
  write_file(file, "abc");
  files::FileOps& ops = files::real_file_ops();
  const std::string digest = sha("abc");
  // Without a digest there is nothing to compare, so even a missing file matches. The last line
  // asks about the same path with a digest and gets false.
  EXPECT_TRUE(media_file_matches(ops, dir.path() / "missing", std::nullopt));
  EXPECT_TRUE(media_file_matches(ops, file, upper(digest)));
  EXPECT_FALSE(media_file_matches(ops, file, digest.substr(1)));
  // The length is right, but "g" is not a hexadecimal digit.
  EXPECT_FALSE(media_file_matches(ops, file, std::string(64, 'g')));
  EXPECT_FALSE(media_file_matches(ops, dir.path() / "missing", digest));
}

}  // namespace
}  // namespace zdz::media
