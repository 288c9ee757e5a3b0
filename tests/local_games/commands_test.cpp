// The commands through the program's dispatcher on the fake desktop: the list, the
// dialog registration, opening for the Producer and its Viewers, and the other
// platform's answers.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <set>

#include "core/http.hpp"
#include "core/uuid.hpp"
#include "desktop/fake/fake_desktop.hpp"
#include "local_games/fixture.hpp"
#include "local_games/local_game_registrations.hpp"
#include "local_games/local_games.hpp"
#include "local_games/messages.hpp"
#include "local_games/signing_game.hpp"
#include "shell/dispatch.hpp"

namespace {

using namespace zdz::local_games;
using namespace zdz::local_games::testing;
using zdz::Json;
using zdz::desktop::DialogAnswer;
using zdz::desktop::InvokeReply;
using zdz::desktop::fake::CallAs;
using zdz::desktop::fake::FakeDesktop;
namespace msg = zdz::local_games::messages;

// The same text goes into the app's info and into the path that registrations() builds, so the
// tests look in the folder the program writes to only while both use this constant.
constexpr const char* kIdentifier = "com.zideruduzu.localgames-test";

// The check is EXPECT_ and not ASSERT_, so an unexpected success is reported with its value and
// the caller's comparison still runs. A reply that is not a string comes back as its JSON text,
// which keeps the mismatch readable.
std::string error_of(const InvokeReply& r) {
  EXPECT_FALSE(r.ok) << r.value.dump();
  return r.value.is_string() ? r.value.get<std::string>() : r.value.dump();
}

// Building the text through Json gets titles and page names escaped, so a test can pass quotes or
// non-ASCII bytes without breaking the descriptor.
std::string folder_descriptor(const std::string& title, const std::string& producer = "producer.html",
                              const std::string& viewer = "viewer.html") {
  return Json{{"title", title}, {"producer", producer}, {"viewer", viewer}}.dump();
}

// Game files live in games_ and the program's state in home_, and both last for one test. Because
// home_ outlives a restart through start(), a test can swap the port source and still find the
// registrations made before it.
class Commands : public ::testing::Test {
 protected:
  // Tests begin with ports taken from the system; a test that needs a scripted source calls
  // start() again with its own.
  void SetUp() override { start(system_free_loopback_port); }
  void TearDown() override {
    // The desktop goes first, while its environment is still in place. The variable belongs to the
    // whole process, so leaving it set would carry this test's folder into the next one.
    desk_.reset();
    ::unsetenv("XDG_STATE_HOME");
  }

  void start(PortSource ports) {
    // On a second call the running desktop ends before the environment and the state under it are
    // replaced.
    desk_.reset();
    ::setenv("XDG_STATE_HOME", (home_.path() / "state").c_str(), 1);
    zdz::desktop::AppBuilder b;
    b.info(zdz::desktop::AppInfo{kIdentifier, "Zideruduzu", "0.0.1", {}});
    // A new state means no opened game and no poisoned lock carries over a restart. The test keeps
    // its own share of the pointer so that it can reach the locks and the opened game directly.
    state_ = std::make_shared<LocalGameState>(std::move(ports));
    b.manage(state_);
    b.invoke_handler(zdz::shell::invoke_handler);
    b.dialog_service();
    auto started = FakeDesktop::start(std::move(b));
    // A fatal assertion leaves this function only. After a failure in SetUp gtest skips the test
    // body, but a test that calls start() itself runs on past the call.
    ASSERT_TRUE(started) << started.error();
    desk_ = std::move(*started);
    // The window made from an empty configuration is the one a default CallAs speaks for, and the
    // tests use it as the Producer.
    ASSERT_TRUE(desk_->create_window({}));
    zdz::desktop::WindowConfig viewer;
    viewer.label = "viewer-1";
    ASSERT_TRUE(desk_->create_window(viewer));
    zdz::desktop::WindowConfig tools;
    // This label is neither the Producer's nor a Viewer's, which lets a test check that opening is
    // refused for other windows.
    tools.label = "tools";
    ASSERT_TRUE(desk_->create_window(tools));
  }

  // Holds one file per game, named by its id, as in registrations() / (id + ".json"). Starting the
  // desktop does not create the folder; tests rely on its absence to show that nothing was
  // written.
  fs::path registrations() const { return home_.path() / "state" / kIdentifier / "registered-local-games"; }

