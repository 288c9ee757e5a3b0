// The VirtualDJ catalog over a fixture folder: playlists with VirtualDJ's own lines,
// dated history, a list file, what is passed over with a warning, the cache and the
// resolution of a track to a playable file.

#include "core/crypto.hpp"
#include "music/messages.hpp"
#include "music/music_test_support.hpp"

namespace zdz::music {
namespace {

using testing::MusicFixture;
using testing::read_file;
using testing::write_file;

// Each test starts from the same small home: a Music folder with the sound files and a VirtualDJ
// folder whose lists point into it. The tests count lists, tracks and warnings exactly, so a file
// added in SetUp changes expected numbers further down.
class VirtualDjTest : public MusicFixture {
 protected:
  void SetUp() override {
    write_file(music() / "Song One.mp3", "one");
    write_file(music() / "two words.flac", "two");
    write_file(music() / "notes.txt", "text");
    write_file(music() / "History Song.wav", "hist");
    // The name ends in .mp3 but the link leads to a text file. It must resolve to the same
    // unsupported-format answer as notes.txt itself, so the extension alone cannot decide.
    fs::create_symlink(music() / "notes.txt", music() / "disguised.mp3");
    // The entries become tracks 0 to 7 in this order, and the tests refer to them by index; the #
    // lines describe the entry after them and take no index. CRLF and LF ends are mixed on
    // purpose.
    write_file(vdj() / "Playlists" / "Party.m3u",
               "#EXTM3U\r\n"
               "#EXTVDJ:<filesize>3</filesize><artist>The Band</artist><title>First</title>\r\n"
               "..\\..\\..\\Music\\Song One.mp3\r\n"
               "file://" +
                   music().string() +
                   "/two%20words.flac\n"
                   "netsearch://dz123456\n"
                   "#EXTINF:200,Someone - Cached\n" +
                   music().string() + "/stream.vdjcache\n" + music().string() + "/notes.txt\n" +
                   music().string() +
                   "/disguised.mp3\n"
                   "C:\\Users\\dj\\Music\\far.mp3\n" +
                   music().string() + "/absent.mp3\n");
    // The bytes FF FE are not valid UTF-8. That line costs a warning, while the good line after it
    // still yields the list's one track.
    write_file(vdj() / "Playlists" / "Sub" / "Latin.m3u8",
               "\xff\xfe broken line\n" + music().string() + "/Song One.mp3\n");
    write_file(vdj() / "Playlists" / "ignored.txt", "not a list");
    write_file(vdj() / "History" / "2026" / "2026-12-24.m3u",
               "#EXTINF:123,Old Artist - Old Title\n" + music().string() + "/History Song.wav\n");
    // The second song has a size but no path, so Faves ends up with one track, and no warning is
    // expected for it.
    write_file(
        vdj() / "MyLists" / "Faves.vdjfolder",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<VirtualFolder>\n <song path=\"" + music().string() +
            "/two words.flac\" artist=\"Duo\" title=\"Second\" />\n <song size=\"3\" />\n</VirtualFolder>\n");
    write_file(vdj() / "MyLists" / "Smart.vdjfolder", "<FilterFolder filter=\"genre is house\" />");
    // Entities built from entities: &lol2; would expand to eight times "lol", 24 characters, as
    // the path. The list has to be passed over with a warning, not read with the expanded text.
    write_file(vdj() / "MyLists" / "Evil.vdjfolder",
               "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\"><!ENTITY lol2 "
               "\"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">]><VirtualFolder><song "
               "path=\"&lol2;\"/></VirtualFolder>");
    std::string deep = "<VirtualFolder>";
    // 200 folder elements opened inside the root and none closed, to take the reader far deeper
    // than the other lists do.
    for (int i = 0; i < 200; ++i) deep += "<folder>";
    write_file(vdj() / "MyLists" / "Deep.vdjfolder", deep);
    write_file(vdj() / "MyLists" / "Broken.vdjfolder", "<VirtualFolder><song path=");
    // 17 MiB, or 17,825,792 bytes, without a single line break; the list is expected to be left
    // out and named in a warning.
    write_file(vdj() / "Playlists" / "Huge.m3u", std::string(17u * 1024 * 1024, 'a'));
  }

