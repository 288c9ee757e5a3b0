// Resolving a registered track to its file, repairing a track from a chosen copy, and
// importing music videos into the media library.

#include <sys/stat.h>

#include "core/file_ops_faulty.hpp"
#include "music/messages.hpp"
#include "music/music_test_support.hpp"

namespace zdz::music {
namespace {

using testing::leftovers;
using testing::MusicFixture;
using testing::pattern_bytes;
using testing::read_file;
using testing::write_file;

// Tests the ways from a saved track to a file: resolving it, repairing it from a chosen copy,
// forgetting it, and importing videos into the media root. TrackFileTest connects one library of
// two files before each test, and its tests then damage the disk, the saved record or the request
// and check both the answer and what is left on disk. ImportTest needs no library; it reads the
// JSON entry given for each source. Both put special file ops into a copy of app_ to make a disk
// fail or a source change during the copy.
class TrackFileTest : public MusicFixture {
 protected:
  // Runs before each test. Tracks are ordered by path, so neighbour.mp3 is index 0 and song.mp3
  // index 1; the last check stops the test if that order changes, as later tests use the index
  // too.
  void SetUp() override {
    write_file(drive() / "Set" / "song.mp3", song_);
    write_file(drive() / "Set" / "neighbour.mp3", pattern_bytes(100, 8));
    auto library = connect_music_folder(app_, drive(), std::nullopt, std::nullopt);
    ASSERT_TRUE(library) << library.error();
    library_ = *library;
    song_track_ = library_.tracks[1];
    ASSERT_EQ(song_track_.relative_path, "Set/song.mp3");
  }

  // Stands in for the file dialog. An empty answer is a user who cancelled; asked, which must
  // outlive the returned function, tells whether the dialog was opened at all.
  PickFile picks(std::optional<fs::path> answer, bool* asked = nullptr) {
    return [answer, asked]() -> Result<std::optional<fs::path>> {
      if (asked) *asked = true;
      return answer;
    };
  }

