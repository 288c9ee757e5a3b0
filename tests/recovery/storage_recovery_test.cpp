// The recovery state, its window gate, the recovery commands and the store's begin and
// finish on the fake desktop: each case starts a new state over folders it laid out.

#include "recovery/storage_recovery.hpp"
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "archive_desk.hpp"
#include "core/uuid.hpp"
#include "desktop/app.hpp"
#include "desktop/fake/fake_desktop.hpp"
#include "local_store/local_store.hpp"
#include "local_store/messages.hpp"
#include "local_store/replica_journal_state.hpp"
#include "recovery/messages.hpp"
#include "recovery/recovery_profile.hpp"
#include "recovery/recovery_selection.hpp"
#include "rollback_desk.hpp"
#include "support/temp_dir.hpp"

namespace zdz::recovery {
namespace {

using storage_recovery::State;
using testing::parse_or_die;
using testing::put;
using testing::slurp;

// The receipt goes into both the selection and the profile's binding, which have to agree; the
// browser and profile ids become parts of folder names. Being fixed, they let the tests spell out
// expected paths and bytes.
const std::string kReceipt(64, 'a');
const std::string kBrowser = "6f1c2d3e-4a5b-4c6d-8e7f-9a0b1c2d3e4f";
const std::string kProfileId = "0b3c2a36-4f0e-4d7e-9a55-8d6f1b2c3d4e";
const std::string kProfileName = std::string(kProfileFolderPrefix) + kProfileId;

// Returns whether the name is known; the command's own answer goes out through the call, so its
// return value is dropped here. A command missing from this table cannot be reached by the tests,
// whatever the state behind it.
bool recovery_commands(desktop::CommandCall& call) {
  using Command = desktop::Reply (*)(desktop::CommandCall&);
  static const std::map<std::string, Command, std::less<>> table{
      {"native_recovery_mode", &native_recovery_mode},
      {"native_recovery_plan", &native_recovery_plan},
      {"native_recovery_open_target", &native_recovery_open_target},
      {"native_recovery_verify", &native_recovery_verify},
      {"native_recovery_target_finished", &native_recovery_target_finished},
      {"native_recovery_restart", &native_recovery_restart},
      {"native_local_store_begin_recovery", &native_local_store_begin_recovery},
      {"native_local_store_finish_recovery", &native_local_store_finish_recovery},
      {"native_local_entity_all", &local_store::native_local_entity_all},
  };
  auto found = table.find(call.name());
  if (found == table.end()) return false;
  (void)found->second(call);
  return true;
}

std::string error_of(const desktop::InvokeReply& reply) {
  EXPECT_FALSE(reply.ok) << reply.value.dump();
  return reply.value.is_string() ? reply.value.get<std::string>() : reply.value.dump();
}

// Apart from phase and folder the fields are fixed, so two calls with the same arguments give
// equal selections. The finish test relies on this to show that nothing but the phase changed on
// disk.
Selection selection_in(std::string phase, std::optional<std::string> folder = kProfileName) {
  Selection s;
  s.id = "8d6f1b2c-3d4e-4f0e-9a55-0b3c2a364d7e";
  s.receipt = kReceipt;
  s.browser = kBrowser;
  s.folder = std::move(folder);
  s.phase = std::move(phase);
  s.prepared_process = "1e2d3c4b-5a69-4788-9a0b-c1d2e3f40516";
  return s;
}

const Json kNothingStored = parse_or_die(R"({"marker":null,"pair":{"queue":null,"map":null}})");

// A home with the roaming and local folders of the standard identity, and a program's
// states over it once `start` runs.
class RecoveryDesk {
 public:
  // Over `root` as the roaming folder, or a new one.
  explicit RecoveryDesk(std::optional<fs::path> root = std::nullopt)
      : root_(root ? *root : dir_.path() / "data") {
    fs::create_directories(root_);
    fs::create_directories(local());
  }
  fs::path root() const { return root_; }
  // Stays in the desk's own temporary folder even when the root was passed in, so a desk over
  // another library still has its own browser folder.
  fs::path local() const { return dir_.path() / "state"; }
  fs::path browser_folder() const { return local() / ("recovery-browser-" + kBrowser); }
  fs::path profile() const { return root() / kProfileName; }

