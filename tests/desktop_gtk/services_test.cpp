// Monitors, native dialogs and the opener on the real display.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "desktop/gtk/dialogs.hpp"
#include "desktop/gtk/monitors.hpp"
#include "desktop/gtk/opener.hpp"
#include "desktop_gtk/page_fixture.hpp"

namespace zdz::desktop::gtk::testing {
namespace {

// Drives the GTK services on a live display and checks what a user or another program would see.
// Most steps start something, then pump the main loop until its effect appears, because windows,
// dialogs, page scripts and launched programs make progress outside the calling line. Dialogs
// report through callbacks collected in a vector, the opener through a log file, and web pages
// through messages read back in order.
TEST(Monitors, AreTheScreensOwnWithTheWorkAreaTheWindowManagerLeaves) {
  auto all = list_monitors();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].geometry, (MonitorRect{0, 0, 1280, 800}));
  EXPECT_EQ(all[0].workarea, (MonitorRect{0, 0, 1280, 770}));
  EXPECT_EQ(all[0].scale, 1);
  EXPECT_FALSE(all[0].name.empty());
  auto primary = primary_monitor();
  ASSERT_TRUE(primary.has_value());
  EXPECT_EQ(primary->geometry, all[0].geometry);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  EXPECT_FALSE(monitor_of_window(GTK_WINDOW(window)).has_value());  // not realised yet
  gtk_widget_show(window);
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(window); }));
  auto holding = monitor_of_window(GTK_WINDOW(window));
  ASSERT_TRUE(holding.has_value());
  EXPECT_EQ(holding->name, all[0].name);
  gtk_widget_destroy(window);
}

// Gives an empty string when the file cannot be opened, so a caller may poll a log that does not
// exist yet.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// The fall-back dialog GtkFileChooserNative shows when no portal runs.
GtkWidget* shown_dialog(GType type) {
  // Stays null when nothing matches, which lets callers poll. With several matches the last in
  // GTK's list wins, so tests that answer a dialog keep one of its type open at a time.
  GtkWidget* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item; item = item->next) {
    GtkWidget* widget = GTK_WIDGET(item->data);
    // The type check also accepts derived types. The visibility check skips dialogs that exist but
    // are hidden.
    if (G_TYPE_CHECK_INSTANCE_TYPE(widget, type) && gtk_widget_get_visible(widget)) found = widget;
  }
  // Frees the list cells and not the widgets, so the returned pointer is borrowed and lasts as
  // long as the dialog.
  g_list_free(windows);
  return found;
}

DialogRequest message(std::string title, std::string text, MessageLevel level, MessageButtons buttons) {
  DialogRequest request;
  request.kind = DialogKind::Message;
  request.title = std::move(title);
  request.message = std::move(text);
  request.level = level;
  request.buttons = buttons;
  return request;
}

class DialogsTest : public ::testing::Test {
 protected:
  // Callbacks of dialogs still open write to outcomes, which is declared after dialogs and so
  // destroyed before it. Abandoning them here runs those callbacks while the vector still exists.
  void TearDown() override { dialogs.abandon_all(); }
  Dialogs dialogs;
  std::vector<DialogOutcome> outcomes;
  // Appends in the order dialogs finish, so an index into outcomes tells which finished first, not
  // which was shown first. The callback holds this and must not outlive the fixture.
  DialogDone record() {
    return [this](DialogOutcome outcome) { outcomes.push_back(std::move(outcome)); };
  }
};