  fs::path music() const { return home_.path() / "Music"; }
  // The depth matters: the three ".." in Party.m3u climb from Playlists over VirtualDJ and
  // Documents to the home, where Music lies.
  fs::path vdj() const { return home_.path() / "Documents" / "VirtualDJ"; }

  // Uses EXPECT because ASSERT cannot return from a function that gives a value. After a failure
  // the caller goes on with an empty catalog.
  VdjCatalog connect() {
    auto catalog = connect_virtualdj_folder(app_, vdj());
    EXPECT_TRUE(catalog) << catalog.error();
    return catalog ? *catalog : VdjCatalog{};
  }

  // Points into the catalog passed in, so that catalog must outlive the result. The first list of
  // that name wins; null when there is none.
  static const VdjList* list_named(const VdjCatalog& catalog, std::string_view name) {
    for (const auto& list : catalog.lists) {
      if (list.name == name) return &list;
    }
    return nullptr;
  }
};

TEST_F(VirtualDjTest, TheCatalogReadsPlaylistsHistoryAndListsAndWarnsOfTheRest) {
  const VdjCatalog catalog = connect();
  EXPECT_EQ(catalog.root, fs::canonical(vdj()).string());
  std::vector<std::string> names;
  for (const auto& list : catalog.lists) names.push_back(list.kind + ":" + list.name);
  // The order is part of the check: my lists, then playlists, then history. Latin and the dated
  // list carry only their file names, without the Sub or 2026 folder.
  EXPECT_EQ(names, (std::vector<std::string>{"mylist:Faves", "playlist:Party", "playlist:Latin",
                                             "history:2026-12-24"}));

  const VdjList& party = *list_named(catalog, "Party");
  ASSERT_EQ(party.tracks.size(), 8u);
  const std::string base = (fs::path(vdj()) / "Playlists").string();
  EXPECT_EQ(party.tracks[0].title, "First");
  EXPECT_EQ(party.tracks[0].artist, "The Band");
  // Backslashes become slashes and the entry is joined to the playlist's folder, but the ".."
  // parts stay. Only resolving turns this into the canonical path.
  EXPECT_EQ(party.tracks[0].path, base + "/../../../Music/Song One.mp3");
  // The id hashes the path text as stored, so another spelling of the same file's path would give
  // another id.
  EXPECT_EQ(party.tracks[0].id, "vdj:" + crypto::sha256_hex(party.tracks[0].path));
  EXPECT_EQ(party.tracks[0].virtualdj_id, party.tracks[0].id);
  EXPECT_EQ(party.tracks[0].source, "local");
  EXPECT_EQ(party.tracks[1].path, music().string() + "/two words.flac");
  // No line describes this entry, so the title falls back to the file name without its extension.
  EXPECT_EQ(party.tracks[1].title, "two words");
  EXPECT_EQ(party.tracks[2].source, "requires_virtualdj");
  EXPECT_EQ(party.tracks[3].source, "requires_virtualdj");
  EXPECT_EQ(party.tracks[3].artist, "Someone");
  EXPECT_EQ(party.tracks[3].title, "Cached");
  // A path with a drive letter counts as absolute: it is neither joined to the playlist's folder
  // nor given forward slashes, unlike track 0.
  EXPECT_EQ(party.tracks[6].path, "C:\\Users\\dj\\Music\\far.mp3");

  const VdjList& history = *list_named(catalog, "2026-12-24");
  ASSERT_EQ(history.tracks.size(), 1u);
  EXPECT_EQ(history.tracks[0].artist, "Old Artist");
  EXPECT_EQ(history.tracks[0].title, "Old Title");
  const VdjList& faves = *list_named(catalog, "Faves");
  ASSERT_EQ(faves.tracks.size(), 1u);
  EXPECT_EQ(faves.tracks[0].title, "Second");
  EXPECT_EQ(list_named(catalog, "Latin")->tracks.size(), 1u);

  // One warning per list passed over (or line, for the list that is kept), each naming it.
  ASSERT_EQ(catalog.warnings.size(), 6u) << json::write_pretty(catalog.to_json());
  for (const char* name : {"Broken.vdjfolder", "Deep.vdjfolder", "Evil.vdjfolder", "Smart.vdjfolder",
                           "Huge.m3u", "Latin.m3u8"}) {
    EXPECT_TRUE(std::any_of(catalog.warnings.begin(), catalog.warnings.end(), [&](const std::string& w) {
      return w.find(name) != std::string::npos;
    })) << name;
  }
}

TEST_F(VirtualDjTest, ResolveGivesAPlayableFileOrSaysWhy) {
  const VdjCatalog catalog = connect();
  const auto& party = list_named(catalog, "Party")->tracks;
  auto first = resolve_virtualdj_track(app_, party[0].id);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, fs::canonical(music() / "Song One.mp3").string());
  // Exactly one entry, in canonical form: resolving allowed this file, and connecting had allowed
  // none of the others.
  EXPECT_EQ(allowed(), std::vector<fs::path>{fs::canonical(music() / "Song One.mp3")});

