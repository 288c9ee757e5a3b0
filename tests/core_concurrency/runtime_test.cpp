#include "core/runtime.hpp"
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/panic.hpp"

namespace {

using namespace std::chrono_literals;
using zdz::runtime::MainQueue;
using zdz::runtime::Runtime;
using zdz::runtime::TaskId;

// Collects what the runtime reports to the process-wide hook; restores the hook after.
class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = zdz::set_panic_hook([this](const zdz::PanicInfo& info) {
      std::lock_guard<std::mutex> lock(mutex_);
      reports_.push_back(info);
    });
  }
  void TearDown() override { zdz::set_panic_hook(previous_); }
  std::vector<zdz::PanicInfo> reports() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_;
  }
  zdz::PanicHook previous_;
  std::mutex mutex_;
  std::vector<zdz::PanicInfo> reports_;
};

// A gate the test opens once; jobs wait on it.
class Gate {
 public:
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(TaskTexts, Templates) {
  EXPECT_EQ(zdz::runtime::task_panicked_text(7, "boom"), "task 7 panicked with message \"boom\"");
  EXPECT_EQ(zdz::runtime::task_panicked_text(7, "say \"hi\"\\\n\t\x01"),
            "task 7 panicked with message \"say \\\"hi\\\"\\\\\\n\\t\\u{1}\"");
  EXPECT_EQ(zdz::runtime::task_panicked_text(7, "caf\xc3\xa9"),
            "task 7 panicked with message \"caf\xc3\xa9\"");
  EXPECT_EQ(zdz::runtime::task_panicked_text(12), "task 12 panicked");
  EXPECT_EQ(zdz::runtime::task_cancelled_text(3), "task 3 was cancelled");
}

TEST_F(RuntimeTest, FailingTasksAnswerTheirTextAndAreReported) {
  Runtime runtime({2, 4});
  struct Case {
    bool blocking;
    std::function<void()> work;
    std::string expected_tail;  // after "task N"
  };
  const std::vector<Case> cases = {
      {false, [] { zdz::panic("lock failed"); }, " panicked with message \"lock failed\""},
      {true, [] { throw std::runtime_error("disk \"full\""); },
       " panicked with message \"disk \\\"full\\\"\""},
      {false, [] { throw 5; }, " panicked"},
      {true, [] {}, ""},
  };
  for (const Case& c : cases) {
    std::promise<std::string> answer;
    auto on_failure = [&answer](std::string text) { answer.set_value(std::move(text)); };
    auto work = [&c, &answer] {
      c.work();
      answer.set_value("");
    };
    TaskId id = c.blocking ? runtime.spawn_blocking(work, on_failure) : runtime.spawn(work, on_failure);
    std::string text = answer.get_future().get();
    EXPECT_EQ(text, c.expected_tail.empty() ? "" : "task " + std::to_string(id) + c.expected_tail);
  }
  auto seen = reports();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].message, "lock failed");
  EXPECT_NE(seen[0].location.file.find("runtime_test.cpp"), std::string::npos);
  EXPECT_EQ(seen[1].message, "disk \"full\"");
  EXPECT_FALSE(seen[2].has_message);
}

TEST_F(RuntimeTest, TaskNumbersAreUnique) {
  Runtime runtime({2, 2});
  std::set<TaskId> ids;
  for (int i = 0; i < 50; ++i) {
    ids.insert(runtime.spawn([] {}));
    ids.insert(runtime.spawn_blocking([] {}));
  }
  EXPECT_EQ(ids.size(), 100u);
  EXPECT_EQ(ids.count(0), 0u);
}

