// What keeps a track the same track, and a library the same library, as a DJ's files
// live: taggers that keep the file time, names that are not UTF-8, drives unplugged
// from fixed mount points, backup copies, moved files, killed saves and long names.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "core/base64.hpp"
#include "core/crypto.hpp"
#include "core/file_ops_forwarding.hpp"
#include "music/messages.hpp"
#include "music/music_test_support.hpp"

namespace zdz::music {
namespace {

using testing::leftovers;
using testing::MusicFixture;
using testing::pattern_bytes;
using testing::read_file;
using testing::TmpfsDrive;
using testing::write_file;

// The helpers return values, where gtest's ASSERT macros cannot be used. They record a failure and
// hand back an empty library, so a test that goes on afterwards may report further errors that
// follow from the first.
class IdentityTest : public MusicFixture {
 protected:
  // With no id the library is recognised by its folder and files; with one, the caller asks to
  // reconnect that library.
  Library connect(const fs::path& folder, std::optional<std::string> id = std::nullopt) {
    auto library = connect_music_folder(app_, folder, id, std::nullopt);
    EXPECT_TRUE(library) << library.error();
    return library ? *library : Library{};
  }

  // The saved library of that id, as the file holds it.
  Library saved(const std::string& id) {
    auto all = load_music_libraries(app_);
    EXPECT_TRUE(all) << all.error();
    for (const auto& library : all ? *all : std::vector<Library>{}) {
      if (library.id == id) return library;
    }
    ADD_FAILURE() << "no saved library " << id;
    return {};
  }

  // With rescan true the folder is searched again for new, changed and moved files; with false the
  // known tracks get their present availability and new files are not picked up.
  Library catalogued(const std::string& id, bool rescan) {
    auto all = music_catalog(app_, rescan);
    EXPECT_TRUE(all) << all.error();
    for (const auto& library : all ? *all : std::vector<Library>{}) {
      if (library.id == id) return library;
    }
    ADD_FAILURE() << "no library " << id << " in the catalog";
    return {};
  }

  // The pointer leads into the given library's own list, so that library must outlive it. Tests
  // that keep a track for later copy it.
  static const Track* track_at(const Library& library, const std::string& relative) {
    for (const auto& track : library.tracks) {
      if (track.relative_path == relative) return &track;
    }
    return nullptr;
  }

  // The text follows the order of the list and ends each entry with a space, so one comparison
  // checks order, number and availability together. Expected strings need the trailing space too.
  static std::string states(const Library& library) {
    std::string out;
    for (const auto& track : library.tracks)
      out += text_of(track.relative_path) + "=" + track.availability + " ";
    return out;
  }
  // Going through the JSON form gives the same readable text that the records carry, with a
  // replacement character for bytes that are not UTF-8.
  static std::string text_of(const std::string& bytes) {
    Track track;
    track.relative_path = bytes;
    return track.to_json()["relative_path"].get<std::string>();
  }