  // A folder game with its pages; the descriptor's path.
  fs::path folder_game(const std::string& name, const std::string& title,
                       const std::string& producer = "producer.html",
                       const std::string& viewer = "viewer.html") {
    // The page text carries the game's name, so a fetched body tells which game's server answered:
    // "show" gives "<p>producer show</p>".
    games_.write(name + "/" + producer, "<p>producer " + name + "</p>");
    games_.write(name + "/" + viewer, "<p>viewer " + name + "</p>");
    return games_.write(name + "/corva-game.json", folder_descriptor(title, producer, viewer));
  }

  // The answer has to be in place before the command is invoked, since the command asks for it
  // while it runs. The pick need not exist: a missing file is a case of its own.
  InvokeReply choose(const fs::path& pick) {
    DialogAnswer answer;
    answer.path = pick;
    answer.confirmed = true;
    desk_->backend().answer_dialog(answer);
    return desk_->invoke("local_game_choose");
  }
  // For tests where choosing is only preparation. On failure it records the error and returns an
  // empty id, because an error reply has no "id" member to read.
  std::string choose_id(const fs::path& pick) {
    const auto r = choose(pick);
    EXPECT_TRUE(r.ok) << r.value.dump();
    return r.ok ? r.value["id"].get<std::string>() : std::string();
  }
  // Calls as the Producer unless another window is given.
  InvokeReply open(const std::string& id, CallAs as = {}) {
    return desk_->invoke("local_game_open", {{"id", id}}, as);
  }
  // Reads the file back from disk, so the checks are about what was really stored and not about
  // what the reply said.
  Registration registration(const std::string& id) {
    return read_registration(registrations() / (id + ".json")).value();
  }

  // A server that no longer listens shows up as a failed Result and not as a status, which is how
  // the tests tell that a game was stopped. The timeout keeps a silent server from hanging the
  // run.
  static zdz::Result<zdz::http::Response> get(const std::string& url) {
    zdz::http::FetchRequest request;
    request.url = url;
    request.timeout = std::chrono::seconds(10);
    return zdz::http::fetch(request);
  }

