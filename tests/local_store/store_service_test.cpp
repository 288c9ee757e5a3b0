// The store service state: one store and one writer thread per run however many
// callers race, the writer's rhythm, the storage gate's kept refusal, the health and
// flush commands, the profile answer, and the exit flush and hand-over of the shell.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "local_store/local_store_test_support.hpp"
#include "local_store/store_desk.hpp"

namespace zdz::local_store {
namespace {

using store::testing::slurp;
using testing::names_of;
using testing::StoreDesk;
using testing::StoreDeskOptions;

Json parse(std::string_view text) { return *json::parse(text); }

// A round of show s1, written at once (new rows always are).
void put_round(StoreDesk& d) {
  Json r = d.request("native_local_entity_put",
                     Json{{"entity", "RoundState"},
                          {"records", parse(R"([{"id":"r1","game_session_id":"s1","phase":"a"}])")}});
  EXPECT_EQ(r["durable"], true);
}

// A change of the round that can wait while s1 is live: left pending.
void change_round(StoreDesk& d, const std::string& phase) {
  Json r = d.request("native_local_entity_patch",
                     Json{{"entity", "RoundState"}, {"id", "r1"}, {"patch", {{"phase", phase}}}});
  EXPECT_EQ(r["durable"], false);
}

TEST(OpenLocalStore, RacingCallersShareOneStoreAndOneWriterThread) {
  for (std::string identifier : {std::string("com.example.test"), std::string(kStandardIdentity)}) {
    StoreDesk d(StoreDeskOptions{.identifier = identifier});
    constexpr int kCallers = 16;
    std::vector<store::StorePtr> opened(kCallers);
    std::vector<std::string> errors(kCallers);
    std::latch start(kCallers);
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&, i] {
        start.arrive_and_wait();
        auto store = d.state->open(d.app());
        if (store)
          opened[i] = *store;
        else
          errors[i] = store.error();
      });
    }
    for (auto& t : callers) t.join();
    for (int i = 0; i < kCallers; ++i) {
      EXPECT_EQ(errors[i], "") << identifier;
      EXPECT_EQ(opened[i], opened[0]) << identifier;
    }
    ASSERT_NE(opened[0], nullptr);
    EXPECT_EQ(d.state->opened(), opened[0]);
    // The standard identity keeps the partitioned store, made from the flat one.
    EXPECT_EQ(store::store_root(*opened[0]),
              identifier == kStandardIdentity ? d.roaming.path() / "local-first-v2" : d.flat());
    // A writer thread holds the state's event sink from its creation, before `open`
    // returns: with every caller back, the sink's holders are the state, the copy asked
    // for here and one thread per writer started, whether it has run yet or not.
    ASSERT_TRUE(d.gate->wait_for_sleeps(1));
    EXPECT_EQ(d.state->events(d.app()).use_count(), 3) << identifier;
    EXPECT_EQ(d.gate->threads().size(), 1u) << identifier;
    // Later opens return the same store and start nothing.
    EXPECT_EQ(*open_local_store(d.app()), opened[0]);
    EXPECT_EQ(d.gate->intervals().size(), 1u);
  }
}

TEST(WriterThread, PassesEveryIntervalAndTellsEveryWindow) {
  StoreDesk d;
  put_round(d);
  ASSERT_TRUE(d.gate->wait_for_sleeps(1));
  // The first pass waits a whole interval after the opening.
  EXPECT_EQ(d.gate->intervals(), (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(10000)}));
  testing::go_live(d, "s1");
  change_round(d, "b");
  EXPECT_EQ(slurp(d.flat() / "RoundState.json")->find(R"("phase":"b")"), std::string::npos);
  d.take_events();

  d.gate->run_one_pass();
  EXPECT_NE(slurp(d.flat() / "RoundState.json")->find(R"("phase":"b")"), std::string::npos);
  auto events = d.take_events();
  ASSERT_EQ(names_of(events), (std::vector<std::string>{"cvt-local-store-health"}));
  EXPECT_EQ(events[0].target, "*");
  EXPECT_EQ(events[0].payload["pendingEntities"], Json::array());
  EXPECT_TRUE(events[0].payload["lastFlushAt"].is_number_unsigned());
  EXPECT_EQ(d.gate->intervals().size(), 2u);  // asleep again for the next interval
}

TEST(StorageGate, ARefusedInstanceLockFailsEveryStoreCommandOfTheRun) {
  // The other holder starts before the application's threads do.
  testing::Pipe locked, release;
  pid_t child = -1;
  auto d = std::make_unique<StoreDesk>(StoreDeskOptions{.before_start = [&](const fs::path& roaming) {
    std::filesystem::create_directories(roaming / "local-first");
    child = testing::hold_instance_lock(roaming / "local-first", locked, release);
    locked.wait();
  }});

  const std::string refused =
      "Another Zideruduzu instance or a folder permission is preventing local storage: Resource temporarily "
      "unavailable (os error 11)";
  Json put = d->request("native_local_entity_put", Json{{"entity", "Team"}, {"records", Json::array()}});
  EXPECT_EQ(put["error"], refused);
  // The store is opened before the name is checked on reads: the store's sentence wins.
  EXPECT_EQ(d->request("native_local_entity_all", Json{{"entity", "Te am"}})["error"], refused);
  EXPECT_EQ(d->call_error("native_local_store_health"), refused);
  EXPECT_EQ(d->call_error("native_local_store_flush"), refused);
  EXPECT_TRUE(d->take_events().empty());

  release.send();
  ::waitpid(child, nullptr, 0);
  // The refusal is kept for the run, also after the other holder has ended.
  EXPECT_EQ(
      d->request("native_local_entity_put", Json{{"entity", "Team"}, {"records", Json::array()}})["error"],
      refused);
  EXPECT_EQ(storage_gate(d->app()).error(), refused);
  EXPECT_EQ(d->state->opened(), nullptr);
}