TEST_F(RuntimeTest, BlockingPoolGrowsSoWaitingJobsDoNotStarveOthers) {
  Runtime runtime({1, 8});
  Gate gate;
  std::atomic<int> waiting{0};
  // Seven jobs that wait (like a dialog) must not keep the eighth from running.
  for (int i = 0; i < 7; ++i) {
    runtime.spawn_blocking([&] {
      ++waiting;
      gate.wait();
    });
  }
  std::promise<void> ran;
  runtime.spawn_blocking([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(30s), std::future_status::ready);
  gate.open();
}

TEST_F(RuntimeTest, BlockingPoolStopsGrowingAtItsBound) {
  Runtime runtime({1, 2});
  Gate gate;
  std::atomic<int> started{0};
  std::atomic<int> peak{0};
  std::atomic<int> running{0};
  std::vector<std::future<zdz::Result<int>>> results;
  for (int i = 0; i < 6; ++i) {
    results.push_back(runtime.run_blocking<int>([&, i]() -> zdz::Result<int> {
      int now = ++running;
      int seen = peak.load();
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
      ++started;
      gate.wait();
      --running;
      return i * 10;
    }));
  }
  // Past the bound the other jobs wait their turn.
  while (started.load() < 2) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(started.load(), 2);
  gate.open();
  for (int i = 0; i < 6; ++i) EXPECT_EQ(results[i].get(), zdz::Result<int>(i * 10));
  EXPECT_EQ(peak.load(), 2);
}

TEST_F(RuntimeTest, RunAllBesideRunsEveryJobOnceAndRethrowsTheFirstFailure) {
  Runtime runtime({1, 4});
  constexpr int kJobs = 40;
  std::vector<std::atomic<int>> runs(kJobs);
  std::vector<std::function<void()>> jobs;
  for (int i = 0; i < kJobs; ++i) {
    jobs.emplace_back([&runs, i] {
      std::this_thread::sleep_for(1ms);
      ++runs[static_cast<std::size_t>(i)];
      if (i == 7 || i == 30) throw std::runtime_error("job " + std::to_string(i));
    });
  }
  try {
    runtime.run_all_beside(jobs);
    ADD_FAILURE() << "no failure rethrown";
  } catch (const std::runtime_error& failure) {
    EXPECT_TRUE(std::string(failure.what()) == "job 7" || std::string(failure.what()) == "job 30");
  }
  // Every job ran exactly once, and all of them before the call returned.
  for (const auto& count : runs) EXPECT_EQ(count.load(), 1);
}

TEST_F(RuntimeTest, RunAllBesideFinishesOnAPoolWithNoThreadToSpare) {
  // The only blocking thread is the caller: the helpers it asks for cannot start until
  // it returns, so it must do every job itself rather than wait for them.
  Runtime runtime({1, 1});
  std::atomic<int> ran{0};
  auto outer = runtime.run_blocking<int>([&]() -> zdz::Result<int> {
    std::vector<std::function<void()>> jobs(20, [&] { ++ran; });
    runtime.run_all_beside(jobs);
    return ran.load();
  });
  ASSERT_EQ(outer.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(outer.get(), zdz::Result<int>(20));
}

TEST_F(RuntimeTest, RunBlockingGivesResultsAndFailureTexts) {
  Runtime runtime;
  auto ok =
      runtime.run_blocking<std::string>([]() -> zdz::Result<std::string> { return std::string("done"); });
  auto sentence =
      runtime.run_blocking<void>([]() -> zdz::Result<void> { return zdz::fail("Store is busy."); });
  auto thrown = runtime.run_blocking<int>([]() -> zdz::Result<int> { zdz::panic("bad row"); });
  EXPECT_EQ(ok.get().value(), "done");
  EXPECT_EQ(sentence.get().error(), "Store is busy.");
  std::string text = thrown.get().error();
  EXPECT_EQ(text.rfind("task ", 0), 0u);
  EXPECT_NE(text.find(" panicked with message \"bad row\""), std::string::npos);
}

TEST_F(RuntimeTest, ShutdownCancelsUnstartedWorkAndFreesWaiters) {
  std::vector<std::string> cancelled;
  std::mutex cancelled_mutex;
  auto record = [&](std::string text) {
    std::lock_guard<std::mutex> lock(cancelled_mutex);
    cancelled.push_back(std::move(text));
  };
  std::future<zdz::Result<int>> late;
  std::promise<zdz::Result<int>> seen_by_task;
  Gate gate;
  std::promise<void> busy;
  TaskId queued_async = 0;
  TaskId queued_blocking = 0;
  {
    auto runtime = std::make_unique<Runtime>(zdz::runtime::RuntimeOptions{1, 1});
    // The only async worker waits for a blocking job that cannot start: the only
    // blocking thread is held by the gate. Shutdown must cancel that job so the task
    // gets its answer and the worker can be joined.
    runtime->spawn_blocking([&] {
      busy.set_value();
      gate.wait();
    });
    busy.get_future().wait();
    std::promise<void> task_started;
    runtime->spawn([&, rt = runtime.get()] {
      auto pending = rt->run_blocking<int>([]() -> zdz::Result<int> { return 1; });
      task_started.set_value();
      seen_by_task.set_value(pending.get());
    });
    task_started.get_future().wait();
    queued_async = runtime->spawn([] { ADD_FAILURE() << "ran after shutdown began"; }, record);
    queued_blocking = runtime->spawn_blocking([] { ADD_FAILURE() << "ran after shutdown began"; }, record);
    std::thread opener([&] {
      std::this_thread::sleep_for(20ms);
      gate.open();
    });
    runtime.reset();
    opener.join();
  }
  zdz::Result<int> answer = seen_by_task.get_future().get();
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().find(" was cancelled"), std::string::npos);
  std::set<std::string> expected = {zdz::runtime::task_cancelled_text(queued_async),
                                    zdz::runtime::task_cancelled_text(queued_blocking)};
  EXPECT_EQ(std::set<std::string>(cancelled.begin(), cancelled.end()), expected);
  EXPECT_TRUE(reports().empty());
}

TEST_F(RuntimeTest, MainQueuePostAndWait) {
  MainQueue queue;
  queue.bind_to_current_thread();
  EXPECT_TRUE(queue.on_main_thread());
  std::atomic<int> wakeups{0};
  queue.set_wakeup([&] { ++wakeups; });

  // On the main thread it runs at once; no deadlock.
  bool ran_inline = false;
  queue.post_and_wait([&] { ran_inline = true; });
  EXPECT_TRUE(ran_inline);

  std::atomic<bool> off_main_seen{true};
  std::thread::id ran_on;
  std::atomic<bool> done{false};
  std::string thrown;
  std::thread worker([&] {
    off_main_seen = queue.on_main_thread();
    queue.post_and_wait([&] { ran_on = std::this_thread::get_id(); });
    try {
      queue.post_and_wait([] { throw std::runtime_error("window gone"); });
    } catch (const std::runtime_error& error) {
      thrown = error.what();
    }
    done = true;
  });
  while (!done) {
    queue.run_pending();
    std::this_thread::sleep_for(1ms);
  }
  worker.join();
  EXPECT_FALSE(off_main_seen.load());
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_EQ(thrown, "window gone");
  EXPECT_GE(wakeups.load(), 2);
}

TEST_F(RuntimeTest, MainQueueKeepsRunningAfterAFailingJob) {
  MainQueue queue;
  queue.bind_to_current_thread();
  std::vector<int> order;
  queue.post([&] { order.push_back(1); });
  queue.post([] { zdz::panic("layout broken"); });
  queue.post([&] {
    order.push_back(3);
    queue.post([&] { order.push_back(4); });  // waits for the next round
  });
  EXPECT_EQ(queue.run_pending(), 3u);
  EXPECT_EQ(order, (std::vector<int>{1, 3}));
  EXPECT_EQ(queue.run_pending(), 1u);
  EXPECT_EQ(order, (std::vector<int>{1, 3, 4}));
  auto seen = reports();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].message, "layout broken");
}