  // Members are destroyed in reverse order, so both folders outlive the state and the desktop
  // declared after them.
  TempFolder home_;
  TempFolder games_;
  std::shared_ptr<LocalGameState> state_;
  std::unique_ptr<FakeDesktop> desk_;
  CallAs viewer_{"viewer-1"};
};

TEST_F(Commands, TheListIsTheProducersAndStartsEmpty) {
  EXPECT_EQ(error_of(desk_->invoke("local_game_list", Json::object(), viewer_)), msg::kGameListInProducer);
  const auto empty = desk_->invoke("local_game_list");
  ASSERT_TRUE(empty.ok) << empty.value.dump();
  EXPECT_EQ(empty.value, Json::array());
  // Listing leaves the folder behind even with nothing registered, unlike a cancelled choice,
  // after which it does not exist.
  EXPECT_TRUE(fs::is_directory(registrations()));
}

TEST_F(Commands, ChoosingShowsTheDialogAndRegistersOnce) {
  EXPECT_EQ(error_of(desk_->invoke("local_game_choose", Json::object(), viewer_)), msg::kChooseInProducer);
  // The Viewer is turned away before the dialog, so no window ever pops up for a call that would
  // be refused anyway.
  EXPECT_TRUE(desk_->backend().dialogs_shown().empty());

  // An answer with neither path nor confirmation is a cancelled dialog. The command then succeeds
  // with null, so callers must not take a missing game for an error.
  DialogAnswer cancel;
  desk_->backend().answer_dialog(cancel);
  const auto cancelled = desk_->invoke("local_game_choose");
  ASSERT_TRUE(cancelled.ok) << cancelled.value.dump();
  EXPECT_TRUE(cancelled.value.is_null());
  const auto shown = desk_->backend().dialogs_shown();
  // Fatal, because the lines below index the first entry. The count is one since the Viewer's call
  // showed nothing.
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].kind, zdz::desktop::DialogKind::OpenFile);
  EXPECT_EQ(shown[0].title, msg::kDialogTitle);
  EXPECT_FALSE(shown[0].start_folder);
  EXPECT_EQ(shown[0].filter, (zdz::desktop::FileFilter{"Local game descriptor", {"json"}}));
  EXPECT_FALSE(zdz::test_support::on_disk(registrations()));

  // The spaces around the title are trimmed on the way in: "  Quiz  " comes back as "Quiz".
  const fs::path quiz = folder_game("quiz", "  Quiz  ");
  const auto first = choose(quiz);
  ASSERT_TRUE(first.ok) << first.value.dump();
  const std::string id = first.value["id"];
  EXPECT_TRUE(zdz::is_canonical_uuid(id));
  // Comparing the dumped text also fixes the set of members, so an extra field in the reply would
  // fail here. The doubled braces are fmt's escape for single ones.
  EXPECT_EQ(first.value.dump(), fmt::format(R"({{"id":"{}","title":"Quiz"}})", id));
  const Registration written = registration(id);
  EXPECT_EQ(written.descriptor, quiz.string());
  // A folder game is served by the program itself, so its registration records a port and no key.
  // Installed games are the reverse.
  ASSERT_TRUE(written.port);
  EXPECT_FALSE(written.public_key);

  // The same descriptor, through a link and with its title edited: the same id, the new
  // title in the reply, the old one in the list.
  games_.write("quiz/corva-game.json", folder_descriptor("Quiz Deluxe"));
  fs::create_directory_symlink(games_.path() / "quiz", games_.path() / "quiz-link");
  // Both the picked path and the title now differ from the first choice, so the id can only be
  // found again by resolving the link to quiz/corva-game.json.
  const auto again = choose(games_.path() / "quiz-link/corva-game.json");
  ASSERT_TRUE(again.ok) << again.value.dump();
  EXPECT_EQ(again.value["id"], id);
  EXPECT_EQ(again.value["title"], "Quiz Deluxe");
  EXPECT_EQ(desk_->invoke("local_game_list").value,
            Json::parse(fmt::format(R"([{{"id":"{}","title":"Quiz"}}])", id)));
  // Choosing again reuses the registration; a second file would make the game appear twice in the
  // list.
  EXPECT_EQ(zdz::test_support::names_in(registrations()).size(), 1u);

  // Another folder game gets another port; descriptor faults are the reader's sentences.
  const std::string bingo = choose_id(folder_game("bingo", "Bingo"));
  // Neither game is running at this point, so the ports differ because they are recorded, not
  // because one of them is in use.
  EXPECT_NE(registration(bingo).port, written.port);
  games_.write("broken/corva-game.json", "{");
  EXPECT_EQ(error_of(choose(games_.path() / "broken/corva-game.json")), msg::kDescriptorInvalidJson);
  // A file that cannot be read is reported with the system's own error text, not with one of the
  // program's sentences.
  EXPECT_EQ(error_of(choose(games_.path() / "none/corva-game.json")),
            "No such file or directory (os error 2)");
}

TEST_F(Commands, AnInstalledGameKeepsItsKeyAndAChangedKeyIsRefused) {
  SigningKey key;
  SigningKey other;
  // The descriptors differ in the key alone, so the refusal at the end can have no other cause.
  const auto descriptor = [&](const SigningKey& k) {
    return Json{{"kind", "installed"},
                {"version", 1},
                {"title", " Trivia "},
                {"port", 4567},
                {"publicKey", k.public_key_base64()}}
        .dump();
  };
  const fs::path path = games_.write("trivia.corva-game.json", descriptor(key));
  const auto first = choose(path);
  ASSERT_TRUE(first.ok) << first.value.dump();
  // Here the title keeps its spaces, unlike a folder game's. They are trimmed when an installed
  // game is opened, not when it is chosen.
  EXPECT_EQ(first.value["title"], " Trivia ");
  const Registration written = registration(first.value["id"]);
  // The port stays in the connection file and is not copied; the key is copied, so that a later
  // change of it can be noticed.
  EXPECT_FALSE(written.port);
  EXPECT_EQ(written.public_key, key.public_key_base64());
  EXPECT_EQ(choose(path).value["id"], first.value["id"]);
  games_.write("trivia.corva-game.json", descriptor(other));
  // The same path with another key is neither updated nor registered anew: the first key stays
  // bound to the registration.
  EXPECT_EQ(error_of(choose(path)), msg::kRegisteredIdentityChanged);
}

