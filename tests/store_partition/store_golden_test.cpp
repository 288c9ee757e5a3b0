// The files the store writes stay byte for byte what an earlier build of the store wrote
// for the same mutations: one log of mixed mutations over a flat store, a partitioned
// store and a flat store that is migrated midway is replayed, and every listing (path,
// size, SHA-256 of every file) and every reply is compared with the listing recorded
// from that build (fixtures/golden_listing.txt; its header names the build). The log
// and what the listing leaves out: golden_replay.hpp. The listing is never regenerated
// from this tree: a difference is a change of the files on disk.

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "golden_replay.hpp"
#include "store/split_stage.hpp"
#include "store/store.hpp"
#include "store/store_class_rules.hpp"
#include "store/store_state.hpp"
#include "support/temp_dir.hpp"

#ifndef ZDZ_STORE_GOLDEN_DIR
#error "ZDZ_STORE_GOLDEN_DIR names the folder of the golden log and listing"
#endif

namespace zdz::store {
namespace {

std::map<std::string, EntityScope> scope_table(const golden::Scopes& scopes) {
  std::map<std::string, EntityScope> out;
  for (const auto& [name, code] : scopes) out.emplace(name, static_cast<EntityScope>(code));
  return out;
}

golden::StoreMaker current_store_maker() {
  golden::StoreMaker maker;
  maker.flat = [](const fs::path& root, const StoreEnv& env) {
    return new_flat_store(root, env, testing::program_class_rules());
  };
  maker.partitioned = [](const fs::path& root, const golden::Scopes& scopes, const StoreEnv& env) {
    auto initial = read_layout_file(*env.files, root);
    if (!initial) throw std::runtime_error(initial.error());
    return new_partitioned_store(root, testing::class_rules_for(scope_table(scopes)), *initial, env);
  };
  maker.split = [](const fs::path& flat, const golden::Scopes& scopes, const StoreEnv& env) {
    return split_flat_store(env, flat, scope_table(scopes));
  };
  maker.set_live = [](EntityStore& store, std::optional<std::string> show) {
    auto lock = lock_writer(store);
    if (!lock) throw std::runtime_error(lock.error());
    lock->state().live_show = std::move(show);
  };
  return maker;
}

// The classes of the log and their scope codes.
const golden::Scopes kGoldenScopes{
    {"AppSettings", 0}, {"GameSession", 0},       {"Message", 1},  {"RoundState", 1},  {"FeudGameState", 1},
    {"Team", 1},        {"PackPointsSession", 4}, {"Question", 2}, {"ShowSegment", 3},
};

// "file 12 flat/local-first/Team.json 40 ab…" -> key "file 12 flat/local-first/Team.json",
// value "40 ab…"; a reply's key is its kind and step.
std::pair<std::string, std::string> split_line(const std::string& line) {
  const std::size_t kind_end = line.find(' ');
  const std::size_t step_end = line.find(' ', kind_end + 1);
  const std::size_t key_end = line.starts_with("reply ")
                                  ? step_end
                                  : line.find(' ', step_end == std::string::npos ? step_end : step_end + 1);
  if (key_end == std::string::npos) return {line, ""};
  return {line.substr(0, key_end), line.substr(key_end + 1)};
}

TEST(StoreGoldenFiles, ReplayedLogLaysDownTheRecordedBytes) {
  const fs::path folder = ZDZ_STORE_GOLDEN_DIR;
  const std::string log = test_support::slurp(folder / "golden_mutations.log");
  const std::string listing = test_support::slurp(folder / "golden_listing.txt");
  ASSERT_FALSE(log.empty());
  ASSERT_TRUE(listing.starts_with("# ")) << "the listing's first line names the build that recorded it";

  std::map<std::string, std::string> expected;
  std::istringstream in(listing);
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] != '#') expected.insert(split_line(line));

  test_support::TempDir dir("zdz-golden");
  golden::Replay replay(dir.path(), current_store_maker(), kGoldenScopes);
  std::map<std::string, std::string> actual;
  for (const auto& line : replay.run(log)) actual.insert(split_line(line));

  // "file <log line> <path>": the step is the line of the log after which the listing was taken.
  std::vector<std::string> faults;
  for (const auto& [key, value] : expected) {
    auto it = actual.find(key);
    if (it == actual.end())
      faults.push_back("missing now: " + key);
    else if (it->second != value)
      faults.push_back("differs: " + key + "\n    recorded: " + value + "\n    now:      " + it->second);
  }
  for (const auto& [key, value] : actual)
    if (!expected.contains(key)) faults.push_back("new now: " + key + " " + value);

  std::string report;
  for (std::size_t i = 0; i < faults.size() && i < 40; ++i) report += faults[i] + "\n";
  EXPECT_TRUE(faults.empty()) << faults.size() << " differences from the recorded listing, first ones:\n"
                              << report;
  EXPECT_GT(expected.size(), 100u) << "the recorded listing is nearly empty";
}

}  // namespace
}  // namespace zdz::store
