// Real check threads racing the start-up commands, store work on the layout lock and
// media registration clearing warnings. Run under ThreadSanitizer (label
// `concurrency`); a deadlock ends the test through its watchdog.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "local_store/local_store.hpp"
#include "shell/startup.hpp"
#include "startup/startup_program_support.hpp"
#include "startup/startup_test_support.hpp"
#include "store/store.hpp"
#include "support/wait.hpp"

namespace zdz::shell {
namespace {

using test_support::FakeStartupServices;
using test_support::put;
using test_support::TempDir;

// Aborts the process when the test does not finish in time: a deadlocked thread can
// never be joined, so failing an expectation would hang instead.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit)
      : thread_([this, limit] {
          std::unique_lock<std::mutex> lock(mutex_);
          if (!done_changed_.wait_for(lock, limit, [this] { return done_; })) {
            std::fprintf(stderr, "startup race test: no progress for %lld s, likely a deadlock\n",
                         static_cast<long long>(limit.count()));
            std::abort();
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    done_changed_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_changed_;
  bool done_ = false;
  std::thread thread_;
};

// The service calls of each run, tagged with the run they belong to: every run gets a
// number at its first call, kept by its thread.
struct RunLog {
  std::mutex mutex;
  std::vector<int> runs_in_call_order;
  std::atomic<int> next{0};
};
thread_local int current_run = 0;

constexpr int kRuns = 12;

bool is_terminal(StartupPhase phase) {
  return phase == StartupPhase::kReady || phase == StartupPhase::kError;
}

TEST(StartupRace, BeginStatusStoreWorkAndWarningClearsRaceRunningChecks) {
  Watchdog watchdog(std::chrono::seconds(240));
  TempDir temp;
  auto services = std::make_shared<FakeStartupServices>(temp.path);
  services->partitioned = true;
  test_support::make_partitioned_store(*services);
  // Not split yet: every run reads the legacy library while holding the layout lock.
  services->storage_identity = false;
  for (const char* name : {"AppSettings", "GameSession", "Question", "Team"}) {
    put(services->library() / (std::string(name) + ".json"), "[]");
  }
  const fs::path empty_file = services->media() / "Themes" / "empty.mp4";
  put(empty_file, "");
  put(services->media() / "Images" / "a.png", std::string(300000, 'a'));

  RunLog log;
  services->on_call = [&](const std::string& name) {
    if (name == "local_data_dir") current_run = log.next.fetch_add(1) + 1;
    if (current_run == 0) return;  // a command's or the store's call, not a run's
    std::lock_guard<std::mutex> lock(log.mutex);
    log.runs_in_call_order.push_back(current_run);
  };
  auto state = new_startup_state();

  std::atomic<bool> stop{false};
  std::atomic<int> invariant_failures{0};
  std::vector<std::thread> threads;

  // The start-up commands as pages call them.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Until enough runs have started, so begins land in every phase of a run.
      for (int i = 0; log.next.load() < kRuns; ++i) {
        const bool begin = (i + t) % 2 == 0;
        Result<StartupReport> report =
            begin ? startup_begin(state, services, (i % 4) == 0) : read_startup_report(*state);
        if (t == 3 && i % 10 == 0) (void)startup_can_fast_launch(*services);
        if (!report) {
          invariant_failures.fetch_add(1);
          continue;
        }
        if (report->checked > report->total) invariant_failures.fetch_add(1);
        if (report->phase == StartupPhase::kPreparing && report->error) invariant_failures.fetch_add(1);
        if (report->phase == StartupPhase::kReady && (report->error || report->repair_entity)) {
          invariant_failures.fetch_add(1);
        }
        // Once a begin has answered, the report never returns to idle.
        if (begin && report->phase == StartupPhase::kIdle) invariant_failures.fetch_add(1);
        std::this_thread::yield();
      }
    });
  }
  // Store work under the layout lock (it forgets the root, so runs keep reading the
  // legacy library), and the retry path that only tries that lock.
  threads.emplace_back([&] {
    while (!stop.load()) {
      {
        auto hold = services->lock_store_layout();
        if (hold) services->remembered_root.reset();
      }
      services->forget_layout_failure();
      std::this_thread::yield();
    }
  });
  // Media registration, clearing the warning the check raised about a file.
  threads.emplace_back([&] {
    while (!stop.load()) {
      clear_startup_warnings(*state, empty_file);
      std::this_thread::yield();
    }
  });