// A key of small order (or a second encoding of a point) would take one signature forged
// without any private key for every challenge: the connection file is refused when it
// is chosen, and nothing is registered.
TEST_F(Commands, AConnectionFileWithAKeyThatTakesForgedSignaturesIsNotRegistered) {
  // Turns pairs of hex digits into bytes. The inputs have 64 digits and so give 32 bytes, which
  // makes index 31 the last one. Its top bit holds the sign of x in the encoding, so with x_odd a
  // last byte of 05 becomes 85. A shorter input with x_odd would write out of range.
  const auto bytes_of_hex = [](std::string_view hex, bool x_odd) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
      bytes.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    if (x_odd) bytes[31] = static_cast<char>(bytes[31] | 0x80);
    return bytes;
  };
  constexpr std::string_view kOrder8 = "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05";
  constexpr std::string_view kOrder8Other =
      "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a";
  // Several encodings are tried with the sign bit both clear and set, because a check that
  // compares whole encodings would have to know both forms.
  const std::pair<std::string_view, bool> keys[] = {
      {"0100000000000000000000000000000000000000000000000000000000000000", false},  // neutral
      {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},  // order 2
      {"0000000000000000000000000000000000000000000000000000000000000000", false},  // order 4
      {"0000000000000000000000000000000000000000000000000000000000000000", true},
      {kOrder8, false},
      {kOrder8, true},
      {kOrder8Other, false},
      {kOrder8Other, true},
      {"eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},  // p + 1
      {"0100000000000000000000000000000000000000000000000000000000000000", true},   // x = 0, odd
  };
  int n = 0;
  for (const auto& [hex, x_odd] : keys) {
    // The counter gives each key a file of its own, k0 to k9, so a refusal cannot come from an
    // identity recorded earlier for the same path.
    const fs::path path = games_.write(fmt::format("k{}.corva-game.json", n++),
                                       Json{{"kind", "installed"},
                                            {"version", 1},
                                            {"title", "Forged"},
                                            {"port", 4567},
                                            {"publicKey", zdz::base64_encode(bytes_of_hex(hex, x_odd))}}
                                           .dump());
    EXPECT_EQ(error_of(choose(path)), msg::kInvalidIdentity) << hex << (x_odd ? " odd" : "");
  }
  // The folder may be missing or empty; either way no registration was written. The first half
  // also keeps names_in from being asked about a folder that is not there.
  EXPECT_TRUE(!zdz::test_support::on_disk(registrations()) ||
              zdz::test_support::names_in(registrations()).empty());
  // The counter-check: a descriptor of the same shape with a sound key is accepted, so the
  // refusals above are due to the keys.
  SigningKey key;
  EXPECT_TRUE(choose(games_.write("good.corva-game.json", Json{{"kind", "installed"},
                                                               {"version", 1},
                                                               {"title", "Good"},
                                                               {"port", 4567},
                                                               {"publicKey", key.public_key_base64()}}
                                                              .dump()))
                  .ok);
}

TEST_F(Commands, APoisonedRegistrationLockGivesItsSentenceAndWritesNothing) {
  // The state then behaves as if a holder of the lock had failed. Choosing has to answer with its
  // sentence and must not go on to touch the disk.
  state_->registration_lock.poison();
  EXPECT_EQ(error_of(choose(folder_game("a", "A"))), msg::kRegistrationUnavailable);
  EXPECT_FALSE(zdz::test_support::on_disk(registrations()));
  // Opening takes the other lock and goes on.
  EXPECT_EQ(error_of(open("aaaaaaaa-0000-4000-8000-000000000001")), msg::kLocalGameFileMissing);
}