  // A recovery profile as the preparation leaves it, with the selection on disk.
  void select(const Selection& selection) {
    // The binding names the profile by its bare id, so the folder prefix is cut off: kProfileName
    // gives back kProfileId. A selection without a folder writes the selection file alone, as
    // before a profile has been made.
    if (selection.folder) {
      fs::create_directories(root() / *selection.folder / "local-first");
      const std::string uuid = selection.folder->substr(kProfileFolderPrefix.size());
      put(root() / *selection.folder / "binding.json",
          R"({"version":1,"receipt":")" + selection.receipt + R"(","folder":")" + uuid + R"("})");
    }
    fs::create_directories(root());
    auto written = write_recovery_selection(files::real_file_ops(), root(), selection);
    ASSERT_TRUE(written) << written.error();
  }

  // Wires a new run over the folders as they are now, so what a case lays out has to be there
  // before. It does not ask for the initialisation: a test calls ensure_recovery_initialized
  // itself, or leaves the first command to meet a state that has not been initialised.
  void start() {
    storage_recovery::Host host;
    host.identifier = std::string(local_store::kStandardIdentity);
    host.roaming_data_dir = [r = root()]() -> Result<fs::path> { return r; };
    host.local_data_dir = [l = local()]() -> Result<fs::path> { return l; };
    state = std::make_shared<State>(host);
    local_store::StoreHost store_host;
    store_host.identifier = host.identifier;
    store_host.roaming_data_dir = host.roaming_data_dir;
    // The store and the commands have to share one state, otherwise the store could resolve a
    // folder that the recovery commands know nothing of. The host takes a plain pointer; the
    // desk's member and the shared pointer handed over below keep the object alive.
    store_host.recovery = state.get();
    store = std::make_shared<local_store::LocalStoreState>(std::move(store_host),
                                                           local_store::LocalStoreOptions{}, state);
    desktop::AppBuilder b;
    b.info(desktop::AppInfo{std::string(local_store::kStandardIdentity), "Zideruduzu", "0.2.496", {}});
    b.manage(state);
    b.manage(store);
    b.manage(local_store::replica_journal_state_for(store));
    b.invoke_handler(recovery_commands);
    auto started = desktop::fake::FakeDesktop::start(std::move(b));
    ASSERT_TRUE(started) << started.error();
    desk = std::move(*started);
  }

  // A window built through the gate: its script and browser folder, or the refusal.
  Result<std::pair<std::vector<std::string>, std::optional<fs::path>>> gated_window(
      const std::string& label) {
    // The builder is not built into a window here. The gate's effect is read from its spec: the
    // scripts added to the window and the browser data folder.
    desktop::WindowBuilder builder(desk->app(), label, desktop::WebviewUrl::app("index.html"));
    auto gated = apply_storage_recovery_gate(desk->app(), std::move(builder));
    if (!gated) return fail(gated.error());
    return std::make_pair(gated->spec().init_scripts, gated->spec().config.data_directory);
  }

  // A missing window is opened straight from a config, without the gate, so a command can be
  // called from main even in a run whose gate refuses windows. The window stays open afterwards,
  // which counts for commands that look at which windows exist.
  desktop::InvokeReply call(const std::string& cmd, Json args = Json::object(),
                            const std::string& webview = "main") {
    // The fake desktop takes calls only from open windows.
    if (!desk->app().get_window(webview)) {
      desktop::WindowConfig config;
      config.label = webview;
      EXPECT_TRUE(desk->create_window(config));
    }
    desktop::fake::CallAs as;
    as.webview = webview;
    return desk->invoke(cmd, std::move(args), as);
  }

  std::shared_ptr<State> state;
  std::shared_ptr<local_store::LocalStoreState> store;
  std::unique_ptr<desktop::fake::FakeDesktop> desk;

