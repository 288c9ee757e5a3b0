// The setup step against the fake desktop: its order, the windows it builds with and
// without an unfinished recovery, and the fatal text of a failed step.

#include <gtest/gtest.h>

#include "desktop/messages.hpp"
#include "lifecycle_test_support.hpp"
#include "media/messages.hpp"
#include "recovery/messages.hpp"
#include "recovery/storage_recovery.hpp"
#include "shell/messages.hpp"
#include "support/recovery_descriptor.hpp"

namespace zdz::shell {
namespace {

using namespace test_support;
using desktop::fake::FakeDesktop;

// The failure table compares the fatal text for equality, with this prefix joined directly to each
// case's sentence, so a change of wording here fails every row.
constexpr std::string_view kFatalPrefix = "Failed to setup app: error encountered during setup hook: ";

// Tests read two records side by side: services_.calls() lists the calls setup_app made to its
// services, in order, and the fake backend lists what happened to the windows.
class SetupApp : public ::testing::Test {
 protected:
  // Starts the application with `windows` as the setup step's list.
  std::unique_ptr<FakeDesktop> start(std::vector<desktop::WindowConfig> windows,
                                     desktop::AppBuilder builder = app_builder(),
                                     std::optional<test::RecoveryDescriptor> recovery = std::nullopt) {
    // A recovery state is managed even when the argument is std::nullopt, which stands for no
    // unfinished recovery.
    builder.manage(test::captured_recovery(std::move(recovery)));
    // The hook owns its window list but reaches services_ through this, so the fixture has to
    // outlive the desktop; each test keeps the desktop in a local variable for that reason.
    builder.setup([this, windows = std::move(windows)](desktop::App& app) {
      return setup_app(windows, app, services_.services());
    });
    auto desk = FakeDesktop::start(std::move(builder));
    // ASSERT_TRUE would not compile here, because it returns void from a function that has a
    // result. The error text is read only when the check fails.
    EXPECT_TRUE(desk) << desk.error();
    (*desk)->settle();
    return std::move(*desk);
  }