TEST_F(Commands, PortReservationNeverTakesARecordedPortAndGivesUpAfter64Tries) {
  const std::string first = choose_id(folder_game("a", "A"));
  // The first game got its port from the system; from here on it is the recorded port that a new
  // registration has to avoid.
  const std::uint16_t taken = *registration(first).port;
  int asked = 0;
  // The restart keeps the registration on disk and swaps in a source that offers the taken port
  // every time. The lambda refers to the test's locals, which stay alive beyond the state holding
  // it.
  start([&]() -> zdz::Result<std::uint16_t> {
    ++asked;
    return taken;
  });
  EXPECT_EQ(error_of(choose(folder_game("b", "B"))), msg::kNoPortAvailable);
  // Each offer equals the recorded port and is dropped, so the count is exactly the limit on
  // tries. Without a limit this source would keep the command looping forever.
  EXPECT_EQ(asked, 64);
  EXPECT_EQ(zdz::test_support::names_in(registrations()).size(), 1u);
  // An error from the source itself reaches the caller word for word and is not turned into the
  // no-port sentence.
  start([]() -> zdz::Result<std::uint16_t> { return zdz::fail("Too many open files (os error 24)"); });
  EXPECT_EQ(error_of(choose(folder_game("c", "C"))), "Too many open files (os error 24)");
  // Installed games need no port.
  SigningKey key;
  // The failing source is still in place, so success here shows that it is not consulted for an
  // installed game.
  EXPECT_TRUE(choose(games_.write("i.corva-game.json", Json{{"kind", "installed"},
                                                            {"version", 1},
                                                            {"title", "I"},
                                                            {"port", 4567},
                                                            {"publicKey", key.public_key_base64()}}
                                                           .dump()))
                  .ok);
}

TEST_F(Commands, TheProducerOpensAFolderGameAndItsViewersFollow) {
  // The names hold what a URL has to escape. The space becomes %20, # becomes %23 (left bare it
  // would start a fragment), and the two bytes c3 a9 become %C3%A9, while the slash between folder
  // and file stays.
  const std::string id = choose_id(folder_game("show", "Show", "score #1.html", "sub dir/vi\xc3\xa9w.html"));
  // No game is open yet, and a Viewer can only join one that the Producer has opened.
  EXPECT_EQ(error_of(open(id, viewer_)), msg::kSelectInProducerFirst);
  EXPECT_EQ(error_of(open(id, CallAs{"tools"})), msg::kOpenFromProducerOrViewer);
  EXPECT_EQ(error_of(open("not-a-uuid")), msg::kSelectRegisteredGame);
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The prefix is matched by case: in capitals it is refused, while "urn:uuid:" is accepted
  // further down. The hex digits themselves may be in capitals.
  EXPECT_EQ(error_of(open("URN:UUID:" + id)), msg::kSelectRegisteredGame);

  // An id in braces and capitals finds the same registration, and the reply carries it in its
  // lower-case form.
  const auto opened = open("{" + upper + "}");
  ASSERT_TRUE(opened.ok) << opened.value.dump();
  // The URLs use the port recorded at registration, not one picked at opening.
  const std::uint16_t port = *registration(id).port;
  EXPECT_EQ(
      opened.value.dump(),
      Json::parse(
          fmt::format(R"({{"id":"{}","title":"Show","producerUrl":"http://127.0.0.1:{}/score%20%231.html",)"
                      R"("viewerUrl":"http://127.0.0.1:{}/sub%20dir/vi%C3%A9w.html"}})",
                      id, port, port))
          .dump());
  const auto page = get(opened.value["producerUrl"]);
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->body, "<p>producer show</p>");
  EXPECT_EQ(get(opened.value["viewerUrl"])->body, "<p>viewer show</p>");

  // A Viewer gets exactly the Producer's reply, even once the descriptor is gone.
  fs::remove(games_.path() / "show/corva-game.json");
  const auto from_viewer = open("urn:uuid:" + id, viewer_);
  ASSERT_TRUE(from_viewer.ok) << from_viewer.value.dump();
  EXPECT_EQ(from_viewer.value.dump(), opened.value.dump());
  // For the Producer too, opening the game that is already open repeats the earlier reply and does
  // not read the descriptor again.
  EXPECT_EQ(open(id).value.dump(), opened.value.dump());
  EXPECT_EQ(get(opened.value["producerUrl"])->status, 200);
}

