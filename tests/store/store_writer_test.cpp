// Writer passes, the final flush and the store's health, on a flat store.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/messages.hpp"
#include "store/store_fixture.hpp"

namespace zdz::store {
namespace {

using namespace zdz::store::testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Runs the store's writer by hand, one call at a time, and compares three views after each step:
// the cached state, the files in the temporary directory and the reported health. A test typically
// leaves a change in memory with make_pending, lets writer_pass or run_store_writer save it, and
// then reads the file back. Errors injected through files_ make chosen saves fail, which shows
// what stays pending and which error the health keeps. run_store_writer also sets the closing
// flag, and that decides whether later mutations are accepted.
class WriterTest : public StoreFixture {
 protected:
  // Leaves `entity` pending the ordinary way: a live-state change of the live show.
  void make_pending(const std::string& entity, int phase = 1) {
    // Seeding only when the file is absent lets a second call for the same entity patch the row
    // already there. The row's game_session_id matches the show set live below, so the patch is
    // left for a pass instead of being saved at once.
    if (!fs::exists(file(entity))) seed(entity, R"([{"game_session_id":"s1","id":"r1","phase":0}])");
    set_live("s1");
    auto r = patch(entity, "r1", "{\"phase\":" + std::to_string(phase) + "}");
    // A failed ASSERT returns from this helper only; the calling test still runs on.
    ASSERT_TRUE(r) << r.error();
    ASSERT_FALSE(r->durable) << entity;
  }
};

TEST_F(WriterTest, APassWithNothingPendingChangesNothing) {
  auto h = writer_pass(*store_, false);
  ASSERT_TRUE(h);
  // The pass reports the current health revision without taking a new one, so an untouched store
  // still shows 0.
  EXPECT_EQ(h->revision, 0u);
  EXPECT_FALSE(h->last_flush_at);
  EXPECT_TRUE(h->pending_entities.empty());
  EXPECT_TRUE(listing(dir_.path()).empty());
}

TEST_F(WriterTest, APassSavesPendingEntitiesAndStampsTheFlush) {
  make_pending("RoundState");
  // Until a pass runs, the new phase is only in the cache and the file keeps phase 0.
  EXPECT_EQ(slurp(file("RoundState")), R"([{"game_session_id":"s1","id":"r1","phase":0}])");
  EXPECT_THAT(health().pending_entities, ElementsAre("RoundState"));
  EXPECT_EQ(entry("RoundState").changed_ids, std::set<std::string>{"r1"});

  // A fixed clock lets the flush stamp be compared exactly.
  clock_.set_now_ms(1'700'000'123'456);
  auto h = writer_pass(*store_, false);
  ASSERT_TRUE(h) << h.error();
  EXPECT_TRUE(h->pending_entities.empty());
  EXPECT_EQ(h->last_flush_at, 1'700'000'123'456u);
  EXPECT_EQ(slurp(file("RoundState")), R"([{"game_session_id":"s1","id":"r1","phase":1}])");
  EXPECT_TRUE(entry("RoundState").changed_ids.empty());
}

TEST_F(WriterTest, OneFailingEntityAmongSeveral) {
  make_pending("RoundState");
  make_pending("HopperState");
  files_.fail_nth("rename", "HopperState.json", 0, ENOSPC);
  auto h = writer_pass(*store_, false);
  ASSERT_FALSE(h);
  EXPECT_THAT(h.error(), HasSubstr("No space left on device"));
  auto after = health();
  // The failed entity stays pending, so the next pass tries it again, while RoundState was saved
  // in the same pass despite the error.
  EXPECT_THAT(after.pending_entities, ElementsAre("HopperState"));
  EXPECT_EQ(after.last_error, h.error());
  EXPECT_EQ(after.consecutive_failures, 1u);
  EXPECT_EQ(slurp(file("RoundState")), R"([{"game_session_id":"s1","id":"r1","phase":1}])");

  // A second failure counts on; a clean pass with nothing left pending resets both.
  files_.fail_nth("rename", "HopperState.json", 0, ENOSPC);
  ASSERT_FALSE(writer_pass(*store_, false));
  EXPECT_EQ(health().consecutive_failures, 2u);
  files_.clear();
  auto clean = writer_pass(*store_, false);
  ASSERT_TRUE(clean) << clean.error();
  EXPECT_FALSE(clean->last_error);
  EXPECT_EQ(clean->consecutive_failures, 0u);
  EXPECT_TRUE(clean->pending_entities.empty());
}

TEST_F(WriterTest, PendingEntitiesAreSortedByBytes) {
  for (const char* name : {"Team", "GameSession", "Player", "alpha"}) {
    // The snapshot puts the entity into the cache, even with no file behind it; without that,
    // cache.at below would throw.
    ASSERT_TRUE(entity_all_rows_snapshot(*store_, name));
    with_state([&](WriterState& s) { s.cache.at(name).pending = true; });
  }
  // In byte order capitals come before small letters ('T' is 0x54, 'a' is 0x61), so "alpha" is
  // last; an order that ignored case would put it first.
  EXPECT_THAT(health().pending_entities, ElementsAre("GameSession", "Player", "Team", "alpha"));
}

TEST_F(WriterTest, HealthRevisionsRiseWithEverySnapshotAndEventOnly) {
  auto a = store_health_snapshot(*store_);
  auto b = store_health_snapshot(*store_);
  ASSERT_TRUE(a && b);
  EXPECT_GT(b->revision, a->revision);
  emit_local_store_health(sink_, *store_);
  emit_local_store_health(sink_, *store_);
  auto events = sink_.named(kStoreHealthEvent);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_GT(events[0].payload["revision"].get<std::uint64_t>(), b->revision);
  EXPECT_GT(events[1].payload["revision"].get<std::uint64_t>(),
            events[0].payload["revision"].get<std::uint64_t>());
  // A pass shows the number last given out, here the second event's, and does not raise it.
  auto pass = writer_pass(*store_, false);
  ASSERT_TRUE(pass);
  EXPECT_EQ(pass->revision, events[1].payload["revision"].get<std::uint64_t>());
  // Comparing the text also fixes the key order and that absent values are written as null. The
  // revision is 3 because two snapshots came before this event.
  EXPECT_EQ(
      json::write_compact(events[0].payload),
      R"({"revision":3,"pendingEntities":[],"lastFlushAt":null,"lastError":null,"consecutiveFailures":0,"liveShow":null})");
}

TEST_F(WriterTest, AForcedPassLoadsEveryEntityFileAndRotatesItsBackups) {
  seed("Alpha", "[1]");
  seed("Beta", R"([{"id":"b"}])");
  // None of these four counts as an entity file: a different extension, an extension in capitals,
  // a directory and a symbolic link. Following the link would load Alpha's rows a second time
  // under another name.
  spit(dir_ / "notes.txt", "x");
  spit(dir_ / "Upper.JSON", "[]");
  fs::create_directory(dir_ / "Folder.json");
  fs::create_symlink(file("Alpha"), dir_ / "Link.json");
  auto h = writer_pass(*store_, true);
  ASSERT_TRUE(h) << h.error();
  EXPECT_EQ(slurp(dir_ / "Alpha.json.bak"), "[1]");
  EXPECT_EQ(slurp(dir_ / "Beta.json.bak"), R"([{"id":"b"}])");
  EXPECT_FALSE(fs::exists(dir_ / "Upper.JSON.bak"));
  auto cached = with_state([](WriterState& s) {
    std::vector<std::string> names;
    for (auto& [n, e] : s.cache) names.push_back(n);
    return names;
  });
  EXPECT_THAT(cached, ElementsAre("Alpha", "Beta"));
  // A forced pass stamps the flush even though no entity was pending; an ordinary idle pass leaves
  // the stamp empty.
  EXPECT_TRUE(h->last_flush_at);

  // A first backup that already holds the file's bytes is left alone: rotating again
  // would only push the older generation out, and on a full disk it would fail.
  seed("Alpha", "[2]");  // changed behind the cache's back; the cache still knows [1]
  ASSERT_TRUE(writer_pass(*store_, true));
  EXPECT_FALSE(fs::exists(dir_ / "Alpha.json.bak.1"));
  EXPECT_EQ(slurp(dir_ / "Alpha.json.bak"), "[1]");
}

TEST_F(WriterTest, AForcedPassRefusesADamagedFileAndRecordsIt) {
  // The array is cut off and does not parse. Nothing is pending, yet the pass fails, because a
  // forced pass reads the entity files too.
  seed("Alpha", "[1");
  auto h = writer_pass(*store_, true);
  ASSERT_FALSE(h);
  EXPECT_THAT(h.error(), HasSubstr("is unreadable"));
  EXPECT_EQ(health().last_error, h.error());
  EXPECT_EQ(slurp(file("Alpha")), "[1");
}

TEST_F(WriterTest, FinalFlushClosesTheStoreAndRunsOnce) {
  make_pending("RoundState");
  auto first = run_store_writer(*store_);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->pending_entities.empty());
  // The flag stays set after a successful flush, which is why the put further down is refused.
  EXPECT_TRUE(with_state([](WriterState& s) { return s.closing; }));