  // A refusal carries an error sentence; a path that merely leads to no file here, such as far.mp3
  // or absent.mp3, is a success with an empty value.
  struct Case {
    std::string id;
    std::optional<std::string_view> error;  // none: no file
  } cases[] = {
      {"vdj:unknown", kVdjReconnect},       {party[2].id, kVdjRequiresVirtualDj},
      {party[3].id, kVdjRequiresVirtualDj}, {party[4].id, kVdjUnsupportedFormat},
      {party[5].id, kVdjUnsupportedFormat}, {party[6].id, std::nullopt},
      {party[7].id, std::nullopt},
  };
  for (const auto& c : cases) {
    auto resolved = resolve_virtualdj_track(app_, c.id);
    if (c.error) {
      ASSERT_FALSE(resolved) << c.id;
      EXPECT_EQ(resolved.error(), *c.error) << c.id;
    } else {
      ASSERT_TRUE(resolved) << resolved.error();
      EXPECT_FALSE(*resolved) << c.id;
    }
  }
  // Still the one from Song One: none of the seven lookups above added a file.
  EXPECT_EQ(allowed().size(), 1u);
}

TEST_F(VirtualDjTest, TheCacheOutlivesAVanishedFolder) {
  EXPECT_FALSE(virtualdj_catalog(app_, true)->root);  // nothing connected: empty
  const VdjCatalog first = connect();
  const fs::path cache = local() / "music-state" / "virtualdj-catalog.json";
  const std::string saved = read_file(cache);
  EXPECT_TRUE(saved.starts_with("{\n  \"version\": 1,\n  \"root\": ")) << saved.substr(0, 40);

  write_file(vdj() / "Playlists" / "New.m3u", music().string() + "/Song One.mp3\n");
  auto rescanned = virtualdj_catalog(app_, true);
  ASSERT_TRUE(rescanned) << rescanned.error();
  // The fixture gives four lists and New.m3u makes five, so passing true reads the remembered
  // folder again.
  EXPECT_EQ(rescanned->lists.size(), first.lists.size() + 1);
  const std::string after = read_file(cache);

  fs::rename(vdj(), home_.path() / "moved");
  EXPECT_EQ(virtualdj_catalog(app_, true).error(), kVdjUnavailable);
  EXPECT_EQ(read_file(cache), after);
  // Without a rescan the saved five lists are served, although their folder is gone.
  EXPECT_EQ(virtualdj_catalog(app_, false)->lists.size(), first.lists.size() + 1);

  // A folder without lists is refused before anything is saved, so the earlier catalog stays in
  // place.
  EXPECT_EQ(connect_virtualdj_folder(app_, home_.path() / "Music").error(), kVdjNoLists);
  EXPECT_EQ(read_file(cache), after);

  // What was read before is not trusted once the file changed.
  write_file(cache, "{\"version\":1,");
  EXPECT_EQ(virtualdj_catalog(app_, false).error(), kVdjCacheUnreadable);
  // The unreadable cache is reported ahead of the unknown id, which would otherwise ask for a
  // reconnect.
  EXPECT_EQ(resolve_virtualdj_track(app_, "vdj:x").error(), kVdjCacheUnreadable);
}

