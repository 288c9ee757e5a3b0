// The application: the setup hook, exit requests and their veto, restart, events to
// pages, dialogs, the opener and service states.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "desktop/fake/fake_desktop.hpp"
#include "desktop/messages.hpp"

namespace zdz::desktop {
namespace {

using fake::FakeDesktop;

// Runs whole applications on a fake desktop and checks what a program sees of its life: setup,
// exit, restart, events, dialogs, services and schemes. Each test configures a builder, hands it
// to FakeDesktop::start, which takes it over, and then drives the app through its own calls or
// through the fake's user actions. Results come back by two ways: the exit outcome, and the
// backend's records of emits, dialogs and opened targets. Event callbacks and worker threads share
// locals with the test body, so those are atomics, sit behind a mutex, or are read after a join or
// a finished wait.
WindowConfig entry(std::string label) {
  WindowConfig c;
  c.label = std::move(label);
  return c;
}

// Holds nothing but the identity. Dialog and opener services, states and schemes are missing until
// a test adds them, and the tests of unregistered services depend on that.
AppBuilder base() {
  AppBuilder b;
  b.info(AppInfo{"com.example.test", "Test", "1.0.0", {}});
  return b;
}

TEST(Running, SetupRunsOnceBeforeReadyAndItsFailureIsFatal) {
  std::vector<std::string> order;
  std::mutex mutex;
  // Setup and the event callback both write through this, and the lock keeps the order list whole
  // if they run on different threads.
  auto note = [&](std::string what) {
    std::lock_guard<std::mutex> lock(mutex);
    order.push_back(std::move(what));
  };
  AppBuilder b = base();
  b.setup([&](App& app) -> Result<void> {
    note("setup");
    // map drops the Window and keeps the error, so a window that cannot be built counts as a
    // failed setup.
    return WindowBuilder(app, entry("main")).build().map([](Window) {});
  });
  auto desk = FakeDesktop::start(std::move(b), [&](App&, RunEvent& e) {
    if (e.kind == RunEvent::Kind::Ready) note("ready");
  });
  ASSERT_TRUE(desk);
  (*desk)->settle();
  EXPECT_EQ(order, (std::vector<std::string>{"setup", "ready"}));
  EXPECT_TRUE((*desk)->app().get_window("main"));

  AppBuilder failing = base();
  failing.setup(
      [](App&) -> Result<void> { return fail("Native application and embedded frontend profiles differ."); });
  auto broken = FakeDesktop::start(std::move(failing));
  // A failed setup does not fail start itself. It shows up in the exit outcome, as code 101 and
  // the hook's text behind a fixed prefix.
  ASSERT_TRUE(broken);
  auto outcome = (*broken)->wait_for_exit();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->code, 101);
  EXPECT_EQ(outcome->fatal_error,
            "Failed to setup app: error encountered during setup hook: "
            "Native application and embedded frontend profiles differ.");
}

TEST(Running, ExitRequestsCanBeVetoedAndKeepTheirCode) {
  std::atomic<int> requests{0};
  auto desk = FakeDesktop::start(base(), [&](App&, RunEvent& e) {
    if (e.kind != RunEvent::Kind::ExitRequested) return;
    // The old value is compared, so the first request sees 0 and is vetoed, while the second sees
    // 1 and goes through. That leaves the counter at 2.
    if (requests++ == 0) e.exit_request->prevent_exit();
  });
  ASSERT_TRUE(desk);
  (*desk)->app().request_exit(3);
  (*desk)->settle();
  // No outcome within 50 ms means that the veto held and the application is still running.
  EXPECT_FALSE((*desk)->wait_for_exit(std::chrono::milliseconds(50)));
  (*desk)->app().request_exit(3);
  auto outcome = (*desk)->wait_for_exit();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->code, 3);
  EXPECT_FALSE(outcome->restart);
  EXPECT_EQ(requests.load(), 2);
}