TEST_F(Commands, AFailedOpenChangesNothingAndAReplacedGamesServerStops) {
  const std::string a = choose_id(folder_game("a", "A"));
  const std::string b = choose_id(folder_game("b", "B"));
  const auto opened_a = open(a);
  ASSERT_TRUE(opened_a.ok) << opened_a.value.dump();

  // B's port is taken by another program: B fails after the bind attempts, A goes on.
  const std::uint16_t b_port = *registration(b).port;
  boost::asio::io_context io;
  // Constructing the acceptor from an endpoint binds and listens at once; io need not run. It sits
  // in a unique_ptr so that the port can be released in the middle of the test.
  auto blocker = std::make_unique<boost::asio::ip::tcp::acceptor>(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), b_port));
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of(open(b)), fmt::format(msg::kPortBusy, b_port, "Address already in use (os error 98)"));
  // The bind is tried again over a while before the open gives up. Only the lower bound is
  // checked, since a slow machine may take longer.
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(140));
  EXPECT_EQ(get(opened_a.value["producerUrl"])->status, 200);
  // The failed open did not make B the current game, so its Viewers are still turned away while
  // those of A are served.
  EXPECT_EQ(error_of(open(b, viewer_)), msg::kSelectInProducerFirst);
  EXPECT_EQ(open(a, viewer_).value.dump(), opened_a.value.dump());
  blocker.reset();

  // With the port free again the same registration opens; the earlier failure left nothing behind
  // that blocks it.
  const auto opened_b = open(b);
  ASSERT_TRUE(opened_b.ok) << opened_b.value.dump();
  // Opening B ended A's server, so the fetch finds nobody listening and fails.
  EXPECT_FALSE(get(opened_a.value["producerUrl"]));
  EXPECT_EQ(get(opened_b.value["producerUrl"])->body, "<p>producer b</p>");
  EXPECT_EQ(open(b, viewer_).value.dump(), opened_b.value.dump());
  EXPECT_EQ(error_of(open(a, viewer_)), msg::kSelectInProducerFirst);
}

TEST_F(Commands, RegistrationsThatDisagreeAreRefusedBeforeAnythingStarts) {
  const fs::path desc = folder_game("g", "G");
  const std::string unknown = "aaaaaaaa-0000-4000-8000-000000000001";
  EXPECT_EQ(error_of(open(unknown)), msg::kLocalGameFileMissing);
  fs::create_directories(registrations());
  // Writes registration files by hand, past the choose command, because file name and content
  // cannot be made to disagree through it.
  const auto put = [&](const std::string& file, Registration r) {
    zdz::test_support::put(registrations() / (file + ".json"), zdz::json::write_compact(r.to_json()));
  };
  const std::string mismatched = "bbbbbbbb-0000-4000-8000-000000000002";
  // The file is named for one id and holds another.
  put(mismatched, Registration{unknown, "G", desc.string(), 45000, std::nullopt});
  EXPECT_EQ(error_of(open(mismatched)), msg::kRegistrationDoesNotMatch);
  const std::string keyed = "cccccccc-0000-4000-8000-000000000003";
  // The descriptor is a folder game's but the registration carries a key, as an installed game's
  // would, so the two disagree about the kind of game.
  put(keyed, Registration{keyed, "G", desc.string(), 45000, "AAAA"});
  EXPECT_EQ(error_of(open(keyed)), msg::kOpenIdentityChanged);
  const std::string portless = "dddddddd-0000-4000-8000-000000000004";
  // Without a port there is no address to serve the folder on, and the answer asks for the game to
  // be registered again.
  put(portless, Registration{portless, "G", desc.string(), std::nullopt, std::nullopt});
  EXPECT_EQ(error_of(open(portless)), msg::kReRegisterFolder);
  const std::string moved = "eeeeeeee-0000-4000-8000-000000000005";
  // This path leads to the existing descriptor but is not written in its resolved form. The stored
  // text must equal the resolved path, so the detour through ".." counts as a moved file.
  put(moved,
      Registration{moved, "G", (games_.path() / "g/../g/corva-game.json").string(), 45000, std::nullopt});
  EXPECT_EQ(error_of(open(moved)), msg::kGameFileMoved);
  zdz::test_support::put(registrations() / "ffffffff-0000-4000-8000-000000000006.json", "{}");
  EXPECT_EQ(error_of(open("ffffffff-0000-4000-8000-000000000006")), msg::kDescriptorInvalidJson);
  {
    // The inner block ends the guard before the test goes on, since the open below takes the same
    // lock.
    zdz::PoisonGuard guard(state_->opened_lock);
    EXPECT_FALSE(state_->opened);
  }
  // A poisoned lock gives its sentence.
  state_->opened_lock.poison();
  // This id was answered with the identity sentence before; now the lock's sentence comes first,
  // so the lock is checked ahead of that comparison.
  EXPECT_EQ(error_of(open(keyed)), msg::kGameUnavailable);
}