TEST_F(DialogsTest, AnOpenDialogStartsWhereAskedWithItsFilterAndGivesTheChosenFile) {
  std::filesystem::path folder = make_temp_folder("open");
  // The extension is upper case here and lower case in the filter below, so a case-sensitive match
  // would miss the file.
  std::ofstream(folder / "game.JSON") << "{}";
  DialogRequest options;
  options.kind = DialogKind::OpenFile;
  options.title = "Open a game";
  options.start_folder = folder;
  options.filter = FileFilter{"Game JSON", {"json"}};
  dialogs.show(nullptr, options, record());

  GtkWidget* dialog = nullptr;
  ASSERT_TRUE(pump_until([&] { return (dialog = shown_dialog(GTK_TYPE_FILE_CHOOSER_DIALOG)) != nullptr; }));
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Open a game");
  EXPECT_TRUE(pump_until(
      [&] { return GText(gtk_file_chooser_get_current_folder(chooser)).str() == folder.string(); }));
  ASSERT_NE(gtk_file_chooser_get_filter(chooser), nullptr);
  EXPECT_STREQ(gtk_file_filter_get_name(gtk_file_chooser_get_filter(chooser)), "Game JSON");
  // The filter takes the file whatever the letter case of its extension.
  GtkFileFilterInfo info{};
  // GTK skips filter rules that need a field not flagged in contains. With just the display name
  // flagged, the filter has to match by name.
  info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
  info.display_name = "game.JSON";
  EXPECT_TRUE(gtk_file_filter_filter(gtk_file_chooser_get_filter(chooser), &info));

  // The selection may take effect later, so the response waits until the chooser reports the file;
  // accepting earlier could answer without a path.
  gtk_file_chooser_select_filename(chooser, (folder / "game.JSON").c_str());
  ASSERT_TRUE(pump_until([&] {
    return GText(gtk_file_chooser_get_filename(chooser)).str() == (folder / "game.JSON").string();
  }));
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  ASSERT_TRUE(pump_until([&] { return outcomes.size() == 1; }));
  EXPECT_FALSE(outcomes[0].abandoned);
  EXPECT_EQ(outcomes[0].answer.path, folder / "game.JSON");
  EXPECT_EQ(dialogs.open_count(), 0u);
}

TEST_F(DialogsTest, ASaveDialogProposesTheNameAndCancellingGivesNothing) {
  std::filesystem::path folder = make_temp_folder("save");
  DialogRequest options;
  options.kind = DialogKind::SaveFile;
  options.title = "Save the backup";
  options.start_folder = folder;
  options.file_name = "backup.zip";
  dialogs.show(nullptr, options, record());
  GtkWidget* dialog = nullptr;
  ASSERT_TRUE(pump_until([&] { return (dialog = shown_dialog(GTK_TYPE_FILE_CHOOSER_DIALOG)) != nullptr; }));
  EXPECT_EQ(GText(gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(dialog))).str(), "backup.zip");
  // The answer joins the current folder and the proposed name, so the folder must have settled
  // before accepting.
  ASSERT_TRUE(pump_until([&] {
    return GText(gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog))).str() == folder.string();
  }));
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  ASSERT_TRUE(pump_until([&] { return outcomes.size() == 1; }));
  EXPECT_EQ(outcomes[0].answer.path, folder / "backup.zip");

  dialogs.show(nullptr, options, record());
  ASSERT_TRUE(pump_until([&] { return (dialog = shown_dialog(GTK_TYPE_FILE_CHOOSER_DIALOG)) != nullptr; }));
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  ASSERT_TRUE(pump_until([&] { return outcomes.size() == 2; }));
  // Cancelling is an answer from the user: the outcome is not abandoned, it just has no path.
  EXPECT_FALSE(outcomes[1].abandoned);
  EXPECT_FALSE(outcomes[1].answer.path.has_value());
}

