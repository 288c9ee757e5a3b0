// Writes that queue while a save runs: they go into the next save together, each in
// its order with its own revision, reply and event; a failed save fails exactly the
// writes it held.

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "store/store_fixture.hpp"

namespace zdz::store::testing {
namespace {

// Holds chosen renames onto one file until the test lets each go, and fails chosen ones.
class RenameGate {
 public:
  explicit RenameGate(fs::path target) : target_(std::move(target)) {}

  void hold(std::set<int> numbers) { held_ = std::move(numbers); }
  void fail(int number, int code) {
    std::lock_guard<std::mutex> g(mutex_);
    failing_[number] = code;
  }

  std::optional<int> on(std::string_view op, const fs::path& path) {
    if (op != "rename" || path != target_) return std::nullopt;
    std::unique_lock<std::mutex> g(mutex_);
    const int number = ++renames_;
    if (held_.count(number)) {
      entered_ = number;
      changed_.notify_all();
      changed_.wait(g, [&] { return released_ >= number; });
    }
    if (auto it = failing_.find(number); it != failing_.end()) return it->second;
    return std::nullopt;
  }

  void wait_entered(int number) {
    std::unique_lock<std::mutex> g(mutex_);
    changed_.wait(g, [&] { return entered_ >= number; });
  }
  void release(int number) {
    std::lock_guard<std::mutex> g(mutex_);
    released_ = number;
    changed_.notify_all();
  }
  int renames() {
    std::lock_guard<std::mutex> g(mutex_);
    return renames_;
  }

 private:
  fs::path target_;
  std::set<int> held_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<int, int> failing_;
  int renames_ = 0;
  int entered_ = 0;
  int released_ = 0;
};

class WriteQueueTest : public StoreFixture {
 protected:
  // Starts a durable write on its own thread and returns once it holds its place.
  std::future<Result<MutationResult>> queue(EntityMutation m) {
    auto placed = std::make_shared<std::promise<void>>();
    auto answer = std::async(std::launch::async, [this, m = std::move(m), placed]() mutable {
      return apply_entity_mutation_in_turn(*store_, "Team", std::move(m), true, std::nullopt, sink_,
                                           [placed] { placed->set_value(); });
    });
    placed->get_future().wait();
    return answer;
  }
  static EntityMutation put_of(std::string_view row) { return PutRecords{{rows(row)}}; }
};

TEST_F(WriteQueueTest, WritesQueuedDuringASaveGoIntoOneSaveInTheirOrder) {
  seed("Team", R"([{"id":"a","v":0}])");
  RenameGate gate(file("Team"));
  gate.hold({1});
  files_.set_hook([&](std::string_view op, const fs::path& p) { return gate.on(op, p); });

  auto first = queue(put_of(R"({"id":"a","v":1})"));
  gate.wait_entered(1);
  std::vector<std::future<Result<MutationResult>>> queued;
  queued.push_back(queue(put_of(R"({"id":"b"})")));
  queued.push_back(queue(PatchRow{"a", rows(R"({"v":2})")}));
  queued.push_back(queue(DeleteRows{{"b"}}));
  queued.push_back(queue(put_of(R"({"id":"c"})")));
  queued.push_back(queue(put_of(R"({"id":"a","v":3})")));
  // A read after them waits for every one of them.
  auto read = std::async(std::launch::async, [&] {
    wait_for_queued_writes(*store_);
    return all("Team");
  });
  gate.release(1);

  ASSERT_TRUE(first.get());
  std::vector<MutationResult> answers;
  for (auto& q : queued) {
    auto r = q.get();
    ASSERT_TRUE(r) << r.error();
    answers.push_back(*r);
  }
  const Json expected = rows(R"([{"id":"a","v":3},{"id":"c"}])");
  EXPECT_EQ(read.get(), expected);
  files_.clear();

  // One save for the first write, one for all the writes queued behind it.
  EXPECT_EQ(gate.renames(), 2);
  EXPECT_EQ(slurp(file("Team")), R"([{"id":"a","v":3},{"id":"c"}])");
  EXPECT_EQ(all("Team"), expected);
  for (std::size_t i = 0; i < answers.size(); ++i) {
    EXPECT_EQ(answers[i].revision, i + 2) << i;
    EXPECT_TRUE(answers[i].durable) << i;
  }
  // Each reply tells what its own write left.
  EXPECT_EQ(answers[0].value["count"], 2);
  EXPECT_EQ(answers[1].value, rows(R"({"id":"a","v":2})"));
  EXPECT_EQ(answers[2].value["count"], 1);
  EXPECT_EQ(answers[3].value["count"], 2);
  auto events = changed_events();
  ASSERT_EQ(events.size(), 6u);
  for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].payload["revision"], i + 1) << i;
  EXPECT_EQ(events[3].payload["ids"], rows(R"(["b"])"));
  EXPECT_FALSE(entry("Team").pending);
  EXPECT_FALSE(health().last_error);
}

TEST_F(WriteQueueTest, AFailedSaveFailsExactlyTheWritesItHeld) {
  seed("Team", R"([{"id":"a","v":0}])");
  RenameGate gate(file("Team"));
  gate.hold({1, 2});
  gate.fail(2, ENOSPC);
  files_.set_hook([&](std::string_view op, const fs::path& p) { return gate.on(op, p); });

  auto first = queue(put_of(R"({"id":"a","v":1})"));
  gate.wait_entered(1);
  std::vector<std::future<Result<MutationResult>>> failing;
  failing.push_back(queue(put_of(R"({"id":"b"})")));
  failing.push_back(queue(DeleteRows{{"a"}}));
  gate.release(1);
  gate.wait_entered(2);
  std::vector<std::future<Result<MutationResult>>> later;
  later.push_back(queue(put_of(R"({"id":"c"})")));
  later.push_back(queue(put_of(R"({"id":"a","v":4})")));
  gate.release(2);

  auto one = first.get();
  ASSERT_TRUE(one);
  EXPECT_EQ(one->revision, 1u);
  std::string error;
  for (auto& f : failing) {
    auto r = f.get();
    ASSERT_FALSE(r);
    error = r.error();
  }
  // The writes of the next save build on the rows the failed ones found: their
  // revisions were not used up and the row they deleted is still there.
  std::vector<std::uint64_t> revisions;
  for (auto& l : later) {
    auto r = l.get();
    ASSERT_TRUE(r) << r.error();
    revisions.push_back(r->revision);
  }
  files_.clear();
  EXPECT_EQ(revisions, (std::vector<std::uint64_t>{2, 3}));
  EXPECT_EQ(gate.renames(), 3);
  EXPECT_EQ(slurp(file("Team")), R"([{"id":"a","v":4},{"id":"c"}])");
  EXPECT_EQ(all("Team"), rows(R"([{"id":"a","v":4},{"id":"c"}])"));
  auto events = changed_events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1].payload["records"], rows(R"([{"id":"c"}])"));
  EXPECT_EQ(events[2].payload["revision"], 3);
  EXPECT_FALSE(entry("Team").pending);
  // The failure was told in the health until the next save went through.
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(health().consecutive_failures, 0u);
}

}  // namespace
}  // namespace zdz::store::testing
