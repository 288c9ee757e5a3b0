// Portable show packages through the headless program: export of a show's items
// (a library file, a missing item, an embedded sample) with and without a show setup,
// the dialogs and progress events, then import into a fresh home, the resolution of a
// reference, a second import reusing every file, cancel and the busy package lock.

#include <gtest/gtest.h>

#include <cstdio>

#include "support/files.hpp"
#include "support/program.hpp"

namespace zdz::e2e {
namespace {

namespace fs = std::filesystem;

// Exports a show to ZIP files from one temporary home and imports them into another, checking
// replies, dialogs and progress. Requests go through send and reply, or through call when nothing
// has to happen between the two; reply also stores the dialogs and progress events it passes.
// These lists grow over the whole test, so a test clears them before a step whose events it
// counts. Dialog answers are sent ahead of the command that opens the dialog, except where a test
// wants the dialog to stay open. The import test depends on both packages written in its first
// half.
class PackageRoads : public ::testing::Test {
 protected:
  // Takes the home as an argument because one test works with two of them.
  static fs::path root(const Home& home) { return home.root / "Documents" / "Zideruduzu"; }

  Program start(const Home& home) {
    Program program({}, home.environment());
    EXPECT_TRUE(program.until("window", "created")) << program.diagnostics();
    return program;
  }
  void quit(Program& program) { EXPECT_EQ(quit_and_drain(program), 0) << program.diagnostics(); }
  // Returns the id without waiting, so a test can leave one command pending and issue others.
  int send(Program& program, const std::string& cmd, Json args) {
    program.send(
        Json{{"op", "invoke"}, {"id", ++id_}, {"webview", "main"}, {"cmd", cmd}, {"args", std::move(args)}});
    return id_;
  }
  // Lines until the reply to `id`; dialogs and package progress are kept.
  Json reply(Program& program, int id) {
    // A reply with another id is read and dropped, so replies have to be awaited in the order they
    // arrive.
    while (auto line = program.next()) {
      if (line->contains("dialog")) dialogs_.push_back(*line);
      if (line->value("event", "") == "corva-media-package-progress") progress_.push_back((*line)["payload"]);
      if (line->contains("reply") && (*line)["reply"] == id) return *line;
    }
    ADD_FAILURE() << "no reply to " << id << "; " << program.diagnostics();
    return Json::object();
  }
  Json call(Program& program, const std::string& cmd, Json args) {
    return reply(program, send(program, cmd, std::move(args)));
  }
  // The answer goes first because call blocks until the reply, which cannot come while the dialog
  // is waiting. A null answer stands for a cancelled dialog.
  Json call_with_dialog(Program& program, const std::string& cmd, Json args, Json answer) {
    program.send(Json{{"op", "dialog"}, {"answer", std::move(answer)}});
    return call(program, cmd, std::move(args));
  }
  std::vector<std::string> stages() const {
    std::vector<std::string> out;
    for (const auto& p : progress_) out.push_back(p["stage"]);
    return out;
  }

  // One item for each outcome: a file adopted into the library, a file that exists nowhere, and a
  // sound shipped with the program whose address carries a query.
  Json items() const {
    return Json::array({
        {{"url", "https://cdn.example/intro.mp4"}, {"filename", "intro.mp4"}, {"subfolder", "Show"}},
        {{"url", "https://cdn.example/gone.mp4"}, {"filename", "gone.mp4"}},
        {{"url", "/sounds/chime.wav?v=2"}, {"filename", "chime.wav"}},
    });
  }

