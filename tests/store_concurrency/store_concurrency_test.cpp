// The store under several threads: file locks between threads, mutations during
// normal and forced passes, the final flush, the writer thread and many writers at once.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <thread>

#include "core/runtime.hpp"
#include "store/messages.hpp"
#include "store/store_fixture.hpp"

namespace zdz::store {
namespace {

using namespace zdz::store::testing;
using ::testing::ElementsAre;
using namespace std::chrono_literals;

// Holds the first file call that matches until released. `notice` also watches for
// a call that the paused work's waiters make before they wait.
class Pause {
 public:
  void arm(FaultFileOps& files, std::string op, std::function<bool(const fs::path&)> which,
           std::function<bool(const fs::path&)> notice = {}) {
    files.set_hook([this, op, which, notice](std::string_view o, const fs::path& p) -> std::optional<int> {
      if (notice && notice(p)) {
        std::lock_guard<std::mutex> g(mutex_);
        noticed_ = true;
        cv_.notify_all();
      }
      if (o != op || !which(p)) return std::nullopt;
      std::unique_lock<std::mutex> g(mutex_);
      if (used_) return std::nullopt;
      used_ = true;
      paused_ = true;
      cv_.notify_all();
      cv_.wait(g, [&] { return released_; });
      return std::nullopt;
    });
  }
  void wait_until_paused() {
    std::unique_lock<std::mutex> g(mutex_);
    cv_.wait(g, [&] { return paused_; });
  }
  bool wait_until_noticed() {
    std::unique_lock<std::mutex> g(mutex_);
    return cv_.wait_for(g, 20s, [&] { return noticed_; });
  }
  void release() {
    std::lock_guard<std::mutex> g(mutex_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool used_ = false, paused_ = false, released_ = false, noticed_ = false;
};

// The kernel thread id of the calling thread.
pid_t current_tid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Waits until the thread `tid` of this process sleeps in a futex (a mutex or condition
// wait), as the kernel reports it; false after 20 s.
bool wait_until_blocked(pid_t tid) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(path);
    long number = -1;
    if (in >> number && number == SYS_futex) return true;
    std::this_thread::yield();
  }
  return false;
}

class ConcurrencyTest : public StoreFixture {
 protected:
  void make_pending(const std::string& entity, int phase = 1) {
    if (!fs::exists(file(entity))) seed(entity, R"([{"game_session_id":"s1","id":"r1","phase":0}])");
    set_live("s1");
    auto r = patch(entity, "r1", "{\"phase\":" + std::to_string(phase) + "}");
    ASSERT_TRUE(r) << r.error();
    ASSERT_FALSE(r->durable);
  }
};

TEST(EntityFileLockThreads, ExcludesAnotherThreadUntilReleased) {
  TempDir dir;
  auto file = dir / "Team.json";
  auto first = lock_entity_file(StoreEnv{}, file);
  ASSERT_TRUE(first);
  std::atomic<bool> got{false};
  // The pause between attempts tells that the second thread found the lock taken.
  std::promise<void> refused;
  std::atomic<bool> told{false};
  StoreEnv env;
  env.sleep = [&](std::chrono::milliseconds) {
    if (!told.exchange(true)) refused.set_value();
    std::this_thread::yield();
  };
  std::thread second([&] {
    auto held = lock_entity_file(env, file);
    EXPECT_TRUE(held);
    got = true;
  });
  ASSERT_EQ(refused.get_future().wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(got.load());
  first->release();
  second.join();
  EXPECT_TRUE(got.load());
}

TEST_F(ConcurrencyTest, AMutationDuringANormalPassStaysPendingAndKeepsTheError) {
  make_pending("HopperState");
  files_.fail_nth("rename", "HopperState.json", 0, ENOSPC);
  ASSERT_FALSE(writer_pass(*store_, false));
  ASSERT_TRUE(health().last_error);

  Pause pause;
  pause.arm(files_, "rename", entity_file_or_staged("HopperState.json"));
  auto pass = std::async(std::launch::async, [&] { return writer_pass(*store_, false); });
  pause.wait_until_paused();
  // A change left for the pass goes ahead while the pass saves without the lock.
  auto during = patch("HopperState", "r1", R"({"phase":5})");
  ASSERT_TRUE(during) << during.error();
  EXPECT_FALSE(during->durable);
  pause.release();
  auto h = pass.get();
  files_.clear();
  ASSERT_TRUE(h) << h.error();
  EXPECT_THAT(h->pending_entities, ElementsAre("HopperState"));
  EXPECT_TRUE(h->last_flush_at);
  EXPECT_TRUE(h->last_error);  // still something unsaved
  EXPECT_EQ(slurp(file("HopperState")), R"([{"game_session_id":"s1","id":"r1","phase":1}])");

  auto next = writer_pass(*store_, false);
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->pending_entities.empty());
  EXPECT_FALSE(next->last_error);
  EXPECT_EQ(slurp(file("HopperState")), R"([{"game_session_id":"s1","id":"r1","phase":5}])");
}

TEST_F(ConcurrencyTest, ASaveNowWaitsForTheRunningPass) {
  make_pending("RoundState");
  Pause pause;
  // The save reads the class under the store lock before it decides to wait.
  pause.arm(files_, "rename", entity_file_or_staged("RoundState.json"),
            [](const fs::path& p) { return p.filename().string().rfind("Team", 0) == 0; });
  auto pass = std::async(std::launch::async, [&] { return writer_pass(*store_, false); });
  pause.wait_until_paused();
  std::atomic<bool> done{false};
  auto durable = std::async(std::launch::async, [&] {
    auto r = put("Team", R"([{"id":"t"}])", true);
    done = true;
    return r;
  });
  ASSERT_TRUE(pause.wait_until_noticed());
  {
    // The lock comes free only once the save has let it go: to wait for the pass, or
    // (were it not waiting) after saving.
    auto held = lock_writer(*store_);
    ASSERT_TRUE(held);
    EXPECT_FALSE(done.load());
    EXPECT_FALSE(fs::exists(file("Team")));
  }
  pause.release();
  ASSERT_TRUE(pass.get());
  auto r = durable.get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->durable);
}

TEST_F(ConcurrencyTest, AForcedPassMakesMutationsWaitAndTheFinalFlushRefusesThem) {
  make_pending("RoundState");
  {
    Pause pause;
    pause.arm(files_, "rename", entity_file_or_staged("RoundState.json"));
    auto pass = std::async(std::launch::async, [&] { return writer_pass(*store_, true); });
    pause.wait_until_paused();
    std::atomic<bool> done{false};
    std::atomic<pid_t> waiter{0};
    auto waiting = std::async(std::launch::async, [&] {
      waiter = current_tid();
      auto r = patch("RoundState", "r1", R"({"phase":2})");
      done = true;
      return r;
    });
    while (waiter.load() == 0) std::this_thread::yield();
    // Nothing else stops it while the pass is held at its rename: it waits for the pass.
    ASSERT_TRUE(wait_until_blocked(waiter.load()));
    EXPECT_FALSE(done.load());
    pause.release();
    ASSERT_TRUE(pass.get());
    auto r = waiting.get();
    ASSERT_TRUE(r) << r.error();
    files_.clear();
  }
  {
    Pause pause;
    pause.arm(files_, "rename", entity_file_or_staged("RoundState.json"));
    auto flush = std::async(std::launch::async, [&] { return run_store_writer(*store_); });
    pause.wait_until_paused();
    auto refused = patch("RoundState", "r1", R"({"phase":3})");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), msg::kStoreClosing);
    pause.release();
    ASSERT_TRUE(flush.get());
    EXPECT_EQ(patch("RoundState", "r1", R"({"phase":3})").error(), msg::kStoreClosing);
  }
}