  // The bytes of the original, kept so that tests can put the file back or offer a true copy. At
  // 150'000 they reach into a third block of 65'536.
  const std::string song_ = pattern_bytes(150'000, 1);
  Library library_;
  Track song_track_;
};

TEST_F(TrackFileTest, ResolveGrantsTheCanonicalFileOnly) {
  auto path = resolve_registered_track_file(app_, song_track_);
  ASSERT_TRUE(path) << path.error();
  const fs::path file = fs::canonical(drive() / "Set" / "song.mp3");
  EXPECT_EQ(*path, file.string());
  // Exactly one grant, for the file and not for its folder, so neighbour.mp3 stays out of reach.
  EXPECT_EQ(allowed(), std::vector<fs::path>{file});

  // A track given by path alone, without id or fingerprint, is found by its path.
  Track by_path;
  // A request like this skips the comparisons it has no values for; the library id and the
  // relative path are enough to find the saved track.
  by_path.library_id = library_.id;
  by_path.relative_path = "Set/song.mp3";
  EXPECT_EQ(resolve_registered_track_file(app_, by_path).value(), file.string());

  // The file is fine, but a path without the grant would be of no use to the caller, so the
  // refusal is passed on as the error.
  refuse_grants_ = true;
  EXPECT_EQ(resolve_registered_track_file(app_, song_track_).error(), "scope refused");
}

TEST_F(TrackFileTest, ResolveGivesNothingForATrackThatIsNoLongerItsFile) {
  // given alters the request and change alters the disk, so each case breaks one thing. All of
  // them must end in success with no path, not in an error.
  struct Case {
    const char* what;
    std::function<Track(Track)> given;
    std::function<void()> change;
  } cases[] = {
      {"unknown library",
       [](Track t) {
         t.library_id = "other";
         return t;
       },
       [] {}},
      {"other size",
       [](Track t) {
         // The file on disk is unchanged; the request alone disagrees with it, as one made from an
         // old list would.
         t.file_size += 1;
         return t;
       },
       [] {}},
      {"other fingerprint",
       [](Track t) {
         t.fingerprint = std::string(64, 'a');
         return t;
       },
       [] {}},
      {"file changed", [](Track t) { return t; },
       [this] { write_file(drive() / "Set" / "song.mp3", pattern_bytes(150'000, 2)); }},
      {"file gone", [](Track t) { return t; }, [this] { fs::remove(drive() / "Set" / "song.mp3"); }},
      {"link out of the library", [](Track t) { return t; },
       [this] {
         // The outside file has the very bytes of the song, so size and fingerprint agree. Only
         // the check that the real path lies inside the library can refuse it.
         write_file(home_.path() / "private.mp3", song_);
         fs::remove(drive() / "Set" / "song.mp3");
         fs::create_symlink(home_.path() / "private.mp3", drive() / "Set" / "song.mp3");
       }},
  };
  for (const auto& c : cases) {
    // The disk changes after the connect, so the saved record still describes the original. The
    // "file changed" case keeps the size of 150'000 bytes, which leaves the content to tell the
    // two apart.
    c.change();
    auto path = resolve_registered_track_file(app_, c.given(song_track_));
    ASSERT_TRUE(path) << c.what << ": " << path.error();
    // The outer result holds a value and the inner optional is empty.
    EXPECT_FALSE(*path) << c.what;
    // Put back: the saved record knows the size and fingerprint, not the time.
    fs::remove(drive() / "Set" / "song.mp3");
    // The old entry had to be removed first: after the link case, writing to this path would
    // follow the link and change private.mp3 instead.
    write_file(drive() / "Set" / "song.mp3", song_);
  }
  // None of the refused cases may have been granted on the way.
  EXPECT_TRUE(allowed().empty());

  fs::rename(drive(), drive("away"));
  // A missing drive is an error, unlike a missing file, so that the caller can ask for the drive.
  EXPECT_EQ(resolve_registered_track_file(app_, song_track_).error(), kDriveOfflineMissing);
}

TEST_F(TrackFileTest, RepairChecksInOrder) {
  write_file(drive() / "notes" / "x", "");
  fs::create_directories(home_.path() / "outside");
  fs::create_symlink(home_.path() / "outside", drive() / "Out");
  fs::create_directories(drive() / "Set" / "dir.mp3");
  // Writes tracks straight into the saved record, because a scan would not list a file behind a
  // link, a folder or a path that does not exist. Without the records these cases would stop at
  // kRescanFirst and never reach the later checks.
  auto add_track = [&](const std::string& relative) {
    auto libraries = load_music_libraries(app_).value();
    Track t = song_track_;
    t.relative_path = relative;
    libraries[0].tracks.push_back(t);
    ASSERT_TRUE(save_music_libraries(app_, libraries));
  };
  add_track("Out/song.mp3");
  add_track("Set/dir.mp3");
  add_track("None/song.mp3");
  // The cases run from the earliest check to the latest: the library, the form of the path, the
  // file name, the saved record, the folder, its place inside the library, and the kind of file.
  // "Set/" is not in the record either but answers kMissingFilename, which shows that the form
  // comes first. A backslash at the end counts as a separator too.
  struct Case {
    std::string library;
    std::string relative;
    std::string_view error;
  } cases[] = {
      {"unknown", "Set/song.mp3", kReconnectLibrary},
      {library_.id, "", kInvalidLibraryPath},
      {library_.id, "/Set/song.mp3", kInvalidLibraryPath},
      {library_.id, "Set/../song.mp3", kInvalidLibraryPath},
      {library_.id, "./Set/song.mp3", kInvalidLibraryPath},
      {library_.id, "Set//song.mp3", kInvalidLibraryPath},
      {library_.id, "Set/", kMissingFilename},
      {library_.id, "Set\\", kMissingFilename},
      {library_.id, "Set/other.mp3", kRescanFirst},
      {library_.id, "None/song.mp3", kInvalidFolder},
      {library_.id, "Out/song.mp3", kOutsideLibrary},
      {library_.id, "Set/dir.mp3", kNotRegularFile},
  };
  for (const auto& c : cases) {
    bool asked = false;
    // The picker would answer with nothing, which counts as success, so a check that was skipped
    // shows up as a missing error on the next line.
    auto result = repair_music_track(app_, c.library, c.relative, false, picks(std::nullopt, &asked));
    ASSERT_FALSE(result) << c.relative;
    EXPECT_EQ(result.error(), c.error) << c.relative;
    // The dialog opens only after these checks, so nobody picks a file for a repair that is bound
    // to fail.
    EXPECT_FALSE(asked) << c.relative;
  }

  // The file in place is the original: nothing to do. Another readable file is kept.
  EXPECT_EQ(repair_music_track(app_, library_.id, "Set/song.mp3", false, picks(std::nullopt)), true);
  // Readable but not the original: it may be a file the user wants, so the repair refuses rather
  // than overwrite it.
  write_file(drive() / "Set" / "song.mp3", "someone else's song");
  EXPECT_EQ(repair_music_track(app_, library_.id, "Set/song.mp3", false, picks(std::nullopt)).error(),
            kOccupied);
  EXPECT_EQ(read_file(drive() / "Set" / "song.mp3"), "someone else's song");

  // The drive gone comes before everything that looks at the track.
  fs::rename(drive(), drive("away"));
  // The empty path would give kInvalidLibraryPath with the drive in place, as in the table above.
  EXPECT_EQ(repair_music_track(app_, library_.id, "", false, picks(std::nullopt)).error(), kReconnectDrive);
}

TEST_F(TrackFileTest, RepairCopiesTheVerifiedOriginalBack) {
  fs::remove(drive() / "Set" / "song.mp3");
  write_file(home_.path() / "backup" / "song.mp3", song_);
  // The same size as the original, so only the fingerprint can reject it.
  write_file(home_.path() / "backup" / "wrong.mp3", pattern_bytes(150'000, 5));

  // Cancelling is no error: the result is false, where a repair or a file already in order gives
  // true.
  EXPECT_EQ(repair_music_track(app_, library_.id, "Set/song.mp3", false, picks(std::nullopt)), false);
  auto wrong = repair_music_track(app_, library_.id, "Set/song.mp3", false,
                                  picks(home_.path() / "backup" / "wrong.mp3"));
  EXPECT_EQ(wrong.error(), kNotOriginal);
  // The picker's own error comes back unchanged and is not taken for a cancel.
  auto closed = repair_music_track(
      app_, library_.id, "Set/song.mp3", false,
      []() -> Result<std::optional<fs::path>> { return fail(std::string(kFilePickerClosed)); });
  EXPECT_EQ(closed.error(), kFilePickerClosed);
  EXPECT_FALSE(fs::exists(drive() / "Set" / "song.mp3"));

  // A failing disk leaves nothing behind.
  for (auto op : {files::FileOp::kWrite, files::FileOp::kFsync, files::FileOp::kRenameNoreplace}) {
    files::FaultyFileOps faulty;
    // A full disk shows when writing, the other faults when syncing or renaming. The last step is
    // a rename that refuses an existing target, so a file that appears there meanwhile is kept;
    // the library file, by contrast, is renamed over.
    faulty.fail_from(op, 1, op == files::FileOp::kWrite ? ENOSPC : EIO);
    MusicApp broken = app_;
    broken.file_ops = &faulty;
    auto failed = repair_music_track(broken, library_.id, "Set/song.mp3", false,
                                     picks(home_.path() / "backup" / "song.mp3"));
    ASSERT_FALSE(failed) << files::file_op_name(op);
    EXPECT_FALSE(fs::exists(drive() / "Set" / "song.mp3"));
    // The copy is written under a temporary name on the library's drive, so that is where a failed
    // one would be left.
    EXPECT_TRUE(leftovers(drive()).empty());
  }

  auto repaired = repair_music_track(app_, library_.id, "Set/song.mp3", false,
                                     picks(home_.path() / "backup" / "song.mp3"));
  ASSERT_TRUE(repaired) << repaired.error();
  EXPECT_TRUE(*repaired);
  EXPECT_EQ(read_file(drive() / "Set" / "song.mp3"), song_);
  // Success must clear up as well: the temporary file has become the song.
  EXPECT_TRUE(leftovers(drive()).empty());
  EXPECT_EQ(load_music_libraries(app_)->front().tracks[1].availability, "ready");
}

TEST_F(TrackFileTest, ASourceThatChangesWhileItIsCopiedIsRefused) {
  fs::remove(drive() / "Set" / "song.mp3");
  const fs::path source = home_.path() / "backup" / "song.mp3";
  write_file(source, song_);
  // The first opening, for the check against the original, sees the true 150'000 bytes. At the
  // first read of the second one, "more" is appended and the source becomes 150'004, so only a
  // check made during or after the copy can notice.
  testing::GrowingSource growing(source);
  MusicApp racing = app_;
  racing.file_ops = &growing;
  auto repaired = repair_music_track(racing, library_.id, "Set/song.mp3", false, picks(source));
  ASSERT_FALSE(repaired);
  EXPECT_EQ(repaired.error(), kChangedWhileCopying);
  // The doubtful copy is dropped before it gets the final name.
  EXPECT_FALSE(fs::exists(drive() / "Set" / "song.mp3"));
  EXPECT_TRUE(leftovers(drive()).empty());
}

TEST_F(TrackFileTest, OnlyAnUnreadableFileInPlaceIsReplaced) {
  write_file(home_.path() / "backup" / "song.mp3", song_);
  write_file(drive() / "Set" / "song.mp3", "damaged");
  // The canonical path is used because RefusedOpen compares paths literally and repair opens the
  // file under its resolved root.
  testing::RefusedOpen refusing(fs::canonical(drive()) / "Set" / "song.mp3");
  MusicApp refused = app_;
  refused.file_ops = &refusing;
  auto repaired = repair_music_track(refused, library_.id, "Set/song.mp3", false,
                                     picks(home_.path() / "backup" / "song.mp3"));
  ASSERT_TRUE(repaired) << repaired.error();
  // The same app without the refusal would answer kOccupied for "damaged": being unreadable, not
  // having wrong bytes, is what lets the file be replaced.
  EXPECT_EQ(read_file(drive() / "Set" / "song.mp3"), song_);
}

TEST_F(TrackFileTest, ForgetMovesTheTrackIntoForgottenWithoutAPicker) {
  fs::remove(drive() / "Set" / "song.mp3");
  // The rescan marks the song as missing before it is forgotten.
  ASSERT_TRUE(music_catalog(app_, true));
  bool asked = false;
  // true as the fourth argument asks to forget instead of repair, so no copy is needed and the
  // picker must stay closed.
  EXPECT_EQ(repair_music_track(app_, library_.id, "Set/song.mp3", true, picks(std::nullopt, &asked)), true);
  EXPECT_FALSE(asked);
  auto saved = load_music_libraries(app_)->front();
  // The path moves from the track list to forgotten, which lets later scans tell a dropped track
  // from a newly missing one.
  EXPECT_EQ(saved.forgotten, std::vector<std::string>{"Set/song.mp3"});
  ASSERT_EQ(saved.tracks.size(), 1u);
  // A rescan does not bring it back as missing; the file itself coming back does.
  EXPECT_EQ(music_catalog(app_, true)->front().tracks.size(), 1u);
  write_file(drive() / "Set" / "song.mp3", song_);
  saved = music_catalog(app_, true)->front();
  // neighbour.mp3 and the returned song; its path leaves the forgotten list in the same rescan.
  EXPECT_EQ(saved.tracks.size(), 2u);
  EXPECT_TRUE(saved.forgotten.empty());
}

// An import answers with one entry for each source, and a source that fails has an "error" in its
// entry. The call itself fails only when the media root is unavailable, so the helper treats that
// as a test failure and hands back an empty Json.
class ImportTest : public MusicFixture {
 protected:
  Json import(const std::vector<std::string>& paths) {
    auto out = import_music_files(app_, paths);
    EXPECT_TRUE(out) << out.error();
    return out ? *out : Json();
  }
  fs::path videos() const { return media_root() / "Music Videos"; }
};

TEST_F(ImportTest, CopiesVerifiedAndReusesTheSameContent) {
  const std::string bytes = pattern_bytes(200'000, 4);
  write_file(home_.path() / "in" / "My Clip.MP4", bytes);
  // The same bytes under another name, to show what the content decides and what the name does.
  write_file(home_.path() / "in" / "again" / "Other name.mp4", bytes);
  const Json out = import({(home_.path() / "in" / "My Clip.MP4").string(),
                           (home_.path() / "in" / "again" / "Other name.mp4").string()});
  ASSERT_EQ(out.size(), 2u);
  const std::string sha =
      *file_fingerprint(app_.fs(), home_.path() / "in" / "My Clip.MP4", FingerprintMode::kFull);
  // The managed name is the first 16 digits of the full SHA-256, a dash and the source's name with
  // its capitals kept.
  const std::string name = sha.substr(0, 16) + "-My Clip.MP4";
  // Compares the whole entry as text, so an added, lost or renamed field fails here too.
  EXPECT_EQ(json::write_compact(out[0]), json::write_compact(Json{{"id", "managed:" + sha},
                                                                  {"title", "My Clip"},
                                                                  {"source", "local_folder"},
                                                                  {"file_name", name},
                                                                  {"local_path", (videos() / name).string()},
                                                                  {"offline_subfolder", "Music Videos"},
                                                                  {"file_size", 200'000},
                                                                  {"sha256", sha},
                                                                  {"availability", "ready"}}));
  EXPECT_EQ(read_file(videos() / name), bytes);
  EXPECT_EQ(out[1]["title"], "Other name");
  EXPECT_EQ(out[1]["sha256"], sha);
  // The source's name is part of the target, so equal content under two names gives two files with
  // the same 16-digit prefix.
  EXPECT_EQ(std::distance(fs::directory_iterator(videos()), fs::directory_iterator()), 2);

  // A copy there that differs from its name's content is kept and reported.
  const std::string other_name = out[1]["file_name"].get<std::string>();
  // The name still promises the old content. The import checks the bytes of a file already there
  // instead of relying on its name.
  write_file(videos() / other_name, "tampered");
  const Json again = import({(home_.path() / "in" / "again" / "Other name.mp4").string()});
  EXPECT_EQ(json::write_compact(again[0]),
            R"({"error":"Existing managed copy failed verification","file_name":"Other name.mp4"})");
  EXPECT_EQ(read_file(videos() / other_name), "tampered");
}

TEST_F(ImportTest, RefusesWhatIsNoReadableMediaFile) {
  write_file(home_.path() / "private.txt", "secret");
  // A link with a music name to a text file. The format is judged by the file it leads to, or any
  // file could be brought in under a harmless name.
  fs::create_symlink(home_.path() / "private.txt", home_.path() / "innocent.mp3");
  fs::create_directories(home_.path() / "folder.mp3");
  write_file(home_.path() / "cover.jpg", "jpg");
  const Json out = import({(home_.path() / "innocent.mp3").string(), (home_.path() / "absent.mp3").string(),
                           (home_.path() / "folder.mp3").string(), (home_.path() / "cover.jpg").string()});
  // One entry for each source in the order given, so one bad file does not hide the results of the
  // others.
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0]["error"], kUnsupportedFormat);
  // The error names the file as the caller gave it, not the target of the link.
  EXPECT_EQ(out[0]["file_name"], "innocent.mp3");
  EXPECT_EQ(out[1]["error"], kMissingOrUnreadable);
  EXPECT_EQ(out[2]["error"], kMissingOrUnreadable);
  EXPECT_EQ(out[3]["error"], kUnsupportedFormat);
  // is_empty throws for a folder that does not exist, so this also shows that the folder was made
  // although no source was accepted.
  EXPECT_TRUE(fs::is_empty(videos()));
}

TEST_F(ImportTest, ASourceThatChangesWhileItIsCopiedIsRefused) {
  const fs::path source = home_.path() / "clip.mp4";
  write_file(source, pattern_bytes(300'000, 6));
  // The source passes its first check and grows by four bytes at the first read of the copy. The
  // failure is reported in the entry, while the call succeeds.
  testing::GrowingSource growing(source);
  MusicApp racing = app_;
  racing.file_ops = &growing;
  auto out = import_music_files(racing, {source.string()});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(json::write_compact(*out),
            R"([{"error":"Source changed while copying","file_name":"clip.mp4"}])");
  EXPECT_TRUE(fs::is_empty(videos()));
}

TEST_F(ImportTest, LongNamesAreCutAndTheExtensionKept) {
  const std::string stem(200, 'n');
  write_file(home_.path() / (stem + ".flac"), "flac");
  const Json out = import({(home_.path() / (stem + ".flac")).string()});
  const std::string name = out[0]["file_name"];
  // 16 digits and a dash take 17 characters and ".flac" takes 5, so 98 of the 200 letters are
  // kept: 17 + 98 + 5 = 120. Cutting the joined name at its end would lose the extension instead.
  EXPECT_EQ(name.size(), 120u);
  EXPECT_TRUE(name.ends_with("nnn.flac"));
}

TEST_F(ImportTest, AFailingDiskLosesNothingAndLeavesNothing) {
  write_file(home_.path() / "clip.mp4", pattern_bytes(5'000, 6));
  // Made with working file ops, so the faults below strike the copy itself and is_empty has a
  // folder to look at.
  ASSERT_TRUE(import_music_files(app_, {}));  // the folders exist
  for (auto op : {files::FileOp::kWrite, files::FileOp::kFsync, files::FileOp::kRenameNoreplace}) {
    files::FaultyFileOps faulty;
    faulty.fail_from(op, 1, op == files::FileOp::kWrite ? ENOSPC : EIO);
    MusicApp broken = app_;
    broken.file_ops = &faulty;
    auto out = import_music_files(broken, {(home_.path() / "clip.mp4").string()});
    ASSERT_TRUE(out) << out.error();
    // A disk fault belongs to the one file being copied and is told in its entry, with the call
    // still succeeding.
    EXPECT_TRUE((*out)[0].contains("error")) << files::file_op_name(op);
    EXPECT_TRUE(fs::is_empty(videos())) << files::file_op_name(op);
  }
  // The media root that cannot be made is the one failure of the whole call.
  MusicApp blocked = app_;
  // A regular file as the media root: no folder can be made below it, so there is no place for any
  // copy and no entry to report in.
  blocked.media_root = [this]() -> Result<fs::path> { return home_.path() / "clip.mp4"; };
  auto out = import_music_files(blocked, {(home_.path() / "clip.mp4").string()});
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().starts_with(kMediaRootUnavailable)) << out.error();
}

}  // namespace
}  // namespace zdz::music