TEST_F(Commands, AnInstalledGameIsConnectedAgainAtEveryOpenAndReplacesTheFolderGame) {
  SigningKey key;
  // The handler runs on the server's side while the test reads and sets these values, hence the
  // atomics. They and the key are declared before the server, so they outlive the handler that
  // refers to them.
  std::atomic<int> requests{0};
  std::atomic<bool> refuse{false};
  auto game = zdz::http::Server::start({}, [&](const zdz::http::Request& request) {
    // Counted before the refusal, so a refused connection counts as a request too.
    ++requests;
    if (refuse) return zdz::http::Response{503, {}, {}, std::nullopt};
    const std::string challenge = challenge_of(request.target);
    // The port is known only once the server listens; the request's Host names it.
    const std::string host(zdz::http::find_header(request.headers, "Host").value_or(""));
    const auto port = static_cast<std::uint16_t>(std::stoi(host.substr(host.find(':') + 1)));
    // The signature covers the challenge, the port and both page paths. A path changed in the body
    // has to be changed in the signed text as well, or the connection is no longer accepted.
    Json body = {{"producer", "/p.html"},
                 {"viewer", "/v.html"},
                 {"signature", zdz::base64_encode(key.sign(fmt::format(
                                   "Corva local game v1\n{}\n{}\n/p.html\n/v.html", challenge, port)))}};
    return zdz::http::Response{200, {}, body.dump(), std::nullopt};
  });
  ASSERT_TRUE(game) << game.error();
  // Written only after the server has started, because the descriptor names the port it got.
  const fs::path desc = games_.write("c.corva-game.json", Json{{"kind", "installed"},
                                                               {"version", 1},
                                                               {"title", " C "},
                                                               {"port", game->port()},
                                                               {"publicKey", key.public_key_base64()}}
                                                              .dump());
  const std::string folder_id = choose_id(folder_game("a", "A"));
  const std::string c = choose_id(desc);
  const auto opened_a = open(folder_id);
  ASSERT_TRUE(opened_a.ok);

  refuse = true;
  EXPECT_EQ(error_of(open(c)), msg::kConnectionNotAccepted);
  // The game that was open keeps running when the new connection is refused; it is stopped only
  // once the new one has been accepted.
  EXPECT_EQ(get(opened_a.value["producerUrl"])->status, 200);
  refuse = false;
  const auto opened_c = open(c);
  ASSERT_TRUE(opened_c.ok) << opened_c.value.dump();
  // The title " C " from the connection file is trimmed in the reply to an open.
  EXPECT_EQ(opened_c.value["title"], "C");
  EXPECT_EQ(opened_c.value["producerUrl"], fmt::format("http://127.0.0.1:{}/p.html", game->port()));
  EXPECT_FALSE(get(opened_a.value["producerUrl"]));

  // Connection-file faults end the open before any request reaches the game.
  const int before_faults = requests;
  // Kept so that the connection file can be put back byte for byte after the faults.
  const std::string good_descriptor = zdz::test_support::slurp(desc);
  // Three faults: text that does not parse, another version with members missing, and 16385 bytes,
  // one more than 16 KiB.
  for (const std::string& bad :
       {std::string("{"), std::string(R"({"kind":"installed","version":2})"), std::string(16385, ' ')}) {
    zdz::test_support::put(desc, bad);
    // The game is already open, yet its file is read again and its faults end the open. An open
    // folder game, by contrast, goes on without its descriptor. The message is cut to 40
    // characters because one of the texts is very long.
    EXPECT_FALSE(open(c, viewer_).ok) << bad.substr(0, 40);
  }
  zdz::test_support::put(desc, good_descriptor);
  EXPECT_EQ(requests, before_faults);

  const int before = requests;
  const auto again = open(c, viewer_);
  ASSERT_TRUE(again.ok) << again.value.dump();
  EXPECT_EQ(again.value.dump(), opened_c.value.dump());
  // An open by a Viewer makes exactly one request to the game, even when the reply turns out the
  // same as before.
  EXPECT_EQ(requests, before + 1);
  refuse = true;
  // The game's earlier consent is not remembered: a Viewer is refused as soon as the game refuses.
  EXPECT_EQ(error_of(open(c, viewer_)), msg::kConnectionNotAccepted);
  refuse = false;
  // The refusal did not close the game, so a Viewer can join again without the Producer opening it
  // anew.
  EXPECT_EQ(open(c, viewer_).value.dump(), opened_c.value.dump());
  EXPECT_EQ(error_of(open(folder_id, viewer_)), msg::kSelectInProducerFirst);
}

