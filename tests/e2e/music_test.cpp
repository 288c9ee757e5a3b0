// The music library and the VirtualDJ catalog of the built program, driven through its
// headless desktop: folders chosen by answering its pickers, files read back through
// the asset scheme.

#include <gtest/gtest.h>

#include <sys/mount.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <thread>

#include "core/base64.hpp"
#include "support/files.hpp"
#include "support/program.hpp"

namespace zdz::e2e {
namespace {

namespace fs = std::filesystem;
using test_support::put_making_folders;

// Drives the running program through JSON lines, checking how it tracks music folders that move,
// vanish, change or come back. The fixture gives each test its own home folder and program, waits
// for the window before the test body, and expects a zero exit code after it. A command goes out
// under a fresh id and its reply is awaited by that id, with a picker answered in between where
// the command shows one. File reads use a second id counter and an address that percent-encodes
// the path. Within a test the steps build on each other: later ones reuse records returned by
// earlier ones and files left on disk.
std::string asset_address(const fs::path& path) {
  std::string out = "asset://localhost/";
  // The bytes are taken as unsigned because isalnum is undefined for negative values, and a
  // sign-extended byte would print more than two hex digits. Slashes are escaped too, so /a/b
  // becomes %2Fa%2Fb, a single path segment.
  for (unsigned char c : path.string()) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      // Room for the percent sign, two hex digits and the closing zero byte.
      char buffer[4];
      std::snprintf(buffer, sizeof buffer, "%%%02X", c);
      out += buffer;
    }
  }
  return out;
}

class MusicProgram : public ::testing::Test {
 protected:
  // The environment comes from home_, so home_ has to be built first. Members are built in the
  // order of their declaration, not in the order of this list.
  MusicProgram() : program_({}, home_.environment()) {}

  // A fatal failure here skips the test body, but TearDown still runs.
  void SetUp() override { ASSERT_TRUE(program_.until("window", "created")) << program_.diagnostics(); }
  void TearDown() override { EXPECT_EQ(quit_and_drain(program_), 0) << program_.diagnostics(); }

  fs::path drive(const std::string& name = "drive") const { return home_.root / "mnt" / name; }

  // The id is raised before use, so the first command carries 1 and id_ names the latest command
  // sent. That is why reply() must follow its own send before another one goes out.
  void send_invoke(const std::string& cmd, Json args = Json::object()) {
    Json line = Json::object();
    line["op"] = "invoke";
    line["id"] = ++id_;
    line["webview"] = "main";
    line["cmd"] = cmd;
    line["args"] = std::move(args);
    program_.send(line);
  }
  // The reply to the last invoke: {ok, value or error}.
  Json reply() {
    // A missing reply is recorded with EXPECT, since the ASSERT macros can't be used in a function
    // that returns a value. The caller then gets a null Json and goes on.
    auto line = program_.until("reply", id_);
    EXPECT_TRUE(line) << program_.diagnostics();
    return line ? *line : Json();
  }
  Json call(const std::string& cmd, Json args = Json::object()) {
    send_invoke(cmd, std::move(args));
    return reply();
  }
  // Calls a command that shows a picker, checks its title and answers it.
  Json call_with_dialog(const std::string& cmd, Json args, const std::string& title, Json answer) {
    // The command's reply is read after the picker's answer has been sent, so the order here is
    // send, see the dialog, answer, read. The answer goes out even when no dialog was seen.
    send_invoke(cmd, std::move(args));
    auto dialog = program_.until("dialog");
    EXPECT_TRUE(dialog) << program_.diagnostics();
    if (dialog) {
      EXPECT_EQ((*dialog)["title"], title);
    }
    // Kept so that a test can look at more than the title, such as the filter or the start folder.
    last_dialog_ = dialog ? *dialog : Json();
    program_.send(Json{{"op", "dialog"}, {"answer", answer}});
    return reply();
  }
  Json fetch(const fs::path& file) {
    // These ids may equal command ids without harm, because the wait looks for a "response" line
    // and not a "reply" line.
    program_.send(Json{{"op", "fetch"}, {"id", ++fetch_id_}, {"uri", asset_address(file)}});
    auto line = program_.until("response", fetch_id_);
    EXPECT_TRUE(line) << program_.diagnostics();
    return line ? *line : Json();
  }
  // Flattens a library to one string in the order its tracks are listed, so one comparison covers
  // names, states, order and count. Each entry ends in a space, hence the trailing space in the
  // expected strings.
  static std::string availability(const Json& library) {
    std::string out;
    for (const auto& track : library["tracks"])
      out += track["relative_path"].get<std::string>() + "=" + track["availability"].get<std::string>() + " ";
    return out;
  }