  int calls = 0;
  // The hook counts the file calls and lets them through, since an empty result injects no error.
  files_.set_hook([&](std::string_view, const fs::path&) -> std::optional<int> {
    ++calls;
    return std::nullopt;
  });
  auto second = run_store_writer(*store_);
  ASSERT_TRUE(second);
  EXPECT_EQ(calls, 0);  // nothing became pending: no pass, no file touched
  // The hook refers to the local counter, so it is dropped before the test goes on to use files.
  files_.clear();

  auto refused = put("Team", R"([{"id":"t"}])");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), msg::kStoreClosing);
  // Reading still works while closing.
  EXPECT_TRUE(entity_all_rows_snapshot(*store_, "Team"));

  // The hand-over to a new Producer window opens the store for writes again.
  set_live("s1");
  // Set directly so that the reset has an open show to clear as well as the live one.
  with_state([](WriterState& s) { s.open_show = "s1"; });
  ASSERT_TRUE(reset_for_new_producer_window(*store_));
  with_state([](WriterState& s) {
    EXPECT_FALSE(s.closing);
    EXPECT_FALSE(s.live_show);
    EXPECT_FALSE(s.open_show);
  });
  EXPECT_TRUE(put("Team", R"([{"id":"t"}])"));
}

TEST_F(WriterTest, AFailedFinalFlushAcceptsMutationsAgain) {
  make_pending("RoundState");
  files_.fail_nth("fsync", "RoundState.json", 0, EIO);
  auto r = run_store_writer(*store_);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), HasSubstr("Input/output error"));
  // A failed flush takes the closing flag back. The change is still pending and the store goes on
  // accepting patches, so a later pass can save it.
  EXPECT_FALSE(with_state([](WriterState& s) { return s.closing; }));
  EXPECT_THAT(health().pending_entities, ElementsAre("RoundState"));
  EXPECT_TRUE(patch("RoundState", "r1", R"({"phase":2})"));
}