TEST_F(ConcurrencyTest, ManyWritersGetEveryRevisionOnceAndInEventOrder) {
  make_pending("RoundState");
  sink_.clear();
  constexpr int kThreads = 8, kEach = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto r = patch("RoundState", "r1", "{\"phase\":" + std::to_string(t * 1000 + i) + "}");
        EXPECT_TRUE(r);
      }
    });
  auto pass = std::async(std::launch::async, [&] {
    for (int i = 0; i < 5; ++i) (void)writer_pass(*store_, false);
  });
  for (auto& th : threads) th.join();
  pass.get();
  auto events = changed_events();
  ASSERT_EQ(events.size(), static_cast<std::size_t>(kThreads * kEach));
  for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].payload["revision"], i + 2);
  ASSERT_TRUE(writer_pass(*store_, false));
  EXPECT_EQ(*read_entity_rows(files::real_file_ops(), file("RoundState")), all("RoundState"));
}

// Durable writes and reads in one ordered lane, as the page commands go: a write lets
// the lane go on once queued, so later writes join its save, yet each read sees exactly
// the writes sent before it and every write lands in the order it was sent.
TEST_F(ConcurrencyTest, WritesAndReadsInOneLaneKeepTheirOrderWhileWritesShareSaves) {
  seed("Team", R"([{"id":"t","v":0}])");
  std::atomic<int> saves{0};
  files_.set_hook([&](std::string_view op, const fs::path& p) -> std::optional<int> {
    if (op == "rename" && p == file("Team")) ++saves;
    return std::nullopt;
  });
  constexpr int kCommands = 240;
  runtime::Runtime runtime;
  runtime::OrderedLane lane;
  std::vector<runtime::OrderedLane::Place> places;
  for (int i = 0; i < kCommands; ++i) places.push_back(lane.take());
  std::mutex mutex;
  std::condition_variable all_done;
  int done = 0;
  std::vector<int> seen(kCommands, -1);  // what each read found
  std::vector<std::uint64_t> revisions(kCommands, 0);
  int last_written = 0;
  std::vector<int> expected(kCommands, -1);
  for (int i = 0; i < kCommands; ++i) {
    const bool read = i % 7 == 6;
    if (read)
      expected[i] = last_written;
    else
      last_written = i;
    places[i].run(runtime, [&, i, read] {
      if (read) {
        wait_for_queued_writes(*store_);
        auto snap = entity_all_rows_snapshot(*store_, "Team");
        if (snap) seen[i] = snap->rows[0]["v"].get<int>();
      } else {
        PutRecords put{{rows(R"({"id":"t","v":)" + std::to_string(i) + "}")}};
        auto r = apply_entity_mutation_in_turn(*store_, "Team", std::move(put), true, std::nullopt, sink_,
                                               &runtime::OrderedLane::let_next_start);
        if (r && r->durable) revisions[i] = r->revision;
      }
      std::lock_guard<std::mutex> g(mutex);
      if (++done == kCommands) all_done.notify_all();
    });
  }
  {
    std::unique_lock<std::mutex> g(mutex);
    ASSERT_TRUE(all_done.wait_for(g, 60s, [&] { return done == kCommands; }));
  }
  std::uint64_t revision = 0;
  for (int i = 0; i < kCommands; ++i) {
    if (expected[i] >= 0) {
      EXPECT_EQ(seen[i], expected[i]) << "read " << i;
    } else {
      EXPECT_EQ(revisions[i], ++revision) << "write " << i;
    }
  }
  EXPECT_EQ(*read_entity_rows(files::real_file_ops(), file("Team")),
            rows(R"([{"id":"t","v":)" + std::to_string(last_written) + "}]"));
  auto events = changed_events();
  ASSERT_EQ(events.size(), revision);
  for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].payload["revision"], i + 1);
  // Writes sent while a save ran went into the next one: fewer saves than writes.
  files_.clear();
  EXPECT_LT(saves.load(), static_cast<int>(revision));
}