TEST_F(VirtualDjTest, ListsReadLineEndsOfCrLfAndCrLfAlike) {
  const std::string body = "#EXTM3U|#EXTINF:1,Band - First|" + music().string() + "/Song One.mp3|" +
                           music().string() + "/two words.flac|";
  struct Case {
    const char* what;
    std::string end;
  } cases[] = {{"LF", "\n"}, {"CRLF", "\r\n"}, {"CR", "\r"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string text = body;
    // Searching on from the same position is enough, since no line end contains the '|' that marks
    // its place.
    for (std::size_t at = text.find('|'); at != std::string::npos; at = text.find('|', at))
      text.replace(at, 1, c.end);
    // A folder for each case, so at(0) below is the list just written.
    const fs::path folder = home_.path() / (std::string("Ends ") + c.what);
    write_file(folder / "Playlists" / "List.m3u", text);
    auto catalog = scan_virtualdj_folder(app_.fs(), folder);
    ASSERT_TRUE(catalog) << catalog.error();
    EXPECT_EQ(catalog->warnings, std::vector<std::string>{});
    const auto& tracks = catalog->lists.at(0).tracks;
    ASSERT_EQ(tracks.size(), 2u);
    EXPECT_EQ(tracks[0].artist + "/" + tracks[0].title, "Band/First");
    // An exact match also shows that no carriage return was left at the end of the path.
    EXPECT_EQ(tracks[0].path, music().string() + "/Song One.mp3");
    EXPECT_EQ(tracks[1].path, music().string() + "/two words.flac");
  }
}

TEST_F(VirtualDjTest, TheCatalogStopsAtItsLimitsWithAWarning) {
  const fs::path big = home_.path() / "Big";
  std::string many;
  // Counting from 0 up to and including 200,000 gives 200,001 entries, one over the limit. The
  // files need not exist, as scanning still lists them.
  for (int i = 0; i <= 200'000; ++i) many += "/m/" + std::to_string(i) + ".mp3\n";
  write_file(big / "Playlists" / "Many.m3u", many);
  auto catalog = scan_virtualdj_folder(app_.fs(), big);
  ASSERT_TRUE(catalog) << catalog.error();
  EXPECT_EQ(catalog->lists.at(0).tracks.size(), 200'000u);
  ASSERT_EQ(catalog->warnings.size(), 1u);
  EXPECT_NE(catalog->warnings[0].find("Many.m3u"), std::string::npos);

  fs::remove(big / "Playlists" / "Many.m3u");
  // 5,001 empty lists, 10000 to 15000. Starting at 10,000 keeps every name five digits long, so
  // sorting by name equals sorting by number and the one left out is 15000.
  for (int i = 0; i <= 5'000; ++i) write_file(big / "History" / (std::to_string(10'000 + i) + ".m3u"), "");
  catalog = scan_virtualdj_folder(app_.fs(), big);
  ASSERT_TRUE(catalog) << catalog.error();
  EXPECT_EQ(catalog->lists.size(), 5'000u);
  ASSERT_EQ(catalog->warnings.size(), 1u);
  EXPECT_NE(catalog->warnings[0].find("15000.m3u"), std::string::npos) << catalog->warnings[0];
}

TEST_F(VirtualDjTest, ThePickerStartsInTheFirstVirtualDjFolder) {
  EXPECT_EQ(virtualdj_start_folder(app_), vdj());
  fs::create_directories(home_.path() / "data");
  fs::rename(vdj(), home_.path() / "data" / "VirtualDJ");
  // With the folder under Documents gone, the one in the home's data folder is found; with
  // neither, there is no start folder.
  EXPECT_EQ(virtualdj_start_folder(app_), home_.path() / "data" / "VirtualDJ");
  fs::remove_all(home_.path() / "data");
  EXPECT_EQ(virtualdj_start_folder(app_), std::nullopt);
}

}  // namespace
}  // namespace zdz::music
