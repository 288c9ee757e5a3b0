// Starting a check: the phase rules of `startup_begin`, the one-run-at-a-time rule, the
// remembered layout failure, a refused thread, and the real check thread.

#include <gtest/gtest.h>

#include <pthread.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <thread>

#include "core/panic.hpp"
#include "shell/messages.hpp"
#include "shell/startup.hpp"
#include "shell/startup_internal.hpp"
#include "startup/startup_test_support.hpp"

namespace zdz::shell {
namespace {

using test_support::FakeStartupServices;
using test_support::put;
using test_support::TempDir;

// Keeps the check bodies instead of starting threads, so the test decides when a run
// works and ends.
struct ManualLauncher {
  std::vector<std::function<void()>> bodies;
  int refuse_with = 0;

  WorkerLauncher launcher() {
    return [this](std::function<void()> body) {
      if (refuse_with != 0) return LaunchedWorker{refuse_with, {}};
      bodies.push_back(std::move(body));
      return LaunchedWorker{};
    };
  }
  void run_last() { bodies.back()(); }
};

class StartupBegin : public ::testing::Test {
 protected:
  TempDir temp;
  std::shared_ptr<FakeStartupServices> services = std::make_shared<FakeStartupServices>(temp.path);
  std::shared_ptr<StartupState> state = new_startup_state();
  ManualLauncher launch;

  StartupReport begin(bool retry) {
    auto report = startup_begin_with(state, services, retry, launch.launcher());
    EXPECT_TRUE(report) << report.error();
    return report ? *report : StartupReport{};
  }
};

TEST_F(StartupBegin, StatusBeforeAnyBeginIsIdle) {
  auto report = read_startup_report(*state);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->phase, StartupPhase::kIdle);
  EXPECT_EQ(report->detail, "Waiting to prepare this computer");
}

TEST_F(StartupBegin, BeginTwiceStartsOneRunAndAnswersItsReport) {
  StartupReport first = begin(false);
  EXPECT_EQ(json::write_compact(first.to_json()),
            R"({"phase":"preparing","detail":"Checking local files","checked":0,"total":0,"bytes":0,)"
            R"("error":null,"warnings":[],"repairEntity":null})");
  EXPECT_EQ(launch.bodies.size(), 1u);
  EXPECT_EQ(state->running_workers(), 1);

  // A second begin, with or without retry, while the run is on: the same report, no
  // second run, and a remembered layout failure is left alone.
  services->remembered_failure = "Layout failed.";
  state->update([](StartupReport& r) { r.detail = "Checking saved data: Team"; });
  EXPECT_EQ(begin(false).detail, "Checking saved data: Team");
  EXPECT_EQ(begin(true).detail, "Checking saved data: Team");
  EXPECT_EQ(launch.bodies.size(), 1u);
  EXPECT_FALSE(services->called("forget_layout_failure"));
  EXPECT_TRUE(services->remembered_failure);

  launch.run_last();
  EXPECT_EQ(state->running_workers(), 0);
}

TEST_F(StartupBegin, ReadyRunIsAnsweredAgainUntilRetry) {
  test_support::put(services->media() / "Themes" / "empty.mp4", "");
  begin(false);
  launch.run_last();
  StartupReport ready = *read_startup_report(*state);
  ASSERT_EQ(ready.phase, StartupPhase::kReady);
  ASSERT_EQ(ready.warnings.size(), 1u);

  StartupReport again = begin(false);
  EXPECT_EQ(json::write_compact(again.to_json()), json::write_compact(ready.to_json()));
  EXPECT_EQ(launch.bodies.size(), 1u);

  StartupReport fresh = begin(true);
  EXPECT_EQ(fresh.phase, StartupPhase::kPreparing);
  EXPECT_EQ(fresh.detail, "Checking local files");
  EXPECT_TRUE(fresh.warnings.empty());
  EXPECT_EQ(fresh.checked, 0u);
  EXPECT_EQ(fresh.bytes, 0u);
  EXPECT_EQ(launch.bodies.size(), 2u);
  EXPECT_TRUE(services->called("forget_layout_failure"));
  launch.run_last();
  EXPECT_EQ(read_startup_report(*state)->warnings.size(), 1u);
}

TEST_F(StartupBegin, ErrorRunStartsAgainAndOnlyRetryForgetsTheLayoutFailure) {
  services->partitioned = true;
  services->storage_identity = true;
  services->remembered_failure = "Layout could not be prepared.";
  begin(false);
  launch.run_last();
  StartupReport failed = *read_startup_report(*state);
  ASSERT_EQ(failed.phase, StartupPhase::kError);
  EXPECT_EQ(failed.error, "Layout could not be prepared.");

  // Without retry: a new run, but the store answers the remembered failure again.
  StartupReport second = begin(false);
  EXPECT_EQ(second.phase, StartupPhase::kPreparing);
  EXPECT_EQ(second.error, std::nullopt);
  EXPECT_EQ(launch.bodies.size(), 2u);
  EXPECT_FALSE(services->called("forget_layout_failure"));
  launch.run_last();
  EXPECT_EQ(read_startup_report(*state)->error, "Layout could not be prepared.");

  // With retry the failure is forgotten first, so the layout is worked out afresh.
  test_support::make_partitioned_store(*services);
  begin(true);
  EXPECT_EQ(services->forgets_done.load(), 1);
  launch.run_last();
  auto report = read_startup_report(*state);
  EXPECT_EQ(report->phase, StartupPhase::kReady) << report->error.value_or("");
}

TEST_F(StartupBegin, RefusedThreadEndsTheRunSoALaterBeginStartsOne) {
  launch.refuse_with = EAGAIN;
  StartupReport refused = begin(false);
  EXPECT_EQ(refused.phase, StartupPhase::kError);
  EXPECT_EQ(refused.error, "Startup check could not start: Resource temporarily unavailable (os error 11)");
  EXPECT_EQ(state->running_workers(), 0);
  EXPECT_TRUE(launch.bodies.empty());

  launch.refuse_with = 0;
  EXPECT_EQ(begin(false).phase, StartupPhase::kPreparing);
  EXPECT_EQ(launch.bodies.size(), 1u);
  launch.run_last();
}

TEST_F(StartupBegin, PoisonedStateRefusesBeginAndStartsNothing) {
  state->poison_for_test();
  auto report = startup_begin_with(state, services, true, launch.launcher());
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error(), "Startup check is unavailable");
  EXPECT_TRUE(launch.bodies.empty());
  EXPECT_FALSE(services->called("forget_layout_failure"));
}