// Holds the first save of one file until released and fails the second with a chosen
// error, if any.
class FirstSaveHeld {
 public:
  FirstSaveHeld(FaultFileOps& files, fs::path target, int second_error) {
    files.set_hook(
        [this, target, second_error](std::string_view op, const fs::path& p) -> std::optional<int> {
          if (op != "rename" || p != target) return std::nullopt;
          std::unique_lock<std::mutex> g(mutex_);
          const int number = ++saves_;
          cv_.notify_all();
          if (number == 1) cv_.wait(g, [&] { return released_; });
          if (number == 2 && second_error != 0) return second_error;
          return std::nullopt;
        });
  }
  bool wait_held() {
    std::unique_lock<std::mutex> g(mutex_);
    return cv_.wait_for(g, 20s, [&] { return saves_ >= 1; });
  }
  void release() {
    std::lock_guard<std::mutex> g(mutex_);
    released_ = true;
    cv_.notify_all();
  }
  int saves() {
    std::lock_guard<std::mutex> g(mutex_);
    return saves_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int saves_ = 0;
  bool released_ = false;
};

// A thousand durable writes sent at once through a lane on a pool of two threads, as
// the page commands go: each job queues its write, hands its answer on and ends, so
// every write is queued while the first save is held on one of the two threads, and
// the next pass takes all of them. The answers leave in place order once their save is
// durable; when that save fails, it fails exactly its writes and changes nothing.
TEST_F(ConcurrencyTest, PipelinedWritesWaitForTheirPassWithoutHoldingThreads) {
  struct Case {
    const char* name;
    int second_error;
  };
  for (const Case& c : {Case{"saved", 0}, Case{"failed", ENOSPC}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto store = new_flat_store(dir.path(), env_, program_class_rules());
    const fs::path team = dir.path() / "Team.json";
    spit(team, R"([{"id":"r0","v":-1}])");
    FirstSaveHeld saves(files_, team, c.second_error);
    RecordingSink sink;
    std::shared_ptr<EventSink> events(std::shared_ptr<void>(), &sink);

    constexpr int kWrites = 1000;
    constexpr int kRows = 10;
    std::mutex mutex;
    std::condition_variable changed;
    int queued = 0;
    std::vector<std::pair<int, Result<MutationResult>>> answers;
    // Made after what the jobs use, so its threads end before that goes; the held save
    // is let go before they are joined, whatever the test found.
    runtime::Runtime runtime({1, 2});
    struct ReleaseAtEnd {
      FirstSaveHeld& saves;
      ~ReleaseAtEnd() { saves.release(); }
    } release_at_end{saves};
    runtime::OrderedLane lane;
    std::vector<runtime::OrderedLane::Place> places;
    for (int i = 0; i < kWrites; ++i) places.push_back(lane.take());
    for (int i = 0; i < kWrites; ++i) {
      places[static_cast<std::size_t>(i)].run(runtime, [&, i] {
        auto token =
            std::make_shared<runtime::OrderedLane::LaterAnswer>(runtime::OrderedLane::answer_later());
        PutRecords put{
            {rows(R"({"id":"r)" + std::to_string(i % kRows) + R"(","v":)" + std::to_string(i) + "}")}};
        queue_entity_mutation(store, runtime, "Team", std::move(put), true, std::nullopt, events,
                              [&, i, token](Result<MutationResult> result) {
                                token->answer([&, i, result = std::move(result)] {
                                  std::lock_guard<std::mutex> g(mutex);
                                  answers.emplace_back(i, result);
                                  changed.notify_all();
                                });
                              });
        std::lock_guard<std::mutex> g(mutex);
        ++queued;
        changed.notify_all();
      });
    }
    ASSERT_TRUE(saves.wait_held());
    {
      std::unique_lock<std::mutex> g(mutex);
      ASSERT_TRUE(changed.wait_for(g, 60s, [&] { return queued == kWrites; }));
      // The first write's save is held: nothing is answered yet.
      EXPECT_TRUE(answers.empty());
    }
    saves.release();
    {
      std::unique_lock<std::mutex> g(mutex);
      ASSERT_TRUE(changed.wait_for(g, 60s, [&] { return answers.size() == kWrites; }));
    }
    // One save for the first write, one for the other 999.
    EXPECT_EQ(saves.saves(), 2);
    for (int i = 0; i < kWrites; ++i) {
      const auto& [place, result] = answers[static_cast<std::size_t>(i)];
      ASSERT_EQ(place, i);
      if (i == 0 || c.second_error == 0) {
        ASSERT_TRUE(result) << i << ": " << result.error();
        EXPECT_EQ(result->revision, static_cast<std::uint64_t>(i) + 1) << i;
        EXPECT_TRUE(result->durable) << i;
      } else {
        ASSERT_FALSE(result) << i;
        EXPECT_EQ(result.error(), answers[1].second.error()) << i;
      }
    }
    files_.clear();
    auto snap = entity_all_rows_snapshot(*store, "Team");
    ASSERT_TRUE(snap);
    Json expected = Json::array();
    if (c.second_error == 0) {
      // The last value of every row won.
      for (int r = 0; r < kRows; ++r)
        expected.push_back(rows(R"({"id":"r)" + std::to_string(r) + R"(","v":)" +
                                std::to_string(kWrites - kRows + r) + "}"));
      EXPECT_EQ(snap->revision, static_cast<std::uint64_t>(kWrites));
    } else {
      // Only the first write stands, in memory as on disk.
      expected = rows(R"([{"id":"r0","v":0}])");
      EXPECT_EQ(snap->revision, 1u);
    }
    EXPECT_EQ(snap->rows, expected);
    EXPECT_EQ(*read_entity_rows(files::real_file_ops(), team), expected);
    EXPECT_EQ(sink.named(kEntityChangedEvent).size(), c.second_error == 0 ? kWrites : 1u);
  }
}

// A read that finds writes waiting for a pass that no pool thread is free to run runs
// the pass itself, so it never waits for a thread the pool cannot spare.
TEST_F(ConcurrencyTest, AReadRunsTheDuePassWhenThePoolHasNoThreadForIt) {
  seed("Team", R"([{"id":"t","v":0}])");
  std::promise<void> started;
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  std::optional<Result<MutationResult>> answer;
  std::thread::id answered_on;
  runtime::Runtime runtime({1, 1});
  struct OpenAtEnd {
    std::promise<void>& gate;
    ~OpenAtEnd() { gate.set_value(); }
  } open_at_end{gate};
  runtime.spawn_blocking([&started, opened] {
    started.set_value();
    opened.wait();
  });
  started.get_future().wait();

  std::shared_ptr<EventSink> events(std::shared_ptr<void>(), &sink_);
  queue_entity_mutation(store_, runtime, "Team", PutRecords{{rows(R"({"id":"t","v":1})")}}, true,
                        std::nullopt, events, [&](Result<MutationResult> result) {
                          answer = std::move(result);
                          answered_on = std::this_thread::get_id();
                        });
  wait_for_queued_writes(*store_);
  ASSERT_TRUE(answer);
  ASSERT_TRUE(*answer) << answer->error();
  EXPECT_TRUE((*answer)->durable);
  EXPECT_EQ(answered_on, std::this_thread::get_id());
  EXPECT_EQ(all("Team"), rows(R"([{"id":"t","v":1}])"));
  EXPECT_EQ(*read_entity_rows(files::real_file_ops(), file("Team")), rows(R"([{"id":"t","v":1}])"));
}

// The writer thread's sleeps, driven by the test.
struct Rhythm {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::vector<std::chrono::milliseconds> asked;
  int allowed = 0;

  void sleep(std::chrono::milliseconds d, std::stop_token stop) {
    std::unique_lock<std::mutex> g(mutex);
    asked.push_back(d);
    cv.notify_all();
    if (cv.wait(g, stop, [&] { return allowed > 0; })) --allowed;
  }
  void let_one_pass() {
    std::lock_guard<std::mutex> g(mutex);
    ++allowed;
    cv.notify_all();
  }
  void wait_for_sleep(std::size_t n) {
    std::unique_lock<std::mutex> g(mutex);
    cv.wait(g, [&] { return asked.size() >= n; });
  }
};

TEST_F(ConcurrencyTest, TheWriterThreadPassesEveryIntervalAndEndsWithTheStore) {
  make_pending("RoundState");
  auto rhythm = std::make_shared<Rhythm>();
  auto sink = std::make_shared<RecordingSink>();
  std::weak_ptr<Rhythm> alive = rhythm;
  WriterThread writer = spawn_writer_thread(
      store_, sink, kWriterInterval,
      [rhythm](std::chrono::milliseconds d, std::stop_token stop) { rhythm->sleep(d, stop); });
  rhythm->wait_for_sleep(1);
  EXPECT_EQ(rhythm->asked[0], 10000ms);  // the first pass waits a whole interval
  EXPECT_THAT(health().pending_entities, ElementsAre("RoundState"));

  rhythm->let_one_pass();
  rhythm->wait_for_sleep(2);
  EXPECT_TRUE(health().pending_entities.empty());
  auto events = sink->named(kStoreHealthEvent);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload["pendingEntities"], Json::array());

  // Once the store is gone the thread ends at its next wake-up.
  store_.reset();
  Rhythm* raw = rhythm.get();
  rhythm.reset();
  raw->let_one_pass();
  for (int i = 0; i < 500 && !alive.expired(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(alive.expired());
}

}  // namespace
}  // namespace zdz::store