  // Logs and recovery browser profiles are looked up, and in some cases planted, under
  // folders_.local().
  MovedFolders folders_;
  FakeServices services_;
};

TEST_F(SetupApp, ChecksThenCreatesEveryWindowAsConfiguredThenInstallsThePanicLog) {
  desktop::WindowConfig producer = entry("main");
  producer.width = 1280;
  producer.maximized = true;
  // The second entry names its own page while the first keeps the default one, which is checked
  // below as /index.html.
  auto desk = start({producer, entry("corva-live-studio", "live.html")});
  // The gate before any window; the panic log after all of them.
  EXPECT_EQ(services_.calls(), (std::vector<std::string>{"gate[]", "panic_log:com.zideruduzu.desktop"}));
  EXPECT_EQ(labels_of(desk->backend(), "created"), (std::vector<std::string>{"main", "corva-live-studio"}));
  auto main = desk->backend().window("main");
  ASSERT_TRUE(main);
  EXPECT_NE(main->url.find("/index.html"), std::string::npos) << main->url;
  EXPECT_EQ(main->config.width, 1280);
  EXPECT_TRUE(main->config.maximized);
  // Without a split or flat recovery the window gets neither an init script nor a data directory
  // of its own.
  EXPECT_TRUE(main->init_scripts.empty());
  EXPECT_FALSE(main->config.data_directory);
  // A failed setup would show up as an outcome here, so an empty result means the application is
  // still running.
  EXPECT_FALSE(desk->wait_for_exit(std::chrono::milliseconds(20)));
}

TEST_F(SetupApp, TheProgramsPanicLogIsInstalledLastWithItsFolder) {
  // set_panic_hook returns the hook it replaces, so the current one is read by swapping in an
  // empty hook and then putting the saved one straight back.
  PanicHook saved = set_panic_hook({});
  set_panic_hook(saved);
  desktop::AppBuilder builder = app_builder();
  // This call passes no services, unlike the one in start(), so the log is written to disk and can
  // be read back.
  builder.setup([](desktop::App& app) { return setup_app({entry("main")}, app); });
  auto desk = FakeDesktop::start(std::move(builder));
  ASSERT_TRUE(desk);
  (*desk)->settle();
  // Checked before the first report, so the folder cannot owe its existence to the log write.
  EXPECT_TRUE(fs::is_directory(folders_.local() / "logs"));
  report_panic(PanicInfo{"after setup", PanicLocation{"setup_test.cpp", 1, 2}, true});
  std::string log = ::zdz::test_support::slurp(folders_.local() / "logs" / "native-panic.log");
  EXPECT_NE(log.find(" } panicked at setup_test.cpp:1:2:\nafter setup\n"), std::string::npos) << log;
  // The hook belongs to the whole process; without this line the one setup installed would stay in
  // place for later tests.
  set_panic_hook(saved);
}

// While a recovery is unfinished only `main` opens, at the recovery page, outside the
// gate (which would refuse it); every other entry, `Main` too, is skipped.
TEST_F(SetupApp, AnUnfinishedRecoveryOpensOnlyTheRecoveryPage) {
  // The value "unknown" shows that a mode other than split or flat is treated as unfinished too.
  for (std::string mode : {"preparing", "prepared", "unknown"}) {
    SCOPED_TRACE(mode);
    auto desk = start({entry("Main"), entry("corva-live-studio"), entry("main"), entry("corva-hopper-tool")},
                      app_builder(), test::RecoveryDescriptor{mode, "not even a uuid"});
    // "Main" stands first in the list and is still passed over, so the label match is exact and
    // does not depend on position.
    EXPECT_EQ(labels_of(desk->backend(), "created"), (std::vector<std::string>{"main"}));
    auto main = desk->backend().window("main");
    ASSERT_TRUE(main);
    EXPECT_NE(main->url.find("/storage-recovery.html"), std::string::npos) << main->url;
    EXPECT_TRUE(main->init_scripts.empty());
    // The id "not even a uuid" raises no error in these modes, and no profile folder is derived
    // from it.
    EXPECT_FALSE(main->config.data_directory);
    EXPECT_FALSE(desk->wait_for_exit(std::chrono::milliseconds(1)));
  }
}

// The id is given in capitals and the folder is expected in small letters: 67E55044-... becomes
// recovery-browser-67e55044-..., so one id leads to one folder however it was written.
TEST_F(SetupApp, ASplitOrFlatRecoveryOpensTheConfiguredPageWithItsModeAndBrowserProfile) {
  for (std::string mode : {"split", "flat"}) {
    SCOPED_TRACE(mode);
    auto desk = start({entry("main")}, app_builder(),
                      test::RecoveryDescriptor{mode, "67E55044-10B1-426F-9247-BB680E5FE0C8"});
    auto main = desk->backend().window("main");
    ASSERT_TRUE(main);
    EXPECT_NE(main->url.find("/index.html"), std::string::npos) << main->url;
    EXPECT_EQ(main->init_scripts,
              (std::vector<std::string>{"window.__CVT_STORAGE_RECOVERY_MODE__=\"" + mode + "\";"}));
    EXPECT_EQ(main->config.data_directory,
              folders_.local() / "recovery-browser-67e55044-10b1-426f-9247-bb680e5fe0c8");
  }
}

// Each failing step ends start-up with its sentence; the steps after it do not run.
TEST_F(SetupApp, AFailedStepIsTheFatalErrorAndStopsTheSteps) {
  fs::path browser = folders_.local() / "recovery-browser-67e55044-10b1-426f-9247-bb680e5fe0c8";
  // The arrange function changes a fresh builder and fresh services before start. The last two
  // fields tell how far setup got: empty calls mean it ended before the gate, "gate[]" without
  // windows means nothing was built, and "main" means the first window was.
  struct Case {
    std::string name;
    std::function<void(desktop::AppBuilder&, FakeServices&)> arrange;
    std::optional<test::RecoveryDescriptor> recovery;
    std::string sentence;
    std::vector<std::string> calls;
    std::vector<std::string> created;
  };
  const std::string uuid = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  const std::vector<Case> cases = {
      {"unknown identity",
       [](desktop::AppBuilder& b, FakeServices&) {
         b.info(desktop::AppInfo{"com.other.app", "Zideruduzu", "1", {}});
       },
       std::nullopt,
       std::string(media::kNamespaceMismatch),
       {},
       {}},
      {"no product name",
       [](desktop::AppBuilder& b, FakeServices&) {
         // The identifier is right here and only the name is absent, yet the sentence is the same
         // as for a foreign identifier.
         b.info(desktop::AppInfo{std::string(kIdentifier), std::nullopt, "1", {}});
       },
       std::nullopt,
       std::string(media::kNamespaceMismatch),
       {},
       {}},
      {"edition profile embedded",
       [](desktop::AppBuilder& b, FakeServices&) {
         // An empty JSON object is enough to be refused, so the presence of the asset decides and
         // not its content.
         b.asset_resolver([](std::string_view key) -> std::optional<std::string> {
           if (key == "/edition-sample-profile.json") return std::string("{}");
           return std::nullopt;
         });
       },
       std::nullopt,
       std::string(messages::kProfilesDiffer),
       {},
       {}},
      {"store gate",
       [](desktop::AppBuilder&, FakeServices& s) {
         s.set_gate(fail("Another Zideruduzu instance is running."));
       },
       std::nullopt,
       "Another Zideruduzu instance is running.",
       {"gate[]"},
       {}},
      {"second window",
       [](desktop::AppBuilder&, FakeServices&) {},
       std::nullopt,
       fmt::format(desktop::messages::kWindowLabelTaken, "main"),
       {"gate[]"},
       {"main"}},
      {"gate refuses a split recovery's bad browser id",
       [](desktop::AppBuilder&, FakeServices&) {},
       test::RecoveryDescriptor{"split", "browser"},
       std::string(recovery::kInvalidBrowserProfile),
       {"gate[]"},
       {}},
      {"gate refuses a redirected browser profile",
       [&](desktop::AppBuilder&, FakeServices&) {
         fs::create_directories(folders_.root() / "elsewhere");
         fs::create_directories(folders_.local());
         // The parent folder must exist before the link can be made, and the loop below has just
         // removed it.
         fs::create_directory_symlink(folders_.root() / "elsewhere", browser);
       },
       test::RecoveryDescriptor{"flat", uuid},
       std::string(recovery::kRedirectedRecoveryBrowser),
       {"gate[]"},
       {}},
      {"gate refuses a file as browser profile",
       [&](desktop::AppBuilder&, FakeServices&) {
         // A plain file in the folder's place gets the same sentence as a link.
         fs::create_directories(folders_.local());
         ::zdz::test_support::put(browser, "x");
       },
       test::RecoveryDescriptor{"flat", uuid},
       std::string(recovery::kRedirectedRecoveryBrowser),
       {"gate[]"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes what an earlier case planted, such as the link, which would otherwise be in the way
    // of the next one. remove_all deletes a link itself and does not follow it.
    fs::remove_all(folders_.local());
    FakeServices services;
    desktop::AppBuilder builder = app_builder();
    c.arrange(builder, services);
    builder.manage(test::captured_recovery(c.recovery));
    builder.setup([&services](desktop::App& app) {
      // Two entries share a label, so a case that breaks nothing else builds the first "main" and
      // fails on the second with the label-taken sentence.
      return setup_app({entry("main"), entry("main")}, app, services.services());
    });
    auto desk = FakeDesktop::start(std::move(builder));
    // Start succeeds even when setup fails; the failure is delivered as the exit outcome read
    // below.
    ASSERT_TRUE(desk);
    auto outcome = (*desk)->wait_for_exit();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->code, 101);
    EXPECT_EQ(outcome->fatal_error, std::string(kFatalPrefix) + c.sentence);
    EXPECT_EQ(services.calls(), c.calls);  // never the panic log
    EXPECT_EQ(labels_of((*desk)->backend(), "created"), c.created);
  }
}

// The standard front end's own desktop profiles are not edition profiles.
TEST_F(SetupApp, TheStandardFrontEndsDesktopProfilesPass) {
  desktop::AppBuilder builder = app_builder();
  builder.asset_resolver([](std::string_view key) -> std::optional<std::string> {
    if (key == "/desktop-startup-assets.json" || key == "/production-desktop-profile.json")
      return std::string("{}");
    return std::nullopt;
  });
  // Because start() does not report a failed setup, the open window is what proves that these two
  // assets passed the profile check.
  auto desk = start({entry("main")}, std::move(builder));
  EXPECT_TRUE(desk->backend().window("main"));
}

}  // namespace
}  // namespace zdz::shell
