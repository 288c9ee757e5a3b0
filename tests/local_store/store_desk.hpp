#pragma once
// An application on the fake desktop with a local store service over a temporary
// roaming folder: its commands answer pages' calls, its writer thread moves only when
// the test lets it, and every event it sends is recorded by the fake backend.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>

#include "desktop/app.hpp"
#include "desktop/fake/fake_desktop.hpp"
#include "local_store/local_store.hpp"
#include "local_store/store_maintenance.hpp"
#include "store/store_state.hpp"
#include "store/store_test_support.hpp"

namespace zdz::local_store::testing {

using store::testing::FaultFileOps;
using store::testing::TempDir;

// The writer thread's sleep: it waits until the test lets one pass run or the thread is
// asked to stop, and remembers which threads slept and for how long they asked to.
// Shared with the threads, so it outlives the test's own objects.
class WriterGate {
 public:
  store::WriterSleep sleep_function(std::shared_ptr<WriterGate> self) {
    return [self](std::chrono::milliseconds interval, std::stop_token stop) { self->sleep(interval, stop); };
  }
  // Lets one pass run and waits until its thread is back asleep (the pass and its
  // health event are done by then).
  void run_one_pass() {
    std::unique_lock<std::mutex> lock(mutex_);
    std::size_t before = sleeps_;
    ++allowed_;
    changed_.notify_all();
    changed_.wait_for(lock, std::chrono::seconds(20), [&] { return sleeps_ > before; });
  }
  // Lets every thread run on and end (once its store is gone).
  void release_all() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  // Waits until `n` sleeps have begun.
  bool wait_for_sleeps(std::size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return sleeps_ >= n; });
  }
  std::set<std::thread::id> threads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_;
  }
  std::vector<std::chrono::milliseconds> intervals() {
    std::lock_guard<std::mutex> lock(mutex_);
    return intervals_;
  }

 private:
  void sleep(std::chrono::milliseconds interval, std::stop_token stop) {
    std::unique_lock<std::mutex> lock(mutex_);
    threads_.insert(std::this_thread::get_id());
    intervals_.push_back(interval);
    ++sleeps_;
    changed_.notify_all();
    if (changed_.wait(lock, stop, [&] { return released_ || allowed_ > 0; }) && !released_) --allowed_;
  }

  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::size_t sleeps_ = 0;
  int allowed_ = 0;
  bool released_ = false;
  std::set<std::thread::id> threads_;
  std::vector<std::chrono::milliseconds> intervals_;
};

// Counts the moves of the Local Wi-Fi change feed; `on_bump` may throw.
class CountingFeed final : public LanChangeFeed {
 public:
  void bump_revision() override {
    ++bumps;
    if (on_bump) on_bump();
  }
  std::atomic<int> bumps{0};
  std::function<void()> on_bump;
};

// Hands the service's commands their calls, as the shell's table does.
inline bool local_store_commands(desktop::CommandCall& call) {
  static const std::map<std::string, desktop::Reply (*)(desktop::CommandCall&)> kCommands = {
      {"native_local_entity_all", &native_local_entity_all},
      {"native_local_entity_query", &native_local_entity_query},
      {"native_local_entity_put", &native_local_entity_put},
      {"native_local_entity_patch", &native_local_entity_patch},
      {"native_local_entity_compare_patch", &native_local_entity_compare_patch},
      {"native_local_entity_delete", &native_local_entity_delete},
      {"native_local_entity_clear", &native_local_entity_clear},
      {"native_local_store_health", &native_local_store_health},
      {"native_local_store_flush", &native_local_store_flush},
      {"native_replica_profile", &native_replica_profile},
      {"native_local_store_info", &native_local_store_info},
      {"native_local_store_open_show", &native_local_store_open_show},
      {"native_local_store_set_live", &native_local_store_set_live},
      {"native_local_store_repair", &native_local_store_repair},
  };
  auto found = kCommands.find(call.name());
  if (found == kCommands.end()) return false;
  (void)found->second(call);
  return true;
}

