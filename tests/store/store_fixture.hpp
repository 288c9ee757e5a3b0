/*
 * Gives each test a store of its own over a new folder, with file faults, time and events under
 * the test's control. Rows go in as JSON text: seed() writes them straight to disk, while the
 * mutation helpers all pass through mutate() to apply_entity_mutation and record events in the
 * shared sink. Helpers that look inside take the writer lock through with_state(). Seed a class
 * before its first use, since rows already cached are not read from disk again.
 */
#pragma once
// A flat store over a temporary folder, with a faulty FileOps, a manual clock and a
// recording event sink, and short ways to mutate and to look inside.

#include <gtest/gtest.h>

#include "store/store.hpp"
#include "store/store_class_rules.hpp"
#include "store/store_state.hpp"
#include "store/store_test_support.hpp"

namespace zdz::store::testing {

class StoreFixture : public ::testing::Test {
 protected:
  // The environment holds plain pointers to the file layer and the clock. Both are declared before
  // the store and so outlive it when the members are destroyed in reverse order; keep that order.
  StoreFixture() : clock_(1'700'000'000'000) {
    env_.files = &files_;
    env_.clock = &clock_;
    store_ = new_flat_store(dir_.path(), env_, program_class_rules());
  }

  fs::path file(const std::string& entity) const { return dir_.path() / (entity + ".json"); }
  void seed(const std::string& entity, std::string_view json_rows) {
    spit(file(entity), std::string(json_rows));
  }

  Result<MutationResult> mutate(const std::string& entity, EntityMutation m, bool durable = false,
                                std::optional<std::string> source = std::nullopt) {
    return apply_entity_mutation(*store_, entity, std::move(m), durable, std::move(source), sink_);
  }
  Result<MutationResult> put(const std::string& entity, std::string_view records, bool durable = false) {
    PutRecords p;
    for (auto& r : rows(records)) p.records.push_back(r);
    return mutate(entity, std::move(p), durable);
  }
  Result<MutationResult> patch(const std::string& entity, const std::string& id, std::string_view patch_json,
                               bool durable = false) {
    return mutate(entity, PatchRow{id, rows(patch_json)}, durable);
  }
  Result<MutationResult> compare_patch(const std::string& entity, std::string_view where,
                                       std::string_view patch_json, bool durable = false) {
    return mutate(entity, ComparePatchRows{rows(where), rows(patch_json)}, durable);
  }
  Result<MutationResult> remove(const std::string& entity, std::vector<std::string> ids) {
    return mutate(entity, DeleteRows{std::move(ids)});
  }
  // A failed read is recorded as a test failure and gives a null value, so the test goes on.
  Json all(const std::string& entity) {
    auto snap = entity_all_rows_snapshot(*store_, entity);
    EXPECT_TRUE(snap) << (snap ? "" : snap.error());
    return snap ? snap->rows : Json();
  }

  // Runs `fn` on the writer state with the store lock held.
  template <class Fn>
  auto with_state(Fn fn) {
    // The lock lasts until `fn` has returned. The plain auto return type drops references, so
    // callers such as entry() get a copy and nothing that points into the unlocked state.
    auto lock = lock_writer(*store_);
    EXPECT_TRUE(lock);
    return fn(lock->state());
  }
  void set_live(std::optional<std::string> show) {
    with_state([&](WriterState& s) { s.live_show = show; });
  }
  EntityCacheEntry entry(const std::string& entity) {
    return with_state([&](WriterState& s) { return s.cache.at(entity); });
  }
  StoreHealth health() {
    return with_state([](WriterState& s) { return build_store_health(s); });
  }
  std::vector<RecordedEvent> changed_events() { return sink_.named(kEntityChangedEvent); }

  TempDir dir_;
  FaultFileOps files_;
  ManualClock clock_;
  StoreEnv env_;
  StorePtr store_;
  RecordingSink sink_;
};

}  // namespace zdz::store::testing