 private:
  // Declared before root_, whose initialiser calls dir_.path(); members are initialised in this
  // order, so swapping the two would read a folder object not yet constructed.
  test_support::TempDir dir_{"zdz-recovery-state"};
  fs::path root_;
};

TEST(RecoveryState, WhatTheSelectionAtStartDecidesForTheRun) {
  struct Case {
    std::string name;
    std::optional<Selection> selection;
    std::optional<std::string> mode;
    bool blocks;
    std::string gate;  // empty: admitted
    std::string data;  // "root", "profile" or the sentence
  };
  // preparing and prepared block the run: no window and no data folder. flat and split admit
  // windows and move the data folder to the profile. With no selection the run is an ordinary one
  // over the root.
  const std::vector<Case> cases{
      {"no selection", std::nullopt, std::nullopt, false, "", "root"},
      {"preparing without a profile", selection_in("preparing", std::nullopt), "preparing", true,
       std::string(kFinishRecoveryFirst), std::string(kRecoveryNeedsVerification)},
      {"preparing", selection_in("preparing"), "preparing", true, std::string(kFinishRecoveryFirst),
       std::string(kRecoveryNeedsVerification)},
      {"prepared", selection_in("prepared"), "prepared", true, std::string(kFinishRecoveryFirst),
       std::string(kRecoveryNeedsVerification)},
      {"flat", selection_in("flat"), "flat", false, "", "profile"},
      {"split", selection_in("split"), "split", false, "", "profile"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecoveryDesk d;
    if (c.selection) d.select(*c.selection);
    d.start();
    ASSERT_TRUE(d.state->ensure_recovery_initialized());
    EXPECT_EQ(d.state->current_storage_mode(), c.mode);
    EXPECT_EQ(recovery_blocks_windows(*d.state), c.blocks);
    EXPECT_EQ(d.call("native_recovery_mode").value, c.mode ? Json(*c.mode) : Json(nullptr));
    // The lock file is in the root's local-first in each of these cases, including those whose
    // data is in the profile, so a recovery run and an ordinary one compete for the same lock.
    EXPECT_TRUE(fs::exists(d.root() / "local-first" / std::string(local_store::kInstanceLockFile)));

    auto window = d.gated_window("viewer-1");
    if (!c.gate.empty()) {
      EXPECT_FALSE(window);
      if (!window) {
        EXPECT_EQ(window.error(), c.gate);
      }
    } else if (!c.mode) {
      ASSERT_TRUE(window) << window.error();
      EXPECT_TRUE(window->first.empty());
      EXPECT_FALSE(window->second);
    } else {
      ASSERT_TRUE(window) << window.error();
      // Exactly one script, carrying the mode as a quoted string: for flat it is
      // window.__CVT_STORAGE_RECOVERY_MODE__="flat"; with the semicolon.
      EXPECT_EQ(window->first,
                std::vector<std::string>{"window.__CVT_STORAGE_RECOVERY_MODE__=\"" + *c.mode + "\";"});
      EXPECT_EQ(window->second, d.browser_folder());
    }

    auto data = d.state->resolve_recovery_data_dir();
    if (c.data == "root" || c.data == "profile") {
      ASSERT_TRUE(data) << data.error();
      EXPECT_EQ(*data, c.data == "root" ? d.root() : d.profile());
    } else {
      EXPECT_FALSE(data);
      if (!data) {
        EXPECT_EQ(data.error(), c.data);
      }
      // The store command puts the sentence in the error field of its answer, and it is the same
      // one that resolve_recovery_data_dir gave.
      Json all = d.call("native_local_entity_all", Json{{"request", Json{{"entity", "Team"}}}}).value;
      EXPECT_EQ(all["error"], c.data) << all.dump();
    }
  }
}

TEST(RecoveryState, ARecoveryStartThatStoppedBeforeItsSelectionIsFinishedAtTheNextStart) {
  testing::RollbackDesk library(local_store::entity_scope_table());
  const std::string id = library.write_export();
  Observation nothing;
  // This writes the intent but no selection, which is the state left by a start that stopped
  // between the two.
  auto plan =
      write_rollback_intent(library.env(), library.flat(), library.scopes(), id, nothing, library.data());
  ASSERT_TRUE(plan) << plan.error();
  RecoveryDesk d(library.data());
  d.start();
  ASSERT_TRUE(d.state->ensure_recovery_initialized());
  auto descriptor = d.state->current_recovery_descriptor();
  ASSERT_TRUE(descriptor);
  // The selection is rebuilt from the intent: id and receipt are the intent's, and there is no
  // folder because no profile has been made. The comparison with the file below shows that it is
  // also written to disk, not just held in memory.
  EXPECT_EQ(descriptor->phase, kPreparingPhase);
  EXPECT_EQ(descriptor->id, id);
  EXPECT_EQ(descriptor->receipt, plan->receipt);
  EXPECT_FALSE(descriptor->folder);
  EXPECT_TRUE(recovery_blocks_windows(*d.state));
  EXPECT_EQ(*read_recovery_selection(files::real_file_ops(), d.root()), descriptor);
  // The plan the recovery page asks for is the intent's.
  Json answer = d.call("native_recovery_plan").value;
  EXPECT_EQ(answer["plan"], plan->to_sorted_json()) << answer.dump();
  EXPECT_EQ(answer["selection"]["id"], id);
  EXPECT_EQ(answer["target"], false);
}

TEST(RecoveryState, ARecoveryBegunDuringTheRunChangesNothingUntilTheNextStart) {
  RecoveryDesk d;
  d.start();
  ASSERT_TRUE(d.state->ensure_recovery_initialized());
  ASSERT_TRUE(d.state->resolve_recovery_data_dir());
  // The selection is written after the initialisation. The state keeps what it found at its start,
  // so this run goes on over the root with no mode.
  d.select(selection_in("flat"));
  EXPECT_FALSE(d.state->current_recovery_descriptor());
  EXPECT_EQ(*d.state->resolve_recovery_data_dir(), d.root());
  EXPECT_TRUE(d.gated_window("viewer-1"));
  // A run started in flat keeps answering flat after the file moved on.
  RecoveryDesk flat;
  flat.select(selection_in("flat"));
  flat.start();
  ASSERT_TRUE(flat.state->ensure_recovery_initialized());
  flat.select(selection_in("split"));
  EXPECT_EQ(flat.call("native_recovery_mode").value, "flat");
}

TEST(RecoveryState, RefusedStarts) {
  // Each case breaks one thing before the start; the outcome is kept for the run.
  struct Case {
    std::string name;
    std::function<void(RecoveryDesk&)> lay_out;
    std::string init;  // empty: initialised, the data folder then refuses
    std::string data;
  };
  // Lives outside the case so that the lock is still held while start and the initialisation run;
  // lay_out has returned by then. The end of the loop turn lets it go.
  std::optional<local_store::InstanceLock> other_holder;
  const std::vector<Case> cases{
      {"another process holds the instance lock",
       [&](RecoveryDesk& d) {
         fs::create_directories(d.root() / "local-first");
         other_holder.emplace(
             *local_store::acquire_instance_lock(files::real_file_ops(), d.root() / "local-first"));
       },
       "Another Zideruduzu instance or a folder permission is preventing local storage: ", ""},
      {"the root's local-first is a link",
       [](RecoveryDesk& d) {
         // The link leads to a real folder, so following it would work; the refusal is about the
         // link itself.
         fs::create_directories(d.root().parent_path() / "elsewhere");
         fs::create_symlink(d.root().parent_path() / "elsewhere", d.root() / "local-first");
       },
       std::string(kUnexpectedRecoveryPath), ""},
      {"a selection that is not canonical",
       [](RecoveryDesk& d) {
         d.select(selection_in("preparing", std::nullopt));
         // One added line break leaves the same JSON but other bytes, and the selection is held to
         // its exact canonical bytes.
         put(d.root() / std::string(kSelectionFile), slurp(d.root() / std::string(kSelectionFile)) + "\n");
       },
       std::string(kChangedSelection), ""},
      {"a profile whose binding names another receipt",
       [](RecoveryDesk& d) {
         // select writes a matching binding first and the next statement overwrites it. The folder
         // id stays right, so the receipt is the one difference.
         d.select(selection_in("flat"));
         put(d.profile() / "binding.json",
             R"({"version":1,"receipt":")" + std::string(64, 'b') + R"(","folder":")" + kProfileId + R"("})");
       },
       std::string(kBindingDiffers), ""},
      {"flat while the profile already holds the partitioned store",
       [](RecoveryDesk& d) {
         // The one case whose initialisation succeeds: init is empty, and the refusal comes later,
         // when the data folder is resolved.
         d.select(selection_in("flat"));
         fs::create_directories(d.profile() / "local-first-v2");
       },
       "", std::string(kOptimizedRecoveryExists)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecoveryDesk d;
    c.lay_out(d);
    d.start();
    auto outcome = d.state->ensure_recovery_initialized();
    if (!c.init.empty()) {
      ASSERT_FALSE(outcome);
      EXPECT_TRUE(outcome.error().starts_with(c.init)) << outcome.error();
      EXPECT_EQ(d.state->ensure_recovery_initialized().error(), outcome.error());
      EXPECT_FALSE(d.state->current_recovery_descriptor());
      // The restart command answers with a general sentence, while the store command below passes
      // the initialisation's own error on.
      EXPECT_EQ(error_of(d.call("native_recovery_restart")), local_store::msg::kRecoveryUnavailable);
      Json all = d.call("native_local_entity_all", Json{{"request", Json{{"entity", "Team"}}}}).value;
      EXPECT_EQ(all["error"], outcome.error()) << all.dump();
    } else {
      ASSERT_TRUE(outcome) << outcome.error();
      auto data = d.state->resolve_recovery_data_dir();
      ASSERT_FALSE(data);
      EXPECT_EQ(data.error(), c.data);
    }
    other_holder.reset();
  }
}

TEST(RecoveryState, TheRecoveryBrowserFolderIsUsedOnlyWhenAbsentOrARealFolder) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> lay_out;
    bool admitted;
  };
  // The parent folder exists, since the desk's constructor makes it, so the cases differ in the
  // browser folder alone. The dangling link is the subtle one: an existence test that follows
  // links would call it absent and admit it, so the link itself has to be looked at.
  const std::vector<Case> cases{
      {"absent", [](const fs::path&) {}, true},
      {"a folder", [](const fs::path& p) { fs::create_directories(p); }, true},
      {"a file", [](const fs::path& p) { put(p, "x"); }, false},
      {"a link to a folder",
       [](const fs::path& p) {
         fs::create_directories(p.parent_path() / "real");
         fs::create_symlink(p.parent_path() / "real", p);
       },
       false},
      {"a dangling link", [](const fs::path& p) { fs::create_symlink(p.parent_path() / "nowhere", p); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecoveryDesk d;
    d.select(selection_in("split"));
    c.lay_out(d.browser_folder());
    d.start();
    ASSERT_TRUE(d.state->ensure_recovery_initialized());
    auto window = d.gated_window("viewer-1");
    EXPECT_EQ(window.has_value(), c.admitted);
    if (!window) {
      EXPECT_EQ(window.error(), kRedirectedRecoveryBrowser);
    }
  }
  RecoveryDesk d;
  d.start();
  desktop::WindowBuilder builder(d.desk->app(), "x", desktop::WebviewUrl::app("index.html"));
  // Called directly with an id that no selection here carries; it is refused rather than used as
  // part of a folder name.
  auto invalid = redirect_recovery_profile(d.desk->app(), std::move(builder), "not-a-uuid");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error(), kInvalidBrowserProfile);
}

TEST(RecoveryCommands, WindowRulesAndRefusals) {
  // A run without a recovery: nothing is pending.
  RecoveryDesk plain;
  plain.start();
  ASSERT_TRUE(plain.state->ensure_recovery_initialized());
  EXPECT_EQ(plain.call("native_recovery_mode").value, Json(nullptr));
  EXPECT_EQ(error_of(plain.call("native_recovery_plan")), kRecoveryNotPending);
  // Called from main and refused all the same: the rule asks for the main window of a blocked run,
  // and this run has nothing pending. The same holds for the verification window in the next two
  // calls, whose label is right.
  EXPECT_EQ(error_of(plain.call("native_recovery_open_target", Json{{"observed", kNothingStored}})),
            kOpenRecoveryInMain);
  EXPECT_EQ(error_of(plain.call("native_recovery_verify",
                                Json{{"target", kNothingStored}, {"prepare", false}, {"cleared", false}},
                                std::string(kRecoveryTargetLabel))),
            kWrongRecoveryWindow);
  EXPECT_EQ(
      error_of(plain.call("native_recovery_target_finished", Json{{"ok", true}}, "storage-recovery-target")),
      kWrongRecoveryWindow);
  EXPECT_EQ(error_of(plain.call("native_recovery_restart", Json::object(), "viewer-1")), kRestartFromMain);
  EXPECT_EQ(error_of(plain.call("native_recovery_restart")), kNoRecoverySelection);
  EXPECT_EQ(error_of(plain.call("native_local_store_begin_recovery",
                                Json{{"id", kProfileId}, {"observed", kNothingStored}}, "viewer-1")),
            kOpenRecoveryInMain);
  EXPECT_EQ(error_of(plain.call("native_local_store_finish_recovery", Json{{"observed", kNothingStored}})),
            kFinishInRecoveryLibrary);
  // A missing argument fails before the window check.
  EXPECT_EQ(error_of(plain.call("native_local_store_begin_recovery", Json{{"id", kProfileId}}, "viewer-1")),
            "invalid args `observed` for command `native_local_store_begin_recovery`: command "
            "native_local_store_begin_recovery missing required key observed");

  // A blocked run: the main window and the verification window take part.
  RecoveryDesk blocked;
  blocked.select(selection_in("preparing", std::nullopt));
  blocked.start();
  ASSERT_TRUE(blocked.state->ensure_recovery_initialized());
  EXPECT_EQ(error_of(blocked.call("native_local_store_begin_recovery",
                                  Json{{"id", kProfileId}, {"observed", kNothingStored}})),
            kRecoveryNeedsVerification);
  EXPECT_EQ(error_of(blocked.call("native_recovery_plan", Json::object(), "viewer-1")), kRecoveryNotPending);
  // The window is the right one now, so verify gets past the window check and stops at the next
  // rule: the original browser's storage has to be read before the target's.
  EXPECT_EQ(error_of(blocked.call("native_recovery_verify",
                                  Json{{"target", kNothingStored}, {"prepare", false}, {"cleared", false}},
                                  std::string(kRecoveryTargetLabel))),
            kReadOriginalBrowserFirst);
  EXPECT_EQ(error_of(blocked.call("native_recovery_verify",
                                  Json{{"target", kNothingStored}, {"prepare", false}, {"cleared", false}})),
            kWrongRecoveryWindow);

  // A split run: nothing pending, and the restart goes ahead.
  RecoveryDesk split;
  split.select(selection_in("split"));
  split.start();
  ASSERT_TRUE(split.state->ensure_recovery_initialized());
  ASSERT_TRUE(split.desk->create_window(desktop::WindowConfig{}));  // main
  EXPECT_EQ(error_of(split.call("native_recovery_plan")), kRecoveryNotPending);
  // Sent without waiting, since the outcome to wait for is the exit with its restart flag and not
  // a reply.
  auto pending = split.desk->invoke_async("native_recovery_restart", Json::object());
  auto exit = split.desk->wait_for_exit();
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->restart);
}

TEST(RecoveryCommands, APoisonedLockIsReportedNotCrashedOn) {
  RecoveryDesk d;
  d.select(selection_in("preparing", std::nullopt));
  d.start();
  ASSERT_TRUE(d.state->ensure_recovery_initialized());
  // The locks are poisoned one after the other, so the observation lock's message is seen while
  // the broker lock still works. The run is a blocked one because verify would otherwise be
  // refused for its window.
  d.state->poison_observation_lock();
  EXPECT_EQ(error_of(d.call("native_recovery_verify",
                            Json{{"target", kNothingStored}, {"prepare", false}, {"cleared", false}},
                            std::string(kRecoveryTargetLabel))),
            kRecoveryObservationLockFailed);
  d.state->poison_broker_lock();
  EXPECT_EQ(error_of(d.call("native_recovery_plan")), kRecoveryLockFailed);
  EXPECT_EQ(error_of(d.call("native_recovery_open_target", Json{{"observed", kNothingStored}})),
            kRecoveryLockFailed);
  EXPECT_EQ(error_of(d.call("native_recovery_restart")), kRecoveryLockFailed);
}

TEST(RecoveryCommands, NoneDeadlocksInARunWhoseStoreWasNotOpenedYet) {
  // Each command first, before anything opened the store or ran the initialisation;
  // the fake desktop answers a call that takes longer than its bound with an error.
  const std::vector<std::pair<std::string, Json>> calls{
      {"native_recovery_mode", Json::object()},
      {"native_recovery_plan", Json::object()},
      {"native_recovery_open_target", Json{{"observed", kNothingStored}}},
      {"native_recovery_verify", Json{{"target", kNothingStored}, {"prepare", true}, {"cleared", false}}},
      {"native_recovery_target_finished", Json{{"ok", false}}},
      {"native_local_store_begin_recovery", Json{{"id", kProfileId}, {"observed", kNothingStored}}},
      {"native_local_store_finish_recovery", Json{{"observed", kNothingStored}}},
  };
  // Three phases, seven commands and two windows give 42 runs, each on a new desk, because a desk
  // that has answered its first call no longer shows how an unopened store behaves. The phase
  // preparing goes without a profile here, and flat has one.
  for (const std::string phase : {"", "preparing", "flat"}) {
    for (const auto& [cmd, args] : calls) {
      for (const std::string webview : {"main", "storage-recovery-target"}) {
        SCOPED_TRACE(cmd + " from " + webview + " in " + (phase.empty() ? "no recovery" : phase));
        RecoveryDesk d;
        if (!phase.empty())
          d.select(selection_in(phase, phase == "preparing" ? std::nullopt : std::optional(kProfileName)));
        d.start();
        auto reply = d.call(cmd, args, webview);
        // A refusal is a fine answer for these pairs; the one text that fails the test is the fake
        // desktop's timeout.
        if (!reply.ok) {
          EXPECT_NE(error_of(reply), "the fake desktop got no reply in 20 s");
        }
      }
    }
  }
}

// A run started on a recovery profile in phase flat, its library copied in.
class FinishDesk : public RecoveryDesk {
 public:
  // select comes first because it creates the profile's local-first, where the library row goes,
  // and both have to be there before start. The main window is opened at the end, so finish is
  // called from the sole window.
  FinishDesk() {
    select(selection_in("flat"));
    put(profile() / "local-first" / "Team.json", R"([{"id":"t1"}])");
    start();
    EXPECT_TRUE(state->ensure_recovery_initialized());
    auto made = desk->create_window(desktop::WindowConfig{});
    EXPECT_TRUE(made) << made.error();
  }
  // The arguments are what the browser's storage held: queue and map are JSON texts inside
  // strings, so "[]" is an empty queue, while nullptr becomes JSON null and stands for nothing
  // stored.
  desktop::InvokeReply finish(Json marker, Json queue, Json map) {
    return call("native_local_store_finish_recovery",
                Json{{"observed", Json{{"marker", marker}, {"pair", Json{{"queue", queue}, {"map", map}}}}}});
  }
  // Read from disk and not from the state, which keeps the phase of the run's start.
  std::string phase() { return (*read_recovery_selection(files::real_file_ops(), root()))->phase; }
};

TEST(FinishRecovery, TheOldBrowserStorageMustHoldNothingUnsynced) {
  struct Case {
    std::string name;
    Json marker, queue, map;
    std::string error;
  };
  // The marker passes only as null, so an empty one is refused too. The queue is compared as text:
  // "[ ]" is the same empty array but is refused. The map goes from entity to record id to
  // confirmed identity; cloud-t1 passes in the test below, while identities that are empty, padded
  // or begin with local: or lan: do not.
  const std::vector<Case> cases{
      {"a marker", "m", "[]", "{}", std::string(kFinishSyncingRecovery)},
      {"an empty marker", "", "[]", "{}", std::string(kFinishSyncingRecovery)},
      {"no queue", nullptr, nullptr, "{}", std::string(kFinishSyncingRecovery)},
      {"a queue with a space", nullptr, "[ ]", "{}", std::string(kFinishSyncingRecovery)},
      {"a queue with a line break", nullptr, "[\n]", "{}", std::string(kFinishSyncingRecovery)},
      {"a queued change", nullptr, R"([{"id":"t1"}])", "{}", std::string(kFinishSyncingRecovery)},
      {"no map", nullptr, "[]", nullptr, std::string(kMissingRecoveryIdMap)},
      {"a map that is not JSON", nullptr, "[]", "{", std::string(kInvalidRecoveryIdMap)},
      {"a map that is an array", nullptr, "[]", "[]", std::string(kInvalidRecoveryIdMap)},
      {"a bucket that is an array", nullptr, "[]", R"({"Team":[]})", std::string(kInvalidRecoveryIdMap)},
      {"a number for an identity", nullptr, "[]", R"({"Team":{"t1":5}})", std::string(kInvalidRecoveryIdMap)},
      {"a local identity", nullptr, "[]", R"({"Team":{"t1":"local:t1"}})",
       std::string(kUnconfirmedRecoveryId)},
      {"a lan identity", nullptr, "[]", R"({"Team":{"t1":"lan:t1"}})", std::string(kUnconfirmedRecoveryId)},
      {"an empty identity", nullptr, "[]", R"({"Team":{"t1":""}})", std::string(kUnconfirmedRecoveryId)},
      {"a padded identity", nullptr, "[]", R"({"Team":{"t1":" c1"}})", std::string(kUnconfirmedRecoveryId)},
  };
  // One desk serves the whole table because a refusal changes nothing; the phase is read after
  // each case, and the read after the loop shows that the store still answers.
  FinishDesk d;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(d.finish(c.marker, c.queue, c.map)), c.error);
    EXPECT_EQ(d.phase(), "flat");
  }
  // A refusal leaves the writer running: the rows still read.
  Json all = d.call("native_local_entity_all", Json{{"request", Json{{"entity", "Team"}}}}).value;
  EXPECT_TRUE(all["error"].is_null()) << all.dump();
}