TEST(Running, ARestartCannotBeVetoed) {
  std::atomic<bool> seen_restart{false};
  auto desk = FakeDesktop::start(base(), [&](App&, RunEvent& e) {
    if (e.kind != RunEvent::Kind::ExitRequested) return;
    seen_restart = e.exit_request->is_restart();
    // The veto is attempted all the same; the outcome below shows that it has no effect on a
    // restart.
    e.exit_request->prevent_exit();
  });
  ASSERT_TRUE(desk);
  (*desk)->app().restart();
  auto outcome = (*desk)->wait_for_exit();
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(seen_restart);
  EXPECT_TRUE(outcome->restart);
  EXPECT_EQ(outcome->code, kRestartExitCode);
}

TEST(Running, TheLastWindowGoneAsksToExitWithoutACode) {
  std::atomic<int> asked{0};
  // Starts at 99 so that an empty value at the end proves the callback stored it. An optional that
  // began empty would pass even if no code had been read.
  std::optional<int> code = 99;
  auto desk = FakeDesktop::start(base(), [&](App&, RunEvent& e) {
    if (e.kind != RunEvent::Kind::ExitRequested) return;
    ++asked;
    code = e.exit_request->code();
  });
  ASSERT_TRUE(desk);
  ASSERT_TRUE((*desk)->create_window(entry("main")));
  ASSERT_TRUE((*desk)->create_window(entry("viewer-1")));
  (*desk)->user_close("viewer-1");
  (*desk)->settle();
  // With "main" still open, closing the viewer must not ask for an exit.
  EXPECT_EQ(asked.load(), 0);
  (*desk)->user_close("main");
  auto outcome = (*desk)->wait_for_exit();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(asked.load(), 1);
  EXPECT_FALSE(code);
  // A request that carries no code ends the program with 0.
  EXPECT_EQ(outcome->code, 0);
}

TEST(Running, TheWindowSystemsQuitIsAnExitRequestWithoutACode) {
  auto desk = FakeDesktop::start(base());
  ASSERT_TRUE(desk);
  ASSERT_TRUE((*desk)->create_window(entry("main")));
  (*desk)->quit();
  auto outcome = (*desk)->wait_for_exit();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->code, 0);
  // The windows that were open go with the process.
  EXPECT_TRUE((*desk)->backend().window_labels().empty());
}

TEST(Running, OtherThreadsAreToldWhenTheLoopHasStopped) {
  auto desk = FakeDesktop::start(base());
  ASSERT_TRUE(desk);
  ASSERT_TRUE((*desk)->create_window(entry("main")));
  // The handle is taken while the loop runs and used after it has ended. Calls through it must
  // then return an error instead of waiting for a loop that no longer answers.
  Window main = *(*desk)->app().get_window("main");
  (*desk)->quit();
  ASSERT_TRUE((*desk)->wait_for_exit());
  std::thread worker([&] {
    EXPECT_EQ(main.show().error(), "The desktop event loop has stopped.");
    EXPECT_FALSE((*desk)->app().post_to_main([] {}));
  });
  worker.join();
}

TEST(Events, ToAllWindowsOrOneAndOnlyWithValidNames) {
  auto desk = FakeDesktop::start(base());
  ASSERT_TRUE(desk);
  App& app = (*desk)->app();
  ASSERT_TRUE(app.emit("cvt-local-store-health", Json{{"revision", 3}}));
  // This name has a hyphen, a digit, a slash, a colon and an underscore, one of each kind the rule
  // allows besides letters. It also shows that emitting works from a thread other than the test's.
  std::thread worker([&] { EXPECT_TRUE(app.emit_to("viewer-main", "corva-controls-1/side:a_b", nullptr)); });
  worker.join();
  auto refused = app.emit("cvt local store", nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "Event name cvt local store is not valid: use letters, digits, \"-\", \"/\", \":\" and \"_\".");
  auto emits = (*desk)->backend().emits();
  // The refused name left no record, so validation comes before the backend is reached.
  ASSERT_EQ(emits.size(), 2u);
  // "*" is the recorded target of an emit to all windows.
  EXPECT_EQ(emits[0].target, "*");
  EXPECT_EQ(emits[0].event, "cvt-local-store-health");
  EXPECT_EQ(emits[0].payload, (Json{{"revision", 3}}));
  EXPECT_EQ(emits[1].target, "viewer-main");
}

