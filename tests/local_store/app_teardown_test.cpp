// Tearing the application down while the store's writer thread keeps passing and
// telling every page about the store's health: the application holds the only
// reference to the store service, as the program does, and its listeners, windows and
// backend must outlive every emit that is under way when it goes.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "desktop/app.hpp"
#include "desktop/fake/fake_desktop.hpp"
#include "local_store/local_store.hpp"
#include "store/store_test_support.hpp"

namespace zdz::local_store {
namespace {

// The writer's sleep, returning at once: passes follow each other as fast as they
// can, so the teardown meets one under way. Counts the passes for the test.
class PassCounter {
 public:
  void sleep(std::chrono::milliseconds) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++passes_;
    }
    changed_.notify_all();
    std::this_thread::yield();
  }
  bool wait_for_passes(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return passes_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int passes_ = 0;
};

struct Running {
  std::unique_ptr<desktop::fake::FakeDesktop> desk;
  std::weak_ptr<LocalStoreState> state;
  std::weak_ptr<store::EntityStore> store;
};

Running start_emitting(const fs::path& roaming, const std::shared_ptr<PassCounter>& counter) {
  StoreHost host;
  host.identifier = "com.example.test";
  host.roaming_data_dir = [roaming]() -> Result<fs::path> { return roaming; };
  host.files = &files::real_file_ops();
  LocalStoreOptions options;
  options.writer_sleep = [counter](std::chrono::milliseconds interval, std::stop_token) {
    counter->sleep(interval);
  };
  auto state = std::make_shared<LocalStoreState>(std::move(host), std::move(options));

  Running running;
  running.state = state;
  desktop::AppBuilder b;
  b.info(desktop::AppInfo{"com.example.test", "Zideruduzu", "0.2.496", {}});
  b.manage(std::move(state));  // the application's reference is the only one
  b.framework_access([](const desktop::FrameworkCall&) { return true; });
  auto started = desktop::fake::FakeDesktop::start(std::move(b));
  EXPECT_TRUE(started) << started.error();
  if (!started) return running;
  running.desk = std::move(*started);
  for (const char* label : {"main", "viewer-1"}) {
    desktop::WindowConfig window;
    window.label = label;
    EXPECT_TRUE(running.desk->create_window(window));
  }
  // Listeners on every page, so each health event goes through the listener list and
  // on to the webviews.
  for (const char* webview : {"main", "viewer-1"}) {
    for (int handler = 1; handler <= 3; ++handler) {
      desktop::fake::CallAs as;
      as.webview = webview;
      auto listened = running.desk->invoke("plugin:event|listen",
                                           {{"event", "cvt-local-store-health"}, {"handler", handler}}, as);
      EXPECT_TRUE(listened.ok) << listened.value.dump();
    }
  }
  auto opened = open_local_store(running.desk->app());
  EXPECT_TRUE(opened) << opened.error();
  if (opened) running.store = *opened;
  return running;
}

TEST(AppTeardown, WriterEmittingWhileTheApplicationGoesIsClean) {
  // A few rounds, each tearing down in the middle of the writer's stream of passes.
  for (int round = 0; round < 8; ++round) {
    store::testing::TempDir roaming;
    auto counter = std::make_shared<PassCounter>();
    Running running = start_emitting(roaming.path(), counter);
    ASSERT_TRUE(running.desk);
    ASSERT_TRUE(counter->wait_for_passes(20 + round * 10));
    EXPECT_FALSE(running.desk->backend().emits().empty());

    running.desk.reset();

    // The service went with the application, and with it the store: the writer is
    // left with nothing to pass over or to tell.
    EXPECT_TRUE(running.state.expired());
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!running.store.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_TRUE(running.store.expired());
  }
}

}  // namespace
}  // namespace zdz::local_store