TEST_F(WriterTest, FlushBlockingWithoutAStoreTouchesNothing) {
  RecordingSink sink;
  // A null store counts as success and sends no health event.
  ASSERT_TRUE(flush_local_store_blocking(nullptr, sink));
  EXPECT_TRUE(sink.events().empty());

  make_pending("RoundState");
  ASSERT_TRUE(flush_local_store_blocking(store_.get(), sink));
  // The event goes out after the save, so its pending list is already empty. The live show stays
  // set, as the flush does not end it.
  auto events = sink.named(kStoreHealthEvent);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload["pendingEntities"], Json::array());
  EXPECT_EQ(events[0].payload["liveShow"], "s1");
}

TEST_F(WriterTest, AStoppedWriterRefusesEveryLock) {
  with_state([](WriterState&) {});
  {
    // The inner block lets the lock go before the calls below, which try to take it themselves.
    auto lock = lock_writer(*store_);
    ASSERT_TRUE(lock);
    mark_stopped(*lock);
  }
  EXPECT_EQ(writer_stopped_error(*store_).error(), msg::kWriterStopped);
  EXPECT_EQ(lock_local_store(*store_).error(), msg::kWriterStopped);
  EXPECT_EQ(put("Team", "[]").error(), msg::kWriterStopped);
  EXPECT_EQ(writer_pass(*store_, false).error(), msg::kWriterStopped);
  // Succeeds where writer_pass fails, since with nothing pending no pass is needed.
  EXPECT_TRUE(run_store_writer(*store_));  // the final flush has nothing to do
  RecordingSink sink;
  emit_local_store_health(sink, *store_);
  // With the writer stopped there is no health to read, so the event is left out instead of being
  // sent with made-up values.
  EXPECT_TRUE(sink.events().empty());
}

}  // namespace
}  // namespace zdz::store