TEST(FinishRecovery, MarksTheSelectionSplitOnceTheFlatRecoveryLibraryIsIdle) {
  FinishDesk d;
  // Another window open: refused before anything runs.
  desktop::WindowConfig viewer;
  viewer.label = "viewer-1";
  ASSERT_TRUE(d.desk->create_window(viewer));
  EXPECT_EQ(error_of(d.finish(nullptr, "[]", "{}")), kFinishInRecoveryLibrary);
  d.desk->user_close("viewer-1");
  // Lets the close be carried out before the next call, which could otherwise still find viewer-1
  // open.
  d.desk->settle();
  const std::string before = slurp(d.root() / std::string(kSelectionFile));
  auto done = d.finish(nullptr, "[]", R"({"Team":{"t1":"cloud-t1"}})");
  ASSERT_TRUE(done.ok) << done.value.dump();
  EXPECT_EQ(done.value, Json(nullptr));
  EXPECT_EQ(d.phase(), "split");
  Selection expected = selection_in("split");
  // Byte for byte the canonical form of the same selection with phase split, so id, receipt,
  // browser, folder and prepared_process are carried over untouched.
  EXPECT_EQ(slurp(d.root() / std::string(kSelectionFile)), *canonical_selection_bytes(expected));
  EXPECT_NE(slurp(d.root() / std::string(kSelectionFile)), before);
  // The writer stays stopped; a second finish finds the phase moved on.
  EXPECT_EQ(error_of(d.finish(nullptr, "[]", "{}")), kOpenRecoveryLibrary);
  // The mode of the run stays flat until the next start.
  EXPECT_EQ(d.call("native_recovery_mode").value, "flat");
}

}  // namespace
}  // namespace zdz::recovery