TEST_F(DialogsTest, MessageBoxesAnswerWhetherTheUserConfirmed) {
  struct Case {
    MessageButtons buttons;
    int response;
    bool confirmed;
  };
  // The last case closes the box without pressing its button, which counts as not confirmed even
  // though Ok is the sole choice.
  for (const Case& c : {Case{MessageButtons::YesNo, GTK_RESPONSE_YES, true},
                        Case{MessageButtons::YesNo, GTK_RESPONSE_NO, false},
                        Case{MessageButtons::OkCancel, GTK_RESPONSE_OK, true},
                        Case{MessageButtons::OkCancel, GTK_RESPONSE_CANCEL, false},
                        Case{MessageButtons::Ok, GTK_RESPONSE_DELETE_EVENT, false}}) {
    // Each round waits for a size of exactly 1, so the previous round's outcome has to go first.
    outcomes.clear();
    dialogs.show(nullptr, message("Replace media", "Replace the file?", MessageLevel::Warning, c.buttons),
                 record());
    GtkWidget* dialog = nullptr;
    ASSERT_TRUE(pump_until([&] { return (dialog = shown_dialog(GTK_TYPE_MESSAGE_DIALOG)) != nullptr; }));
    // g_object_get hands back a newly allocated copy of the text, which is passed on to GText.
    gchar* text = nullptr;
    g_object_get(dialog, "text", &text, nullptr);
    EXPECT_EQ(GText(text).str(), "Replace the file?");
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Replace media");
    gtk_dialog_response(GTK_DIALOG(dialog), c.response);
    ASSERT_TRUE(pump_until([&] { return outcomes.size() == 1; }));
    EXPECT_EQ(outcomes[0].answer.confirmed, c.confirmed) << c.response;
    EXPECT_FALSE(outcomes[0].abandoned);
  }
}

TEST_F(DialogsTest, OpenDialogsAreAbandonedWhenTheProgramEndsOrTheirWindowGoes) {
  GtkWidget* parent = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_show(parent);
  dialogs.show(GTK_WINDOW(parent), message("Title", "Text", MessageLevel::Info, MessageButtons::Ok),
               record());
  // A default request opens a file chooser, as the wait below relies on, so both dialog types are
  // open together.
  dialogs.show(nullptr, DialogRequest{}, record());
  dialogs.show(nullptr, message("Other", "Text", MessageLevel::Error, MessageButtons::Ok), record());
  ASSERT_TRUE(pump_until([&] { return shown_dialog(GTK_TYPE_FILE_CHOOSER_DIALOG) != nullptr; }));
  gtk_widget_destroy(parent);
  // Nothing pumps the loop after the destroy, so the callback must have run inside
  // gtk_widget_destroy. The two dialogs without a parent stay open.
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_TRUE(outcomes[0].abandoned);
  // Settles the remaining two before it returns, again without pumping: 1 + 2 = 3 outcomes.
  dialogs.abandon_all();
  ASSERT_EQ(outcomes.size(), 3u);
  EXPECT_TRUE(outcomes[1].abandoned);
  EXPECT_TRUE(outcomes[2].abandoned);
  // Gives a dialog that was still about to appear time to do so before checking that none is
  // visible.
  pump_for(std::chrono::milliseconds(100));
  EXPECT_EQ(shown_dialog(GTK_TYPE_FILE_CHOOSER_DIALOG), nullptr);
  EXPECT_EQ(shown_dialog(GTK_TYPE_MESSAGE_DIALOG), nullptr);
}

TEST(Opener, HandsAddressesFilesAndFoldersToTheirProgramsWithoutWaiting) {
  std::filesystem::path folder = make_temp_folder("opener");
  std::ofstream(folder / "notes.txt") << "hello";
  // Clears lines left by earlier runs, since the wait below counts newlines from zero.
  std::filesystem::remove(opener_log());
  ASSERT_TRUE(open_uri("zdztest://show/42?x=1").has_value());
  ASSERT_TRUE(open_path(folder / "notes.txt").has_value());
  ASSERT_TRUE(reveal_path(folder / "notes.txt").has_value());  // no session bus: the folder opens
  // The handlers are separate programs that write when they get to it, so the test waits for one
  // line from each of the three requests.
  ASSERT_TRUE(pump_until([&] {
    std::string log = read_text(opener_log());
    return std::count(log.begin(), log.end(), '\n') == 3;
  }));
  std::string log = read_text(opener_log());
  EXPECT_NE(log.find("zdztest://show/42?x=1\n"), std::string::npos) << log;
  EXPECT_NE(log.find("notes.txt\n"), std::string::npos) << log;
  // The newline matters: in the line for notes.txt the folder name is followed by a slash, so this
  // matches just a line ending in the folder itself.
  EXPECT_NE(log.find(folder.filename().string() + "\n"), std::string::npos) << log;

  auto refused = open_uri("zdznohandler://x");
  ASSERT_FALSE(refused.has_value());
  // rfind with position 0 tests for a prefix; the reason after the colon is left open.
  EXPECT_EQ(refused.error().rfind("zdznohandler://x cannot be opened: ", 0), 0u) << refused.error();
}