  int id_ = 0;
  std::vector<Json> dialogs_;
  std::vector<Json> progress_;
};

TEST_F(PackageRoads, ExportThenImportIntoAFreshHome) {
  // The source home stays alive for the whole test because the second half reads the ZIP files
  // below it.
  Home source_home;
  const fs::path show_zip = source_home.root / "out" / "show.zip";
  const fs::path media_zip = source_home.root / "out" / "media.zip";
  fs::create_directories(show_zip.parent_path());
  {
    Program program = start(source_home);
    // The library must know the file under its web address before export can find it: scan the
    // folder, then adopt the file with the digest the scan gave.
    test_support::put_making_folders(root(source_home) / "Game" / "intro.mp4", "intro movie");
    auto scanned =
        call(program, "native_media_scan_game_folders",
             {{"request",
               {{"slots",
                 {{{"module", "m"}, {"slot", "intro_video"}, {"kind", "video"}, {"folders", {"Game"}}}}}}}});
    ASSERT_EQ(scanned["value"]["files"].size(), 1u) << scanned.dump();
    const Json file = scanned["value"]["files"][0];
    auto adopted = call(program, "native_media_adopt_game_file",
                        {{"request",
                          {{"relativePath", "Game/intro.mp4"},
                           {"sha256", file["sha256"]},
                           {"originalUrl", "https://cdn.example/intro.mp4"}}}});
    ASSERT_EQ(adopted["value"]["url"], "https://cdn.example/intro.mp4") << adopted.dump();

    // A cancelled save dialog.
    auto cancelled = call_with_dialog(program, "native_media_export_package",
                                      {{"request", {{"items", items()}}}}, nullptr);
    EXPECT_EQ(cancelled["value"]["canceled"], true) << cancelled.dump();

    // The cancelled export left its dialog here, which would spoil the counts below.
    dialogs_.clear();
    progress_.clear();
    auto exported = call_with_dialog(
        program, "native_media_export_package",
        {{"request", {{"items", items()}, {"showSetup", {{"title", "Quiz night"}}}}}}, show_zip.string());
    // There are two ok members. The outer one says the command ran; the inner one is false because
    // an item was missing, though the ZIP was written.
    ASSERT_TRUE(exported.value("ok", false)) << exported.dump();
    const Json value = exported["value"];
    EXPECT_EQ(value["ok"], false);
    EXPECT_EQ(value["path"], show_zip.string());
    // Three items less the missing one.
    EXPECT_EQ(value["files"], 2);
    EXPECT_EQ(value["missing"], Json::array({"gone.mp4: local file missing"}));
    EXPECT_EQ(value["bytes"], fs::file_size(show_zip));
    ASSERT_EQ(dialogs_.size(), 1u);
    EXPECT_EQ(dialogs_[0]["dialog"], "save");
    EXPECT_EQ(dialogs_[0]["title"], "Save portable show");
    EXPECT_EQ(dialogs_[0]["file_name"], "Zideruduzu-Portable-Show.zip");
    EXPECT_EQ(dialogs_[0]["filter"]["name"], "ZIP package");
    EXPECT_EQ(dialogs_[0]["filter"]["extensions"], Json::array({"zip"}));
    // Checking is reported for each of the three items, missing or not, and Creating ZIP for each
    // of the two files packed.
    EXPECT_EQ(stages(),
              (std::vector<std::string>{"Checking", "Checking", "Checking", "Creating ZIP", "Creating ZIP"}));
    ASSERT_EQ(progress_.size(), 5u);
    // The done count is taken before the item is finished: the second of three items reports 1.
    EXPECT_TRUE(json::equal(progress_[1],
                            Json::parse(R"({"stage":"Checking","done":1,"total":3,"label":"gone.mp4"})")));
    // The label of a packing event is the path inside the package, not the item's filename.
    EXPECT_EQ(progress_[4]["label"], "Shared/Audio/chime.wav");
    // An independent reader tests the archive, so the machine needs the unzip tool. The path is
    // quoted for the shell.
    int status = std::system(("unzip -tq '" + show_zip.string() + "' >/dev/null").c_str());
    EXPECT_EQ(status, 0);

    dialogs_.clear();
    // Here the request is an array whose first element is the item list, and it carries no show
    // setup.
    auto media_only = call_with_dialog(program, "native_media_export_package",
                                       {{"request", Json::array({items()})}}, media_zip.string());
    // Without a show setup the embedded sound is not packed, so the same three items give one file
    // and two missing entries.
    EXPECT_EQ(media_only["value"]["files"], 1) << media_only.dump();
    EXPECT_EQ(media_only["value"]["missing"],
              Json::array({"gone.mp4: local file missing", "chime.wav: local file missing"}));
    EXPECT_EQ(dialogs_[0]["title"], "Save portable show media ZIP");
    EXPECT_EQ(dialogs_[0]["file_name"], "Zideruduzu-Show-Media.zip");

    // The chosen file exists now: kept, refused.
    auto again = call_with_dialog(program, "native_media_export_package", {{"request", {{"items", items()}}}},
                                  media_zip.string());
    EXPECT_EQ(again["error"], "Choose a new ZIP filename; existing packages are kept.");
    // Neither the finished exports nor the refused one may leave a working entry in the library
    // root.
    for (const auto& name : test_support::names_in(root(source_home))) {
      EXPECT_FALSE(name.starts_with(".portable-bundled-")) << name;
    }
    quit(program);
  }

  // Nothing is shared with the first home, so whatever is found from here on came out of the
  // package.
  Home fresh;
  Program program = start(fresh);
  dialogs_.clear();
  progress_.clear();
  auto imported = call_with_dialog(program, "native_media_import_package",
                                   {{"request", {{"requireShow", true}}}}, show_zip.string());
  ASSERT_TRUE(imported.value("ok", false)) << imported.dump();
  const Json value = imported["value"];
  EXPECT_EQ(dialogs_[0]["dialog"], "open");
  EXPECT_EQ(dialogs_[0]["title"], "Open a portable Zideruduzu ZIP");
  EXPECT_EQ(dialogs_[0]["filter"]["name"], "ZIP package");
  // The item missing at export is recorded in the package and makes the import incomplete as well.
  EXPECT_EQ(value["ok"], false);
  EXPECT_EQ(value["added"], 2);
  EXPECT_EQ(value["reused"], 0);
  EXPECT_EQ(value["missing"], Json::array({"gone.mp4: local file missing"}));
  EXPECT_EQ(value["showSetup"]["title"], "Quiz night");
  EXPECT_EQ(value["message"],
            "Media imported and checked. Open or sync the matching show to use its assignments.");
  ASSERT_TRUE(value["mediaRefs"].contains("https://cdn.example/intro.mp4")) << value.dump();
  // The key has lost the query: the item was exported as /sounds/chime.wav?v=2.
  ASSERT_TRUE(value["mediaRefs"].contains("/sounds/chime.wav")) << value.dump();
  // One verification of the whole archive comes before the first install, then one event per file.
  EXPECT_EQ(stages(), (std::vector<std::string>{"Verifying ZIP", "Installing", "Installing"}));

  const fs::path portable = root(fresh) / "Show Media" / "Portable";
  ASSERT_TRUE(fs::exists(portable));
  std::size_t placed = 0;
  // Counts regular files at any depth, so the check does not depend on the folder names below
  // Portable.
  for (const auto& e : fs::recursive_directory_iterator(portable)) placed += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(placed, 2u);

  // Follows a reference from the import result back to a file, and the content proves it is the
  // intro and not the chime.
  auto resolved = call(program, "native_media_resolve",
                       {{"request", {{"url", value["mediaRefs"]["https://cdn.example/intro.mp4"]}}}});
  ASSERT_TRUE(resolved.value("ok", false)) << resolved.dump();
  EXPECT_EQ(resolved["value"]["ok"], true) << resolved.dump();
  EXPECT_EQ(test_support::slurp(resolved["value"]["path"].get<std::string>()), "intro movie");

  // The same package again: both files are recognised, nothing is added, and the references stay
  // the same, so a show that uses them keeps working.
  auto second = call_with_dialog(program, "native_media_import_package",
                                 {{"request", {{"requireShow", true}}}}, show_zip.string());
  EXPECT_EQ(second["value"]["added"], 0) << second.dump();
  EXPECT_EQ(second["value"]["reused"], 2);
  EXPECT_EQ(second["value"]["mediaRefs"], value["mediaRefs"]);

  // This package was written without a show setup, and requireShow turns that into an error.
  auto media_only = call_with_dialog(program, "native_media_import_package",
                                     {{"request", {{"requireShow", true}}}}, media_zip.string());
  EXPECT_EQ(media_only["error"], "This ZIP contains media only. Choose a file made with Save Portable Show.");
  // Covers the two imports that succeeded and the refused one.
  for (const auto& name : test_support::names_in(root(fresh))) {
    EXPECT_FALSE(name.starts_with(".portable-stage-")) << name;
  }

  // A second package job while one waits in its dialog.
  const int waiting = send(program, "native_media_import_package", Json::object());
  // The first job has to be inside its dialog before the next command goes out, otherwise either
  // could be the one refused.
  ASSERT_TRUE(program.until("dialog"));
  // Even an empty export is turned away, so the lock does not depend on the amount of work.
  auto busy = call(program, "native_media_export_package", {{"request", {{"items", Json::array()}}}});
  EXPECT_EQ(busy["error"], "Another media package is already running");
  auto busy_import = call(program, "native_media_import_package", Json::object());
  EXPECT_EQ(busy_import["error"], "Another media package is already running");
  // Cancelling the dialog lets the first job end. Its reply comes after those of the two refused
  // calls, although its id is lower.
  program.send(Json{{"op", "dialog"}, {"answer", nullptr}});
  EXPECT_EQ(reply(program, waiting)["value"]["canceled"], true);
  quit(program);
}

TEST_F(PackageRoads, MoreThanTwentyThousandItemsAreRefusedBeforeTheDialog) {
  Home home;
  Program program = start(home);
  // One item over the limit. The items are empty objects, since the count alone decides.
  auto refused = call(program, "native_media_export_package",
                      {{"request", {{"items", Json(std::vector<Json>(20'001, Json::object()))}}}});
  EXPECT_EQ(refused["error"], "Too many assigned media files");
  EXPECT_TRUE(dialogs_.empty());
  // Exactly 20,000 items reach the dialog; cancelling there spares the test the export itself.
  auto accepted =
      call_with_dialog(program, "native_media_export_package",
                       {{"request", {{"items", Json(std::vector<Json>(20'000, Json::object()))}}}}, nullptr);
  // The failure text is cut to 200 characters because a wrong reply could be very long.
  EXPECT_EQ(accepted["value"]["canceled"], true) << accepted.dump().substr(0, 200);
  EXPECT_EQ(dialogs_.size(), 1u);
  quit(program);
}

TEST_F(PackageRoads, ReplacementCommandsGuideTheProducer) {
  Home home;
  Program program = start(home);
  EXPECT_EQ(call(program, "native_pick_replacement_media", Json::object())["error"],
            "Use the system file input on this platform.");
  // The ticket was never handed out by a pick, and releasing it is still no error.
  EXPECT_EQ(call(program, "native_release_replacement_media", {{"ticket", "corva-replacement:x"}})["value"],
            nullptr);
  // The viewer window has to exist before a command can be sent in its name.
  ASSERT_TRUE(call(program, "native_open_viewer", {{"request", {{"label", "viewer-1"}, {"route", "/cast"}}}})
                  .value("ok", false));
  // Built by hand because send always names the main window.
  program.send(Json{{"op", "invoke"},
                    {"id", ++id_},
                    {"webview", "viewer-1"},
                    {"cmd", "native_pick_replacement_media"},
                    {"args", Json::object()}});
  // The same command fails with another message from main, so the answer depends on the window
  // that asks.
  EXPECT_EQ(reply(program, id_)["error"], "Choose the replacement from Producer.");
  quit(program);
}

}  // namespace
}  // namespace zdz::e2e