  // Computed from the file on disk, apart from whatever the record says.
  std::string print(const fs::path& file) {
    return file_fingerprint(app_.fs(), file, FingerprintMode::kQuick).value();
  }
};

// The change time a write gives lies past the one the file had: the coarse clock the
// file system stamps with has moved on, as it has long before any tagger runs.
void let_the_clock_move() { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }

// Size and modification time are both as before, so a scan that compared just those would keep the
// old fingerprint. The change time cannot be set back by last_write_time and still gives the
// rewrite away.
TEST_F(IdentityTest, ARescanNoticesAFileRewrittenWithItsOldSizeAndTime) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> change;
  } cases[] = {
      {"ten bytes overwritten in place",
       [](const fs::path& file) {
         const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
         ASSERT_GE(fd, 0);
         // Bytes 100 to 109 lie in the first block, which the quick fingerprint covers. In a file
         // of 150,000 bytes, a change between offsets 65,536 and 84,463 would leave that
         // fingerprint as it was.
         ASSERT_EQ(::pwrite(fd, "0123456789", 10, 100), 10);
         ::close(fd);
       }},
      {"replaced by another file of the same size",
       [](const fs::path& file) {
         // The rename puts a different inode at the same path, while the first case keeps the
         // inode and alters its content.
         write_file(file.string() + ".new", pattern_bytes(150'000, 77));
         fs::rename(file.string() + ".new", file);
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path folder = drive("f1-" + std::to_string(n++));
    const fs::path file = folder / "song.mp3";
    write_file(file, pattern_bytes(150'000, 1));
    const Library library = connect(folder);
    const Track before = library.tracks.at(0);
    // Read before the change, since it is the value to be put back afterwards.
    const auto time = fs::last_write_time(file);
    let_the_clock_move();
    c.change(file);
    fs::last_write_time(file, time);  // as a tagger's "keep file time" does
    ASSERT_EQ(fs::file_size(file), before.file_size);

    // Scanned twice: the second pass starts from the record that the first one saved and must come
    // to the same result.
    catalogued(library.id, true);
    const Library after = catalogued(library.id, true);
    const Track& now = after.tracks.at(0);
    EXPECT_EQ(now.id, before.id);
    EXPECT_EQ(now.modified_ms, before.modified_ms);
    EXPECT_EQ(now.availability, "ready");
    EXPECT_EQ(now.fingerprint, print(file));
    EXPECT_NE(now.fingerprint, before.fingerprint);
    EXPECT_EQ(resolve_registered_track_file(app_, now).value(), fs::canonical(file).string());
    // The old copy has the right path and size but the former fingerprint, so it no longer names
    // this file. That is an empty answer, not an error.
    EXPECT_EQ(resolve_registered_track_file(app_, before).value(), std::nullopt);
  }
}

TEST_F(IdentityTest, ANameThatIsNotUtf8KeepsItsBytesItsOneEntryAndResolves) {
  // A lone E9 is é in Latin-1; followed by a space it is not valid UTF-8. The readable form has
  // U+FFFD in its place, the bytes EF BF BD.
  const std::string name = "Caf\xe9 del Mar.mp3";
  const std::string readable = "Caf\xEF\xBF\xBD del Mar.mp3";
  write_file(drive() / name, pattern_bytes(3'000, 4));
  write_file(drive() / "plain.mp3", pattern_bytes(2'000, 5));
  const Library library = connect(drive());
  ASSERT_NE(track_at(library, name), nullptr) << states(library);
  const Track track = *track_at(library, name);
  // The id is hashed from the raw bytes, so two names that look alike once made readable still
  // have different ids.
  EXPECT_EQ(track.id, crypto::sha256_hex(library.id + ":" + name));

  const std::string text = read_file(libraries_path());
  // The file holds both forms side by side: the readable one for people and the page, and the
  // base64 one from which the exact name is restored.
  EXPECT_NE(text.find("\"relative_path\": \"" + readable + "\",\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\"relative_path_bytes\": \"" + base64_encode(name) + "\""), std::string::npos) << text;

  // Rescans and refreshes keep one entry for it, ready.
  catalogued(library.id, true);
  catalogued(library.id, true);
  EXPECT_EQ(states(catalogued(library.id, false)), readable + "=ready plain.mp3=ready ");
  EXPECT_EQ(saved(library.id).tracks.size(), 2u);

  // The page's copy of the track, as the reply carried it, resolves; so does one that
  // kept the readable path only.
  const fs::path file = fs::canonical(drive()) / name;
  // Written to JSON and parsed again, as a track travels to the page and back. The bytes key must
  // bring back the original name.
  const Track carried = Track::read_json(json::parse(json::write_compact(track.to_json())).value()).value();
  EXPECT_EQ(carried.relative_path, name);
  EXPECT_EQ(resolve_registered_track_file(app_, carried).value(), file.string());
  // The readable path exists nowhere on disk, so resolving has to find the registered track and
  // use the path stored there.
  Track readable_only = track;
  readable_only.relative_path = readable;
  EXPECT_EQ(resolve_registered_track_file(app_, readable_only).value(), file.string());

  // Known to the page by its readable form, the track can be let go.
  fs::remove(file);
  // The rescan lets the catalog see that the file is gone before its track is dropped.
  catalogued(library.id, true);
  // The true asks for the track to be let go, so no replacement file is needed and the chooser
  // stays empty.
  ASSERT_EQ(repair_music_track(app_, library.id, readable, true, {}).value(), true);
  EXPECT_EQ(states(saved(library.id)), "plain.mp3=ready ");
}

TEST_F(IdentityTest, AnUnpluggedDriveOnAFixedMountPointReadsOfflineAndItsTracksWaitForIt) {
  struct Case {
    const char* what;
    std::string inside;  // the library's folder on the drive
  } cases[] = {{"the mount point is the library", ""}, {"the library is a folder on the drive", "Music"}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TmpfsDrive stick(drive("stick-" + std::to_string(n++)));
    // mount gives an empty text on success and otherwise the reason. Mounting needs rights that
    // many machines do not grant, hence a skip and not a failure.
    if (auto why = stick.mount(); !why.empty()) GTEST_SKIP() << "cannot mount a tmpfs here: " << why;
    // Joining an empty name would leave a trailing slash on the root, so the first case uses the
    // mount point as it is.
    const fs::path root = c.inside.empty() ? stick.path() : stick.path() / c.inside;
    // A tmpfs loses its content when unmounted, so plugging the drive in again means writing the
    // files anew. The same seeds give the same bytes, and so the same fingerprints.
    auto fill = [&] {
      write_file(root / "a.mp3", pattern_bytes(90'000, 1));
      write_file(root / "Set" / "b.mp3", pattern_bytes(1'000, 2));
    };
    fill();
    const Library library = connect(root);
    // The flag is set when the library's root is itself the mount point, and not when it lies
    // deeper on the drive.
    EXPECT_EQ(library.mount_point, c.inside.empty());
    const Track a = *track_at(library, "a.mp3");

    // Unplugged: the mount point stays, an empty folder of the disk below (with the
    // library's folder made there again for the second case).
    stick.unmount();
    // For the second case this makes Music on the disk below. The root then exists although the
    // drive is away, so a folder being there is no proof that the library is online.
    fs::create_directories(root);
    Library shown = catalogued(library.id, false);
    EXPECT_FALSE(shown.online);
    EXPECT_EQ(states(shown), "Set/b.mp3=drive_offline a.mp3=drive_offline ");
    // The rescan meets an empty folder. Taking that at its word would turn both tracks to missing
    // and lose the difference between a deleted file and an absent drive.
    shown = catalogued(library.id, true);
    EXPECT_EQ(states(shown), "Set/b.mp3=drive_offline a.mp3=drive_offline ");
    const Library kept = saved(library.id);
    // The saved tracks equal those from the connect, still ready. Drive_offline is worked out for
    // the reply, and in the saved library it shows as online being false.
    EXPECT_EQ(kept.tracks, library.tracks);
    EXPECT_FALSE(kept.online);
    // An absent drive is an error with its own text, unlike the empty answer for a track that is
    // no longer registered.
    EXPECT_EQ(resolve_registered_track_file(app_, a).error(), kDriveOfflineMissing);
    EXPECT_EQ(repair_music_track(app_, library.id, "a.mp3", false, {}).error(), kReconnectDrive);
    // Its own folder chosen again while the drive is away changes nothing either.
    EXPECT_EQ(states(connect(root)), "Set/b.mp3=drive_offline a.mp3=drive_offline ");
    EXPECT_EQ(saved(library.id).tracks, library.tracks);

    // Plugged in again: another device number, the same files.
    ASSERT_EQ(stick.mount(), "");
    fill();
    // A refresh without a rescan is enough to bring the library back online.
    shown = catalogued(library.id, false);
    EXPECT_TRUE(shown.online);
    EXPECT_EQ(states(shown), "Set/b.mp3=ready a.mp3=ready ");
    shown = catalogued(library.id, true);
    EXPECT_EQ(states(shown), "Set/b.mp3=ready a.mp3=ready ");
    // The rewritten files have a new device number and new change times; neither may cost a track
    // its id.
    EXPECT_EQ(track_at(shown, "a.mp3")->id, a.id);
    EXPECT_EQ(resolve_registered_track_file(app_, *track_at(shown, "a.mp3")).value(),
              fs::canonical(root / "a.mp3").string());

    // Unplugged and mounted elsewhere: connecting there moves the library, which is away.
    stick.unmount();
    fs::create_directories(root);
    // The counter has already moved on, which still gives each case a folder of its own.
    TmpfsDrive elsewhere(drive("elsewhere-" + std::to_string(n)));
    ASSERT_EQ(elsewhere.mount(), "");
    write_file(elsewhere.path() / c.inside / "a.mp3", pattern_bytes(90'000, 1));
    write_file(elsewhere.path() / c.inside / "Set" / "b.mp3", pattern_bytes(1'000, 2));
    // No id is passed. The library is recognised by its files, and may move because its own folder
    // is away.
    const Library moved = connect(elsewhere.path() / c.inside);
    EXPECT_EQ(moved.id, library.id);
    EXPECT_EQ(moved.root, fs::canonical(elsewhere.path() / c.inside).string());
    EXPECT_EQ(states(moved), "Set/b.mp3=ready a.mp3=ready ");
  }
}

TEST_F(IdentityTest, ConnectMovesOnlyALibraryWhoseOwnFolderIsAway) {
  const std::vector<std::string> names = {"1.mp3", "2.mp3", "3.mp3", "4.mp3"};
  auto put = [&](const fs::path& folder, std::size_t count) {
    // The seed is the index, so 2.mp3 has the same bytes in every folder filled here. Content
    // alone cannot tell a copy from the original.
    for (std::size_t i = 0; i < count; ++i)
      write_file(folder / names[i], pattern_bytes(5'000, static_cast<unsigned>(i)));
  };
  put(drive("own"), 4);
  const Library own = connect(drive("own"));

  struct Case {
    const char* what;
    const char* folder;
    std::size_t files;
    bool by_id;
  } cases[] = {{"a backup copy", "backup", 4, false},
               {"a folder with half of the files", "half", 2, false},
               {"a backup copy, reconnected by the library's id", "copy", 4, true}};
  // It starts with the first library's id, so a connect that takes over that id, or one given out
  // since, fails the insert below.
  std::set<std::string> ids{own.id};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    put(drive(c.folder), c.files);
    // Passing the id does not force a move: while the library's own folder is present, the copy
    // still becomes a library of its own.
    const Library other =
        connect(drive(c.folder), c.by_id ? std::optional<std::string>(own.id) : std::nullopt);
    EXPECT_TRUE(ids.insert(other.id).second) << "a new library";
    EXPECT_EQ(other.root, fs::canonical(drive(c.folder)).string());
    // After each connect the first library must still point to its own folder with its four tracks
    // ready.
    const Library kept = catalogued(own.id, false);
    EXPECT_EQ(kept.root, fs::canonical(drive("own")).string());
    EXPECT_EQ(states(kept), "1.mp3=ready 2.mp3=ready 3.mp3=ready 4.mp3=ready ");
  }
  // Connecting a library's own folder again is that library, whatever else matches.
  EXPECT_EQ(connect(drive("backup")).root, fs::canonical(drive("backup")).string());
  // Own, backup, half and copy make four. Connecting the backup folder a second time has added
  // none.
  EXPECT_EQ(load_music_libraries(app_)->size(), 4u);

  // Its own folder gone, the library moves to a copy of it.
  fs::rename(drive("own"), drive("own-gone"));
  put(drive("third"), 4);
  // The backup and the by-id copy hold the same four files, but their folders are present. Own is
  // the one library away, so it is the one that moves.
  const Library moved = connect(drive("third"));
  EXPECT_EQ(moved.id, own.id);
  EXPECT_EQ(moved.root, fs::canonical(drive("third")).string());
  // Still four, since a move changes a library's root and adds no entry.
  EXPECT_EQ(load_music_libraries(app_)->size(), 4u);
}

TEST_F(IdentityTest, AMovedOrRenamedFileKeepsItsTrackId) {
  // The two contents differ in size as well as bytes, so one cannot be mistaken for the other.
  const std::string a = pattern_bytes(80'000, 1), b = pattern_bytes(3'000, 2);
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> before;  // path, content
    std::function<void(const fs::path&)> change;
    std::function<void(const fs::path&)> later;  // after a rescan, when given
    // path=availability, "kept:<old path>" when the track keeps that path's id
    std::vector<std::string> expected;
  } cases[] = {
      {"renamed into another folder",
       {{"a.mp3", a}, {"b.mp3", b}},
       [&](const fs::path& root) {
         // One track has lost its file and one new file has its content, so the pairing is certain
         // and the id goes along.
         fs::create_directories(root / "Moved");
         fs::rename(root / "a.mp3", root / "Moved" / "z.mp3");
       },
       {},
       {"Moved/z.mp3=ready kept:a.mp3", "b.mp3=ready kept:b.mp3"}},
      {"copied to two places, the original gone",
       {{"a.mp3", a}},
       [&](const fs::path& root) {
         // Two new files fit the one missing track. Neither has the better claim, so the track
         // stays missing and both copies are new.
         write_file(root / "x.mp3", a);
         write_file(root / "y.mp3", a);
         fs::remove(root / "a.mp3");
       },
       {},
       {"a.mp3=missing kept:a.mp3", "x.mp3=ready new", "y.mp3=ready new"}},
      {"two missing twins, one new copy",
       {{"a.mp3", a}, {"a2.mp3", a}},
       [&](const fs::path& root) {
         // The reverse: one new file fits two missing tracks with equal content. Giving it either
         // id would be a guess, so both stay missing.
         fs::rename(root / "a.mp3", root / "x.mp3");
         fs::remove(root / "a2.mp3");
       },
       {},
       {"a.mp3=missing kept:a.mp3", "a2.mp3=missing kept:a2.mp3", "x.mp3=ready new"}},
      {"renamed, later a new file at the old name",
       {{"a.mp3", a}},
       [&](const fs::path& root) { fs::rename(root / "a.mp3", root / "z.mp3"); },
       [&](const fs::path& root) { write_file(root / "a.mp3", b); },
       {"a.mp3=ready new", "z.mp3=ready kept:a.mp3"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path root = drive("moved-" + std::to_string(n++));
    for (const auto& [path, bytes] : c.before) write_file(root / path, bytes);
    const Library library = connect(root);
    c.change(root);
    Library after = catalogued(library.id, true);
    // An empty std::function tests as false, so cases without a later step stop after one rescan.
    if (c.later) {
      c.later(root);
      after = catalogued(library.id, true);
    }
    std::vector<std::string> got;
    std::set<std::string> ids;
    for (const auto& track : after.tracks) {
      std::string origin = "new";
      for (const auto& old : library.tracks) {
        // Ids are compared with those from the first connect, which tells whether a track was
        // carried over and from which path.
        if (old.id == track.id) origin = "kept:" + old.relative_path;
      }
      got.push_back(track.relative_path + "=" + track.availability + " " + origin);
      // This matters in the last case. An id is made from library and path, yet z.mp3 still holds
      // the one made for a.mp3, so the new file at the old name needs another.
      EXPECT_TRUE(ids.insert(track.id).second) << "the id of " << track.relative_path << " is taken";
    }
    // The list is compared in order, by the bytes of the path: Moved comes before b.mp3 because
    // capitals sort first.
    EXPECT_EQ(got, c.expected);
  }
}

TEST_F(IdentityTest, ResolveFollowsTheLibraryFileAsItIsReplaced) {
  write_file(drive() / "a.mp3", pattern_bytes(2'000, 1));
  write_file(drive() / "b.mp3", pattern_bytes(2'000, 2));
  const Library library = connect(drive());
  const Track a = *track_at(library, "a.mp3");
  // By now the library file has been read and parsed once. The writes below go around the
  // application, so each answer after them shows that the parsed copy was not trusted past a
  // change on disk.
  EXPECT_TRUE(resolve_registered_track_file(app_, a).value());

  // Written by someone else: first without the track, then without the library.
  Library without_a = library;
  // Tracks are in path order, so the first is a.mp3 and b.mp3 becomes the track at index 0.
  without_a.tracks.erase(without_a.tracks.begin());
  Json file = Json::object();
  file["version"] = 1;
  file["libraries"] = Json::array({without_a.to_json()});
  write_file(libraries_path(), json::write_pretty(file));
  // Both files are still on disk. The first track stops resolving purely because it is no longer
  // registered, while the second goes on resolving.
  EXPECT_EQ(resolve_registered_track_file(app_, a).value(), std::nullopt);
  EXPECT_TRUE(resolve_registered_track_file(app_, without_a.tracks.at(0)).value());
  write_file(libraries_path(), "{\"version\":1,\"libraries\":[]}");
  EXPECT_EQ(resolve_registered_track_file(app_, without_a.tracks.at(0)).value(), std::nullopt);
  // Cut-off JSON is an error, not an empty answer: a list that cannot be read does not say that
  // the track is unregistered.
  write_file(libraries_path(), "{\"version\":1,");
  EXPECT_TRUE(resolve_registered_track_file(app_, a).error().starts_with(kCouldNotRead));
}

// Dies at the rename of the library file, as a program killed in the middle of a save.
class KilledAtRename final : public files::ForwardingFileOps {
 public:
  KilledAtRename() : ForwardingFileOps(files::real_file_ops()) {}
  files::IoResult<void> rename(const fs::path& from, const fs::path& to) override {
    // _exit ends the process without running destructors, so no clean-up can remove the temporary.
    // Renames to other names go through as usual.
    if (to.filename() == kLibrariesFileName) ::_exit(9);
    return ForwardingFileOps::rename(from, to);
  }
};

TEST_F(IdentityTest, AKilledRescanLeavesNoTemporaryAfterTheNextStart) {
  write_file(drive() / "a.mp3", pattern_bytes(1'000, 1));
  // Each run of the program is a process of its own.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (!connect_music_folder(app_, drive(), std::nullopt, std::nullopt)) ::_exit(1);
    // The second file gives the rescan something new to save, which leads it to the rename.
    write_file(drive() / "b.mp3", pattern_bytes(1'000, 2));
    KilledAtRename killed;
    // A copy of app_ in which just the file operations are replaced, so the connect above could
    // still save normally.
    MusicApp doomed = app_;
    doomed.file_ops = &killed;
    (void)music_catalog(doomed, true);
    ::_exit(2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Status 9 shows that the child died at the rename. 1 would mean that the first connect failed,
  // and 2 that the rescan ended without reaching the rename.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9) << status;
  const fs::path state = libraries_path().parent_path();
  // The one file left is the finished temporary that was about to be renamed.
  ASSERT_EQ(leftovers(state).size(), 1u);
  // The first planted name has the form of a temporary of the VirtualDJ catalog: a dot, the file's
  // name, sixteen hex digits and .tmp. The second has that form for an unknown file, and the third
  // lacks the leading dot and the digits. The last two must survive.
  write_file(state / ".virtualdj-catalog.json.0123456789abcdef.tmp", "cut");
  write_file(state / ".notes.0123456789abcdef.tmp", "not ours");
  write_file(state / "libraries.json.tmp", "not ours either");

  // The connect ran in the child, so this is the first time app_ uses the library in this process,
  // as at a fresh start.
  auto all = music_catalog(app_, false);
  ASSERT_TRUE(all) << all.error();
  // b.mp3 is absent because the save that would have added it never replaced the library file, and
  // a refresh does not look for new files.
  EXPECT_EQ(states(all->at(0)), "a.mp3=ready ");
  ASSERT_TRUE(virtualdj_catalog(app_, false));
  std::vector<std::string> kept = leftovers(state);
  // A directory lists its entries in no fixed order, so they are sorted before the comparison.
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{".notes.0123456789abcdef.tmp", "libraries.json.tmp"}));
}

TEST_F(IdentityTest, LongNamesWithinTheByteLimitAreImportedAndRepaired) {
  auto repeat = [](std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
  };
  // The character takes three bytes in UTF-8, so the names have 199 and 244 bytes with .mp4. Both
  // fit the limit of 255, but a temporary that wraps the name in two dots, sixteen digits and .tmp
  // adds 22, and 244 would become 266.
  for (int times : {65, 80}) {
    SCOPED_TRACE(times);
    const fs::path source = home_.path() / "in" / (repeat("夜", times) + ".mp4");
    write_file(source, pattern_bytes(4'000, static_cast<unsigned>(times)));
    for (int round = 0; round < 2; ++round) {  // the second finds its own copy
      auto imported = import_music_files(app_, {source.string()});
      ASSERT_TRUE(imported) << imported.error();
      const Json& entry = imported->at(0);
      // A file that fails is reported in its own entry while the call as a whole succeeds, so the
      // result alone proves nothing.
      ASSERT_FALSE(entry.contains("error")) << entry.dump();
      const std::string name = entry["file_name"];
      EXPECT_LE(name.size(), 255u);
      // If the name has to be shortened, the cut must fall between characters and leave the
      // extension in place.
      EXPECT_TRUE(name.ends_with("夜.mp4")) << name;
      EXPECT_EQ(read_file(entry["local_path"].get<std::string>()), read_file(source));
    }
  }
  // No temporary may be left in the media folder after either round.
  EXPECT_EQ(leftovers(media_root()), std::vector<std::string>{});

  // Here the name has 229 bytes, 75 characters of three bytes and .mp3.
  const std::string name = repeat("曲", 75) + ".mp3";
  // Both places get the same size and seed, so the found file carries the fingerprint of the track
  // that is about to lose its own.
  write_file(drive() / "Set" / name, pattern_bytes(70'000, 9));
  write_file(home_.path() / "found" / name, pattern_bytes(70'000, 9));
  const Library library = connect(drive());
  fs::remove(drive() / "Set" / name);
  const fs::path original = home_.path() / "found" / name;
  // With false the track is to be repaired, not let go, and the chooser stands in for the user
  // picking a file. It refers to original, which outlives the call.
  auto repaired = repair_music_track(app_, library.id, "Set/" + name, false,
                                     [&]() -> Result<std::optional<fs::path>> { return original; });
  ASSERT_TRUE(repaired) << repaired.error();
  EXPECT_TRUE(*repaired);
  // The chosen file was copied to the track's old path, and the copy must equal it byte for byte.
  EXPECT_EQ(read_file(drive() / "Set" / name), read_file(original));
  EXPECT_EQ(leftovers(drive()), std::vector<std::string>{});
}

}  // namespace
}  // namespace zdz::music