TEST(Dialogs, WaitForTheAnswerOffTheMainThreadAndFailOnIt) {
  AppBuilder b = base();
  b.dialog_service();
  auto desk = FakeDesktop::start(std::move(b));
  ASSERT_TRUE(desk);
  App& app = (*desk)->app();
  auto& backend = (*desk)->backend();

  // An answer given before the dialog opens is taken by it.
  backend.answer_dialog(DialogAnswer{std::filesystem::path("/music"), true});
  DialogRequest folder;
  folder.title = "Connect your music library folder";
  EXPECT_EQ(app.pick_folder_dialog(folder).value(), std::filesystem::path("/music"));

  // An unanswered dialog waits.
  std::optional<Result<std::optional<std::filesystem::path>>> saved;
  // The call blocks until it is answered, so it runs on its own thread while the test waits for
  // the dialog to open and then answers it.
  std::thread worker([&] {
    DialogRequest save;
    save.title = "Save game and settings";
    save.file_name = "Quiz-Game.json";
    save.filter = FileFilter{"Game JSON", {"json"}};
    saved = app.save_file_dialog(save);
  });
  while (backend.open_dialogs() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(saved);
  backend.answer_dialog(DialogAnswer{});  // cancelled
  worker.join();
  // Three layers: the outer optional is filled once the call has returned, the Result says that it
  // did not fail, and the inner optional is empty because a cancelled dialog is a success without
  // a path.
  ASSERT_TRUE(saved && *saved);
  EXPECT_FALSE(saved->value());
  auto shown = backend.dialogs_shown();
  // The folder dialog answered in advance is recorded too, so the save dialog is at index 1.
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[1].kind, DialogKind::SaveFile);
  EXPECT_EQ(shown[1].file_name, "Quiz-Game.json");
  EXPECT_EQ(shown[1].filter, (FileFilter{"Game JSON", {"json"}}));

  std::optional<std::string> on_main;
  (*desk)->on_main([&] { on_main = app.message_dialog(DialogRequest{}).error(); });
  // Refused at once, since a wait there would block the very thread the event loop runs on.
  EXPECT_EQ(on_main, "A dialog cannot be waited for on the main thread.");

  // A dialog still open when the program ends is answered with a failure.
  std::optional<Result<bool>> abandoned;
  std::thread waiting([&] { abandoned = app.message_dialog(DialogRequest{}); });
  while (backend.open_dialogs() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  (*desk)->quit();
  // The join returns only if quit released the waiting call; otherwise the test would hang here.
  waiting.join();
  ASSERT_TRUE(abandoned);
  EXPECT_EQ(abandoned->error(), "The dialog was closed because the program is ending.");
}

TEST(Services, UnregisteredServicesAndStatesSaySo) {
  struct Health {
    int value = 7;
  };
  AppBuilder b = base();
  b.manage(std::make_shared<Health>());
  auto desk = FakeDesktop::start(std::move(b));
  ASSERT_TRUE(desk);
  App& app = (*desk)->app();
  ASSERT_TRUE(app.state<Health>());
  EXPECT_EQ(app.state<Health>()->value, 7);
  // States are looked up by their type, and a type that was not registered gives an empty pointer.
  EXPECT_FALSE(app.state<std::string>());
  EXPECT_EQ(app.open_url("https://example.com/").error(), "The opener service is not registered.");
  std::thread worker(
      [&] { EXPECT_EQ(app.pick_folder_dialog({}).error(), "The dialog service is not registered."); });
  worker.join();
  EXPECT_EQ(app.asset_scope().allow_file("/x").error(), "The asset protocol is not set up in this build.");
}

// A state built on an earlier one (a server over a library) goes first, while what it
// reaches is still there; a state given again keeps its first place.
TEST(Services, StatesEndWithTheApplicationInReverseOrder) {
  // Shared with every state, because their destructors write to it when the desktop is torn down.
  auto ended = std::make_shared<std::vector<std::string>>();
  struct Noted {
    Noted(std::string n, std::shared_ptr<std::vector<std::string>> e)
        : name(std::move(n)), ended(std::move(e)) {}
    // A copy would add its name a second time when destroyed, so copying is ruled out.
    Noted(const Noted&) = delete;
    ~Noted() { ended->push_back(name); }
    std::string name;
    std::shared_ptr<std::vector<std::string>> ended;
  };
  // States are kept by type, so three separate types are needed for three places; the common base
  // does the noting.
  struct First : Noted {
    using Noted::Noted;
  };
  struct Second : Noted {
    using Noted::Noted;
  };
  struct Third : Noted {
    using Noted::Noted;
  };
  struct Absent {};
  AppBuilder b = base();
  b.manage(std::make_shared<First>("first", ended));
  b.manage(std::make_shared<Second>("second (replaced)", ended));
  b.manage(std::make_shared<Third>("third", ended));
  b.manage(std::make_shared<Second>("second", ended));
  auto desk = FakeDesktop::start(std::move(b));
  ASSERT_TRUE(desk);
  // Registering a second object of the same type released the first at once, before the
  // application started.
  EXPECT_EQ(*ended, (std::vector<std::string>{"second (replaced)"}));
  App& app = (*desk)->app();
  EXPECT_EQ(app.require_state<Third>().value()->name, "third");
  // The spelling of the type name between prefix and suffix depends on the compiler, so just the
  // two ends are compared.
  const std::string missing = app.require_state<Absent>().error();
  EXPECT_TRUE(missing.starts_with("The service state ")) << missing;
  EXPECT_TRUE(missing.ends_with("Absent is not registered.")) << missing;
  // Destroys the application, so the app reference above must not be used after this line.
  desk->reset();
  // Places were taken in the order First, Second, Third. The later Second kept place two, so the
  // reverse order is third, second, first.
  EXPECT_EQ(*ended, (std::vector<std::string>{"second (replaced)", "third", "second", "first"}));
}

TEST(Services, TheOpenerHandsAddressesAndFilesToTheSystem) {
  AppBuilder b = base();
  b.opener_service();
  auto desk = FakeDesktop::start(std::move(b));
  ASSERT_TRUE(desk);
  ASSERT_TRUE((*desk)->app().open_url("https://example.com/a%20b"));
  ASSERT_TRUE((*desk)->app().reveal_path("/home/u/Documents/x.json"));
  auto opens = (*desk)->backend().opens();
  ASSERT_EQ(opens.size(), 2u);
  EXPECT_EQ(opens[0].kind, OpenKind::Url);
  // The escape %20 is passed on as written, neither decoded nor encoded again.
  EXPECT_EQ(opens[0].target, "https://example.com/a%20b");
  EXPECT_EQ(opens[1].kind, OpenKind::Reveal);
  (*desk)->backend().inject_failure("open", "No handler for this address.");
  // The backend's failure text reaches the caller as it is.
  EXPECT_EQ((*desk)->app().open_url("https://example.com/").error(), "No handler for this address.");
}

TEST(Schemes, RegisteredHandlersServeTheirScheme) {
  AppBuilder b = base();
  b.register_scheme("cvworkshop", [](const SchemeRequest& r) {
    SchemeResponse out;
    // Header names match without regard to case: the request below sends "x-corva" and is found
    // under "X-Corva".
    out.body = "staged " + r.uri + " for " + r.header("X-Corva");
    return out;
  });
  auto desk = FakeDesktop::start(std::move(b));
  ASSERT_TRUE(desk);
  EXPECT_EQ((*desk)->backend().schemes(), std::vector<std::string>{"cvworkshop"});
  SchemeRequest request;
  request.uri = "cvworkshop://localhost/abc";
  request.headers = {{"x-corva", "main"}};
  auto response = (*desk)->request_scheme("cvworkshop", request);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "staged cvworkshop://localhost/abc for main");
  // A scheme without a handler gives no response at all, rather than an empty one.
  EXPECT_FALSE((*desk)->request_scheme("other", request));
}

}  // namespace
}  // namespace zdz::desktop