  // Must stay above program_, whose constructor reads it. It is also destroyed after program_.
  Home home_;
  Program program_;
  int id_ = 0;
  int fetch_id_ = 0;
  Json last_dialog_;
};

const std::string kConnect = "Connect your music library folder";

TEST_F(MusicProgram, ConnectCatalogResolveReconnectForgetAndRestore) {
  put_making_folders(drive() / "Set" / "song.mp3", std::string(100'000, 's'));
  put_making_folders(drive() / "Set" / "neighbour.mp3", "neighbour");

  // A null answer to the picker gives a null value and connects nothing that the next call would
  // trip over.
  EXPECT_EQ(call_with_dialog("native_music_connect", Json::object(), kConnect, nullptr)["value"], nullptr);
  Json connected = call_with_dialog("native_music_connect", Json::object(), kConnect, drive().string());
  ASSERT_EQ(connected["ok"], true) << connected.dump();
  // A snapshot from the first connect. Later steps keep using its id and track records after the
  // folder has moved, which tests that old records still work.
  const Json library = connected["value"];
  // Roots are compared in canonical form, so a symbolic link in the path to the home folder makes
  // no difference.
  EXPECT_EQ(library["root"], fs::canonical(drive()).string());
  // The neighbour is listed first, so tracks[1] below is song.mp3.
  EXPECT_EQ(availability(library), "Set/neighbour.mp3=ready Set/song.mp3=ready ");

  // Resolved, the file is served by the asset scheme; its neighbour is not.
  Json resolved = call("native_music_resolve", {{"track", library["tracks"][1]}});
  ASSERT_EQ(resolved["ok"], true) << resolved.dump();
  EXPECT_EQ(resolved["value"], fs::canonical(drive() / "Set" / "song.mp3").string());
  Json served = fetch(drive() / "Set" / "song.mp3");
  EXPECT_EQ(served["status"], 200);
  auto body = base64_decode(served["body_base64"].get<std::string>());
  ASSERT_TRUE(body);
  EXPECT_EQ(body->size(), 100'000u);
  // Access comes with resolving a single file: being in the same connected folder is not enough.
  EXPECT_EQ(fetch(drive() / "Set" / "neighbour.mp3")["status"], 403);

  // A deleted file is missing; a renamed root is offline.
  fs::remove(drive() / "Set" / "neighbour.mp3");
  // Even without a rescan the catalog notices the deleted file, and keeps its entry.
  Json catalog = call("native_music_catalog", {{"rescan", false}});
  EXPECT_EQ(availability(catalog["value"][0]), "Set/neighbour.mp3=missing Set/song.mp3=ready ");
  fs::rename(drive(), drive("moved"));
  EXPECT_EQ(call("native_music_resolve", {{"track", library["tracks"][1]}})["error"],
            "Drive Offline / Missing");
  // A rescan of an absent root drops nothing. The neighbour, missing a moment ago, now reads as
  // offline like the rest, since the root itself can't be reached.
  catalog = call("native_music_catalog", {{"rescan", true}});
  EXPECT_EQ(availability(catalog["value"][0]), "Set/neighbour.mp3=drive_offline Set/song.mp3=drive_offline ");

  // Reconnected after the move: the same library at its new place.
  Json again = call_with_dialog("native_music_connect", Json::object(), kConnect, drive("moved").string());
  // No library id was passed, so the program matched the folder to its saved library by itself and
  // kept the id while updating the root.
  EXPECT_EQ(again["value"]["id"], library["id"]);
  EXPECT_EQ(again["value"]["root"], fs::canonical(drive("moved")).string());

  // A folder of other music does not match the library named; a second copy of the
  // library's tracks under another id makes a third copy ambiguous.
  put_making_folders(drive("other") / "x.mp3", "x");
  Json refused = call_with_dialog("native_music_connect", {{"libraryId", library["id"]}}, kConnect,
                                  drive("other").string());
  EXPECT_EQ(refused["error"],
            "This folder does not match the saved library. Select the original drive folder, or connect it "
            "as a new "
            "library.");
  // The copy holds song.mp3 alone, as the neighbour was deleted before the move.
  fs::copy(drive("moved"), drive("copy"), fs::copy_options::recursive);
  // Handing over the first library's tracks under a new id leaves two saved libraries that
  // describe the same files, which the ambiguous case below needs.
  Json second = call_with_dialog("native_music_connect",
                                 {{"libraryId", "second"}, {"expectedTracks", again["value"]["tracks"]}},
                                 kConnect, drive("copy").string());
  EXPECT_EQ(second["value"]["id"], "second");
  // A copy of libraries that are there is a library of its own; a copy of two that
  // are away is ambiguous.
  fs::copy(drive("moved"), drive("third"), fs::copy_options::recursive);
  Json third = call_with_dialog("native_music_connect", Json::object(), kConnect, drive("third").string());
  ASSERT_EQ(third["ok"], true) << third.dump();
  EXPECT_NE(third["value"]["id"], library["id"]);
  EXPECT_NE(third["value"]["id"], "second");
  // Connecting the copies has not disturbed the first library: it still lists its missing track.
  EXPECT_EQ(availability(call("native_music_catalog", {{"rescan", false}})["value"][0]),
            "Set/neighbour.mp3=missing Set/song.mp3=ready ");
  // Both candidates have to be away for the next connect to be ambiguous. The third library stays
  // in place.
  fs::rename(drive("moved"), drive("moved-away"));
  fs::rename(drive("copy"), drive("copy-away"));
  fs::copy(drive("moved-away"), drive("fourth"), fs::copy_options::recursive);
  EXPECT_EQ(
      call_with_dialog("native_music_connect", Json::object(), kConnect, drive("fourth").string())["error"],
      "Several saved music folders match. Use Reconnect beside the folder you want to repair.");

  // Forgotten, then restored from what the page kept.
  EXPECT_EQ(call("native_music_forget", {{"libraryId", library["id"]}})["value"], nullptr);
  catalog = call("native_music_catalog", {{"rescan", false}});
  // Three libraries were saved, as the refused fourth folder added none. Forgetting one leaves
  // "second" and the third.
  ASSERT_EQ(catalog["value"].size(), 2u);
  EXPECT_EQ(call("native_music_restore_libraries", {{"libraries", Json::array({again["value"]})}})["ok"],
            true);
  catalog = call("native_music_catalog", {{"rescan", false}});
  ASSERT_EQ(catalog["value"].size(), 3u);
  // The restored library returns under its old id, at the end of the list.
  EXPECT_EQ(catalog["value"][2]["id"], library["id"]);
  const fs::path file = home_.root / "state" / "com.zideruduzu.desktop" / "music-state" / "libraries.json";
  // Pins the start of the saved file, including its indentation and the version number.
  EXPECT_TRUE(test_support::slurp(file).starts_with("{\n  \"version\": 1,"));
}

TEST_F(MusicProgram, RepairAsksForTheOriginalAndImportCopiesIntoTheMediaFolder) {
  const std::string song(70'000, 'r');
  // The backup below gets the same bytes, so it can pass as the original of this track.
  put_making_folders(drive() / "song.mp3", song);
  Json library =
      call_with_dialog("native_music_connect", Json::object(), kConnect, drive().string())["value"];
  fs::remove(drive() / "song.mp3");
  put_making_folders(home_.root / "backup" / "song.mp3", song);
  Json args = {{"libraryId", library["id"]}, {"relativePath", "song.mp3"}, {"forget", false}};
  Json repaired = call_with_dialog("native_music_repair_track", args, "Find the original music file",
                                   (home_.root / "backup" / "song.mp3").string());
  EXPECT_EQ(repaired["value"], true) << repaired.dump();
  EXPECT_EQ(last_dialog_["filter"]["name"], "Music and video");
  // Repair puts the chosen file's content back at the track's old place in the drive folder.
  EXPECT_EQ(test_support::slurp(drive() / "song.mp3"), song);

  // One good path and one bad: the call as a whole succeeds, and the results come in the order of
  // the paths, with the failure reported in its own entry.
  Json imported =
      call("native_music_import", {{"paths", {(drive() / "song.mp3").string(), "/nowhere/a.mp3"}}});
  ASSERT_EQ(imported["ok"], true) << imported.dump();
  const std::string local_path = imported["value"][0]["local_path"];
  EXPECT_EQ(fs::path(local_path).parent_path(), home_.root / "Documents" / "Zideruduzu" / "Music Videos");
  EXPECT_EQ(test_support::slurp(local_path), song);
  EXPECT_EQ(imported["value"][1]["error"], "File is missing or unreadable");

  // Legal long names: 199 and 244 bytes.
  for (int times : {65, 80}) {
    // The character takes three bytes in UTF-8, so 65 × 3 + 4 for ".mp4" gives 199 and 80 × 3 + 4
    // gives 244. The longer one leaves 11 bytes below the 255-byte name limit usual on Linux, so a
    // copy can't add much to the name.
    std::string name;
    for (int i = 0; i < times; ++i) name += "夜";
    const fs::path source = home_.root / "in" / (name + ".mp4");
    put_making_folders(source, name);
    Json long_named = call("native_music_import", {{"paths", {source.string()}}});
    ASSERT_EQ(long_named["ok"], true) << long_named.dump();
    // Checked apart from "ok", which stays true when a single path fails.
    EXPECT_FALSE(long_named["value"][0].contains("error")) << long_named.dump();
    EXPECT_EQ(test_support::slurp(long_named["value"][0]["local_path"].get<std::string>()), name);
  }
}

// A tmpfs of the test's own at a fixed mount point, as a stick in fstab.
class Stick {
 public:
  // The folder is made on the underlying disk, so it remains as an empty folder when nothing is
  // mounted on it.
  explicit Stick(fs::path at) : at_(std::move(at)) { fs::create_directories(at_); }
  ~Stick() {
    while (mounted_ > 0) unmount();
  }
  bool mount() {
    // On failure errno is left for the caller to report, and the count stays as it was.
    if (::mount("zdz-e2e-music", at_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=8m") != 0) return false;
    ++mounted_;
    return true;
  }
  void unmount() {
    // MNT_DETACH takes the mount out of the tree at once, even if the program still holds a file
    // on it open.
    if (::umount2(at_.c_str(), MNT_DETACH) == 0) --mounted_;
  }

 private:
  fs::path at_;
  int mounted_ = 0;
};

TEST_F(MusicProgram, TracksStayTheirFilesThroughTaggersOddNamesAndAnUnpluggedDrive) {
  Stick stick(drive("stick"));
  // Mounting needs privileges that many machines don't grant, so the test is skipped there and not
  // failed.
  if (!stick.mount()) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  // The byte E9 is é in Latin-1 but is not valid UTF-8 before a space.
  const std::string odd = "Caf\xe9 del Mar.mp3";
  // Called again after the remount, because a new tmpfs starts empty.
  auto fill = [&] {
    put_making_folders(drive("stick") / "song.mp3", std::string(150'000, 's'));
    put_making_folders(drive("stick") / odd, "odd");
  };
  fill();
  Json library =
      call_with_dialog("native_music_connect", Json::object(), kConnect, drive("stick").string())["value"];
  ASSERT_EQ(library["tracks"].size(), 2u) << library.dump();
  const Json odd_track = library["tracks"][0];
  const Json song = library["tracks"][1];
  // EF BF BD is the replacement character U+FFFD. The listed path thus differs from the name on
  // disk, and resolving can't simply join it to the root.
  EXPECT_EQ(odd_track["relative_path"], "Caf\xEF\xBF\xBD del Mar.mp3");

  // A name that is not UTF-8 resolves and keeps one entry through rescans.
  EXPECT_NE(call("native_music_resolve", {{"track", odd_track}})["value"], nullptr);
  call("native_music_catalog", {{"rescan", true}});
  Json catalog = call("native_music_catalog", {{"rescan", true}});
  EXPECT_EQ(availability(catalog["value"][0]), "Caf\xEF\xBF\xBD del Mar.mp3=ready song.mp3=ready ");

  // Tagged in place with its time kept: fingerprinted again, and the new record plays.
  const fs::path file = drive("stick") / "song.mp3";
  const auto time = fs::last_write_time(file);
  // Puts the edit at a clearly later clock time than the scan, as file timestamps can be coarser
  // than a few milliseconds.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  {
    // Opening for both reading and writing keeps the content. Ten bytes are overwritten at offset
    // 100 of 150,000, so the size doesn't change.
    std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
    out.seekp(100);
    out.write("0123456789", 10);
  }
  // Has to come after the block above has closed the stream, since a later flush would set a new
  // write time. With size and write time unchanged, neither gives the edit away.
  fs::last_write_time(file, time);
  call("native_music_catalog", {{"rescan", true}});
  catalog = call("native_music_catalog", {{"rescan", true}});
  const Json tagged = catalog["value"][0]["tracks"][1];
  EXPECT_EQ(tagged["id"], song["id"]);
  EXPECT_NE(tagged["fingerprint"], song["fingerprint"]);
  EXPECT_EQ(call("native_music_resolve", {{"track", tagged}})["value"], fs::canonical(file).string());
  // The old record has the same id but the old fingerprint, and gets no path: the record passed in
  // is compared, not just its id.
  EXPECT_EQ(call("native_music_resolve", {{"track", song}})["value"], nullptr);

  // Unplugged, the mount point left empty: offline, and a rescan keeps the tracks.
  stick.unmount();
  catalog = call("native_music_catalog", {{"rescan", true}});
  // The root still exists as an empty folder, so its presence alone must not count as online.
  EXPECT_EQ(catalog["value"][0]["online"], false);
  EXPECT_EQ(availability(catalog["value"][0]),
            "Caf\xEF\xBF\xBD del Mar.mp3=drive_offline song.mp3=drive_offline ");
  EXPECT_EQ(call("native_music_resolve", {{"track", tagged}})["error"], "Drive Offline / Missing");

  // Back (a new device, the same files, the tag again): ready.
  ASSERT_TRUE(stick.mount());
  fill();
  {
    // Repeats the same ten-byte edit, so the bytes equal those of the tagged record.
    std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
    out.seekp(100);
    out.write("0123456789", 10);
  }
  catalog = call("native_music_catalog", {{"rescan", true}});
  EXPECT_EQ(availability(catalog["value"][0]), "Caf\xEF\xBF\xBD del Mar.mp3=ready song.mp3=ready ");
  EXPECT_EQ(catalog["value"][0]["tracks"][1]["id"], song["id"]);
  EXPECT_NE(call("native_music_resolve", {{"track", catalog["value"][0]["tracks"][1]}})["value"], nullptr);
}

TEST_F(MusicProgram, VirtualDjConnectCatalogAndResolve) {
  const fs::path vdj = home_.root / "Documents" / "VirtualDJ";
  put_making_folders(home_.root / "Music" / "one.mp3", "one");
  // Each playlist holds one local file and one entry that is no file, to cover both outcomes of
  // resolving.
  put_making_folders(vdj / "Playlists" / "Party.m3u",
                     (home_.root / "Music" / "one.mp3").string() + "\nnetsearch://x\n");
  // Old Mac tools end lines with a lone CR.
  put_making_folders(vdj / "Playlists" / "Rave.m3u",
                     (home_.root / "Music" / "one.mp3").string() + "\rnetsearch://y\r");
  Json catalog =
      call_with_dialog("native_vdj_connect", Json::object(),
                       "Choose your VirtualDJ folder (MyLists, Playlists and History)", vdj.string());
  ASSERT_EQ(catalog["ok"], true) << catalog.dump();
  EXPECT_EQ(last_dialog_["start_folder"], vdj.string());
  const Json tracks = catalog["value"]["lists"][0]["tracks"];
  ASSERT_EQ(tracks.size(), 2u);
  // A reader that split at line feeds alone would see this whole playlist as one line.
  EXPECT_EQ(catalog["value"]["lists"][1]["tracks"].size(), 2u) << catalog.dump();
  EXPECT_EQ(catalog["value"]["warnings"], Json::array());
  EXPECT_EQ(call("native_vdj_resolve", {{"id", tracks[0]["id"]}})["value"],
            fs::canonical(home_.root / "Music" / "one.mp3").string());
  EXPECT_EQ(fetch(home_.root / "Music" / "one.mp3")["status"], 200);
  // Such an entry is listed like the others and is refused when resolved.
  EXPECT_EQ(call("native_vdj_resolve", {{"id", tracks[1]["id"]}})["error"],
            "This subscription or unsupported entry requires VirtualDJ.");
  // The stored catalog equals the answer to connecting in full, ids included.
  EXPECT_EQ(call("native_vdj_catalog", {{"rescan", false}})["value"], catalog["value"]);
}

}  // namespace
}  // namespace zdz::e2e