TEST_F(Commands, TheOtherPlatformsCommandsAnswerInTheirOrder) {
  const CallAs producer;
  const std::string mac(msg::kControlsOnAMac);
  const std::string show(msg::kControlsOnShowComputer);
  // One call and the sentence it must fail with. The same command appears for both windows where
  // the answer depends on the caller.
  struct Case {
    const char* command;
    Json args;
    CallAs as;
    std::string error;
  };
  const Json close_args = {{"id", "x"}, {"confirmed", false}};
  // The rows fix the order of the checks. Missing or mistyped arguments are reported first, with
  // the same text for both windows. Then a Viewer gets its own sentence, even when closing is
  // unconfirmed. Only then is the Producer asked to confirm, and a confirmed close gets the
  // platform's answer.
  const std::vector<Case> cases = {
      {"mac_local_request_permission", {{"permission", "anything"}}, producer, mac},
      {"mac_local_request_permission", {{"permission", "anything"}}, viewer_, show},
      {"mac_local_windows", Json::object(), producer, mac},
      {"mac_local_windows", Json::object(), viewer_, show},
      {"mac_local_choose_app", Json::object(), producer, std::string(msg::kChooseMacApp)},
      {"mac_local_choose_app", Json::object(), viewer_, show},
      {"mac_local_open_app", {{"appPath", "/A.app"}, {"bundleId", "b"}}, producer, mac},
      {"mac_local_open_app", {{"appPath", "/A.app"}, {"bundleId", "b"}}, viewer_, show},
      {"mac_local_focus", {{"id", "x"}}, producer, mac},
      {"mac_local_close", close_args, producer, std::string(msg::kConfirmClosing)},
      {"mac_local_close", {{"id", "x"}, {"confirmed", true}}, producer, mac},
      {"mac_local_close", close_args, viewer_, show},
      {"mac_local_close", {{"id", "x"}, {"confirmed", true}}, viewer_, show},
      {"mac_local_close",
       {{"id", "x"}},
       producer,
       "invalid args `confirmed` for command `mac_local_close`: command mac_local_close missing required key "
       "confirmed"},
      {"mac_local_close",
       {{"id", "x"}},
       viewer_,
       "invalid args `confirmed` for command `mac_local_close`: command mac_local_close missing required key "
       "confirmed"},
      {"mac_local_focus", Json::object(), viewer_,
       "invalid args `id` for command `mac_local_focus`: command mac_local_focus missing required key id"},
      {"mac_local_select_audience",
       {{"gameId", "g"}, {"controlId", "c"}, {"windowId", "w"}},
       producer,
       std::string(msg::kMacCapture)},
      {"mac_local_select_audience",
       {{"gameId", "g"}, {"controlId", "c"}, {"windowId", "w"}},
       viewer_,
       std::string(msg::kAudienceInProducer)},
      {"mac_local_select_audience",
       {{"gameId", "g"}, {"controlId", 1}, {"windowId", "w"}},
       producer,
       "invalid args `controlId` for command `mac_local_select_audience`: invalid type: integer `1`, "
       "expected a string"},
      {"mac_local_forget_audience", {{"gameId", "g"}}, viewer_, std::string(msg::kDisconnectInProducer)},
  };
  // error_of also fails the test if a command succeeds, so a row cannot pass on a matching value
  // alone.
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(desk_->invoke(c.command, c.args, c.as)), c.error) << c.command << " " << c.args.dump();
  }
  // For the Producer, forgetting succeeds with null on this platform, although selecting an
  // audience is refused.
  const auto forgot = desk_->invoke("mac_local_forget_audience", {{"gameId", "g"}});
  ASSERT_TRUE(forgot.ok);
  EXPECT_TRUE(forgot.value.is_null());
}

}  // namespace