TEST_F(RuntimeTest, WaiterIsFreedWhenTheQueueGoesAway) {
  auto queue = std::make_unique<MainQueue>();
  queue->bind_to_current_thread();
  std::promise<void> posted;
  queue->set_wakeup([&] { posted.set_value(); });
  std::string failure;
  std::thread worker([&, q = queue.get()] {
    try {
      q->post_and_wait([] {});
    } catch (const zdz::PanicError& error) {
      failure = error.what();
    }
  });
  posted.get_future().wait();
  queue.reset();
  worker.join();
  EXPECT_EQ(failure, "the main thread queue closed before the posted job ran");
}

}  // namespace

namespace {

using zdz::runtime::OrderedLane;

// Jobs handed in from many threads in a scrambled order run one at a time in the order
// of their places; places given up are skipped; a throwing job neither stops the lane
// nor loses its failure text.
TEST_F(RuntimeTest, OrderedLaneRunsJobsInPlaceOrder) {
  Runtime runtime({2, 16});
  OrderedLane lane;
  constexpr int kPlaces = 200;
  std::vector<OrderedLane::Place> places;
  for (int i = 0; i < kPlaces; ++i) places.push_back(lane.take());

  std::mutex mutex;
  std::vector<int> ran;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::promise<void> all_done;
  std::atomic<int> left{kPlaces};
  std::vector<std::string> failures;
  auto settle = [&] {
    if (left.fetch_sub(1) == 1) all_done.set_value();
  };

  std::vector<std::thread> handers;
  for (int t = 0; t < 4; ++t) {
    handers.emplace_back([&, t] {
      // Each thread hands in its share from the back, so later places arrive first.
      for (int i = kPlaces - 1 - t; i >= 0; i -= 4) {
        OrderedLane::Place place = std::move(places[static_cast<std::size_t>(i)]);
        if (i % 10 == 3) {
          settle();
          continue;  // dropped unfilled: given up
        }
        place.run(
            runtime,
            [&, i] {
              if (running.fetch_add(1) != 0) overlapped = true;
              {
                std::lock_guard<std::mutex> lock(mutex);
                ran.push_back(i);
              }
              running.fetch_sub(1);
              // A throwing job is settled by its failure answer, which comes after it
              // ended: the test's lists must outlive that answer too.
              if (i % 10 == 7) throw std::runtime_error("seventh");
              settle();
            },
            [&](std::string text) {
              {
                std::lock_guard<std::mutex> lock(mutex);
                failures.push_back(std::move(text));
              }
              settle();
            });
      }
    });
  }
  for (auto& t : handers) t.join();
  ASSERT_EQ(all_done.get_future().wait_for(30s), std::future_status::ready);

  std::vector<int> expected;
  for (int i = 0; i < kPlaces; ++i)
    if (i % 10 != 3) expected.push_back(i);
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(ran, expected);
  EXPECT_FALSE(overlapped);
  // Each throwing job answered its failure text.
  EXPECT_GE(failures.size(), static_cast<std::size_t>(kPlaces / 10 - 1));
  for (const auto& text : failures) EXPECT_NE(text.find("seventh"), std::string::npos) << text;
}

// Jobs that let the lane go on at once and then try to answer from the last to the
// first: the answers still leave in place order, whatever thread runs each. A place
// given up, a job that ends with nothing to say and one that throws (its failure text
// is its answer) keep their turns without holding the others back.
TEST_F(RuntimeTest, OrderedLaneAnswersInPlaceOrderWhenJobsOverlap) {
  OrderedLane lane;
  constexpr int kPlaces = 31;  // the last one answers
  auto given_up = [](int i) { return i % 7 == 5; };
  auto silent = [](int i) { return i % 7 == 1; };
  auto throws = [](int i) { return i % 7 == 3; };

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<bool> tried(kPlaces, false);
  std::vector<std::string> answers;
  bool timed_out = false;
  // Job i answers only once the next job that runs has tried to answer.
  auto wait_for_later = [&](int i) {
    int later = i + 1;
    while (later < kPlaces && given_up(later)) ++later;
    if (later == kPlaces) return;
    std::unique_lock<std::mutex> lock(mutex);
    if (!changed.wait_for(lock, 20s, [&] { return tried[static_cast<std::size_t>(later)]; }))
      timed_out = true;
  };
  auto mark_tried = [&](int i) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      tried[static_cast<std::size_t>(i)] = true;
    }
    changed.notify_all();
  };
  auto record = [&](std::string text) {
    std::lock_guard<std::mutex> lock(mutex);
    answers.push_back(std::move(text));
  };

  std::vector<OrderedLane::Place> places;
  for (int i = 0; i < kPlaces; ++i) places.push_back(lane.take());
  std::promise<void> last_answered;
  // Made after what the jobs use, so its threads end before that goes.
  Runtime runtime({2, 40});
  for (int i = 0; i < kPlaces; ++i) {
    OrderedLane::Place place = std::move(places[static_cast<std::size_t>(i)]);
    if (given_up(i)) continue;
    place.run(
        runtime,
        [&, i] {
          OrderedLane::let_next_start();
          wait_for_later(i);
          if (throws(i)) {
            mark_tried(i);
            throw std::runtime_error("job " + std::to_string(i));
          }
          if (!silent(i)) {
            OrderedLane::answer_in_turn([&, i] {
              record(std::to_string(i));
              if (i == kPlaces - 1) last_answered.set_value();
            });
          }
          mark_tried(i);
        },
        [&](std::string text) { record(text); });
  }
  ASSERT_EQ(last_answered.get_future().wait_for(30s), std::future_status::ready);

  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_FALSE(timed_out);
  std::size_t at = 0;
  for (int i = 0; i < kPlaces; ++i) {
    if (given_up(i) || silent(i)) continue;
    ASSERT_LT(at, answers.size());
    if (throws(i)) {
      EXPECT_NE(answers[at].find("job " + std::to_string(i)), std::string::npos) << answers[at];
    } else {
      EXPECT_EQ(answers[at], std::to_string(i));
    }
    ++at;
  }
  EXPECT_EQ(at, answers.size());
  // Outside a lane's job an answer runs at once.
  bool ran = false;
  OrderedLane::answer_in_turn([&] { ran = true; });
  EXPECT_TRUE(ran);
}