  for (int t = 0; t < 4; ++t) threads[t].join();
  // Let the last run end, then stop the background work.
  zdz::test_support::wait_until(
      [&] {
        auto report = read_startup_report(*state);
        return report && is_terminal(report->phase);
      },
      std::chrono::seconds(60), std::chrono::milliseconds(10));
  ASSERT_TRUE(state->wait_until_no_worker(std::chrono::seconds(60)));
  stop.store(true);
  for (std::size_t t = 4; t < threads.size(); ++t) threads[t].join();

  EXPECT_EQ(invariant_failures.load(), 0);
  // Runs never overlap: each run's calls form one block, in the order runs started.
  std::vector<int> blocks;
  for (int run : log.runs_in_call_order) {
    if (blocks.empty() || blocks.back() != run) blocks.push_back(run);
  }
  for (std::size_t i = 1; i < blocks.size(); ++i) EXPECT_LT(blocks[i - 1], blocks[i]) << "runs overlapped";
  EXPECT_TRUE(is_terminal(read_startup_report(*state)->phase));
  EXPECT_EQ(services.use_count(), 1);
}

class NoEvents final : public store::EventSink {
 public:
  Result<void> emit_to_all(std::string_view, const Json&) override { return {}; }
};

// The same through the program's command table and real services: pages calling
// begin, status and fast launch from several threads while the store saves entities
// into the library the check reads (the partitioned store of the standard identity,
// made by a first check; the flat library stays frozen after that).
TEST(StartupRace, CommandsAndStoreWritesRaceTheCheckThroughTheCommandTable) {
  Watchdog watchdog(std::chrono::seconds(240));
  test_support::Profile profile;
  put(profile.media() / "Themes" / "a.mp4", std::string(200000, 'a'));
  put(profile.media() / "Themes" / "empty.mp4", "");
  test_support::RefusingFileOps fs;
  test_support::Launch launch(fs);
  ASSERT_TRUE(launch.call("native_startup_begin").ok);
  zdz::test_support::wait_until(
      [&] { return launch.call("native_startup_status").value["phase"] == "ready"; },
      std::chrono::seconds(120), std::chrono::milliseconds(10));
  ASSERT_TRUE(launch.state().wait_until_no_worker(std::chrono::seconds(60)));
  const fs::path partitioned = profile.library().parent_path() / "local-first-v2";
  auto listed = store::read_layout_file(files::real_file_ops(), partitioned);
  ASSERT_TRUE(listed) << listed.error();
  store::StorePtr entities =
      store::new_partitioned_store(partitioned, local_store::entity_class_rules(), *listed);
  NoEvents events;

  std::atomic<int> runs_seen{0};
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> pages;
  for (int t = 0; t < 3; ++t) {
    pages.emplace_back([&, t] {
      for (int i = 0; runs_seen.load() < 8 && i < 100000; ++i) {
        const char* command = (i + t) % 3 == 0   ? "native_startup_begin"
                              : (i + t) % 3 == 1 ? "native_startup_status"
                                                 : "native_startup_can_fast_launch";
        Json args = Json::object();
        if ((i + t) % 3 == 0) args["retry"] = (i % 2) == 0;
        desktop::InvokeReply reply = launch.call(command, args);
        if (!reply.ok) {
          failures.fetch_add(1);
          continue;
        }
        if ((i + t) % 3 == 0 && reply.value["phase"] == "preparing" && reply.value["checked"] == 0) {
          runs_seen.fetch_add(1);
        }
      }
    });
  }
  std::thread writer([&] {
    for (int i = 0; !stop.load(); ++i) {
      Json row = {{"id", "team-" + std::to_string(i % 5)}, {"name", "Team " + std::to_string(i)}};
      auto put_rows = store::apply_entity_mutation(*entities, "Team", store::PutRecords{{row}}, true,
                                                   std::nullopt, events);
      if (!put_rows) failures.fetch_add(1);
    }
  });
  for (auto& page : pages) page.join();
  zdz::test_support::wait_until(
      [&] {
        Json report = launch.call("native_startup_status").value;
        return report["phase"] == "ready" || report["phase"] == "error";
      },
      std::chrono::seconds(120), std::chrono::milliseconds(10));
  ASSERT_TRUE(launch.state().wait_until_no_worker(std::chrono::seconds(60)));
  stop.store(true);
  writer.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_GE(runs_seen.load(), 1);
  Json report = launch.call("native_startup_status").value;
  EXPECT_EQ(report["phase"], "ready") << report.dump();
  EXPECT_EQ(report["warnings"].size(), 1u);
}

}  // namespace
}  // namespace zdz::shell
