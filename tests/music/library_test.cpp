// The saved libraries: the library file, scanning, connecting and matching, the
// catalog's availability, forgetting, restoring, the lock and the scan limits.

#include <fcntl.h>

#include "core/crypto.hpp"
#include "core/file_ops_crash.hpp"
#include "core/file_ops_faulty.hpp"
#include "core/files_util.hpp"
#include "music/messages.hpp"
#include "music/music_test_support.hpp"

namespace zdz::music {
namespace {

using testing::leftovers;
using testing::MusicFixture;
using testing::pattern_bytes;
using testing::read_file;
using testing::write_file;

// Tests the life of saved libraries against real files in a temporary home, with libraries.json as
// the state the calls share. A typical test fills a folder, connects it, changes the disk or the
// library file, then calls again and compares the returned libraries and the saved text. Where a
// failure is wanted, the test copies app_ and swaps only the copy's file_ops, so app_ can still
// load the file and judge the result. A folder must be empty of an earlier fill before it is
// filled again, since the symlink cannot be made twice.
class LibraryTest : public MusicFixture {
 protected:
  // A small library: two tracks in folders, and what a scan passes over.
  void fill(const fs::path& root) {
    // 70'000 bytes run past 65'536, where pattern_bytes shifts its pattern by one, so this track
    // spans two differing blocks while a.FLAC stays within one.
    write_file(root / "Rock" / "b.mp3", pattern_bytes(70'000, 1));
    write_file(root / "a.FLAC", pattern_bytes(1'000, 2));
    // From here on nothing becomes a track: notes.txt is no music, .hidden.mp3 and .cache start
    // with a dot, and link.mp3 is a symlink to a file outside the root. The counts in the tests
    // below rest on exactly two tracks.
    write_file(root / "notes.txt", "not music");
    write_file(root / ".hidden.mp3", pattern_bytes(10, 3));
    write_file(root / ".cache" / "c.mp3", pattern_bytes(10, 4));
    write_file(home_.path() / "elsewhere.mp3", pattern_bytes(10, 5));
    fs::create_symlink(home_.path() / "elsewhere.mp3", root / "link.mp3");
  }

  // A failed connect is recorded without stopping the test, and the caller gets an empty Library.
  // A test that indexes the tracks must therefore check their number first.
  Library connect(const fs::path& folder, std::optional<std::string> id = std::nullopt,
                  std::optional<std::vector<Track>> expected = std::nullopt) {
    auto library = connect_music_folder(app_, folder, id, expected);
    EXPECT_TRUE(library) << library.error();
    return library ? *library : Library{};
  }

  // Gives strings such as "a.FLAC=missing" in the library's own order, so one comparison checks
  // paths, availability, order and count together.
  static std::vector<std::string> paths_of(const Library& library) {
    std::vector<std::string> out;
    for (const auto& t : library.tracks) out.push_back(t.relative_path + "=" + t.availability);
    return out;
  }
};

TEST_F(LibraryTest, ConnectScansTheFolderAndSavesTheLibraryFile) {
  fill(drive());
  EXPECT_TRUE(load_music_libraries(app_)->empty());  // no file yet: none
  const Library library = connect(drive());
  // The root is saved as the canonical path, and the name is its last folder.
  EXPECT_EQ(library.root, fs::canonical(drive()).string());
  EXPECT_EQ(library.name, "drive");
  EXPECT_TRUE(library.online);
  // An ASSERT, because the next line indexes the tracks. "Rock/b.mp3" precedes "a.FLAC" since a
  // capital R (82) is below a small a (97) in byte order.
  ASSERT_EQ(paths_of(library), (std::vector<std::string>{"Rock/b.mp3=ready", "a.FLAC=ready"}));
  const Track& b = library.tracks[0];
  // The id hashes the library id and the relative path, not the root or the content. A track thus
  // keeps its id when the drive moves or the file changes, as long as the library keeps its own
  // id.
  EXPECT_EQ(b.id, crypto::sha256_hex(library.id + ":Rock/b.mp3"));
  EXPECT_EQ(b.title, "b");
  EXPECT_EQ(b.file_name, "b.mp3");
  EXPECT_EQ(b.source, "music_library");
  EXPECT_EQ(b.library_id, library.id);
  EXPECT_EQ(b.file_size, 70'000u);
  EXPECT_EQ(b.local_path, (fs::canonical(drive()) / "Rock" / "b.mp3").string());
  // The scan stores the quick fingerprint, so a value computed in full mode must not be compared
  // with this field.
  EXPECT_EQ(b.fingerprint, *file_fingerprint(app_.fs(), drive() / "Rock" / "b.mp3", FingerprintMode::kQuick));

  const std::string text = read_file(libraries_path());
  EXPECT_TRUE(text.starts_with("{\n  \"version\": 1,\n  \"libraries\": [\n")) << text;
  auto loaded = load_music_libraries(app_);
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_EQ(loaded->size(), 1u);
  // The round trip must lose no field that Library's equality looks at; a new field has to be both
  // written and read.
  EXPECT_EQ(loaded->front(), library);
}

TEST_F(LibraryTest, AnUnreadableLibraryFileIsReportedAndKept) {
  // why is null where only the common prefix of the error is checked, as the rest describes the
  // malformed JSON. The four texts are one cut short, one of another version, one with a string
  // where a number belongs, and one with an array at the top.
  struct Case {
    const char* text;
    const char* why;
  } cases[] = {{"{\"version\":1,", nullptr},
               {"{\"version\":2,\"libraries\":[]}", "unsupported version 2"},
               {"{\"version\":1,\"libraries\":[{\"tracks\":[{\"file_size\":\"big\"}]}]}", nullptr},
               {"[]", nullptr}};
  for (const auto& c : cases) {
    write_file(libraries_path(), c.text);
    auto loaded = load_music_libraries(app_);
    ASSERT_FALSE(loaded) << c.text;
    EXPECT_TRUE(loaded.error().starts_with(kCouldNotRead)) << loaded.error();
    if (c.why) {
      EXPECT_EQ(loaded.error(), std::string(kCouldNotRead) + c.why);
    }
    // No command writes over it.
    fill(drive());
    // Each command has to load the file before it saves. If one took a failed load for an empty
    // list, it would replace the user's libraries with its own result.
    EXPECT_FALSE(connect_music_folder(app_, drive(), std::nullopt, std::nullopt));
    EXPECT_FALSE(forget_music_library(app_, "x"));
    EXPECT_FALSE(music_catalog(app_, true));
    EXPECT_EQ(read_file(libraries_path()), c.text);
    // The next round fills the folder again, and create_symlink throws if link.mp3 is still there.
    fs::remove_all(drive());
  }
}

TEST_F(LibraryTest, AFailedSaveKeepsTheOldFileAndLeavesNoTemporaryOne) {
  fill(drive());
  const Library first = connect(drive());
  const std::string before = read_file(libraries_path());
  // The three operations are the stages of a save: writing the new text, syncing it, and renaming
  // it over the old file. Each must fail without touching the file in place.
  for (auto [op, code] : {std::pair{files::FileOp::kWrite, ENOSPC}, std::pair{files::FileOp::kFsync, EIO},
                          std::pair{files::FileOp::kRename, EIO}}) {
    files::FaultyFileOps faulty;
    faulty.fail_from(op, 1, code);
    // Only the copy gets the failing file ops; connect above ran on working ones, so there is a
    // good old file to protect.
    MusicApp broken = app_;
    broken.file_ops = &faulty;
    auto saved = forget_music_library(broken, first.id);
    ASSERT_FALSE(saved) << files::file_op_name(op);
    EXPECT_TRUE(saved.error().starts_with(kCouldNotSave)) << saved.error();
    EXPECT_EQ(read_file(libraries_path()), before);
    // Searches the whole local folder for names ending in .part or .tmp, so a temporary file left
    // in a subfolder is found too.
    EXPECT_TRUE(leftovers(local()).empty());
  }
}

TEST_F(LibraryTest, ASaveCutAtAnyStepLeavesTheOldOrTheNewFile) {
  fill(drive());
  write_file(drive("b") / "x.mp3", "x");
  const Library kept = connect(drive());
  const Library gone = connect(drive("b"));
  // The two texts a cut may leave: this one lists both libraries, new_text only the first.
  const std::string old_text = read_file(libraries_path());
  auto crashing = files::CrashFileOps::over(home_.path());
  ASSERT_TRUE(crashing);
  // The save's calls, counted once without a fault.
  files::FaultyFileOps counting(**crashing);
  MusicApp counted = app_;
  counted.file_ops = &counting;
  ASSERT_TRUE(forget_music_library(counted, gone.id));
  const std::string new_text = read_file(libraries_path());
  const int steps = static_cast<int>(counting.history().size());
  // Keeps the loop below from passing without testing anything, should the calls no longer go
  // through these file ops.
  ASSERT_GT(steps, 3);
  for (int cut = 1; cut <= steps; ++cut) {
    // write_file goes round the crashing file ops, so the folder and the file are synced through
    // them afterwards. That makes the old text the durable state each round starts from; otherwise
    // a crash could fall back to the result of the round before.
    write_file(libraries_path(), old_text);
    ASSERT_TRUE(files::fsync_dir(**crashing, libraries_path().parent_path()));
    {
      int fd = ::open(libraries_path().c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_TRUE((*crashing)->fsync(fd));
      ::close(fd);
    }
    // Everything from call `cut` on fails, as if the program died there; then the power goes.
    files::FaultyFileOps dying(**crashing);
    // Calls 1 to cut - 1 still work. With cut = 1 the forget fails at once, and with cut = steps
    // only its last call does, so each point of the save is tried once.
    dying.fail_from(files::FileOp::kAny, cut, EIO);
    MusicApp doomed = app_;
    doomed.file_ops = &dying;
    (void)forget_music_library(doomed, gone.id);
    ASSERT_TRUE((*crashing)->crash());
    const std::string after = read_file(libraries_path());
    // A mixture, an empty file or a missing one would match neither text. Either whole text is
    // fine, because the forget was cut before it could promise anything.
    EXPECT_TRUE(after == old_text || after == new_text) << "cut at call " << cut;
    EXPECT_TRUE(load_music_libraries(app_)) << "cut at call " << cut;
  }
  EXPECT_EQ(kept.name, "drive");
}

TEST_F(LibraryTest, CatalogRefreshesAvailabilityWithoutWritingAndRescanSaves) {
  fill(drive());
  const Library library = connect(drive());
  const std::string saved = read_file(libraries_path());
  fs::remove(drive() / "a.FLAC");
  // false asks for availability only: the saved tracks are looked up on disk, but no folder is
  // searched for new ones.
  auto catalog = music_catalog(app_, false);
  ASSERT_TRUE(catalog) << catalog.error();
  EXPECT_EQ(paths_of(catalog->front()), (std::vector<std::string>{"Rock/b.mp3=ready", "a.FLAC=missing"}));
  EXPECT_EQ(read_file(libraries_path()), saved);

  // The refresh wrote nothing, so the file coming back reads ready again; a new file
  // waits for a rescan.
  write_file(drive() / "a.FLAC", pattern_bytes(1'000, 2));
  // Put there before the call without a rescan, which must not list it, and still there for the
  // rescan, which must.
  write_file(drive() / "new.ogg", "new");
  catalog = music_catalog(app_, false);
  EXPECT_EQ(paths_of(catalog->front()), (std::vector<std::string>{"Rock/b.mp3=ready", "a.FLAC=ready"}));
  catalog = music_catalog(app_, true);
  ASSERT_TRUE(catalog) << catalog.error();
  EXPECT_EQ(paths_of(catalog->front()),
            (std::vector<std::string>{"Rock/b.mp3=ready", "a.FLAC=ready", "new.ogg=ready"}));
  // Loaded from the file again, as the rescan has to save what it returned.
  EXPECT_EQ(load_music_libraries(app_)->front().tracks.size(), 3u);

  // A renamed root: the drive is offline, and a rescan keeps its tracks as they were.
  fs::rename(drive(), drive("moved"));
  // A rescan of an absent root must not count as finding an empty folder, which would turn the
  // three tracks from drive_offline to missing.
  for (bool rescan : {false, true}) {
    catalog = music_catalog(app_, rescan);
    ASSERT_TRUE(catalog) << catalog.error();
    EXPECT_FALSE(catalog->front().online);
    EXPECT_EQ(paths_of(catalog->front()),
              (std::vector<std::string>{"Rock/b.mp3=drive_offline", "a.FLAC=drive_offline",
                                        "new.ogg=drive_offline"}));
  }
  EXPECT_EQ(catalog->front().id, library.id);

  // A root that cannot be listed keeps its tracks, and the other libraries are rescanned.
  fs::rename(drive("moved"), drive());
  write_file(drive("second") / "s.mp3", "s");
  ASSERT_TRUE(connect_music_folder(app_, drive("second"), std::nullopt, std::nullopt));
  // Added after the connect, so only a rescan that really reached the second library can list it.
  write_file(drive("second") / "t.mp3", "t");
  files::FaultyFileOps faulty;
  // Only the first listing fails, and the libraries are scanned in saved order, so it hits the
  // root of the first one. The root still exists, hence the tracks stay ready and not
  // drive_offline.
  faulty.fail_call(files::FileOp::kListDir, 1, EACCES);
  MusicApp refused = app_;
  refused.file_ops = &faulty;
  catalog = music_catalog(refused, true);
  ASSERT_TRUE(catalog) << catalog.error();
  EXPECT_EQ(paths_of((*catalog)[0]),
            (std::vector<std::string>{"Rock/b.mp3=ready", "a.FLAC=ready", "new.ogg=ready"}));
  EXPECT_EQ(paths_of((*catalog)[1]), (std::vector<std::string>{"s.mp3=ready", "t.mp3=ready"}));
}

TEST_F(LibraryTest, AnUnchangedRescanReadsNoFileAndAGoneFileStaysMissing) {
  fill(drive());
  connect(drive());
  files::FaultyFileOps counting;
  MusicApp counted = app_;
  counted.file_ops = &counting;
  auto catalog = music_catalog(counted, true);
  ASSERT_TRUE(catalog) << catalog.error();
  // Fingerprinting reads with pread, so zero calls means both fingerprints were carried over from
  // the saved record. Without this a rescan would read from each file on a slow drive.
  EXPECT_EQ(counting.calls(files::FileOp::kPread), 0);

  // A changed file is fingerprinted again; a changed one that cannot be read is marked
  // so, while an unchanged one keeps its fingerprint without being read.
  write_file(drive() / "a.FLAC", pattern_bytes(2'000, 9));
  write_file(drive() / "c.mp3", "new");
  // RefusedOpen compares the path as given and refuses that one file alone; the changed a.FLAC
  // stays readable.
  testing::RefusedOpen refusing(drive() / "c.mp3");
  MusicApp refused = app_;
  refused.file_ops = &refusing;
  catalog = music_catalog(refused, true);
  ASSERT_TRUE(catalog) << catalog.error();
  const auto& tracks = catalog->front().tracks;
  EXPECT_EQ(tracks[1].fingerprint, *file_fingerprint(app_.fs(), drive() / "a.FLAC", FingerprintMode::kQuick));
  EXPECT_EQ(paths_of(catalog->front()),
            (std::vector<std::string>{"Rock/b.mp3=ready", "a.FLAC=ready", "c.mp3=unreadable"}));
  // The empty fingerprint marks work still to do: c.mp3 itself does not change before the next
  // rescan, which must read it all the same.
  EXPECT_EQ(tracks[2].fingerprint, "");
  // Readable again, it is fingerprinted at the next rescan.
  catalog = music_catalog(app_, true);
  EXPECT_EQ(catalog->front().tracks[2].availability, "ready");
  fs::remove(drive() / "c.mp3");
  fs::remove(drive() / "a.FLAC");
  // Tracks that are gone stay in the record as missing, so they can later be repaired or
  // forgotten.
  catalog = music_catalog(app_, true);
  EXPECT_EQ(paths_of(catalog->front()),
            (std::vector<std::string>{"Rock/b.mp3=ready", "a.FLAC=missing", "c.mp3=missing"}));
}

TEST_F(LibraryTest, AMovedDriveIsRecognisedByItsTracks) {
  fill(drive());
  const Library first = connect(drive());
  fs::rename(drive(), drive("remounted"));
  // Called without an id: the saved root is gone and the tracks match, so the saved library moves
  // to the new root under its old id.
  const Library again = connect(drive("remounted"));
  EXPECT_EQ(again.id, first.id);
  EXPECT_EQ(again.root, fs::canonical(drive("remounted")).string());
  EXPECT_EQ(load_music_libraries(app_)->size(), 1u);

  // With the id: that library must match.
  write_file(drive("other") / "x.mp3", pattern_bytes(500, 7));
  auto refused = connect_music_folder(app_, drive("other"), first.id, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kDoesNotMatch);
  const Library by_id = connect(drive("remounted"), first.id);
  EXPECT_EQ(by_id.id, first.id);

  // Away from the saved root, half of the sample is enough; fewer is not.
  fs::copy(drive("remounted"), drive("copy"), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  // The copy now holds Rock/b.mp3 alone. Against the three tracks built below, one of three is
  // found, less than half, and the connect is refused; against first.tracks it is one of two, just
  // enough.
  fs::remove(drive("copy") / "a.FLAC");
  std::vector<Track> three = first.tracks;
  three.push_back(first.tracks[1]);
  three.back().relative_path = "gone.mp3";
  EXPECT_FALSE(connect_music_folder(app_, drive("copy"), first.id, three));
  EXPECT_TRUE(connect_music_folder(app_, drive("copy"), first.id, first.tracks));

  // An unknown id is a new library under that id, which must match the tracks given.
  EXPECT_EQ(connect_music_folder(app_, drive("other"), std::string("fresh"), std::nullopt).error(),
            kDoesNotMatch);
  // Both tracks given are found here, so the library is made under the id asked for. The call
  // before gave no tracks, which left nothing to match and was refused.
  const Library fresh = connect(drive("remounted"), std::string("fresh"), first.tracks);
  EXPECT_EQ(fresh.id, "fresh");
}

TEST_F(LibraryTest, SeveralMatchesAreRefusedAndNoMatchIsANewLibrary) {
  fill(drive("one"));
  const Library one = connect(drive("one"));
  fs::copy(drive("one"), drive("two"), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  // A copy beside the library, which is there in its own folder, is a library of its own.
  const Library two = connect(drive("two"));
  EXPECT_NE(two.id, one.id);
  // Each folder holds the same tracks, so the saved root has to decide before the tracks do, or
  // these two calls would find both libraries.
  EXPECT_EQ(connect(drive("one")).id, one.id);
  EXPECT_EQ(connect(drive("two")).id, two.id);
  // Both away, both would move to a third copy of their tracks.
  fs::copy(drive("one"), drive("three"), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  // With both roots gone, either library could be the one that moved to "three". Choosing one by
  // itself could tie the folder to the wrong id, so the call refuses and saves nothing.
  fs::rename(drive("one"), drive("one-away"));
  fs::rename(drive("two"), drive("two-away"));
  auto several = connect_music_folder(app_, drive("three"), std::nullopt, std::nullopt);
  ASSERT_FALSE(several);
  EXPECT_EQ(several.error(), kSeveralMatch);
  EXPECT_EQ(load_music_libraries(app_)->size(), 2u);

  write_file(drive("four") / "z.wav", "z");
  EXPECT_EQ(connect(drive("four")).name, "four");
  EXPECT_EQ(load_music_libraries(app_)->size(), 3u);
}

TEST_F(LibraryTest, ForgetRemovesTheLibrary) {
  fill(drive());
  const Library library = connect(drive());
  write_file(drive("b") / "x.mp3", "x");
  connect(drive("b"));
  ASSERT_TRUE(forget_music_library(app_, library.id));
  auto left = load_music_libraries(app_);
  // Only the entry with the given id goes; the other one is found by its name.
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ(left->front().name, "b");
}

TEST_F(LibraryTest, RestoreAddsOnlyNewLibrariesRescannedOrOffline) {
  fill(drive());
  Library present = connect(drive());
  ASSERT_TRUE(forget_music_library(app_, present.id));
  // Removed after the record was taken, so the restored list and the disk differ and the rescan
  // has something to mark missing.
  fs::remove(drive() / "a.FLAC");
  Library offline = present;
  offline.id = "offline";
  offline.root = drive("gone").string();
  Library empty_id = present;
  // An entry without an id or with a relative root is dropped, while the call still succeeds and
  // saves the other two.
  empty_id.id = "";
  Library relative_root = present;
  relative_root.id = "relative";
  relative_root.root = "mnt/drive";
  ASSERT_TRUE(restore_music_libraries(app_, {present, offline, empty_id, relative_root}));
  auto saved = load_music_libraries(app_);
  ASSERT_EQ(saved->size(), 2u);
  EXPECT_EQ(paths_of((*saved)[0]), (std::vector<std::string>{"Rock/b.mp3=ready", "a.FLAC=missing"}));
  EXPECT_FALSE((*saved)[1].online);
  EXPECT_EQ(paths_of((*saved)[1]),
            (std::vector<std::string>{"Rock/b.mp3=drive_offline", "a.FLAC=drive_offline"}));

  // A saved id is left as it is, and nothing new writes nothing.
  const std::string before = read_file(libraries_path());
  // Same id, other name: the saved entry wins over the one from the backup.
  Library changed = present;
  changed.name = "renamed";
  ASSERT_TRUE(restore_music_libraries(app_, {changed}));
  EXPECT_EQ(read_file(libraries_path()), before);
}

TEST_F(LibraryTest, EveryJobAnswersBusyWhileAnotherHoldsTheLock) {
  fill(drive());
  const Library library = connect(drive());
  ASSERT_TRUE(music_library_lock(app_).try_lock());
  // Adopts the lock taken above and holds it to the end of the test. The calls run on this same
  // thread, so a job that waited instead of answering kBusy would hang here.
  PoisonGuard held(music_library_lock(app_), std::adopt_lock);
  EXPECT_EQ(music_catalog(app_, true).error(), kBusy);
  EXPECT_EQ(music_catalog(app_, false).error(), kBusy);
  EXPECT_EQ(connect_music_folder(app_, drive(), std::nullopt, std::nullopt).error(), kBusy);
  EXPECT_EQ(forget_music_library(app_, library.id).error(), kBusy);
  // Even an empty list answers busy: the lock is tried before the call looks at whether there is
  // anything to do.
  EXPECT_EQ(restore_music_libraries(app_, {}).error(), kBusy);
  bool picked = false;
  auto repaired =
      repair_music_track(app_, library.id, "a.FLAC", false, [&]() -> Result<std::optional<fs::path>> {
        picked = true;
        return std::optional<fs::path>();
      });
  EXPECT_EQ(repaired.error(), kBusy);
  // The user must not be asked to choose a file for a repair that cannot start.
  EXPECT_FALSE(picked);
}

TEST_F(LibraryTest, PastTheScanLimitNothingIsSaved) {
  fill(drive());
  const Library library = connect(drive());
  const std::string before = read_file(libraries_path());
  // One more track than a library may hold, as empty files.
  for (std::size_t i = 0; i <= kMaxTracks; ++i) {
    // A thousand files to a folder: 0 to 999 go into "0", and 1000 starts "1". The folder is made
    // only at the first file of each thousand.
    const fs::path file = drive() / "bulk" / std::to_string(i / 1000) / (std::to_string(i) + ".mp3");
    if (i % 1000 == 0) fs::create_directories(file.parent_path());
    int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  auto rescan = music_catalog(app_, true);
  ASSERT_FALSE(rescan);
  EXPECT_EQ(rescan.error(), kScanLimit);
  // The scan stops as a whole, so no cut-off track list replaces the saved one.
  EXPECT_EQ(read_file(libraries_path()), before);

  // Restored from a backup, such a library keeps the backup's tracks.
  ASSERT_TRUE(forget_music_library(app_, library.id));
  // The restore's own scan meets the same limit but does not fail the call; the two tracks of the
  // backup are saved as they came.
  ASSERT_TRUE(restore_music_libraries(app_, {library}));
  EXPECT_EQ(load_music_libraries(app_)->front().tracks.size(), 2u);
  fs::remove_all(drive() / "bulk");
}

}  // namespace
}  // namespace zdz::music