TEST(StoreCommands, HealthAndFlush) {
  StoreDesk d;
  Json first = d.call("native_local_store_health");
  Json second = d.call("native_local_store_health", Json::object(), desktop::fake::CallAs{"viewer-1"});
  EXPECT_GT(second["revision"].get<std::uint64_t>(), first["revision"].get<std::uint64_t>());
  EXPECT_TRUE(first["lastFlushAt"].is_null());
  EXPECT_TRUE(d.take_events().empty());  // health has no side effects

  // Nothing pending: nothing written, lastFlushAt unchanged, the event still sent.
  Json idle = d.call("native_local_store_flush");
  EXPECT_TRUE(idle["lastFlushAt"].is_null());
  auto events = d.take_events();
  ASSERT_EQ(names_of(events), (std::vector<std::string>{"cvt-local-store-health"}));
  EXPECT_GT(events[0].payload["revision"].get<std::uint64_t>(), second["revision"].get<std::uint64_t>());

  // A flush whose save fails answers the error; the event shows it as lastError.
  put_round(d);
  testing::go_live(d, "s1");
  change_round(d, "b");
  d.take_events();
  d.files->fail_first("fsync", store::testing::entity_file_or_staged("RoundState.json"), EIO);
  std::string error = d.call_error("native_local_store_flush");
  EXPECT_THAT(error, ::testing::HasSubstr("Input/output error"));
  events = d.take_events();
  ASSERT_EQ(names_of(events), (std::vector<std::string>{"cvt-local-store-health"}));
  EXPECT_EQ(events[0].payload["lastError"], error);
  EXPECT_EQ(events[0].payload["pendingEntities"], Json::array({"RoundState"}));
  EXPECT_EQ(events[0].payload["consecutiveFailures"], 1u);

  // The next flush writes it and clears the failure.
  Json healed = d.call("native_local_store_flush");
  EXPECT_TRUE(healed["lastError"].is_null());
  EXPECT_EQ(healed["consecutiveFailures"], 0u);
  EXPECT_NE(slurp(d.flat() / "RoundState.json")->find(R"("phase":"b")"), std::string::npos);
}

TEST(StoreCommands, TheProfileIsPartitionedOnlyOnTheStandardIdentity) {
  for (std::string identifier : {std::string("com.example.test"), std::string(kStandardIdentity)}) {
    StoreDesk d(StoreDeskOptions{.identifier = identifier});
    const bool partitioned = identifier == kStandardIdentity;
    EXPECT_EQ(d.call("native_replica_profile"), partitioned) << identifier;
    EXPECT_EQ(d.call("native_replica_profile", Json::object(), desktop::fake::CallAs{"viewer-1"}),
              partitioned);
    EXPECT_EQ(is_replica_profile(d.app()), partitioned);
  }
}

TEST(ShellServices, ExitFlushAndHandOver) {
  StoreDesk d;
  // No store open yet: nothing to flush, nothing to reset, nothing opened by either.
  EXPECT_TRUE(flush_local_store_blocking(d.app()));
  EXPECT_FALSE(reset_for_new_producer_window(d.app()));
  emit_local_store_health(d.app());
  EXPECT_EQ(d.state->opened(), nullptr);
  EXPECT_TRUE(d.take_events().empty());

  put_round(d);
  testing::go_live(d, "s1");
  change_round(d, "b");
  d.take_events();
  ASSERT_TRUE(flush_local_store_blocking(d.app()));
  EXPECT_NE(slurp(d.flat() / "RoundState.json")->find(R"("phase":"b")"), std::string::npos);
  // The final flush rotates the backups and tells every window.
  EXPECT_TRUE(std::filesystem::exists(d.flat() / "RoundState.json.bak"));
  EXPECT_EQ(names_of(d.take_events()), (std::vector<std::string>{"cvt-local-store-health"}));

  // Closing: writes are refused until a new Producer window takes over.
  Json refused =
      d.request("native_local_entity_put", Json{{"entity", "Team"}, {"records", parse(R"([{"id":"t2"}])")}});
  EXPECT_EQ(refused["error"], "Local store is closing; retry after reopening Producer.");
  d.take_events();
  auto reset = reset_for_new_producer_window(d.app());
  ASSERT_TRUE(reset);
  ASSERT_TRUE(*reset);
  emit_local_store_health(d.app());
  EXPECT_EQ(names_of(d.take_events()), (std::vector<std::string>{"cvt-local-store-health"}));
  Json again =
      d.request("native_local_entity_put", Json{{"entity", "Team"}, {"records", parse(R"([{"id":"t2"}])")}});
  EXPECT_TRUE(again["error"].is_null());
  EXPECT_EQ(again["value"]["count"], 1u);
}

}  // namespace
}  // namespace zdz::local_store