struct StoreDeskOptions {
  std::string identifier = "com.example.test";
  bool register_state = true;
  // Runs with the roaming folder made, before the application's threads start.
  std::function<void(const fs::path& roaming)> before_start;
  // More service states, and the commands of other services the test calls.
  std::function<void(desktop::AppBuilder&)> configure;
  std::function<bool(desktop::CommandCall&)> more_commands;
  // Whether a Local Wi-Fi show is hosted, as the shell wires it; empty: never.
  std::function<bool()> show_hosted;
};

class StoreDesk {
 public:
  explicit StoreDesk(StoreDeskOptions o = {}) {
    gate = std::make_shared<WriterGate>();
    lan = std::make_shared<CountingFeed>();
    StoreHost host;
    host.identifier = o.identifier;
    host.roaming_data_dir = [root = roaming.path()]() -> Result<fs::path> { return root; };
    host.files = files.get();
    std::unique_ptr<RecoveryServices> recovery;
    if (o.identifier == kStandardIdentity) {
      recovery = never_recovered_services(*files, host.roaming_data_dir);
      host.recovery = recovery.get();
    }
    LocalStoreOptions options;
    options.env.files = files.get();
    options.writer_sleep = gate->sleep_function(gate);
    options.lan = lan;
    options.show_hosted = o.show_hosted;
    state = std::make_shared<LocalStoreState>(std::move(host), std::move(options), std::move(recovery));

    if (o.before_start) o.before_start(roaming.path());
    desktop::AppBuilder b;
    b.info(desktop::AppInfo{o.identifier, "Zideruduzu", "0.2.496", {}});
    if (o.register_state) b.manage(state);
    if (o.configure) o.configure(b);
    if (o.more_commands) {
      b.invoke_handler([more = o.more_commands](desktop::CommandCall& call) {
        return local_store_commands(call) || more(call);
      });
    } else {
      b.invoke_handler(local_store_commands);
    }
    auto started = desktop::fake::FakeDesktop::start(std::move(b));
    EXPECT_TRUE(started) << started.error();
    desk = std::move(*started);
    desktop::WindowConfig main;
    EXPECT_TRUE(desk->create_window(main));
    desktop::WindowConfig viewer;
    viewer.label = "viewer-1";
    EXPECT_TRUE(desk->create_window(viewer));
  }
  ~StoreDesk() {
    desk.reset();
    state.reset();
    gate->release_all();
  }

  desktop::App& app() { return desk->app(); }
  fs::path flat() const { return roaming.path() / "local-first"; }

  // A command's reply; the call must succeed.
  Json call(const std::string& command, Json args = Json::object(), desktop::fake::CallAs as = {}) {
    auto reply = desk->invoke(command, std::move(args), std::move(as));
    EXPECT_TRUE(reply.ok) << command << ": " << reply.value.dump();
    return reply.value;
  }
  // The call's error text; the call must fail.
  std::string call_error(const std::string& command, Json args = Json::object()) {
    auto reply = desk->invoke(command, std::move(args));
    EXPECT_FALSE(reply.ok) << command << ": " << reply.value.dump();
    return reply.value.is_string() ? reply.value.get<std::string>() : reply.value.dump();
  }
  Json request(const std::string& command, Json request) {
    return call(command, Json{{"request", std::move(request)}});
  }

  // The events sent since the last `take_events`, in order.
  std::vector<desktop::EmitRecord> take_events() {
    auto out = desk->backend().emits();
    desk->backend().clear_records();
    return out;
  }

  TempDir roaming;
  std::shared_ptr<FaultFileOps> files = std::make_shared<FaultFileOps>();
  std::shared_ptr<WriterGate> gate;
  std::shared_ptr<CountingFeed> lan;
  std::shared_ptr<LocalStoreState> state;
  std::unique_ptr<desktop::fake::FakeDesktop> desk;
};

// Opens the store and makes `show` the live show, as opening a show for live saving
// does: from then on, changes to that show's rows that can wait are left pending.
inline void go_live(StoreDesk& d, const std::string& show) {
  auto store = d.state->open(d.app());
  ASSERT_TRUE(store) << store.error();
  auto lock = store::lock_writer(**store);
  ASSERT_TRUE(lock);
  (*lock)->live_show = show;
}

// The names of the reply's keys, in order.
inline std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

inline std::vector<std::string> names_of(const std::vector<desktop::EmitRecord>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.event);
  return out;
}

}  // namespace zdz::local_store::testing