// Jobs that hand their answers on and end at once: with one pool thread every job runs
// before any answer is known, and the answers, given later from several threads in the
// reverse order, still leave in place order. A token dropped unused and a place given
// up keep their turns without holding the others back; a job that throws after handing
// its answer on answers its failure text in turn (also when the throw drops the token),
// and a token's answer after that runs at once; a second token of the same job, and
// one taken outside a job, answer at once.
TEST_F(RuntimeTest, OrderedLaneLaterAnswersLeaveInPlaceOrder) {
  enum class Kind { later, given_up, in_turn, dropped, throws, throws_holding };
  const std::vector<Kind> kinds = {Kind::later,   Kind::later,   Kind::given_up, Kind::later,
                                   Kind::in_turn, Kind::later,   Kind::dropped,  Kind::later,
                                   Kind::throws,  Kind::later,   Kind::in_turn,  Kind::throws_holding,
                                   Kind::later,   Kind::dropped, Kind::later};
  const int count = static_cast<int>(kinds.size());

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> answers;  // in the order they ran
  std::vector<std::string> at_once;  // answers that ran outside their turn
  std::vector<std::optional<OrderedLane::LaterAnswer>> tokens(kinds.size());
  int ended = 0;
  auto record = [&](std::vector<std::string>& list, std::string text) {
    std::lock_guard<std::mutex> lock(mutex);
    list.push_back(std::move(text));
    changed.notify_all();
  };

  OrderedLane lane;
  std::vector<OrderedLane::Place> places;
  for (int i = 0; i < count; ++i) places.push_back(lane.take());
  Runtime runtime({1, 1});
  int expected_ends = 0;
  for (int i = 0; i < count; ++i) {
    const Kind kind = kinds[static_cast<std::size_t>(i)];
    OrderedLane::Place place = std::move(places[static_cast<std::size_t>(i)]);
    if (kind == Kind::given_up) continue;
    ++expected_ends;
    place.run(
        runtime,
        [&, i, kind] {
          struct End {
            std::mutex& mutex;
            std::condition_variable& changed;
            int& ended;
            ~End() {
              std::lock_guard<std::mutex> lock(mutex);
              ++ended;
              changed.notify_all();
            }
          } end{mutex, changed, ended};
          if (kind == Kind::in_turn) {
            OrderedLane::answer_in_turn([&, i] { record(answers, std::to_string(i)); });
            return;
          }
          OrderedLane::LaterAnswer token = OrderedLane::answer_later();
          // The place has one later answer: a second token answers at once.
          OrderedLane::answer_later().answer([&, i] { record(at_once, "second " + std::to_string(i)); });
          if (kind == Kind::dropped) return;
          if (kind == Kind::throws_holding) throw std::runtime_error("job " + std::to_string(i));
          {
            std::lock_guard<std::mutex> lock(mutex);
            tokens[static_cast<std::size_t>(i)] = std::move(token);
          }
          if (kind == Kind::throws) throw std::runtime_error("job " + std::to_string(i));
        },
        [&](std::string text) { record(answers, text); });
  }
  {
    // Every job ends with its answer unknown: the lane went on without waiting for it.
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return ended == expected_ends; }));
    EXPECT_TRUE(answers.empty());
  }
  std::vector<std::thread> answerers;
  for (int i = count - 1; i >= 0; --i) {
    std::optional<OrderedLane::LaterAnswer> token;
    {
      std::lock_guard<std::mutex> lock(mutex);
      token = std::move(tokens[static_cast<std::size_t>(i)]);
    }
    if (!token) continue;
    const bool late = kinds[static_cast<std::size_t>(i)] == Kind::throws;
    answerers.emplace_back(
        [&, i, late, token = std::make_shared<OrderedLane::LaterAnswer>(std::move(*token))] {
          token->answer([&, i, late] { record(late ? at_once : answers, std::to_string(i)); });
        });
  }
  for (auto& t : answerers) t.join();

  std::vector<std::string> expected;
  std::vector<std::string> expected_at_once;
  for (int i = 0; i < count; ++i) {
    const Kind kind = kinds[static_cast<std::size_t>(i)];
    if (kind == Kind::given_up) continue;
    if (kind != Kind::in_turn) expected_at_once.push_back("second " + std::to_string(i));
    if (kind == Kind::dropped) continue;
    const bool threw = kind == Kind::throws || kind == Kind::throws_holding;
    expected.push_back(threw ? "job " + std::to_string(i) : std::to_string(i));
  }
  for (int i = 0; i < count; ++i)
    if (kinds[static_cast<std::size_t>(i)] == Kind::throws) expected_at_once.push_back(std::to_string(i));
  std::unique_lock<std::mutex> lock(mutex);
  ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return answers.size() == expected.size(); }));
  for (std::size_t at = 0; at < expected.size(); ++at) {
    if (expected[at].starts_with("job ")) {
      EXPECT_NE(answers[at].find("panicked with message \"" + expected[at] + "\""), std::string::npos)
          << answers[at];
    } else {
      EXPECT_EQ(answers[at], expected[at]) << at;
    }
  }
  std::sort(at_once.begin(), at_once.end());
  std::sort(expected_at_once.begin(), expected_at_once.end());
  EXPECT_EQ(at_once, expected_at_once);
  lock.unlock();
  // Outside a lane's job a token answers at once.
  bool ran = false;
  OrderedLane::answer_later().answer([&] { ran = true; });
  EXPECT_TRUE(ran);
}

}  // namespace