using Pages = PageFixture;

// The header describes 8000 mono 8-bit samples a second, so 8000 data bytes last one second. The
// file is 44 + 8000 = 8044 bytes, its RIFF size field is 36 + 8000 = 8036, and the fill value 128
// is the midpoint of unsigned samples, hence silence.
TEST_F(Pages, PlayMediaWithoutAUserGesture) {
  // A second of silence as a WAV file made in the page, played before anyone clicks.
  serve_page("zdz://localhost/index.html", html_page(R"js(
    var rate = 8000, n = rate, bytes = new Uint8Array(44 + n);
    var view = new DataView(bytes.buffer);
    function text(at, s) { for (var i = 0; i < s.length; i++) bytes[at + i] = s.charCodeAt(i); }
    text(0, 'RIFF'); view.setUint32(4, 36 + n, true); text(8, 'WAVEfmt '); view.setUint32(16, 16, true);
    view.setUint16(20, 1, true); view.setUint16(22, 1, true); view.setUint32(24, rate, true);
    view.setUint32(28, rate, true); view.setUint16(32, 1, true); view.setUint16(34, 8, true);
    text(36, 'data'); view.setUint32(40, n, true); bytes.fill(128, 44);
    var audio = new Audio(URL.createObjectURL(new Blob([bytes], { type: 'audio/wav' })));
    audio.play().then(function () { report('playing'); }, function (e) { report('refused: ' + e.name); });
  )js"));
  open("zdz://localhost/index.html");
  EXPECT_EQ(report(1), "playing");
}

TEST_F(Pages, GoOnlyWhereTheFilterAllowsAndOpenNoWindowsOfTheirOwn) {
  std::vector<std::string> asked;
  std::vector<std::string> new_windows;
  events_template_.allow_navigation = [&](const std::string& url) {
    asked.push_back(url);
    // Refuses any address containing "forbidden", whether the page or the program asked for it.
    return url.find("forbidden") == std::string::npos;
  };
  events_template_.new_window_requested = [&](const std::string& url) { new_windows.push_back(url); };
  serve_page("zdz://localhost/index.html", html_page(R"js(
    if (location.search !== '?again') {
      window.open('zdz://localhost/popup.html');
      report('first').then(function () { location.href = 'zdz://localhost/forbidden.html'; });
    } else {
      report('again');
    }
  )js"));
  // Both pages are served so that a leak shows: if the forbidden page ran, its message would come
  // second, where "again" is expected.
  serve_page("zdz://localhost/forbidden.html", html_page("report('forbidden page ran');"));
  serve_page("zdz://localhost/popup.html", html_page("report('popup ran');"));
  WebWindow& window = open("zdz://localhost/index.html");
  EXPECT_EQ(report(1), "first");
  // A refused navigation produces no message to wait for, so a fixed time is allowed for a wrong
  // one to show up.
  pump_for(std::chrono::milliseconds(500));
  window.navigate("zdz://localhost/forbidden.html?by=program");
  pump_for(std::chrono::milliseconds(500));
  // The query makes the script take its other branch, which avoids a second popup and redirect,
  // and proves the window still navigates after two refusals.
  window.navigate("zdz://localhost/index.html?again");
  EXPECT_EQ(report(2), "again");

  EXPECT_EQ(new_windows, std::vector<std::string>{"zdz://localhost/popup.html"});
  EXPECT_NE(std::find(asked.begin(), asked.end(), "zdz://localhost/forbidden.html"), asked.end());
  EXPECT_NE(std::find(asked.begin(), asked.end(), "zdz://localhost/forbidden.html?by=program"), asked.end());
  for (const SchemeRequest& request : requests()) {
    EXPECT_EQ(request.uri.find("popup"), std::string::npos);  // the new window was never opened
  }
  EXPECT_EQ(window.url(), "zdz://localhost/index.html?again");
}

}  // namespace
}  // namespace zdz::desktop::gtk::testing