TEST_F(StartupBegin, WorkerThatThrowsStillEndsTheRun) {
  std::vector<std::string> panics;
  PanicHook previous = set_panic_hook([&](const PanicInfo& info) { panics.push_back(info.message); });
  services->on_call = [](const std::string& name) {
    if (name == "store_data_root") panic("store exploded");
  };
  begin(false);
  launch.run_last();
  set_panic_hook(previous);
  auto report = read_startup_report(*state);
  EXPECT_EQ(report->phase, StartupPhase::kError);
  EXPECT_EQ(report->error, "Startup check stopped unexpectedly. Retry the check.");
  EXPECT_EQ(panics, std::vector<std::string>{"store exploded"});
  EXPECT_EQ(state->running_workers(), 0);
}

// The real thread: joinable, with its 2 MiB stack, and it drops its references when
// it ends; stopping the checks joins it.
TEST(StartupBeginThread, RunsJoinableOnATwoMebibyteStack) {
  TempDir temp;
  auto services = std::make_shared<FakeStartupServices>(temp.path);
  auto state = new_startup_state();
  std::size_t stack_size = 0;
  int detach_state = -1;
  std::thread::id worker_id;
  services->on_call = [&](const std::string& name) {
    if (name != "local_data_dir") return;
    worker_id = std::this_thread::get_id();
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
      pthread_attr_getstacksize(&attributes, &stack_size);
      pthread_attr_getdetachstate(&attributes, &detach_state);
      pthread_attr_destroy(&attributes);
    }
  };
  auto first = startup_begin(state, services, false);
  ASSERT_TRUE(first);
  ASSERT_TRUE(state->wait_until_no_worker(std::chrono::seconds(60)));
  // A second run joins the first run's thread before it goes on.
  ASSERT_TRUE(startup_begin(state, services, true));
  ASSERT_TRUE(state->wait_until_no_worker(std::chrono::seconds(60)));
  state->stop_checks();
  auto report = read_startup_report(*state);
  EXPECT_EQ(report->phase, StartupPhase::kReady) << report->error.value_or("");
  EXPECT_EQ(report->detail, "Local folders and files are ready");
  EXPECT_NE(worker_id, std::this_thread::get_id());
  EXPECT_EQ(stack_size, kWorkerStackBytes);
  EXPECT_EQ(detach_state, PTHREAD_CREATE_JOINABLE);
  EXPECT_EQ(services.use_count(), 1);
}

// Stopping the checks while a run works: the run ends at its next step, the thread is
// joined before `stop_checks` returns, and no later begin starts another.
TEST(StartupBeginThread, StopEndsTheRunningCheckAndRefusesNewOnes) {
  TempDir temp;
  auto services = std::make_shared<FakeStartupServices>(temp.path);
  put(services->media() / "Themes" / "intro.mp4", "abcdef");
  auto state = new_startup_state();
  std::promise<void> reached;
  services->on_call = [&](const std::string& name) {
    if (name != "initialize_media_folders") return;
    reached.set_value();
    // Holds the run inside this step until the stop has been asked for.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!state->stop_requested() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  };
  ASSERT_TRUE(startup_begin(state, services, false));
  ASSERT_EQ(reached.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  state->stop_checks();

  EXPECT_EQ(state->running_workers(), 0);
  EXPECT_EQ(services.use_count(), 1);  // the thread has ended and dropped its references
  auto report = read_startup_report(*state);
  EXPECT_EQ(report->phase, StartupPhase::kError);
  EXPECT_EQ(report->error, "Startup check stopped unexpectedly. Retry the check.");
  // The media stage never ran: no record was written.
  EXPECT_FALSE(fs::exists(services->local() / "startup-files-0.2.496.json"));

  services->clear_calls();
  auto again = startup_begin(state, services, true);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->phase, StartupPhase::kError);
  EXPECT_EQ(again->error, "Startup check stopped unexpectedly. Retry the check.");
  EXPECT_EQ(state->running_workers(), 0);
  EXPECT_FALSE(services->called("local_data_dir"));
  state->stop_checks();  // a second stop finds nothing to wait for
}

}  // namespace
}  // namespace zdz::shell
